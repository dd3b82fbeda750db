/*
 * Turns an INI profile into per-model expectations and judges a test's facts against them. Load
 * checks that the file is there, optionally lists the lines it cannot take, and passes the file to
 * FromFile. For reads a model's section on its first request and caches the result, including the
 * case of no expectations. Judge returns Fail at the first known mismatch, Pending while something
 * is still unknown, and Pass otherwise.
 */
#include "station/TestProfile.h"

#include "app/ProfileFile.h"
#include "xml/XmlGuard.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>

namespace {

bool Known(const KnownFacts& known, TestFact f)
{
    return known.test(static_cast<size_t>(f));
}

// The value without its comment: ";" or "#" at its start or after a blank.
std::string Value(const std::string& raw)
{
    size_t cut = raw.size();
    // Only a marker at the start or after a blank cuts the value: "V5.2.1 ; x" becomes "V5.2.1"
    // once the trailing blank is trimmed, while "a#b" stays whole.
    for (size_t i = 0; i < raw.size(); ++i) {
        if ((raw[i] == ';' || raw[i] == '#') && (i == 0 || raw[i - 1] == ' ' || raw[i - 1] == '\t')) {
            cut = i;
            break;
        }
    }
    size_t end = cut;
    while (end > 0 && (raw[end - 1] == ' ' || raw[end - 1] == '\t')) {
        --end;
    }
    return raw.substr(0, end);
}

std::string Value(const CProfileFile& file, const std::string& model, const char* key)
{
    return Value(file.GetString(model, key));
}

// A flag is on only when its value parses as a decimal and is non-zero: "2" counts as on, and an
// absent or non-numeric value counts as off.
bool Flag(const CProfileFile& file, const std::string& model, const char* key)
{
    int v = 0;
    return ParseDecimalInt(Value(file, model, key).c_str(), v) && v != 0;
}

// ASCII case folding, and both texts must end together, so "aud" does not match "Audio".
bool SameIgnoringCase(const std::string& a, const char* b)
{
    size_t i = 0;
    for (; i < a.size() && b[i] != '\0'; ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return i == a.size() && b[i] == '\0';
}

// Strips '\r' as well, because Load splits on '\n' alone and lines from a CRLF file keep it; an
// all-blank text gives an empty string.
std::string Trimmed(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// Why the line cannot be taken, empty when it can.
std::string LineProblem(const std::string& line)
{
    const std::string text = Trimmed(line);
    if (text.empty() || text[0] == ';' || text[0] == '#') {
        return {};
    }
    if (text.front() == '[') {
        // "[]" fails, because a section name needs at least one character between the brackets.
        return text.back() == ']' && text.size() > 2 ? std::string() : "节名不完整";
    }
    const size_t eq = text.find('=');
    if (eq == std::string::npos) {
        return "不是 键=值";
    }
    const std::string key = Trimmed(text.substr(0, eq));
    std::string value = Value(Trimmed(text.substr(eq + 1)));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
    }
    int v = 0;
    if (SameIgnoringCase(key, "Firmware")) {
        return {};
    }
    if (SameIgnoringCase(key, "WifiSignal")) {
        return ParseDecimalInt(value.c_str(), v) && v >= 0 && v <= 100 ? std::string() : "WifiSignal应为0到100";
    }
    for (const char* flag : {"SdCard", "SimCard", "Audio", "Report"}) {
        if (SameIgnoringCase(key, flag)) {
            // This check is stricter than For: only "0" or "1" pass here, though For treats any
            // non-zero number as set.
            return value == "0" || value == "1" ? std::string() : std::string(flag) + "应为0或1";
        }
    }
    return "未知的键" + key;
}

// A trailing "*" makes the rest a prefix: "V5.2*" compares four characters, so "V5.2.1" matches
// while "V5.3" and "V5" do not.
bool FirmwareMatches(const std::string& expected, const std::string& actual)
{
    if (!expected.empty() && expected.back() == '*') {
        return actual.compare(0, expected.size() - 1, expected, 0, expected.size() - 1) == 0;
    }
    return actual == expected;
}

bool Mounted(const std::string& fact)
{
    return fact.find(" MB") != std::string::npos;
}

} // namespace

std::string VerdictResult::Text() const
{
    switch (verdict) {
    case Verdict::Pass:
        return "合格";
    case Verdict::Fail:
        return "不合格：" + reason;
    default:
        return {};
    }
}

VerdictResult Judge(const ModelExpectations& e, const std::array<std::string, kTestFactCount>& facts,
                    const KnownFacts& known, bool final)
{
    if (!e.Any()) {
        return {};
    }
    auto fact = [&](TestFact f) -> const std::string& { return facts[static_cast<size_t>(f)]; };
    std::string missing; // the first expectation still open
    auto open = [&](const char* what) {
        if (missing.empty()) {
            missing = what;
        }
    };
    // The checks run in a fixed order. A known mismatch returns Fail at once, even when an earlier
    // fact is still unknown; an unknown fact only notes its message.
    if (!e.firmware.empty()) {
        if (!Known(known, TestFact::Firmware)) {
            open("未获得固件版本");
        } else if (!FirmwareMatches(e.firmware, fact(TestFact::Firmware))) {
            return {Verdict::Fail, "固件版本" + fact(TestFact::Firmware) + "，应为" + e.firmware};
        }
    }
    if (e.sdCard) {
        // Storage counts as reported once the StorageTotalMb bit is set; after that, either Sd1 or
        // Sd2 showing " MB" is enough.
        if (!Known(known, TestFact::StorageTotalMb)) {
            open("未获得存储信息");
        } else if (!Mounted(fact(TestFact::Sd1)) && !Mounted(fact(TestFact::Sd2))) {
            return {Verdict::Fail, "没有SD卡"};
        }
    }
    // Only the arrival of the ICCID fact matters, not its text.
    if (e.simCard && !Known(known, TestFact::Iccid)) {
        open("没有4G卡号");
    }
    if (e.wifiSignal >= 0) {
        int signal = 0;
        if (!Known(known, TestFact::WifiSignal)) {
            open("没有扫描到Wifi");
        } else if (!ParseDecimalInt(fact(TestFact::WifiSignal).c_str(), signal) || signal < e.wifiSignal) {
            return {Verdict::Fail,
                    "Wifi信号" + fact(TestFact::WifiSignal) + "%，应至少" + std::to_string(e.wifiSignal) + "%"};
        }
    }
    if (e.audio) {
        const std::string& audio = fact(TestFact::Audio);
        if (!Known(known, TestFact::Audio)) {
            open("未获得音频状态");
        } else if (audio != "已打开" && audio != "已设置打开") {
            return {Verdict::Fail, "音频" + audio};
        }
    }
    if (e.report) {
        const std::string& report = fact(TestFact::Report);
        if (!Known(known, TestFact::Report)) {
            open("未上报");
        } else if (report != "成功") {
            return {Verdict::Fail, "上报" + report};
        }
    }
    if (!missing.empty()) {
        // If the firmware matches but no Wifi fact has come yet, the verdict stays Pending while
        // the test runs and becomes a Fail with "没有扫描到Wifi" once final.
        return final ? VerdictResult{Verdict::Fail, missing} : VerdictResult{Verdict::Pending, {}};
    }
    return {Verdict::Pass, {}};
}

TestProfile TestProfile::Load(const std::string& path, std::vector<std::string>* problems)
{
    CProfileFile file;
    struct stat st {};
    // A file that is not there gives an unloaded profile and no problem line; only a file that
    // exists but cannot be read is reported.
    if (::stat(path.c_str(), &st) != 0) {
        return {};
    }
    if (!file.Load(path)) {
        if (problems != nullptr) {
            problems->push_back("testprofile.ini 无法读取");
        }
        return {};
    }
    if (problems != nullptr) {
        const std::string text = file.Text();
        size_t number = 0;
        for (size_t at = 0; at < text.size();) {
            // On a last line without a newline, find gives npos, which min clamps to the text
            // size; a final newline ends the loop without counting an empty line.
            const size_t end = std::min(text.find('\n', at), text.size());
            const std::string line = text.substr(at, end - at);
            ++number;
            if (const std::string why = LineProblem(line); !why.empty()) {
                problems->push_back("testprofile.ini 第" + std::to_string(number) + "行无法识别(" + why +
                                    "): " + Trimmed(line).substr(0, 80));
            }
            at = end + 1;
        }
    }
    return FromFile(file);
}

TestProfile TestProfile::FromFile(const CProfileFile& file)
{
    TestProfile profile;
    profile.file_ = std::make_shared<CProfileFile>(file);
    profile.loaded_ = true;
    return profile;
}

// Non-const because the first request for each model fills cache_. The pointer returned points
// into a std::map node, which stays in place as other models are added.
const ModelExpectations* TestProfile::For(const std::string& model)
{
    if (!loaded_) {
        return nullptr;
    }
    auto it = cache_.find(model);
    if (it == cache_.end()) {
        ModelExpectations e;
        e.firmware = Value(*file_, model, "Firmware");
        e.sdCard = Flag(*file_, model, "SdCard");
        e.simCard = Flag(*file_, model, "SimCard");
        int signal = 0;
        // WifiSignal is checked only when the key is present and parses. A negative value is
        // clamped to 0, which still needs a scanned access point but accepts any strength.
        if (file_->Has(model, "WifiSignal") && ParseDecimalInt(Value(*file_, model, "WifiSignal").c_str(), signal)) {
            e.wifiSignal = signal < 0 ? 0 : signal;
        }
        e.audio = Flag(*file_, model, "Audio");
        e.report = Flag(*file_, model, "Report");
        it = cache_.emplace(model, e.Any() ? std::optional<ModelExpectations>(e) : std::nullopt).first;
    }
    return it->second ? &*it->second : nullptr;
}

std::string TestProfilePath(const std::string& programFolder, const std::string& workingFolder)
{
    struct stat st {};
    std::string working = workingFolder + "/testprofile.ini";
    // The working copy wins only when it exists; otherwise the program folder's path is returned
    // without being checked.
    if (!workingFolder.empty() && ::stat(working.c_str(), &st) == 0) {
        return working;
    }
    return programFolder + "/testprofile.ini";
}
