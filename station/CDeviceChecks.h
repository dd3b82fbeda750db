#pragma once

#include "storage/TestRecord.h"

#include <memory>
#include <string>

class CDevice;
class CTestRun;
class ICameraSdk;
class IDeviceReporter;
class IPoster;
class IPrompt;
class IScheduler;
class CBenchmateApp;
struct DeviceReportValues;

// What the station makes of a logged-in camera's answers: status lines, IR-CUT and audio
// settings, the Wi-Fi re-scan, the 4G check with its 3-second retry, and the device report.
// The report's call runs off the UI thread; its outcome comes back through the poster.
class CDeviceChecks {
public:
    enum : unsigned { kTimer4GRetry = 1000002, kTimerWifiScan = 1000003 };
    // A camera that sees no access point is asked again this often, not at once.
    static constexpr unsigned kWifiRescanMs = 3000;

    CDeviceChecks(CBenchmateApp& app, CTestRun& run, ICameraSdk& sdk, IScheduler& scheduler, IPrompt& prompt,
                  IPoster& poster, IDeviceReporter* reporter);

    // Reports still under way are given up; their outcomes are never shown.
    ~CDeviceChecks();
    CDeviceChecks(const CDeviceChecks&) = delete;
    CDeviceChecks& operator=(const CDeviceChecks&) = delete;

    // Connects itself to the run's answers and window clearing, until it is destroyed.
    void Attach();

    // result: the code's top byte; an answer the camera marked as failed is never used as data.
    void OnResponse(CDevice& device, int window, unsigned command, unsigned result, const std::string& text);
    // Double click with the audio test on.
    void AudioTest(int window);

    // The per-window timer id of the 4G retry.
    static unsigned RetryTimerId(int window) { return kTimer4GRetry | (static_cast<unsigned>(window + 1) << 24); }
    int RetryHandle(int window) const;
    // The per-window timer id of the Wi-Fi re-scan, and the camera it is for (0: none).
    static unsigned WifiScanTimerId(int window) { return kTimerWifiScan | (static_cast<unsigned>(window + 1) << 24); }
    int WifiScanHandle(int window) const;

    // Percentage shown for a Wi-Fi signal level text (empty: 0).
    static int SignalPercent(const char* signalLevel);

private:
    void Firmware(CDevice& d, int window, unsigned result, const std::string& text);
    void IrCut(CDevice& d, int window, unsigned result, const std::string& text);
    void Storage(int window, const std::string& text);
    void WifiScan(CDevice& d, int window, unsigned result, const std::string& text);
    void WifiSettings(CDevice& d, int window, unsigned result, const std::string& text);
    void LanSettings(CDevice& d, int window, unsigned result, const std::string& text);
    void Audio(CDevice& d, int window, unsigned result, const std::string& text);
    void AudioApplied(CDevice& d, int window, unsigned result, const std::string& text);
    // A fact for the window's test record.
    void Fact(int window, TestFact fact, const std::string& value);
    // The window's line for an answer that cannot be used, and the answer itself in the debug log.
    void Unusable(CDevice& d, int window, const char* line, unsigned command, unsigned result, const std::string& text);
    void Capabilities(CDevice& d, const std::string& text);
    void Check4G(CDevice& d, int window, const std::string& text);
    void ArmRetry(int window, int handle);
    void OnRetryTimer(int window);
    void ArmWifiScan(int window, int handle);
    void OnWifiScanTimer(int window);
    // The 4G retry and the Wi-Fi re-scan end with the window's camera, and its report is
    // no longer its own.
    void EndWindowChains(int window);
    void Report(CDevice& d, int window, const std::string& p2pId, const std::string& iccid,
                const std::string& isolationId);
    void SendReport(const CDevice& target, DeviceReportValues values);
    // The call's outcome, on the UI thread. binding: the window's binding count at the call.
    void OnReportAnswer(int window, const std::string& serial, unsigned binding, int result, const std::string& answer);

    CBenchmateApp& app_;
    CTestRun& run_;
    ICameraSdk& sdk_;
    IScheduler& scheduler_;
    IPrompt& prompt_;
    IPoster& poster_;
    IDeviceReporter* reporter_;
    int retryHandles_[64] = {};
    int wifiScanHandles_[64] = {};
    // Counts each window's clearings: a report's outcome belongs to the binding it was made in.
    unsigned bindings_[64] = {};
    // Outcomes already handed to the poster check this before they touch the checks.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};
