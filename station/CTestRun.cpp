/*
 * Runs a test pass over the station's grid of windows. It searches for cameras and gives each
 * tested camera a window, optionally first moving the camera to that window's planned address. It
 * then logs the camera in and turns the SDK's events and answers into status lines and records.
 * The SDK callbacks only copy their data into a MessageBlock and post it; OnStatusEvent and
 * OnResponse then run under the map lock, find the camera by login handle and act on it. Two
 * timers drive the search: a broadcast and a poll that reads the search list. Address changes are
 * asked for without waiting and are decided when their result is read back.
 */
#include "station/CTestRun.h"

#include "app/BenchmateApp.h"
#include "app/Poster.h"
#include "app/Prompt.h"
#include "app/Scheduler.h"
#include "sdk/TqNetSdkCodes.h"
#include "station/CameraSdk.h"
#include "station/StationNetwork.h"
#include "station/TestRecorder.h"
#include "station/TestWindows.h"
#include "station/VideoPreview.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

namespace {

// The first poll comes 1 s after Start and later ones every 2 s. While waiting for the list to
// fill, polls come every 1.5 s, at most 4 times.
constexpr unsigned kPollFirstMs = 1000;
constexpr unsigned kPollMs = 2000;
constexpr unsigned kPollWaitMs = 1500;
constexpr unsigned kBroadcastMs = 1500;
constexpr int kMaxPollWaits = 4;
// Search lists longer than this are read only up to here and marked incomplete.
constexpr size_t kMaxListed = 4096;

// Login texts go to the library in 64-byte buffers.
std::string Cut63(const std::string& text)
{
    // For example, a 70-character password goes in as its first 63 characters, leaving room for
    // the terminator.
    return text.size() > 63 ? text.substr(0, 63) : text;
}

template <size_t N> void SetField(char (&field)[N], const std::string& value)
{
    // The whole field is zeroed and at most N-1 bytes are copied, so the field always ends in a
    // zero byte; a 16-byte field takes 15 characters.
    std::memset(field, 0, N);
    std::memcpy(field, value.data(), std::min(value.size(), N - 1));
}

bool IsOnvif(const IpcInfo& record)
{
    // The comparison stops at the field's size, so an unterminated protocol field is not read
    // past.
    return std::strncmp(record.protocol, TQ_PROTOCOL_ONVIF, sizeof record.protocol) == 0;
}

bool IsTestedCamera(const IpcInfo& record)
{
    // An ONVIF camera names its model as its maker likes; the factory named the ones to test.
    return std::strstr(record.deviceType, "NVS-IPCAM-") != nullptr || IsOnvif(record);
}

std::string StatusModel(const IpcInfo& record)
{
    // Builds the model for the status line: each "NVS-IPCAM-" is removed and everything from the
    // first "_V" on is cut. For example, "NVS-IPCAM-X1_V2" gives "X1".
    std::string model = record.deviceType;
    for (size_t p = model.find("NVS-IPCAM-"); p != std::string::npos; p = model.find("NVS-IPCAM-")) {
        model.erase(p, 10);
    }
    if (size_t v = model.find("_V"); v != std::string::npos) {
        model.resize(v);
    }
    return model;
}

// After a line about a camera that has no window, or whose address change failed: which one.
std::string Named(const IpcInfo& record)
{
    return std::string("(") + record.serialNo + " " + record.ipAddr + ")";
}

// A camera whose change to its window fails this many times in a row gets a test record.
constexpr int kFailedChangesRecorded = 3;

int64_t NowMs()
{
    // Wall-clock milliseconds since the epoch; this is the time base of status stamps and recorder
    // events.
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

// m_alive is shared with each posted block, so blocks that run after destruction find it gone or
// false and do nothing.
CTestRun::CTestRun(const Services& services) : s_(services), m_alive(std::make_shared<bool>(true)) {}

CTestRun::~CTestRun()
{
    // Close runs first, so no library callback can post any more; only then are the blocks already
    // queued disarmed.
    Close();
    *m_alive = false;
}

void CTestRun::Initialise()
{
    // Slots and window states are sized to rows times columns, so 3 by 4 gives 12. The SDK
    // callbacks get this object as their context.
    m_windowCount = m_rows * m_cols;
    m_slots.clear();
    m_slots.resize(static_cast<size_t>(m_windowCount));
    m_windowState.assign(static_cast<size_t>(m_windowCount), WindowState{});
    s_.sdk.Init();
    s_.sdk.LoadVendorId();
    s_.sdk.SetAutoReconnect(0, 1);
    s_.sdk.SetStatusEventCallBack(&CTestRun::StatusEventCallBack, this);
    s_.sdk.SetAUXResponseCallBack(&CTestRun::ResponseCallBack, this);
    s_.video.InitLib();
}

std::string CTestRun::TimeSettingText(int64_t us)
{
    char buf[128];
    // us is microseconds since the epoch, split into whole seconds and the remainder. For example,
    // 1500000 gives tv_sec 1 and tv_usec 500000.
    std::snprintf(buf, sizeof buf, "<REQUEST_PARAM tv_sec=\"%llu\" tv_usec=\"%lld\"/>\n",
                  static_cast<unsigned long long>(us / 1000000), static_cast<long long>(us % 1000000));
    return buf;
}

// ---- windows and slots -------------------------------------------------------------------

void CTestRun::AppendStatus(int window, const std::string& text)
{
    // Windows that do not exist get no line at all, not even in the log.
    if (!ValidWindow(window) || !s_.windows.HasWindow(window)) {
        return;
    }
    const int64_t now = NowMs();
    const auto t = static_cast<std::time_t>(now / 1000);
    std::tm tm{};
    localtime_r(&t, &tm);
    char stamp[16];
    std::strftime(stamp, sizeof stamp, "%H:%M:%S", &tm);
    std::string line = stamp;
    // The line reads "HH:MM:SS  address  text" in local time; the address appears only when a
    // camera is bound.
    if (CDevice* d = SlotDevice(window)) {
        line += "  ";
        line += d->Ip();
    }
    line += "  ";
    line += text;
    // The window may show a repeated line once with a count; the log keeps each one.
    s_.app.WriteLogText("测试窗口" + std::to_string(window + 1) + ": " + line);
    s_.windows.InsertStatusLine(window, line);
    if (m_recorder != nullptr) {
        m_recorder->StatusLine(window, now, line);
    }
}

void CTestRun::ClearWindow(int window)
{
    if (!ValidWindow(window) || !s_.windows.HasWindow(window)) {
        return;
    }
    s_.windows.ClearWindow(window);
    // Resetting the window state clears the serial that OnResponse compares against, so late
    // answers for the old camera are dropped. onClearWindow lets its listener drop its per-window
    // state.
    m_windowState[static_cast<size_t>(window)] = WindowState{};
    if (m_recorder != nullptr) {
        m_recorder->Cleared(window);
    }
    if (onClearWindow) {
        onClearWindow(window);
    }
}

void CTestRun::EndWindow(int window)
{
    if (!ValidWindow(window) || !s_.windows.HasWindow(window)) {
        return;
    }
    // Unlike ClearWindow, only the picture is blanked: the lines stay and the recorder is not
    // told.
    s_.windows.BlankVideo(window);
    m_windowState[static_cast<size_t>(window)] = WindowState{};
    if (onClearWindow) {
        onClearWindow(window);
    }
}

std::string CTestRun::AssignedAddress(int window) const
{
    std::string address = ::AssignedAddress(StationNetworkOf(m_station.address), window);
    if (!address.empty() && m_station.address != 0 && address == DottedAddress(m_station.address)) {
        return {}; // a camera there would take the station's own address
    }
    return address;
}

const std::string& CTestRun::WindowSerial(int window) const
{
    // Out-of-range windows get a reference to an empty static string.
    static const std::string none;
    return ValidWindow(window) ? m_windowState[static_cast<size_t>(window)].serial : none;
}

const std::string& CTestRun::WindowIp(int window) const
{
    static const std::string none;
    return ValidWindow(window) ? m_windowState[static_cast<size_t>(window)].ip : none;
}

CDevice* CTestRun::SlotDevice(int window)
{
    if (window < 0 || static_cast<size_t>(window) >= m_slots.size()) {
        return nullptr;
    }
    return m_slots[static_cast<size_t>(window)].get();
}

CDevice* CTestRun::FindDeviceByLoginHandle(int handle)
{
    // Returns the first match in window order, or null.
    for (auto& d : m_slots) {
        if (d && d->m_loginHandle == handle) {
            return d.get();
        }
    }
    return nullptr;
}

CDevice* CTestRun::FindDeviceBySerial(const std::string& serial)
{
    for (auto& d : m_slots) {
        if (d && d->Serial() == serial) {
            return d.get();
        }
    }
    return nullptr;
}

CDevice* CTestRun::FindDeviceByP2PId(const std::string& p2pId)
{
    for (auto& d : m_slots) {
        if (d && d->P2pId() == p2pId) {
            return d.get();
        }
    }
    return nullptr;
}

void CTestRun::BindCamera(IpcInfo* record, int window)
{
    if (record == nullptr || window < 0 || static_cast<size_t>(window) >= m_slots.size()) {
        return;
    }
    // The record's texts are terminated before any of them is compared or copied.
    TerminateIpcInfoTexts(*record);
    auto& slot = m_slots[static_cast<size_t>(window)];
    if (slot && slot->Serial() == record->serialNo) {
        // the same camera: only its P2P ID may have changed
        std::string p2p = record->p2pId;
        // A P2P ID with the isolation suffix is stored without it, in both the caller's record and
        // the device, and the device gets an isolation id.
        const bool cut = CutIsolationSuffix(p2p);
        if (cut) {
            SetField(record->p2pId, p2p);
        }
        slot->m_isolationId = cut ? "001" : "";
        // An unchanged ID adds nothing, so repeated polls of the same camera leave the window
        // quiet.
        if (p2p == slot->P2pId()) {
            return;
        }
        SetField(slot->m_record.p2pId, p2p);
        if (m_recorder != nullptr) {
            m_recorder->P2pChanged(window, *slot);
        }
        AppendStatus(window, "P2PID:" + p2p);
        return;
    }
    // A serial already bound in another window is never bound twice. PlaceCamera and
    // AssignAddresses send such a camera to its own window instead.
    if (FindDeviceBySerial(record->serialNo) != nullptr) {
        return; // bound in another window: one camera, one record
    }
    // A different camera in this slot is released first. That logs it out, ends its record and
    // clears the window before the new camera takes the slot.
    if (slot) {
        const std::string gone = slot->Serial();
        ReleaseCamera(window);
        s_.app.WriteLog("[%s:%d] window %d: camera %s has left the search list, %s takes its place\n",
                        "CTestRun::BindCamera", 1, window + 1, gone.c_str(), record->serialNo);
        AppendStatus(window, "原设备" + gone + "已离线，更换为新设备");
    }
    slot = std::make_unique<CDevice>(*record, m_defaultUser, m_defaultPassword);
    slot->m_windowIndex = window;
    slot->m_player = s_.windows.PlayerHandle(window);
    if (m_recorder != nullptr) {
        m_recorder->Bound(window, *slot, NowMs());
    }

    char line[512];
    std::snprintf(line, sizeof line, "%s:%s:%s", StatusModel(*record).c_str(), record->ipAddr, record->serialNo);
    AppendStatus(window, line);
    if (record->p2pId[0] != '\0') {
        AppendStatus(window, std::string("P2PID:") + record->p2pId);
    }
    // m_boundCount counts cameras bound during the run. ReleaseCamera takes one off, and Stop
    // compares the total with the window count.
    ++m_boundCount;
    // The serial and address set here are what OnResponse checks answers against.
    m_windowState[static_cast<size_t>(window)] = WindowState{record->ipAddr, record->serialNo};
    // Success or failure of the login comes later as a status event, handled in OnStatusEvent.
    slot->Login(s_.sdk);
    std::snprintf(line, sizeof line, "正在登录设备 lUserID = %d", slot->m_loginHandle);
    AppendStatus(window, line);
}

void CTestRun::ReleaseCamera(int window)
{
    // Callers check the window range first; the slot is indexed directly.
    auto& slot = m_slots[static_cast<size_t>(window)];
    if (!slot) {
        return;
    }
    const std::string serial = slot->Serial();
    // The stream is stopped before logout and before the device is freed, because frame callbacks
    // reach the device through its stream.
    s_.video.StopStream(*slot);
    if (slot->m_loginHandle > 0) {
        s_.sdk.Logout(slot->m_loginHandle); // its late events and answers find no camera
    }
    if (m_recorder != nullptr) {
        m_recorder->Released(window, NowMs(), kEndedReplaced);
    }
    ClearWindow(window);
    {
        // m_logined has its own named lock, separate from the map lock.
        NamedLockGuard lock(s_.app.m_lockTable, kLoginedMapLock);
        m_logined.erase(serial);
    }
    // the stop's counts are of the cameras bound at the end, one per window
    if (m_boundCount > 0) {
        --m_boundCount;
    }
    slot.reset();
}

size_t CTestRun::LoginedCount()
{
    NamedLockGuard lock(s_.app.m_lockTable, kLoginedMapLock);
    return m_logined.size();
}

// ---- start, search, stop -------------------------------------------------------------------

void CTestRun::Start()
{
    // The after-stop timer is killed first, so a Start soon after a Stop is not followed by
    // AfterStop wiping the new run's window states.
    s_.scheduler.KillTimer(kTimerAfterStop);
    // A second Start during a run does nothing.
    if (m_testing != 0) {
        return;
    }
    s_.sdk.StopSearchIPC();
    s_.video.StopAllRealPlay();
    s_.sdk.LogoutAll();
    FlushArpCache();
    // The last run's lines and verdicts stayed for reading until now.
    s_.windows.ResetAllWindows();
    // Each window's record is cleared too, but only when a recorder is set.
    for (int w = 0; w < m_windowCount && m_recorder != nullptr; ++w) {
        m_recorder->Cleared(w);
    }
    const bool plan = s_.app.m_autoModifyIP != 0;
    const std::string planText = DescribeAddressPlan(m_station, m_windowCount);
    s_.app.WriteLogText(std::string("开始测试，") + (plan ? "自动修改IP，" : "不修改IP，") + planText);
    if (s_.windows.HasWindow(0)) {
        // which network card the plan took is the first thing to check when no camera shows up
        AppendStatus(0, plan ? "开始测试，正在搜索设备，请稍后... " + planText : "开始测试，正在搜索设备，请稍后...");
    }
    // With the address plan on, windows at kAddressedWindows and beyond, and windows whose planned
    // address is the station's own, announce at once that they get no address.
    for (int w = 0; plan && w < m_windowCount; ++w) {
        if (w >= kAddressedWindows) {
            AppendStatus(w, NoAddressLine(w));
        } else if (AssignedAddress(w).empty()) {
            AppendStatus(w, OwnAddressLine(w, DottedAddress(m_station.address)));
        }
    }
    s_.sdk.SetSearchProtocols(m_cameraProtocols.c_str());
    s_.sdk.SetOnvifSearchLogin(Cut63(m_defaultUser).c_str(), Cut63(m_defaultPassword).c_str());
    // A failure with an empty OnvifDevices setting is not logged.
    if (s_.sdk.SetOnvifDevices(m_onvifDevices.c_str()) != 0 && !m_onvifDevices.empty()) {
        s_.app.WriteLog("[%s:%d] [Station] OnvifDevices \"%s\" has an entry that is neither an address, a range nor "
                        "NAME/HARDWARE: no ONVIF device is tested\n",
                        __FILE__, __LINE__, m_onvifDevices.c_str());
    }
    // Each run logs each untested ONVIF device once more.
    m_untouchedSaid.clear();
    s_.sdk.StartSearchIPC(1);
    m_testing = 1;
    // The first broadcast goes out at once, then again every 1.5 s until m_testing is 0.
    OnSearchBroadcast();
    m_pollWait = 0;
    s_.scheduler.SetTimer(kTimerSearchPoll, kPollFirstMs, [this] { OnSearchPoll(); });
    s_.controls.SetRunning(true);
}

void CTestRun::OnSearchBroadcast()
{
    // The timer is killed before it is set again, so only one broadcast chain runs.
    s_.scheduler.KillTimer(kTimerBroadcast);
    if (m_testing == 0) {
        return;
    }
    s_.sdk.SendSearchMsg();
    s_.scheduler.SetTimer(kTimerBroadcast, kBroadcastMs, [this] { OnSearchBroadcast(); });
}

bool CTestRun::ReadSearchRecord(int index, IpcInfo& record)
{
    // The record is zeroed first, so a failed read leaves no data from an earlier record.
    std::memset(&record, 0, sizeof record);
    if (s_.sdk.GetIPCInfo(index, &record) != 0) {
        return false;
    }
    TerminateIpcInfoTexts(record);
    // Only records of tested cameras return true.
    return PrepareSearchRecord(record);
}

CTestRun::SearchList CTestRun::ReadSearchList(int count)
{
    SearchList list;
    // our library lists at most 1024 cameras; of a longer one only the start is read, and then
    // no window gives up its camera
    size_t n = count > 0 ? static_cast<size_t>(count) : 0;
    if (n > kMaxListed) {
        n = kMaxListed;
        list.complete = false;
    }
    list.records.resize(n);
    list.read.resize(n);
    // A record that cannot be read stays unmarked in read and makes the list incomplete. serials
    // holds only records that were read; PlaceCamera uses it to tell whether a window's camera has
    // left.
    for (size_t j = 0; j < n; ++j) {
        IpcInfo& record = list.records[j];
        std::memset(&record, 0, sizeof record);
        if (s_.sdk.GetIPCInfo(static_cast<int>(j), &record) != 0) {
            list.complete = false;
            continue;
        }
        TerminateIpcInfoTexts(record);
        list.read[j] = true;
        list.serials.insert(record.serialNo);
    }
    return list;
}

bool CTestRun::PrepareSearchRecord(IpcInfo& record)
{
    if (!IsTestedCamera(record)) {
        return false;
    }
    // Only our library lists ONVIF devices; a maker's may leave anything in the reserved bytes.
    if (IsOnvif(record) && record.untouched != 0) {
        // The set limits the log line to once per serial per run.
        if (m_untouchedSaid.insert(record.serialNo).second) {
            s_.app.WriteLog("[%s:%d] ONVIF device %s at %s (%s %s) %s: not tested\n", __FILE__, __LINE__,
                            record.serialNo, record.ipAddr, record.manufacturer, record.deviceType,
                            record.untouched == TQ_UNTOUCHED_NOT_NAMED ? "is not named in [Station] OnvifDevices"
                                                                       : "refused the login, no address change sent");
        }
        return false;
    }
    // A camera not in factory mode is asked to open it with the default login, and its record is
    // still placed in this poll.
    if (record.factoryMode == 0) {
        s_.sdk.OpenFactory(&record, Cut63(m_defaultUser).c_str(), Cut63(m_defaultPassword).c_str());
    }
    return true;
}

void CTestRun::OnSearchPoll()
{
    s_.scheduler.KillTimer(kTimerSearchPoll);
    if (m_testing == 0) {
        return;
    }
    const int n = s_.sdk.GetSearchIPCCount();
    // With an access token and the address plan on, a list whose size differs from the window
    // count is polled again after 1.5 s, at most 4 times. m_pollWait is reset only by Start, so
    // polls after those 4 never wait.
    if (!s_.app.m_accessToken.empty() && s_.app.m_autoModifyIP != 0 && n != m_windowCount &&
        m_pollWait < kMaxPollWaits) {
        ++m_pollWait;
        s_.scheduler.SetTimer(kTimerSearchPoll, kPollWaitMs, [this] { OnSearchPoll(); });
        return;
    }
    {
        // Everything that reads or changes the slots runs under the map lock, as the event
        // handlers do.
        NamedLockGuard lock(s_.app.m_lockTable, kMapLock);
        // results whose event has not come (or was lost) are found here
        CollectAddressChanges();
        SearchList list = ReadSearchList(n);
        for (int j = 0; j < static_cast<int>(list.records.size()); ++j) {
            IpcInfo& record = list.records[static_cast<size_t>(j)];
            if (!list.read[static_cast<size_t>(j)] || !PrepareSearchRecord(record)) {
                continue;
            }
            // Without the plan, list index j is window j, and a record past the window count ends
            // the loop.
            if (s_.app.m_autoModifyIP == 0) {
                if (j >= m_windowCount) {
                    break;
                }
                PlaceCamera(record, j, list);
            } else {
                // With the plan, a camera is placed in each window whose planned address equals
                // its address.
                for (int k = 0; k < m_windowCount; ++k) {
                    const std::string address = AssignedAddress(k);
                    if (!address.empty() && address == record.ipAddr) {
                        PlaceCamera(record, k, list);
                    }
                }
            }
        }
        // Cameras not yet at a window's address are asked to move there.
        if (s_.app.m_autoModifyIP != 0) {
            AssignAddresses(n);
        }
    }
    // The next poll is set on every pass, so polling goes on until Stop or Close kills the timer.
    s_.scheduler.SetTimer(kTimerSearchPoll, kPollMs, [this] { OnSearchPoll(); });
}

// The library drops a camera that has been silent for a while and appends it when it answers
// again, so a list index is no camera's identity. A bound camera keeps its window (and takes
// its own P2P ID wherever it is listed); a window takes another camera only once its own has
// left the list.
void CTestRun::PlaceCamera(IpcInfo& record, int window, const SearchList& list)
{
    // A camera that is already bound goes back to its own window wherever it is listed, which
    // refreshes its P2P ID.
    if (CDevice* own = FindDeviceBySerial(record.serialNo)) {
        BindCamera(&record, own->m_windowIndex);
        return;
    }
    CDevice* there = SlotDevice(window);
    // With an incomplete list, an absent serial proves nothing, so the window keeps its camera.
    if (there != nullptr && (!list.complete || list.serials.count(there->Serial()) != 0)) {
        return; // the window's camera is still there
    }
    if (WindowAwaitsOther(window, record.serialNo)) {
        return; // kept for the camera being moved there
    }
    BindCamera(&record, window);
}

// The change is only asked for here: the UI thread never waits for a camera's answer (a
// camera that does not answer would hold up every window and both ID services). The result is
// decided when it comes, in CollectAddressChange.
void CTestRun::AssignAddresses(int count)
{
    const std::string gateway = CameraGateway(StationNetworkOf(m_station.address));
    // Cameras whose last change failed come after the others: a device that never answers would
    // otherwise hold the first free window at every poll and keep a good camera out of it.
    std::vector<std::pair<int, IpcInfo>> listed;
    std::vector<std::pair<int, IpcInfo>> failedBefore;
    for (int j = 0; j < count; ++j) {
        IpcInfo record;
        // The list is read again by index, because an index is what ModifyIPCAsync takes.
        if (ReadSearchRecord(j, record)) {
            (m_failedChanges.count(record.serialNo) != 0 ? failedBefore : listed).emplace_back(j, record);
        }
    }
    // For example, A, B (failed before) and C are tried in the order A, C, B.
    listed.insert(listed.end(), failedBefore.begin(), failedBefore.end());
    for (auto& [j, record] : listed) {
        if (m_pendingChanges.count(record.serialNo) != 0) {
            continue; // asked already; its answer is on the way
        }
        int target = -1;
        if (CDevice* bound = FindDeviceBySerial(record.serialNo)) {
            // A bound camera still at its address needs nothing; one that has moved is sent back
            // to its window's address.
            if (bound->Ip() == record.ipAddr) {
                continue;
            }
            target = bound->m_windowIndex;
            if (AssignedAddress(target).empty()) {
                continue; // its window has no address to move it back to
            }
        } else {
            // only windows with an address of their own (not the station's) take a camera
            for (int k = 0; k < std::min(m_windowCount, kAddressedWindows); ++k) {
                if (!m_slots[static_cast<size_t>(k)] && !AssignedAddress(k).empty()) {
                    if (WindowAwaitsOther(k, record.serialNo)) {
                        continue; // kept for the camera being moved there
                    }
                    target = k;
                    break;
                }
            }
            if (target < 0) {
                // Any unbound camera after this one would find no free window either.
                return; // every window is taken
            }
        }
        const std::string address = AssignedAddress(target);
        // before keeps the old address for the failure line and the record.
        const IpcInfo before = record;
        // Tries after a failure add no line of their own: the failure lines fold into one.
        if (m_failedChanges.count(record.serialNo) == 0) {
            AppendStatus(target, "修改IP为" + address + (FindDeviceBySerial(record.serialNo) ? "" : Named(before)));
        }
        // The record is rewritten with the window's address, addrMode 0, a /24 netmask and the
        // station network's camera gateway.
        SetField(record.ipAddr, address);
        record.addrMode = 0;
        SetField(record.netmask, "255.255.255.0");
        SetField(record.gateway, gateway);
        const int request =
            s_.sdk.ModifyIPCAsync(j, &record, Cut63(m_defaultUser).c_str(), Cut63(m_defaultPassword).c_str());
        // A request that could not be started fails at once and gets no pending entry.
        if (request <= 0) {
            AddressChangeFailed(target, before);
            continue;
        }
        const CDevice* there = SlotDevice(target);
        // The entry remembers who held the window when the change was asked for, so
        // CollectAddressChange can tell whether the window changed hands.
        m_pendingChanges[record.serialNo] =
            PendingChange{request, target, record, there ? there->Serial() : "", before};
        CollectAddressChange(record.serialNo); // a library that knows at once is decided at once
    }
}

void CTestRun::CollectAddressChanges()
{
    // Serials are copied first because CollectAddressChange erases entries from m_pendingChanges
    // as it runs.
    std::vector<std::string> serials;
    for (const auto& [serial, change] : m_pendingChanges) {
        serials.push_back(serial);
    }
    for (const std::string& serial : serials) {
        CollectAddressChange(serial);
    }
}

void CTestRun::CollectAddressChange(const std::string& serial)
{
    auto it = m_pendingChanges.find(serial);
    if (it == m_pendingChanges.end()) {
        return;
    }
    const int result = s_.sdk.GetModifyIPCResult(it->second.request);
    // A result still waiting leaves the entry for the next poll or the next done event.
    if (result == TQ_MODIFY_WAITING) {
        return;
    }
    // The entry is moved out and erased before BindCamera or AddressChangeFailed runs, so neither
    // sees the window as still awaited.
    PendingChange change = std::move(it->second);
    m_pendingChanges.erase(it);
    // Acceptance forgets earlier failures, so the count of failures in a row starts again from
    // zero.
    if (result == TQ_MODIFY_ACCEPTED) {
        m_failedChanges.erase(serial);
        m_changeFailures.erase(serial);
    } else {
        m_failedChanges.insert(serial);
    }
    const CDevice* there = SlotDevice(change.window);
    const std::string holder = there ? there->Serial() : "";
    // The failure bookkeeping above still holds when the result is dropped here.
    if (holder != change.windowSerial && holder != serial) {
        // the window changed hands meanwhile: neither a binding nor a failure line belongs there
        s_.app.WriteLog("[%s:%d] window %d: address change of %s ended with %d after the window changed, dropped\n",
                        "CTestRun::CollectAddressChange", 1, change.window + 1, serial.c_str(), result);
        return;
    }
    if (result == TQ_MODIFY_ACCEPTED) {
        // The record carries the new address, which becomes the window's address for OnResponse.
        BindCamera(&change.record, change.window);
    } else {
        AddressChangeFailed(change.window, change.before); // the camera is tried again at the next poll
    }
}

void CTestRun::AddressChangeFailed(int window, const IpcInfo& before)
{
    AppendStatus(window, "修改IP失败！" + Named(before));
    m_failedChanges.insert(before.serialNo);
    // A record is written only on the third failure in a row, and only for an unbound camera.
    // Failures 1 and 2 write lines only, and failure 4 is not recorded again.
    if (++m_changeFailures[before.serialNo] == kFailedChangesRecorded && m_recorder != nullptr &&
        FindDeviceBySerial(before.serialNo) == nullptr) {
        m_recorder->AddressChangeFailed(window, CDevice(before, m_defaultUser, m_defaultPassword), NowMs());
    }
}

bool CTestRun::WindowAwaitsOther(int window, const std::string& serial) const
{
    for (const auto& [changing, change] : m_pendingChanges) {
        if (change.window == window && changing != serial) {
            return true;
        }
    }
    return false;
}

void CTestRun::Stop()
{
    // The order is: no more polls or broadcasts, streams stopped, a pause of m_stopSettleMs,
    // decoders closed, then logouts.
    s_.scheduler.KillTimer(kTimerSearchPoll);
    s_.scheduler.KillTimer(kTimerBroadcast);
    s_.video.StopAllRealPlay();
    std::this_thread::sleep_for(std::chrono::milliseconds(m_stopSettleMs));
    s_.video.StopPlayers();
    s_.sdk.LogoutAll();
    m_testing = 0;
    s_.controls.SetRunning(false);
    // Each bound window says the test stopped and keeps its lines, and its slot is freed.
    DestroyAllDevices(true);
    // AfterStop runs from the scheduler 1 ms later, not here; a Start before then kills the timer.
    s_.scheduler.SetTimer(kTimerAfterStop, 1, [this] { AfterStop(); });

    // Counted after DestroyAllDevices, which does not erase m_logined, so the count still holds
    // this run's logins.
    const size_t logined = LoginedCount();
    std::string text;
    char buf[256];
    // For example, with m_warnSearched on, 11 cameras bound in 12 windows gives the first warning.
    // Both warnings share one message box.
    if (m_warnSearched != 0 && m_boundCount != m_windowCount) {
        std::snprintf(buf, sizeof buf, "本次测试共搜索到摄像机数量为%d,\r\n视频窗口数量为%d,数量不匹配!!!",
                      m_boundCount, m_windowCount);
        s_.app.WriteLogText(buf);
        text += "\r\n\r\n";
        text += buf;
    }
    if (m_warnLogined != 0 && logined != static_cast<size_t>(m_windowCount)) {
        std::snprintf(buf, sizeof buf, "本次测试共登录成功的摄像机数量为%d,\r\n视频窗口数量为%d,数量不匹配!!!",
                      static_cast<int>(logined), m_windowCount);
        s_.app.WriteLogText(buf);
        text += "\r\n\r\n";
        text += buf;
    }
    if (!text.empty()) {
        s_.prompt.Message("警告", text, IPrompt::Icon::Warning);
    }
    // The counts are reset only after the warnings have used them.
    m_boundCount = 0;
    NamedLockGuard lock(s_.app.m_lockTable, kLoginedMapLock);
    m_logined.clear();
}

void CTestRun::AfterStop()
{
    s_.scheduler.KillTimer(kTimerAfterStop);
    for (auto& w : m_windowState) {
        w = WindowState{};
    }
    s_.controls.EnableStart();
}

void CTestRun::DestroyAllDevices(bool announce)
{
    NamedLockGuard lock(s_.app.m_lockTable, kMapLock);
    m_pendingChanges.clear(); // their results belong to the run that ends
    m_failedChanges.clear();
    m_changeFailures.clear();
    for (size_t i = 0; i < m_slots.size(); ++i) {
        if (!m_slots[i]) {
            continue;
        }
        if (announce) {
            AppendStatus(static_cast<int>(i), "已停止测试");
        }
        if (m_recorder != nullptr) {
            m_recorder->Released(static_cast<int>(i), NowMs(), announce ? kEndedStop : kEndedClose);
        }
        if (announce) {
            EndWindow(static_cast<int>(i)); // its lines and verdict stay for the operator to read
        }
        m_slots[i].reset();
    }
}

void CTestRun::Close()
{
    // Close runs once; a later call, such as the one from the destructor, does nothing.
    if (m_closed) {
        return;
    }
    m_closed = true;
    s_.scheduler.KillTimer(kTimerSearchPoll);
    s_.scheduler.KillTimer(kTimerBroadcast);
    s_.scheduler.KillTimer(kTimerAfterStop);
    m_testing = 0;
    // Listeners drop their per-window state first.
    for (int w = 0; w < m_windowCount && onClearWindow; ++w) {
        onClearWindow(w);
    }
    s_.video.ReleaseAll();
    s_.sdk.Cleanup(); // joins the library's threads: no callback runs after this
    // Devices are freed without status lines or window changes, and the recorder is told
    // kEndedClose.
    DestroyAllDevices(false);
    NamedLockGuard lock(s_.app.m_lockTable, kLoginedMapLock);
    m_logined.clear();
}

// ---- PTZ ------------------------------------------------------------------------------------

int CTestRun::WithLoggedInCamera(int selected, const std::function<int(int loginHandle)>& call)
{
    if (selected < 0) {
        return -1;
    }
    // The lock is held through the call, so the camera cannot be released while its handle is in
    // use.
    NamedLockGuard lock(s_.app.m_lockTable, kMapLock);
    CDevice* d = SlotDevice(selected);
    if (d == nullptr || d->m_logined != 1 || d->m_loginHandle <= 0) {
        return -1;
    }
    return call(d->m_loginHandle);
}

int CTestRun::PtzControl(int selected, int command, int speed1, int speed2)
{
    // Returns -1 when no window is selected or its camera is not logged in, and otherwise the
    // SDK's own result.
    return WithLoggedInCamera(selected, [&](int h) { return s_.sdk.PTZControl(h, command, speed1, speed2); });
}

int CTestRun::PtzPreset(int selected, int preset)
{
    return WithLoggedInCamera(selected, [&](int h) { return s_.sdk.PTZPreset(h, TQ_PRESET_GOTO, preset); });
}

// ---- events and answers -------------------------------------------------------------------

int CTestRun::RequestStream(CDevice& device, bool addLine)
{
    // Channel 1 is used for a two-channel camera and 0 otherwise; the stream is always 1.
    int r = s_.video.StartStream(device, device.m_twoChannel != 0 ? 1 : 0, 1);
    if (addLine) {
        AppendStatus(device.m_windowIndex, r == 0 ? "请求视频流成功" : "请求视频流失败");
    }
    return r;
}

void CTestRun::OnLoggedIn(CDevice& d)
{
    const int h = d.m_loginHandle;
    const int window = d.m_windowIndex;
    // The same instant gives the camera's time in microseconds and the record's time in
    // milliseconds, so the two agree.
    auto now = std::chrono::system_clock::now().time_since_epoch();
    s_.sdk.SystemControl(h, TQ_CMD_SET_TIME, 0,
                         TimeSettingText(std::chrono::duration_cast<std::chrono::microseconds>(now).count()).c_str());
    if (m_recorder != nullptr) {
        m_recorder->Fact(window, TestFact::TimeSet,
                         FormatRecordTime(std::chrono::duration_cast<std::chrono::milliseconds>(now).count()));
    }
    // The answers to these queries come back later through OnResponse. The queries are sent at
    // every login event, not only the first.
    s_.sdk.SystemControl(h, TQ_CMD_GET_FIRMWARE_VERSION, 0, "");
    s_.sdk.GetDVRConfig(h, TQ_CMD_GET_VIDEO_CAPTURE_CONFIG);
    s_.sdk.SystemControl(h, TQ_CMD_GET_STORAGE, 0, "");
    s_.sdk.SystemControl(h, TQ_CMD_WIFI_SCAN, 0, "");
    s_.sdk.GetDVRConfig(h, TQ_CMD_GET_WIFI_CONFIG);

    // m_logined at 0 marks this device's first login; any later login event comes after a
    // reconnect.
    if (d.m_logined == 0) {
        {
            NamedLockGuard lock(s_.app.m_lockTable, kLoginedMapLock);
            m_logined[d.Serial()] = d.Ip();
        }
        d.m_logined = 1;
        AppendStatus(window, "设备登录成功");
        // On first login the code prefers a reboot, then the audio configuration, then the stream;
        // only the third choice asks for the stream now.
        if (s_.app.m_autoReboot != 0) {
            if (s_.sdk.RebootDVR(h) == 0) {
                AppendStatus(window, "重启设备等待设备重启");
            }
        } else if (s_.app.m_audioTest != 0) {
            AppendStatus(window, "获取音频配置");
            s_.sdk.GetDVRConfig(h, TQ_CMD_GET_AUDIO_CONFIG);
        } else {
            RequestStream(d, true);
            d.m_streamRequested = 1;
        }
    } else if (s_.app.m_autoReboot != 0) {
        AppendStatus(window, "设备重启成功");
        RequestStream(d, false);
        AppendStatus(window, "请求视频流成功");
        d.m_streamRequested = 1;
    }
}

void CTestRun::OnStatusEvent(int loginHandle, const MessageBlock& block)
{
    NamedLockGuard lock(s_.app.m_lockTable, kMapLock);
    // The done event carries no camera, so all pending changes are read back.
    if (block.word1 == TQ_EVENT_MODIFY_DONE) {
        CollectAddressChanges(); // the library's own event: the result is read back from it
        return;
    }
    CDevice* d = loginHandle > 0 ? FindDeviceByLoginHandle(loginHandle) : nullptr;
    if (d == nullptr) {
        return;
    }
    switch (block.word1) {
    case TQ_EVENT_LOGGED_IN:
        OnLoggedIn(*d);
        break;
    case TQ_EVENT_LOGIN_FAILED:
        // Resetting the handle to 0 means later events under the old handle no longer find this
        // device.
        d->m_logined = 0;
        d->m_loginHandle = 0;
        AppendStatus(d->m_windowIndex, "设备登陆失败");
        break;
    case TQ_EVENT_CONNECTION_LOST:
        AppendStatus(d->m_windowIndex, "连接失败，自动重连中!");
        break;
    default:
        break;
    }
}

void CTestRun::OnResponse(int loginHandle, const MessageBlock& block)
{
    NamedLockGuard lock(s_.app.m_lockTable, kMapLock);
    CDevice* d = loginHandle > 0 ? FindDeviceByLoginHandle(loginHandle) : nullptr;
    if (d == nullptr) {
        return;
    }
    const int window = d->m_windowIndex;
    if (!ValidWindow(window) || !s_.windows.HasWindow(window) || WindowSerial(window) != d->Serial()) {
        return; // the answer belongs to a camera no longer shown there
    }
    // The payload may lack a terminator; strnlen caps the text at the buffer's size.
    std::string text(block.payload, strnlen(block.payload, sizeof block.payload));
    if (onResponse) {
        onResponse(*d, window, block.word1, block.word0, text);
    }
}

int CTestRun::StatusEventCallBack(int loginHandle, int eventType, const char* data, void* context)
{
    if (context == nullptr) {
        return 0;
    }
    // Events of this type are refused with -1 and not posted.
    if (eventType == TQ_EVENT_IGNORED) {
        return -1;
    }
    // A failed allocation or post returns -1 to the library instead of throwing through its
    // thread.
    try {
        auto block = std::make_shared<MessageBlock>();
        block->word1 = static_cast<uint32_t>(eventType);
        if (data != nullptr) {
            // Event types with a raw size are copied as bytes. Others are copied as text, cut to
            // fit the payload with a terminator.
            int raw = RawEventSize(eventType);
            if (raw > 0) {
                std::memcpy(block->payload, data, static_cast<size_t>(raw));
            } else {
                std::snprintf(block->payload, sizeof block->payload, "%s", data);
            }
        }
        static_cast<CTestRun*>(context)->PostBlock(loginHandle, std::move(block), &CTestRun::OnStatusEvent);
    } catch (...) {
        return -1;
    }
    return 0;
}

int CTestRun::ResponseCallBack(int loginHandle, unsigned int code, const char* text, void* context)
{
    if (context == nullptr) {
        return 0;
    }
    try {
        auto block = std::make_shared<MessageBlock>();
        // The code's top byte is the result and the low 24 bits are the command; for example,
        // 0x02000010 gives result 2 and command 0x10.
        block->word0 = code >> 24;
        block->word1 = code & 0xFFFFFFu;
        if (text != nullptr) {
            std::snprintf(block->payload, sizeof block->payload, "%s", text);
        }
        static_cast<CTestRun*>(context)->PostBlock(loginHandle, std::move(block), &CTestRun::OnResponse);
    } catch (...) {
        return -1;
    }
    return 0;
}

void CTestRun::PostBlock(int loginHandle, std::shared_ptr<MessageBlock> block,
                         void (CTestRun::*handler)(int, const MessageBlock&))
{
    // The block holds only a weak reference. A destroyed run leaves it expired, and a destroying
    // one sets it false; in either case the handler is skipped.
    std::weak_ptr<bool> alive = m_alive;
    s_.poster.Post([this, alive, loginHandle, block = std::move(block), handler] {
        if (auto a = alive.lock(); a && *a) {
            (this->*handler)(loginHandle, *block);
        }
    });
}
