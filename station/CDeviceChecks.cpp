/*
 * Checks each camera's answers during a test run. Attach routes the run's response and
 * clear-window callbacks here, and OnResponse sends each answer to its check by command code. Each
 * check parses the XML or SDK record, appends status lines to the window and writes facts to the
 * run's recorder. Some checks send follow-ups: an IR-cut or audio set, a sensor request or a 4G
 * status request. Wi-Fi rescans and 4G retries are per-window timer chains keyed by login handle.
 * A complete 4G answer is reported to the cloud, and the answer comes back to OnReportAnswer,
 * which uses the window's binding count to tell whether the same camera is still there.
 */
#include "station/CDeviceChecks.h"

#include "app/BenchmateApp.h"
#include "app/NamedLockTable.h"
#include "app/Poster.h"
#include "app/Prompt.h"
#include "app/Scheduler.h"
#include "cloud/CloudAnswer.h"
#include "cloud/DeviceReport.h"
#include "sdk/TqNetSdkCodes.h"
#include "station/CDevice.h"
#include "station/CTestRun.h"
#include "station/CameraSdk.h"
#include "station/TestRecorder.h"
#include "xml/XmlGuard.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <tinyxml.h>
#include <utility>

namespace {

constexpr int kMaxXmlDepth = 32;
constexpr unsigned kUnsupported = 3; // a camera's result: the command is not supported

// The answer's top element, or nullptr when the text is not XML.
const TiXmlElement* TopElement(TiXmlDocument& doc, const std::string& text)
{
    // Empty text and text nested deeper than kMaxXmlDepth never reach the parser. Both count as
    // not XML, just as a parse error does.
    if (text.empty() || XmlNestsDeeperThan(text, kMaxXmlDepth)) {
        return nullptr;
    }
    ParseXmlText(doc, text, TIXML_DEFAULT_ENCODING);
    if (doc.Error()) {
        return nullptr;
    }
    return doc.FirstChildElement();
}

std::string Attr(const TiXmlElement* e, const char* name)
{
    const char* v = e->Attribute(name);
    return v == nullptr ? std::string() : std::string(v);
}

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...)
{
    // vsnprintf cuts a longer result at 2047 bytes and still terminates it.
    char buf[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    return buf;
}

template <size_t N> std::string Text(const char (&field)[N])
{
    // strnlen stops at the field's size, so a field without a NUL still gives at most N
    // characters.
    return std::string(field, strnlen(field, N));
}

// The camera said no: a result in the code's top byte, or a Result attribute other than 0 on
// the answer's top element (the camera sends both; either is enough).
bool Refused(unsigned result, const std::string& text)
{
    if (result != 0) {
        return true;
    }
    TiXmlDocument doc;
    const TiXmlElement* top = TopElement(doc, text);
    const char* r = top == nullptr ? nullptr : top->Attribute("Result");
    int value = 0;
    // A Result that is not a decimal number also counts as a refusal, so Result="x" is refused
    // while a missing attribute is not.
    return r != nullptr && (!ParseDecimalInt(r, value) || value != 0);
}

// An answer as one log line: control characters blanked, cut after about 256 bytes without
// splitting a GBK character.
std::string LogExcerpt(const std::string& text)
{
    constexpr size_t kMax = 256;
    std::string out;
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        // A byte of 0x81 or more starts a two-byte character when another byte follows it; a lead
        // byte at the very end is taken alone.
        const size_t n = c >= 0x81 && i + 1 < text.size() ? 2 : 1;
        // Example: with 255 bytes already out, a two-byte character would make 257, so "..." ends
        // the line, which then holds 258 bytes.
        if (out.size() + n > kMax) {
            out += "...";
            break;
        }
        for (size_t k = 0; k < n; ++k) {
            const auto b = static_cast<unsigned char>(text[i + k]);
            // Each byte of a pair goes through the same test, so a control byte in second place is
            // blanked too.
            out += b < 0x20 || b == 0x7F ? ' ' : static_cast<char>(b);
        }
        i += n;
    }
    return out;
}

} // namespace

CDeviceChecks::CDeviceChecks(CBenchmateApp& app, CTestRun& run, ICameraSdk& sdk, IScheduler& scheduler, IPrompt& prompt,
                             IPoster& poster, IDeviceReporter* reporter)
    : app_(app), run_(run), sdk_(sdk), scheduler_(scheduler), prompt_(prompt), poster_(poster), reporter_(reporter)
{
}

CDeviceChecks::~CDeviceChecks()
{
    if (reporter_ != nullptr) {
        reporter_->CancelReports(); // the poster may go with the checks
    }
    // Clearing the run's callbacks keeps a later answer or window clear from calling into a
    // destroyed object.
    run_.onResponse = nullptr;
    run_.onClearWindow = nullptr;
}

// Nothing reaches these checks until Attach has pointed the run's callbacks here; the destructor
// undoes it.
void CDeviceChecks::Attach()
{
    run_.onResponse = [this](CDevice& d, int window, unsigned command, unsigned result, const std::string& text) {
        OnResponse(d, window, command, result, text);
    };
    run_.onClearWindow = [this](int window) { EndWindowChains(window); };
}

void CDeviceChecks::EndWindowChains(int window)
{
    // Windows outside 0..63 own no chain slots and are ignored. Bumping the binding count means
    // any report answer still pending for the window's earlier camera goes only to the log.
    if (window >= 0 && window < 64) {
        scheduler_.KillTimer(RetryTimerId(window));
        retryHandles_[window] = 0;
        scheduler_.KillTimer(WifiScanTimerId(window));
        wifiScanHandles_[window] = 0;
        ++bindings_[window];
    }
}

int CDeviceChecks::RetryHandle(int window) const
{
    return window >= 0 && window < 64 ? retryHandles_[window] : 0;
}

int CDeviceChecks::WifiScanHandle(int window) const
{
    return window >= 0 && window < 64 ? wifiScanHandles_[window] : 0;
}

void CDeviceChecks::OnResponse(CDevice& d, int window, unsigned command, unsigned result, const std::string& text)
{
    switch (command) {
    case TQ_CMD_GET_FIRMWARE_VERSION:
        Firmware(d, window, result, text);
        break;
    case TQ_CMD_GET_VIDEO_CAPTURE_CONFIG:
        IrCut(d, window, result, text);
        break;
    case TQ_CMD_GET_STORAGE:
        if (result == kUnsupported) {
            // a camera that cannot tell (an ONVIF one) has not passed the storage check
            Unusable(d, window, "读取存储信息失败", TQ_CMD_GET_STORAGE, result, text);
        } else {
            Storage(window, text);
        }
        break;
    case TQ_CMD_WIFI_SCAN:
        WifiScan(d, window, result, text);
        break;
    case TQ_CMD_GET_WIFI_CONFIG:
        WifiSettings(d, window, result, text);
        break;
    case TQ_CMD_GET_LAN_CONFIG:
        LanSettings(d, window, result, text);
        break;
    case TQ_CMD_GET_AUDIO_CONFIG:
        Audio(d, window, result, text);
        break;
    case TQ_CMD_SET_AUDIO_CONFIG:
        AudioApplied(d, window, result, text);
        break;
    case TQ_CMD_GET_CAPABILITIES:
        Capabilities(d, text);
        break;
    case TQ_CMD_GET_4G_STATUS:
        Check4G(d, window, text);
        break;
    default:
        break;
    }
}

void CDeviceChecks::Fact(int window, TestFact fact, const std::string& value)
{
    // Facts are dropped while the run has no recorder.
    if (run_.m_recorder != nullptr) {
        run_.m_recorder->Fact(window, fact, value);
    }
}

void CDeviceChecks::Unusable(CDevice& d, int window, const char* line, unsigned command, unsigned result,
                             const std::string& text)
{
    // The short line goes to the window. The log gets the window number counted from 1, the
    // serial, the command, the result and a blanked, shortened answer.
    run_.AppendStatus(window, line);
    app_.WriteLogText(Format("%s: 窗口%d %s 命令%u 结果%u 应答: %s", line, window + 1, d.Serial().c_str(), command,
                             result, LogExcerpt(text).c_str()));
}

void CDeviceChecks::Firmware(CDevice& d, int window, unsigned result, const std::string& text)
{
    if (Refused(result, text)) {
        Unusable(d, window, "读取固件版本失败", TQ_CMD_GET_FIRMWARE_VERSION, result, text);
        return;
    }
    TiXmlDocument doc;
    const TiXmlElement* top = TopElement(doc, text);
    // Only an answer whose top element is RESPONSE_PARAM gives a version. Any other answer that
    // was not refused is ignored without a failure line.
    if (top != nullptr && std::strcmp(top->Value(), "RESPONSE_PARAM") == 0) {
        run_.AppendStatus(window, Attr(top, "FileSystemVersion"));
        Fact(window, TestFact::Firmware, Attr(top, "FileSystemVersion"));
    }
}

void CDeviceChecks::IrCut(CDevice& d, int window, unsigned result, const std::string& text)
{
    // The whole record goes back to the camera: only its own settings may be in it.
    IpcVideoCaptureCfg cfg{};
    // A refusal, or a record the SDK cannot parse, stops here before anything is written back.
    if (Refused(result, text) || sdk_.ParseVideoCapture(&cfg, text.c_str()) != 0) {
        Unusable(d, window, "读取IRCUT配置失败", TQ_CMD_GET_VIDEO_CAPTURE_CONFIG, result, text);
        Fact(window, TestFact::IrCut, "读取失败");
        return;
    }
    // Any mode other than 2 is set to 2 and the whole record is sent back. The fact tells which of
    // the two cases applied.
    if (cfg.irCutMode != 2) {
        cfg.irCutMode = 2;
        sdk_.SetVideoCaptureConfig(d.m_loginHandle, &cfg);
        run_.AppendStatus(window, "设置IRCUT为被动模式");
        Fact(window, TestFact::IrCut, "已设置被动模式");
    } else {
        Fact(window, TestFact::IrCut, "已是被动模式");
    }
}

void CDeviceChecks::Storage(int window, const std::string& text)
{
    TiXmlDocument doc;
    const TiXmlElement* top = TopElement(doc, text);
    if (top == nullptr || std::strcmp(top->Value(), "RESPONSE_PARAM") != 0) {
        return;
    }
    long long totalMb = 0;
    for (const TiXmlElement* e = top->FirstChildElement(); e != nullptr; e = e->NextSiblingElement()) {
        const char* label = nullptr;
        TestFact fact = TestFact::Sd1;
        if (std::strcmp(e->Value(), "sd1") == 0) {
            label = "SD1";
        } else if (std::strcmp(e->Value(), "sd2") == 0) {
            label = "SD2";
            fact = TestFact::Sd2;
        } else if (std::strcmp(e->Value(), "usb") == 0) {
            label = "USB";
            fact = TestFact::Usb;
        } else {
            continue;
        }
        int mounted = 0;
        ParseDecimalInt(e->Attribute("Mounted"), mounted);
        // Any Mounted value other than 0 counts as mounted.
        if (mounted == 0) {
            run_.AppendStatus(window, Format("%s 未挂载。", label));
            Fact(window, fact, "未挂载");
        } else {
            const std::string total = Attr(e, "Total");
            run_.AppendStatus(window, Format("%s Total %s MB", label, total.c_str()));
            Fact(window, fact, total + " MB");
            int mb = 0;
            // Only a positive decimal Total adds to the sum. For example, sd1 Total 30000 and usb
            // Total 15000 give a StorageTotalMb fact of "45000", and an unmounted card adds
            // nothing.
            if (ParseDecimalInt(total.c_str(), mb) && mb > 0) {
                totalMb += mb;
            }
        }
    }
    // The total fact is written even when no storage element was found; it is then "0".
    Fact(window, TestFact::StorageTotalMb, std::to_string(totalMb));
}

int CDeviceChecks::SignalPercent(const char* signalLevel)
{
    // A missing level gives 0, and any given level gives at least 1.
    if (signalLevel == nullptr || *signalLevel == '\0') {
        return 0;
    }
    int level = 0;
    ParseDecimalInt(signalLevel, level);
    // Example: -60 gives (-60+90)*3 = 90; -50 gives 120, capped at 100; -90 or lower gives 0 or
    // less, which is shown as 1.
    long long percent = (static_cast<long long>(level) + 90) * 3;
    percent = std::min<long long>(percent, 100);
    return percent <= 0 ? 1 : static_cast<int>(percent);
}

void CDeviceChecks::WifiScan(CDevice& d, int window, unsigned result, const std::string& text)
{
    if (Refused(result, text)) {
        // no new scan: a camera that refuses it would be asked again without end
        Unusable(d, window, "Wifi扫描失败", TQ_CMD_WIFI_SCAN, result, text);
        return;
    }
    TiXmlDocument doc;
    const TiXmlElement* top = TopElement(doc, text);
    if (top == nullptr) {
        return;
    }
    int count = 0;
    ParseDecimalInt(top->Attribute("ApCount"), count);
    if (count > 0) {
        if (window >= 0 && window < 64) { // the camera sees its access points: no more scans
            scheduler_.KillTimer(WifiScanTimerId(window));
            wifiScanHandles_[window] = 0;
        }
        // Only the first access point with a non-empty Ssid is shown and recorded; the loop
        // returns right after it.
        for (const TiXmlElement* ap = top->FirstChildElement(); ap != nullptr; ap = ap->NextSiblingElement()) {
            std::string ssid = Attr(ap, "Ssid");
            if (ssid.empty()) {
                continue;
            }
            const int percent = SignalPercent(ap->Attribute("SignalLevel"));
            run_.AppendStatus(window, Format("Wifi AP：ssid = %s   Quality = %s Sinal = %d", ssid.c_str(),
                                             Attr(ap, "Quality").c_str(), percent));
            Fact(window, TestFact::WifiAp, ssid);
            Fact(window, TestFact::WifiSignal, std::to_string(percent));
            return;
        }
    } else if (!run_.WindowIp(window).empty()) {
        // scan again until an access point is seen: a camera with Wi-Fi off or no access point in
        // range answers at once, so asking again at once would keep it and the UI thread busy
        ArmWifiScan(window, d.m_loginHandle);
    }
}

void CDeviceChecks::ArmWifiScan(int window, int handle)
{
    if (window < 0 || window >= 64) {
        return;
    }
    // The handle is stored even when a timer is already pending, so that timer scans over the
    // latest login.
    wifiScanHandles_[window] = handle;
    // one chain per camera: the empty answer of a later login's scan joins the pending one
    if (!scheduler_.IsPending(WifiScanTimerId(window))) {
        scheduler_.SetTimer(WifiScanTimerId(window), kWifiRescanMs, [this, window] { OnWifiScanTimer(window); });
    }
}

void CDeviceChecks::OnWifiScanTimer(int window)
{
    // The timer is stopped before the scan goes out, so a further scan comes only from WifiScan
    // arming again on an empty answer. A zero handle, as left by EndWindowChains, sends nothing.
    scheduler_.KillTimer(WifiScanTimerId(window));
    if (wifiScanHandles_[window] > 0) {
        sdk_.SystemControl(wifiScanHandles_[window], TQ_CMD_WIFI_SCAN, 0, "");
    }
}

void CDeviceChecks::WifiSettings(CDevice& d, int window, unsigned result, const std::string& text)
{
    IpcWifiCfg cfg{};
    // Wi-Fi settings are only shown: they are never sent back or recorded as facts.
    if (Refused(result, text) || sdk_.ParseWifi(&cfg, text.c_str()) != 0) {
        Unusable(d, window, "读取Wifi配置失败", TQ_CMD_GET_WIFI_CONFIG, result, text);
        return;
    }
    run_.AppendStatus(window, Format("Wifi配置1：启用: %d  MAC: %s 信道: %d  地区: %s  ", cfg.enabled,
                                     Text(cfg.mac).c_str(), cfg.channel, Text(cfg.region).c_str()));
    run_.AppendStatus(window,
                      Format("Wifi配置2：ESSID= %s  比特率= %s", Text(cfg.essid).c_str(), Text(cfg.bitRate).c_str()));
}

void CDeviceChecks::LanSettings(CDevice& d, int window, unsigned result, const std::string& text)
{
    IpcLanCfg cfg{};
    if (Refused(result, text) || sdk_.ParseLan(&cfg, text.c_str()) != 0) {
        Unusable(d, window, "读取局域网配置失败", TQ_CMD_GET_LAN_CONFIG, result, text);
        return;
    }
    run_.AppendStatus(window, Format("局域网配置1：DHCP: %d  Mac: %s", cfg.dhcp, Text(cfg.mac).c_str()));
    if (!Text(cfg.mac).empty()) {
        Fact(window, TestFact::Mac, Text(cfg.mac));
    }
    run_.AppendStatus(
        window, Format("局域网配置2：Netmask: %s  Gateway: %s ", Text(cfg.netmask).c_str(), Text(cfg.gateway).c_str()));
    run_.AppendStatus(window,
                      Format("局域网配置3：DNS1= %s  DNS2= %s", Text(cfg.dns1).c_str(), Text(cfg.dns2).c_str()));
}

void CDeviceChecks::Audio(CDevice& d, int window, unsigned result, const std::string& text)
{
    // The record goes back to the camera with only "enabled" changed: it must be the camera's.
    // Without it the audio stays off as far as the station knows; the picture is still tested.
    IpcAudioCfg cfg{};
    // On failure the stream is still requested, with audio marked closed, so the picture test goes
    // on.
    if (Refused(result, text) || sdk_.ParseAudio(&cfg, text.c_str()) != 0) {
        d.m_audioOpen = 0;
        Unusable(d, window, "读取音频配置失败", TQ_CMD_GET_AUDIO_CONFIG, result, text);
        Fact(window, TestFact::Audio, "读取失败");
        run_.RequestStream(d, true);
        return;
    }
    // Disabled audio is set to enabled 1 and the record is sent back. The stream is requested
    // later, by AudioApplied, once the answer to the set request arrives.
    if (cfg.enabled == 0) {
        run_.AppendStatus(window, "音频未打开，打开设备音频中");
        cfg.enabled = 1;
        d.m_audioOpen = 0;
        sdk_.SetAudioConfig(d.m_loginHandle, &cfg);
        return; // the stream waits for the answer to the set request
    }
    d.m_audioOpen = 1;
    run_.AppendStatus(window, "音频已打开");
    Fact(window, TestFact::Audio, "已打开");
    run_.RequestStream(d, true);
}

void CDeviceChecks::AudioApplied(CDevice& d, int window, unsigned result, const std::string& text)
{
    // Whether the set succeeded or not, the stream is requested; m_audioOpen tells which case
    // applied.
    if (Refused(result, text)) {
        d.m_audioOpen = 0;
        Unusable(d, window, "设置音频打开失败", TQ_CMD_SET_AUDIO_CONFIG, result, text);
        Fact(window, TestFact::Audio, "打开失败");
        run_.RequestStream(d, true);
        return;
    }
    d.m_audioOpen = 1;
    run_.AppendStatus(window, "音频已设置打开");
    Fact(window, TestFact::Audio, "已设置打开");
    run_.RequestStream(d, true);
}

void CDeviceChecks::AudioTest(int window)
{
    // A window with no device sends nothing and shows no line.
    if (CDevice* d = run_.SlotDevice(window)) {
        sdk_.SystemControl(d->m_loginHandle, TQ_CMD_AUDIO_TEST, 0, "");
        run_.AppendStatus(window, "音频测试");
    }
}

void CDeviceChecks::Capabilities(CDevice& d, const std::string& text)
{
    // A plain substring test on the raw answer: the names need not be XML attributes, and one
    // answer can trigger both requests.
    if (text.find("ele_zoom") != std::string::npos) {
        sdk_.SystemControl(d.m_loginHandle, TQ_CMD_SENSOR, 0, "<REQUEST_PARAM  SensorID=\"0\" />");
    }
    if (text.find("dual4gswitch") != std::string::npos || text.find("mobile_net") != std::string::npos) {
        sdk_.SystemControl(d.m_loginHandle, TQ_CMD_GET_4G_STATUS, 0, "");
    }
}

void CDeviceChecks::Check4G(CDevice& d, int window, const std::string& text)
{
    // Without an access token the station still reads the card number, but it never asks again
    // over a missing P2P ID and never reports.
    const bool token = !app_.m_accessToken.empty();
    TiXmlDocument doc;
    const TiXmlElement* top = TopElement(doc, text);
    // An answer that is not a Network4GStatus element is asked again in 3 seconds, whatever the
    // window's state.
    if (top == nullptr || std::strcmp(top->Value(), "Network4GStatus") != 0) {
        run_.AppendStatus(window, "获取4G卡信息失败,继续获取");
        ArmRetry(window, d.m_loginHandle);
        return;
    }
    // IccidList wins over ICCID; an answer with neither counts as an empty card number.
    std::string iccid = Attr(top, "IccidList");
    if (iccid.empty()) {
        iccid = Attr(top, "ICCID");
    }
    std::string p2p = Attr(top, "P2PID");
    if (p2p.empty()) {
        // the record's ID as the camera states it, with the suffix that binding cut off
        p2p = d.P2pId();
        if (!d.m_isolationId.empty()) {
            p2p += "@" + d.m_isolationId;
        }
    }
    std::string isolation;
    // The suffix is cut here whether the ID came from the camera or from the record, so the report
    // sends the bare ID and the isolation "001" separately.
    if (CutIsolationSuffix(p2p)) {
        isolation = "001";
    }
    bool retry = false;
    if (iccid.empty()) {
        run_.AppendStatus(window, "4G 卡号为空, 重新拉取");
        if (p2p.empty() && token) {
            run_.AppendStatus(window, "P2PID为空, 重新拉取");
        }
        retry = true;
    } else if (p2p.empty() && token) {
        run_.AppendStatus(window, "P2PID为空, 重新拉取");
        retry = true;
    }
    if (retry) {
        // A retry is armed only while the window still shows a serial and an IP; otherwise the
        // chain stops without a further line.
        if (!run_.WindowSerial(window).empty() && !run_.WindowIp(window).empty()) {
            ArmRetry(window, d.m_loginHandle);
        }
        return;
    }
    // A complete answer ends the retry chain before the card number is shown and reported.
    scheduler_.KillTimer(RetryTimerId(window));
    retryHandles_[window] = 0;
    run_.AppendStatus(window, "4G 卡号: " + iccid);
    Fact(window, TestFact::Iccid, iccid);
    if (token) {
        Report(d, window, p2p, iccid, isolation);
    }
}

void CDeviceChecks::ArmRetry(int window, int handle)
{
    if (window < 0 || window >= 64) {
        return;
    }
    retryHandles_[window] = handle;
    scheduler_.SetTimer(RetryTimerId(window), 3000, [this, window] { OnRetryTimer(window); });
}

void CDeviceChecks::OnRetryTimer(int window)
{
    scheduler_.KillTimer(RetryTimerId(window));
    if (retryHandles_[window] > 0) {
        sdk_.SystemControl(retryHandles_[window], TQ_CMD_GET_4G_STATUS, 0, "");
    }
}

void CDeviceChecks::Report(CDevice& d, int window, const std::string& p2pId, const std::string& iccid,
                           const std::string& isolationId)
{
    // The token is checked again here, so Report sends nothing without one.
    if (app_.m_accessToken.empty()) {
        return;
    }
    run_.AppendStatus(
        window, Format("上报: %s - %s - %s - %s", p2pId.c_str(), d.P2pId().c_str(), iccid.c_str(), d.Serial().c_str()));
    CDevice* target = &d;
    // When the camera states a P2P ID other than this device's, the report goes to the run's
    // device with that ID. If there is none, a message box is shown and nothing is reported.
    if (p2pId != d.P2pId()) {
        target = run_.FindDeviceByP2PId(p2pId);
        if (target == nullptr) {
            run_.AppendStatus(window, "上传失败，设备错乱");
            prompt_.Message("",
                            Format("上传失败，窗口【%d】设备错乱 %s--%s", window + 1, p2pId.c_str(), d.P2pId().c_str()),
                            IPrompt::Icon::None);
            return;
        }
    }
    DeviceReportValues v;
    v.id = p2pId;
    v.sn = target->Serial();
    v.uuid = Text(target->m_record.uuid);
    v.iccid = iccid;
    v.isolationId = isolationId;
    v.oemModel = target->m_model;
    SendReport(*target, std::move(v));
}

void CDeviceChecks::SendReport(const CDevice& target, DeviceReportValues values)
{
    const int window = target.m_windowIndex;
    const std::string serial = target.Serial();
    // The window's binding count is taken now. OnReportAnswer compares it later to tell whether
    // the same binding is still in place.
    const unsigned binding = window >= 0 && window < 64 ? bindings_[window] : 0;
    if (reporter_ == nullptr) {
        // Without a reporter, the answer comes at once with a result of -1, which is shown as a
        // network error.
        OnReportAnswer(window, serial, binding, -1, std::string());
        return;
    }
    // The call goes to the cloud's worker with copies of everything it needs; the UI thread
    // does not wait for it, and no lock is held across it.
    std::weak_ptr<int> alive = alive_;
    // The weak copy of alive_ lets the callback check that alive_ still exists before calling back
    // into this object.
    reporter_->QueueReport(std::move(values), poster_,
                           [this, alive, window, serial, binding](int result, const std::string& answer) {
                               if (!alive.expired()) {
                                   OnReportAnswer(window, serial, binding, result, answer);
                               }
                           });
}

void CDeviceChecks::OnReportAnswer(int window, const std::string& serial, unsigned binding, int result,
                                   const std::string& answer)
{
    // The map lock is held for the whole answer: while the slot's device is looked up and while
    // lines and facts are written.
    NamedLockGuard lock(app_.m_lockTable, kMapLock);
    // A camera that left its window while the cloud answered (a stop, another camera in its
    // place, the same camera bound anew) gets no lines there, as its own late answers would
    // not; the boxes are about the report itself and are still shown.
    const CDevice* d = run_.SlotDevice(window);
    // Being bound needs the same serial in the slot and an unchanged binding count. A clear in
    // between, even when the same camera is bound again, sends the lines to the log instead.
    const bool bound =
        d != nullptr && d->Serial() == serial && window >= 0 && window < 64 && bindings_[window] == binding;
    auto line = [&](const std::string& text) {
        if (bound) {
            run_.AppendStatus(window, text);
        } else {
            app_.WriteLogText(Format("%s: 窗口%d %s 已不在该窗口", text.c_str(), window + 1, serial.c_str()));
        }
    };
    auto fact = [&](const char* outcome, const std::string& code) {
        if (bound) {
            Fact(window, TestFact::Report, outcome);
            Fact(window, TestFact::ReportCode, code);
        }
    };
    if (result != 0) {
        line("上传设备失败：网络错误");
        fact("网络错误", "");
        return;
    }
    const CloudAnswer a = ParseCloudAnswer(answer);
    if (a.success) {
        line("上传设备成功");
        fact("成功", "");
        return;
    }
    int code = 0;
    if (a.hasCode) {
        // A numeric code outside int's range stays 0. Without a numeric code, the code text is
        // parsed instead.
        if (a.code >= INT_MIN && a.code <= INT_MAX) {
            code = static_cast<int>(a.code);
        }
    } else {
        ParseDecimalInt(a.codeText.c_str(), code);
    }
    // An answer that is not an object gets a fixed message instead of the server's.
    const std::string message = a.isObject ? a.message : std::string("服务器应答无法解析");
    fact("失败", std::to_string(code));
    // These two codes show a single box and no failure line in the window. Any other code is
    // written as a window line and also shown in a box that names the window.
    if (code == 100000004 || code == 100000005) {
        prompt_.Message("", "登录已过期,请重新打开软件", IPrompt::Icon::None);
        return;
    }
    std::string text = Format("上传设备失败[%d]]:%s", code, message.c_str());
    line(text);
    prompt_.Message("", Format("窗口%d,%s", window + 1, text.c_str()), IPrompt::Icon::None);
}
