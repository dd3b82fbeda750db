#include "station/TestProfile.h"

#include "app/ProfileFile.h"
#include "xml/XmlGuard.h"

#include <sys/stat.h>

namespace {

bool Known(const KnownFacts& known, TestFact f)
{
    return known.test(static_cast<size_t>(f));
}

bool Flag(const CProfileFile& file, const std::string& model, const char* key)
{
    int v = 0;
    return ParseDecimalInt(file.GetString(model, key).c_str(), v) && v != 0;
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
    if (!e.firmware.empty()) {
        if (!Known(known, TestFact::Firmware)) {
            open("未获得固件版本");
        } else if (fact(TestFact::Firmware) != e.firmware) {
            return {Verdict::Fail, "固件版本" + fact(TestFact::Firmware) + "，应为" + e.firmware};
        }
    }
    if (e.sdCard) {
        if (!Known(known, TestFact::StorageTotalMb)) {
            open("未获得存储信息");
        } else if (!Mounted(fact(TestFact::Sd1)) && !Mounted(fact(TestFact::Sd2))) {
            return {Verdict::Fail, "没有SD卡"};
        }
    }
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
        return final ? VerdictResult{Verdict::Fail, missing} : VerdictResult{Verdict::Pending, {}};
    }
    return {Verdict::Pass, {}};
}

TestProfile TestProfile::Load(const std::string& path)
{
    CProfileFile file;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !file.Load(path)) {
        return {};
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

const ModelExpectations* TestProfile::For(const std::string& model)
{
    if (!loaded_) {
        return nullptr;
    }
    auto it = cache_.find(model);
    if (it == cache_.end()) {
        ModelExpectations e;
        e.firmware = file_->GetString(model, "Firmware");
        e.sdCard = Flag(*file_, model, "SdCard");
        e.simCard = Flag(*file_, model, "SimCard");
        int signal = 0;
        if (file_->Has(model, "WifiSignal") && ParseDecimalInt(file_->GetString(model, "WifiSignal").c_str(), signal)) {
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
    if (!workingFolder.empty() && ::stat(working.c_str(), &st) == 0) {
        return working;
    }
    return programFolder + "/testprofile.ini";
}
