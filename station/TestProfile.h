#pragma once

#include "storage/TestRecord.h"

#include <array>
#include <bitset>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class CProfileFile;

// What a model must show to pass, from testprofile.ini beside config.ini: one section per
// model (the model as the report sends it, CDevice::m_model), for example
//
//   [IPC-T31]
//   Firmware=V5.2.1 build 20240105   ; the firmware version exactly; "V5.2.1*" any that begins so
//   SdCard=1            ; an SD card mounted (SD1 or SD2)
//   SimCard=1           ; a 4G card number read
//   WifiSignal=60       ; an access point seen with at least 60 %
//   Audio=1             ; the audio on (or switched on)
//   Report=1            ; the device report accepted by the cloud
//
// ";" or "#" at a line's start or after a blank begins a comment. A model without a section, or
// without any of these keys, gets no verdict.
struct ModelExpectations {
    std::string firmware; // GBK; empty: any; ending in "*": a prefix
    bool sdCard = false;
    bool simCard = false;
    int wifiSignal = -1; // -1: not checked
    bool audio = false;
    bool report = false;

    bool Any() const { return !firmware.empty() || sdCard || simCard || wifiSignal >= 0 || audio || report; }
};

// Which facts the checks have produced so far (a fact taken from the search record at binding
// is not yet the camera's answer).
using KnownFacts = std::bitset<kTestFactCount>;

enum class Verdict { None, Pending, Pass, Fail };

struct VerdictResult {
    Verdict verdict = Verdict::None;
    std::string reason; // GBK, the first expectation not met
    // The window's line: "合格" or "不合格：<reason>"; empty while pending.
    std::string Text() const;
};

// The verdict as far as the facts go. final: the test has ended, so what is still missing
// fails ("未获得…").
VerdictResult Judge(const ModelExpectations& expected, const std::array<std::string, kTestFactCount>& facts,
                    const KnownFacts& known, bool final);

class TestProfile {
public:
    // A missing or unreadable file: no expectations. path: file system text (UTF-8). problems,
    // when given, receives a line for each line of the file that is not a section, a known key
    // with a value it can take, a comment or blank ("testprofile.ini 第3行无法识别: ...", GBK).
    static TestProfile Load(const std::string& path, std::vector<std::string>* problems = nullptr);
    static TestProfile FromFile(const CProfileFile& file);

    // nullptr when the model has no expectations.
    const ModelExpectations* For(const std::string& model);
    bool Empty() const { return !loaded_; }

private:
    std::shared_ptr<const CProfileFile> file_;
    bool loaded_ = false;
    std::map<std::string, std::optional<ModelExpectations>> cache_;
};

// testprofile.ini beside config.ini: the working folder's copy when there is one (as a value of
// config.ini's working copy takes precedence), else the program folder's.
std::string TestProfilePath(const std::string& programFolder, const std::string& workingFolder);
