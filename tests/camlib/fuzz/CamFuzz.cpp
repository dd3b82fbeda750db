// libFuzzer target: everything the camera library reads from a camera (fuzz_camlib, built
// and run by scripts/fuzz).

#include "camlib/netsdk/CamProtocol.h"
#include "camlib/netsdk/CamRecords.h"
#include "camlib/netsdk/CamStreamDecoder.h"
#include "camlib/netsdk/XmlTopElement.h"
#include "sdk/TqNetSdk.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The stream decoder, fed in uneven pieces as TCP would deliver them.
    CamStreamDecoder decoder(64 * 1024);
    size_t off = 0;
    size_t step = size > 0 ? (data[0] % 31) + 1 : 1;
    camproto::Header header;
    std::string payload;
    while (off < size) {
        size_t n = std::min(step, size - off);
        decoder.Feed(reinterpret_cast<const char*>(data + off), n);
        off += n;
        CamStreamDecoder::Status s;
        while ((s = decoder.Next(header, payload)) == CamStreamDecoder::Status::Message) {
        }
        if (s == CamStreamDecoder::Status::Error)
            break;
    }
    camproto::DecodeDatagram(data, size, header, payload);

    // The parse functions take zero-terminated text.
    std::string text(reinterpret_cast<const char*>(data), size);
    IpcAudioCfg audio;
    IpcVideoCaptureCfg video;
    IpcLanCfg lan;
    IpcWifiCfg wifi;
    TQ_NETSDK_IPC_Media_getAudioByXml(&audio, text.c_str());
    TQ_NETSDK_IPC_Media_getVideoCaptureByXml(&video, text.c_str());
    TQ_NETSDK_IPC_Network_getLANCfgByXml(&lan, text.c_str());
    TQ_NETSDK_IPC_Network_getWIFICfgByXml(&wifi, text.c_str());
    IpcInfo info;
    std::string nonce;
    camrec::IpcInfoFromXml(info, nonce, text);
    return 0;
}
