#pragma once

#include "sdk/IpcRecords.h"

#include <string>
#include <string_view>

// The records of the library written as, and read from, the attributes of one XML element.
// Readers zero the record first, so a field the text does not carry reads 0 or empty; texts are
// cut to their field and always terminated. They return 0 when the text's top element has the
// given name and carries at least one of the record's attributes and no Result other than 0;
// -1 otherwise. So an error answer (<RESPONSE_PARAM Result="3" />) or another element never
// becomes a record that could be written back to a camera.
namespace camrec {

// Settings in a camera's answers, and in the station's set requests.
inline constexpr std::string_view kAnswerElement = "RESPONSE_PARAM";
inline constexpr std::string_view kRequestElement = "REQUEST_PARAM";

std::string AudioToXml(const IpcAudioCfg& cfg, std::string_view element);
int AudioFromXml(IpcAudioCfg& cfg, std::string_view xml, std::string_view element);

std::string VideoCaptureToXml(const IpcVideoCaptureCfg& cfg, std::string_view element);
int VideoCaptureFromXml(IpcVideoCaptureCfg& cfg, std::string_view xml, std::string_view element);

std::string LanToXml(const IpcLanCfg& cfg, std::string_view element);
int LanFromXml(IpcLanCfg& cfg, std::string_view xml, std::string_view element);

std::string WifiToXml(const IpcWifiCfg& cfg, std::string_view element);
int WifiFromXml(IpcWifiCfg& cfg, std::string_view xml, std::string_view element);

// Search answer: the record and the camera's current nonce.
std::string IpcInfoToXml(const IpcInfo& info, std::string_view nonce);
int IpcInfoFromXml(IpcInfo& info, std::string& nonce, std::string_view xml);

// Copies text into a fixed field, cut to size - 1 bytes and terminated.
void CopyText(char* field, size_t size, std::string_view text);

} // namespace camrec
