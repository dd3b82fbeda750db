// The camera network library against the simulated cameras, over real sockets on loopback.

#include "camlib/netsdk/CamDigest.h"
#include "camlib/netsdk/XmlTopElement.h"
#include "sdk/TqNetSdkCodes.h"
#include "tests/camlib/NetSdkTestSupport.h"
#include "tools/camsim/CamSimFleet.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Adds a simulated camera fleet to NetSdkTest. Each test builds its fleet config, then starts it
// with StartFleet before searching or logging in.
class CamsimTest : public NetSdkTest {
protected:
    // Cameras: 0 and 1 share the factory address .10 (default login); 2 sits at .11 with its
    // own login; further ones come from the caller.
    CamSimConfig Fleet()
    {
        // The fleet starts from three cameras. The lines below override what the tests rely on.
        CamSimConfig c = MakeFleet(3, net_ + "10", false);
        // The short reboot and address-apply times let tests see a reboot or a move within an
        // Eventually wait.
        c.rebootMs = 300;
        c.applyAddressMs = 50;
        c.rtsp = false;
        // Cameras 0 and 1 share one address. Several tests check that searches, factory mode and
        // address changes still tell them apart.
        c.cameras[0].ip = c.cameras[1].ip = net_ + "10";
        c.cameras[0].deviceType = "NVS-IPCAM-2CHN-T200_V2";
        c.cameras[0].p2pId = "SIMP-000001-ABCDE@001";
        c.cameras[0].capabilities = "ptz,ele_zoom,dual4gswitch";
        c.cameras[0].iccid = "89860000000000000001";
        c.cameras[0].iccidList = "89860000000000000001,89860000000000000002";
        c.cameras[0].p2pId4g = "SIMP-000001-ABCDE@001";
        // These storage rows and access points are what the GET_STORAGE and second WIFI_SCAN
        // answers are expected to contain further down.
        c.cameras[0].storage = {{"sd1", 1, "29760"}, {"usb", 0, "0"}};
        c.cameras[0].accessPoints = {{"", "10", -80}, {"line-ap", "70", -60}};
        c.cameras[0].irCutMode = 0;
        c.cameras[0].audio = false;
        c.cameras[1].ip = net_ + "10";
        c.cameras[2].ip = net_ + "11";
        c.cameras[2].user = "owner";
        c.cameras[2].password = "s3cret";
        return c;
    }

    void StartFleet(CamSimConfig c)
    {
        fleet_ = std::make_unique<CamSimFleet>(std::move(c));
        fleet_->Start();
        ASSERT_TRUE(Eventually([&] { return fleet_->Listening(0) && fleet_->Listening(2); }));
        // The search covers hosts 1 to 254 of the test network, so every simulated address is
        // asked.
        ASSERT_EQ(TQ_NETSDK_IPC_SetSearchTargets((net_ + "1-254").c_str()), 0);
    }

    // Searches until n cameras are listed.
    bool SearchUntil(int n)
    {
        // Each try sends a new search and gives answers 30 ms before counting. It must reach
        // exactly n.
        return Eventually([&] {
            TQ_NETSDK_IPC_SendSearchMsg();
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            return TQ_NETSDK_IPC_GetSearchIPCCount() == n;
        });
    }

    // Finds a listed camera by serial with a linear scan over the current list. The optional index
    // lets a test address the same entry later.
    bool Find(const std::string& serial, IpcInfo& out, int* index = nullptr)
    {
        for (int i = 0; i < TQ_NETSDK_IPC_GetSearchIPCCount(); ++i) {
            IpcInfo info{};
            if (TQ_NETSDK_IPC_GetIPCInfo(i, &info) == 0 && serial == info.serialNo) {
                out = info;
                if (index)
                    *index = i;
                return true;
            }
        }
        return false;
    }

    int LoginTo(const std::string& ip, const char* user = "admin", const char* password = "580247")
    {
        // Every camera listens on the fleet's one control port, so only the address picks the
        // camera.
        return TQ_NETSDK_IPC_Login(ip.c_str(), fleet_->Config().controlPort, user, password, 0);
    }

    void TearDown() override
    {
        // fleet_ stays null when a test fails before StartFleet, hence the check before Stop.
        NetSdkTest::TearDown();
        if (fleet_)
            fleet_->Stop();
    }

    std::unique_ptr<CamSimFleet> fleet_;
};

TEST_F(CamsimTest, SearchListsEveryCameraWithItsRecordAndKeepsTheListCurrent)
{
    CamSimConfig c = Fleet();
    // A 5000 ms reboot keeps camera 1 silent long enough for its entry to expire.
    c.rebootMs = 5000; // longer than the list keeps a silent camera
    StartFleet(c);
    ASSERT_EQ(TQ_NETSDK_IPC_StartSearchIPC(1), 0);
    ASSERT_TRUE(SearchUntil(3));

    IpcInfo info{};
    ASSERT_TRUE(Find("SIM000001", info));
    EXPECT_STREQ(info.p2pId, "SIMP-000001-ABCDE@001");
    EXPECT_STREQ(info.deviceType, "NVS-IPCAM-2CHN-T200_V2");
    EXPECT_EQ(std::string(info.ipAddr), net_ + "10");
    EXPECT_EQ(info.controlPort, fleet_->Config().controlPort);
    EXPECT_EQ(info.streamPort, fleet_->Config().rtspPort);
    EXPECT_EQ(info.factoryMode, 0);
    // uuid must end with a NUL inside its field.
    EXPECT_LT(strnlen(info.uuid, sizeof info.uuid), sizeof info.uuid);
    IpcInfo own{};
    ASSERT_TRUE(Find("SIM000003", own));
    // A camera with its own login reports that user name in its search record.
    EXPECT_STREQ(own.userName, "owner");
    // With three cameras, index 3 is past the end and -1 is negative. Both return -1.
    EXPECT_EQ(TQ_NETSDK_IPC_GetIPCInfo(3, &info), -1);
    EXPECT_EQ(TQ_NETSDK_IPC_GetIPCInfo(-1, &info), -1);

    // Order stays put across searches, so an index means the same camera from poll to poll.
    std::vector<std::string> order;
    for (int i = 0; i < 3; ++i) {
        TQ_NETSDK_IPC_GetIPCInfo(i, &info);
        order.emplace_back(info.serialNo);
    }
    // One more search, and 100 ms for its answers, must not reorder the entries.
    TQ_NETSDK_IPC_SendSearchMsg();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (int i = 0; i < 3; ++i) {
        TQ_NETSDK_IPC_GetIPCInfo(i, &info);
        EXPECT_EQ(order[i], info.serialNo);
    }

    // A camera that no longer answers leaves the list.
    fleet_->Reboot(1);
    // Camera 1 is rebooting and answers no searches, so the count must drop to 2.
    ASSERT_TRUE(Eventually([&] {
        TQ_NETSDK_IPC_SendSearchMsg();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return TQ_NETSDK_IPC_GetSearchIPCCount() == 2;
    }));
    // The entry that went is camera 1's. Camera 0 on the same address stays, so entries are kept
    // per camera and not per address.
    EXPECT_FALSE(Find("SIM000002", info));
    EXPECT_TRUE(Find("SIM000001", info));
}

TEST_F(CamsimTest, FactoryModeOpensWithTheDefaultLoginOnly)
{
    StartFleet(Fleet());
    TQ_NETSDK_IPC_StartSearchIPC(1);
    ASSERT_TRUE(SearchUntil(3));
    IpcInfo info{};
    ASSERT_TRUE(Find("SIM000002", info));
    // OpenFactory returns 0 once the request is sent. The wrong password shows only in the camera
    // staying closed 100 ms later.
    EXPECT_EQ(TQ_NETSDK_IPC_OpenFactory(&info, "admin", "wrong"), 0); // sent; the camera refuses
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(fleet_->Camera(1).FactoryOpen());

    EXPECT_EQ(TQ_NETSDK_IPC_OpenFactory(&info, "admin", "580247"), 0);
    ASSERT_TRUE(Eventually([&] { return fleet_->Camera(1).FactoryOpen(); }));
    // The search record of camera 1 must then report factoryMode 1.
    ASSERT_TRUE(Eventually([&] {
        TQ_NETSDK_IPC_SendSearchMsg();
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        return Find("SIM000002", info) && info.factoryMode == 1;
    }));
    EXPECT_FALSE(fleet_->Camera(0).FactoryOpen()) << "its neighbour on the same address stays closed";

    IpcInfo own{};
    ASSERT_TRUE(Find("SIM000003", own));
    // Camera 2 has its own login (owner / s3cret), yet the default admin login still opens factory
    // mode.
    TQ_NETSDK_IPC_OpenFactory(&own, "admin", "580247");
    EXPECT_TRUE(Eventually([&] { return fleet_->Camera(2).FactoryOpen(); }))
        << "own login, factory default still opens";
}

TEST_F(CamsimTest, AddressChangeMovesOneCameraOffTheSharedFactoryAddress)
{
    StartFleet(Fleet());
    TQ_NETSDK_IPC_StartSearchIPC(1);
    ASSERT_TRUE(SearchUntil(3));
    IpcInfo info{};
    int index = -1;
    ASSERT_TRUE(Find("SIM000002", info, &index));

    // The change is a copy of the listed record with a new address, netmask and gateway.
    IpcInfo moved = info;
    std::string target = net_ + "201";
    std::strcpy(moved.ipAddr, target.c_str());
    std::strcpy(moved.netmask, "255.255.255.0");
    std::strcpy(moved.gateway, (net_ + "1").c_str());
    moved.addrMode = 0;
    // Unlike OpenFactory, ModifyIPC waits for the camera's answer, so a wrong password comes back
    // as -1 and the camera does not move.
    EXPECT_EQ(TQ_NETSDK_IPC_ModifyIPC(index, &moved, "admin", "bad"), -1);
    EXPECT_EQ(fleet_->Camera(1).Ip(), net_ + "10");

    ASSERT_EQ(TQ_NETSDK_IPC_ModifyIPC(index, &moved, "admin", "580247"), 0);
    // The move counts as done only once the camera is at the target and listening again.
    ASSERT_TRUE(Eventually([&] { return fleet_->Camera(1).Ip() == target && fleet_->Listening(1); }));
    // Camera 0, which shared the old address, stays where it was.
    EXPECT_EQ(fleet_->Camera(0).Ip(), net_ + "10");

    // The list follows the camera to its new address, keeping its place.
    ASSERT_TRUE(Eventually([&] {
        TQ_NETSDK_IPC_SendSearchMsg();
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        IpcInfo now{};
        // The entry at the same index must show the new address and still the same serial.
        return TQ_NETSDK_IPC_GetIPCInfo(index, &now) == 0 && target == now.ipAddr &&
               std::string(now.serialNo) == info.serialNo;
    }));

    // And it answers logins there.
    int h = LoginTo(target);
    // A login to the new address must succeed, so the camera serves control there too.
    EXPECT_TRUE(rec_.WaitEvent(h, TQ_EVENT_LOGGED_IN));
}

// Every accepted factory-mode or address-change request makes the camera draw a new nonce.
// The station asks for factory mode twice in one poll and changes the address right after: each
// request must be signed with the nonce the answer to the one before brought.
TEST_F(CamsimTest, RequestsSignedWithTheNonceWaitForTheAnswerBeforeThem)
{
    StartFleet(Fleet());
    TQ_NETSDK_IPC_StartSearchIPC(1);
    ASSERT_TRUE(SearchUntil(3));
    const struct {
        const char* serial;
        int camera;
        std::string target;
    } cameras[] = {{"SIM000001", 0, net_ + "201"}, {"SIM000002", 1, net_ + "202"}};
    for (const auto& c : cameras) {
        SCOPED_TRACE(c.serial);
        IpcInfo info{};
        int index = -1;
        ASSERT_TRUE(Find(c.serial, info, &index));
        ASSERT_EQ(info.factoryMode, 0);
        // Two factory requests go out back to back. The second must wait for the first's answer
        // and its nonce, or it would be signed with a stale one.
        EXPECT_EQ(TQ_NETSDK_IPC_OpenFactory(&info, "admin", "580247"), 0);
        EXPECT_EQ(TQ_NETSDK_IPC_OpenFactory(&info, "admin", "580247"), 0);
        IpcInfo moved = info;
        std::strcpy(moved.ipAddr, c.target.c_str());
        std::strcpy(moved.gateway, (net_ + "1").c_str());
        // The address change follows at once and needs the nonce from the second factory answer.
        EXPECT_EQ(TQ_NETSDK_IPC_ModifyIPC(index, &moved, "admin", "580247"), 0);
        // This is checked without waiting, so the factory mode must already be open by the time
        // ModifyIPC returns.
        EXPECT_TRUE(fleet_->Camera(c.camera).FactoryOpen());
        // Cameras 0 and 1 share the old address and each goes to its own target.
        EXPECT_TRUE(Eventually([&] { return fleet_->Camera(c.camera).Ip() == c.target; }));
    }
}

// Someone else's accepted request (another station) replaced the nonce the library holds: the
// refusal carries the new one and the request goes out once more, signed with it. A wrong
// password stays refused.
TEST_F(CamsimTest, ARefusalForAReplacedNonceIsTriedOnceMoreWithTheNewOne)
{
    StartFleet(Fleet());
    TQ_NETSDK_IPC_StartSearchIPC(1);
    ASSERT_TRUE(SearchUntil(3));
    const struct {
        const char* password;
        int result;
        std::string ip;
    } cases[] = {{"bad", -1, net_ + "10"}, {"580247", 0, net_ + "201"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.password);
        SimCamera& cam = fleet_->Camera(1);
        // The test opens factory mode on the simulated camera directly, signed with its current
        // nonce, as another station would. The camera then draws a new nonce, and the one the
        // library holds is stale. 0u means accepted.
        ASSERT_EQ(cam.OpenFactory("admin", camdigest::Make(cam.Nonce(), "factory:SIM000002", "admin", "580247")), 0u);
        IpcInfo info{};
        int index = -1;
        ASSERT_TRUE(Find("SIM000002", info, &index));
        std::strcpy(info.ipAddr, (net_ + "201").c_str());
        // With the right password, the stale-nonce refusal leads to one more try with the nonce it
        // carried, and that try succeeds. With the wrong password both tries are refused, -1 is
        // returned, and the camera stays at .10.
        EXPECT_EQ(TQ_NETSDK_IPC_ModifyIPC(index, &info, "admin", c.password), c.result);
        EXPECT_TRUE(Eventually([&] { return cam.Ip() == c.ip; }));
    }
}

// The address change without a wait: the call returns at once with a request number; the result
// comes as the library's own event (handle 0) and from the poll, which hands it out once. A camera
// that never answers costs the caller nothing; its change ends as "no answer" when its time is up.
TEST_F(CamsimTest, AnAddressChangeWithoutWaitReportsItsResultByEventAndPoll)
{
    CamSimConfig fleet = Fleet();
    // Camera 2 never answers, which gives the no-answer case.
    fleet.cameras[2].mute = true;
    StartFleet(fleet);
    TQ_NETSDK_IPC_StartSearchIPC(1);
    ASSERT_TRUE(SearchUntil(3));
    const struct {
        const char* serial;
        int camera;
        const char* password;
        int result;
        std::string ip; // where the camera is afterwards
    } cases[] = {
        {"SIM000002", 1, "bad", TQ_MODIFY_REFUSED, net_ + "10"},
        {"SIM000002", 1, "580247", TQ_MODIFY_ACCEPTED, net_ + "201"},
        {"SIM000003", 2, "580247", TQ_MODIFY_NO_ANSWER, net_ + "11"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.serial) + "/" + c.password);
        IpcInfo info{};
        int index = -1;
        ASSERT_TRUE(Find(c.serial, info, &index));
        std::strcpy(info.ipAddr, (net_ + "201").c_str());
        rec_.Clear();
        const auto t0 = std::chrono::steady_clock::now();
        const int request = TQ_NETSDK_IPC_ModifyIPCAsync(index, &info, "admin", c.password);
        // Even the mute camera must not hold the call for 100 ms: the result comes later.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
        ASSERT_GT(request, 0);
        if (c.result == TQ_MODIFY_NO_ANSWER) {
            // Only the mute case is sure to be still running at this point. The other two may
            // already have finished.
            EXPECT_EQ(TQ_NETSDK_IPC_GetModifyIPCResult(request), TQ_MODIFY_WAITING);
        }
        // The expected event names the requested address even when the change was refused or never
        // answered.
        const std::string event = "<MODIFY Request=\"" + std::to_string(request) + "\" Serial=\"" + c.serial +
                                  "\" Ip=\"" + net_ + "201\" Result=\"" + std::to_string(c.result) + "\" />";
        // rec_ was cleared before the call, so the first event recorded after it belongs to this
        // change.
        ASSERT_TRUE(
            rec_.WaitFor([&](const std::vector<SdkRecorder::Event>& events, const auto&) { return !events.empty(); }));
        const auto events = rec_.Events();
        EXPECT_EQ(events[0].handle, 0);
        EXPECT_EQ(events[0].type, TQ_EVENT_MODIFY_DONE);
        EXPECT_EQ(events[0].data, event);
        if (c.result == TQ_MODIFY_NO_ANSWER) {
            // given up when the change's time (1 s here) is up, as ModifyIPC would
            EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
        }
        if (c.result == TQ_MODIFY_ACCEPTED) {
            IpcInfo listed{};
            ASSERT_EQ(TQ_NETSDK_IPC_GetIPCInfo(index, &listed), 0);
            // After an accepted change, the entry at the same index already shows the new address
            // when the event arrives, with no further search.
            EXPECT_EQ(std::string(listed.ipAddr), c.ip) << "the list follows the camera at once";
        }
        // The first poll returns the result. The second must return UNKNOWN because the result was
        // taken.
        EXPECT_EQ(TQ_NETSDK_IPC_GetModifyIPCResult(request), c.result);
        EXPECT_EQ(TQ_NETSDK_IPC_GetModifyIPCResult(request), TQ_MODIFY_UNKNOWN) << "handed out once";
        // The camera ends at .10 after a refusal, at .201 after acceptance, and at .11 when it
        // never answered.
        EXPECT_TRUE(Eventually([&] { return fleet_->Camera(c.camera).Ip() == c.ip; }));
    }

    // Nothing is sent for a camera the list does not hold; a stopped search ends what waits.
    IpcInfo stranger{};
    std::strcpy(stranger.serialNo, "NOBODY");
    std::strcpy(stranger.ipAddr, (net_ + "202").c_str());
    // A record whose serial the list does not hold is refused at once with -1.
    EXPECT_EQ(TQ_NETSDK_IPC_ModifyIPCAsync(0, &stranger, "admin", "580247"), -1);
    // A request number never issued reads as UNKNOWN.
    EXPECT_EQ(TQ_NETSDK_IPC_GetModifyIPCResult(12345), TQ_MODIFY_UNKNOWN);
    ASSERT_TRUE(SearchUntil(3)); // the list forgets cameras not heard of for a second here
    IpcInfo mute{};
    ASSERT_TRUE(Find("SIM000003", mute));
    std::strcpy(mute.ipAddr, (net_ + "203").c_str());
    rec_.Clear();
    const int request = TQ_NETSDK_IPC_ModifyIPCAsync(0, &mute, "admin", "580247");
    ASSERT_GT(request, 0);
    // Stopping the search must end the waiting change within 500 ms, well before its 1 s time,
    // with NO_ANSWER.
    TQ_NETSDK_IPC_StopSearchIPC();
    EXPECT_TRUE(rec_.WaitEvent(0, TQ_EVENT_MODIFY_DONE, 1, std::chrono::milliseconds(500)));
    EXPECT_EQ(TQ_NETSDK_IPC_GetModifyIPCResult(request), TQ_MODIFY_NO_ANSWER);
}

// Results nobody reads do not pile up: the oldest go once 1024 wait.
TEST_F(CamsimTest, UnreadAddressChangeResultsAreBounded)
{
    CamSimConfig fleet = Fleet();
    fleet.cameras[2].mute = true;
    StartFleet(fleet);
    TQ_NETSDK_IPC_StartSearchIPC(1);
    ASSERT_TRUE(SearchUntil(3));
    IpcInfo mute{};
    ASSERT_TRUE(Find("SIM000003", mute));
    std::strcpy(mute.ipAddr, (net_ + "203").c_str());
    std::vector<int> requests;
    // 1030 changes to the mute camera each end as NO_ANSWER, and nobody polls them until all are
    // done.
    for (int i = 0; i < 1030; ++i) {
        requests.push_back(TQ_NETSDK_IPC_ModifyIPCAsync(0, &mute, "admin", "580247"));
        ASSERT_GT(requests.back(), 0);
    }
    // All 1030 done events must arrive before the results are polled, so every result is stored by
    // then.
    ASSERT_TRUE(rec_.WaitEvent(0, TQ_EVENT_MODIFY_DONE, 1030, std::chrono::seconds(10)));
    for (size_t i = 0; i < requests.size(); ++i) {
        // Only 1024 results are kept, so the 1030 − 1024 = 6 oldest (i 0 to 5) read UNKNOWN and
        // the rest NO_ANSWER.
        EXPECT_EQ(TQ_NETSDK_IPC_GetModifyIPCResult(requests[i]), i < 6 ? TQ_MODIFY_UNKNOWN : TQ_MODIFY_NO_ANSWER) << i;
    }
}

TEST_F(CamsimTest, LoginIsCheckedAgainstTheCamerasOwnOrTheDefaultLogin)
{
    CamSimConfig c = Fleet();
    c.cameras[1].ip = net_ + "12";
    c.cameras[1].refuseLogin = true;
    StartFleet(c);
    ASSERT_TRUE(Eventually([&] { return fleet_->Listening(1); }));
    struct Case {
        const char* name;
        std::string ip;
        const char* user;
        const char* password;
        int event;
    };
    const Case cases[] = {
        {"default login", net_ + "10", "admin", "580247", TQ_EVENT_LOGGED_IN},
        {"wrong password", net_ + "10", "admin", "580248", TQ_EVENT_LOGIN_FAILED},
        {"own login", net_ + "11", "owner", "s3cret", TQ_EVENT_LOGGED_IN},
        {"default login on a camera with its own", net_ + "11", "admin", "580247", TQ_EVENT_LOGIN_FAILED},
        {"camera refuses every login", net_ + "12", "admin", "580247", TQ_EVENT_LOGIN_FAILED},
    };
    for (const auto& k : cases) {
        int handle = LoginTo(k.ip, k.user, k.password);
        // Login returns a handle even when the login will fail. The outcome comes only as an
        // event.
        ASSERT_GT(handle, 0) << k.name;
        EXPECT_TRUE(rec_.WaitEvent(handle, k.event)) << k.name;
        // The opposite event must never show for the same handle.
        int other = k.event == TQ_EVENT_LOGGED_IN ? TQ_EVENT_LOGIN_FAILED : TQ_EVENT_LOGGED_IN;
        EXPECT_EQ(rec_.CountEvents(handle, other), 0) << k.name;
    }
    // A refused login is final: no reconnection, no further events.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // No loss event appears for any handle, so the refused logins are not tried again.
    for (const auto& e : rec_.Events())
        EXPECT_NE(e.type, TQ_EVENT_CONNECTION_LOST);

    // A text that is not an address, a null address and port 0 are refused at once with -1, with
    // no handle.
    EXPECT_EQ(TQ_NETSDK_IPC_Login("not an address", 8901, "admin", "580247", 0), -1);
    EXPECT_EQ(TQ_NETSDK_IPC_Login(nullptr, 8901, "admin", "580247", 0), -1);
    EXPECT_EQ(TQ_NETSDK_IPC_Login("127.0.0.1", 0, "admin", "580247", 0), -1);
}

TEST_F(CamsimTest, EveryCommandOfTheStationIsAnsweredThroughTheResponseCallback)
{
    CamSimConfig c = Fleet();
    c.cameras[0].emptyScans = 1;
    c.cameras[0].noIccidAnswers = 1;
    StartFleet(c);
    int h = LoginTo(net_ + "10");
    ASSERT_TRUE(rec_.WaitEvent(h, TQ_EVENT_LOGGED_IN));

    // Sent by the camera after the login, unasked.
    SdkRecorder::Response r;
    // The capability and LAN answers arrive without being asked, so they are waited for before
    // rec_ is cleared.
    ASSERT_TRUE(rec_.WaitResponse(h, TQ_CMD_GET_CAPABILITIES, r));
    EXPECT_NE(r.text.find("ele_zoom"), std::string::npos);
    ASSERT_TRUE(rec_.WaitResponse(h, TQ_CMD_GET_LAN_CONFIG, r));
    IpcLanCfg lan{};
    ASSERT_EQ(TQ_NETSDK_IPC_Network_getLANCfgByXml(&lan, r.text.c_str()), 0);
    EXPECT_STREQ(lan.mac, "02:54:51:00:00:00");
    EXPECT_EQ(std::string(lan.gateway), net_ + "1");
    rec_.Clear();

    const char* clock = "<REQUEST_PARAM tv_sec=\"1704067200\" tv_usec=\"500000\"/>\n";
    // SET_TIME carries its request parameters. The other commands are sent with empty text.
    ASSERT_EQ(TQ_NETSDK_IPC_SystemControl(h, TQ_CMD_SET_TIME, 0, clock), 0);
    for (int cmd : {TQ_CMD_GET_FIRMWARE_VERSION, TQ_CMD_GET_STORAGE, TQ_CMD_WIFI_SCAN, TQ_CMD_GET_4G_STATUS,
                    TQ_CMD_SENSOR, TQ_CMD_AUDIO_TEST})
        ASSERT_EQ(TQ_NETSDK_IPC_SystemControl(h, cmd, 0, ""), 0);
    for (int cmd : {TQ_CMD_GET_VIDEO_CAPTURE_CONFIG, TQ_CMD_GET_WIFI_CONFIG, TQ_CMD_GET_AUDIO_CONFIG})
        ASSERT_EQ(TQ_NETSDK_IPC_GetDVRConfig(h, cmd, 0, "", 0, nullptr), 0);
    for (unsigned cmd : {TQ_CMD_SET_TIME, TQ_CMD_GET_FIRMWARE_VERSION, TQ_CMD_GET_STORAGE, TQ_CMD_WIFI_SCAN,
                         TQ_CMD_GET_4G_STATUS, TQ_CMD_SENSOR, TQ_CMD_AUDIO_TEST, TQ_CMD_GET_VIDEO_CAPTURE_CONFIG,
                         TQ_CMD_GET_WIFI_CONFIG, TQ_CMD_GET_AUDIO_CONFIG}) {
        ASSERT_TRUE(rec_.WaitResponse(h, cmd, r)) << cmd;
        EXPECT_EQ(r.code >> 24, 0u) << cmd;
    }

    XmlTopElement top;
    ASSERT_TRUE(rec_.WaitResponse(h, TQ_CMD_GET_FIRMWARE_VERSION, r));
    ASSERT_TRUE(top.Parse(r.text));
    EXPECT_EQ(top.Name(), "RESPONSE_PARAM");
    EXPECT_EQ(top.Text("FileSystemVersion"), "V1.0.0");
    ASSERT_TRUE(rec_.WaitResponse(h, TQ_CMD_GET_STORAGE, r));
    EXPECT_EQ(
        r.text,
        "<RESPONSE_PARAM><sd1 Mounted=\"1\" Total=\"29760\" /><usb Mounted=\"0\" Total=\"0\" /></RESPONSE_PARAM>");
    ASSERT_TRUE(rec_.WaitResponse(h, TQ_CMD_WIFI_SCAN, r));
    EXPECT_EQ(r.text, "<RESPONSE_PARAM ApCount=\"0\" />") << "the first scan finds nothing (fault)";
    // Camera 1 shares the address but saw no scan, so the link reaches only the camera that
    // accepted the login.
    EXPECT_EQ(fleet_->Camera(0).Requests(TQ_CMD_WIFI_SCAN), 1);
    EXPECT_EQ(fleet_->Camera(1).Requests(TQ_CMD_WIFI_SCAN), 0);
    ASSERT_TRUE(rec_.WaitResponse(h, TQ_CMD_GET_4G_STATUS, r));
    ASSERT_TRUE(top.Parse(r.text));
    EXPECT_EQ(top.Name(), "Network4GStatus");
    EXPECT_EQ(top.Text("ICCID"), "") << "the first 4G answer has no card (fault)";

    IpcVideoCaptureCfg video{};
    ASSERT_TRUE(rec_.WaitResponse(h, TQ_CMD_GET_VIDEO_CAPTURE_CONFIG, r));
    ASSERT_EQ(TQ_NETSDK_IPC_Media_getVideoCaptureByXml(&video, r.text.c_str()), 0);
    EXPECT_EQ(video.irCutMode, 0);
    IpcWifiCfg wifi{};
    ASSERT_TRUE(rec_.WaitResponse(h, TQ_CMD_GET_WIFI_CONFIG, r));
    ASSERT_EQ(TQ_NETSDK_IPC_Network_getWIFICfgByXml(&wifi, r.text.c_str()), 0);
    EXPECT_EQ(wifi.enabled, 1);
    EXPECT_STREQ(wifi.essid, "factory-ap");
    EXPECT_EQ(wifi.key[0], '\0') << "the camera never sends its Wi-Fi key";
    IpcAudioCfg audio{};
    ASSERT_TRUE(rec_.WaitResponse(h, TQ_CMD_GET_AUDIO_CONFIG, r));
    ASSERT_EQ(TQ_NETSDK_IPC_Media_getAudioByXml(&audio, r.text.c_str()), 0);
    EXPECT_EQ(audio.enabled, 0);

    // Repeated requests: the faults pass, the real answers come.
    rec_.Clear();
    // The second scan and 4G request get past the configured faults.
    TQ_NETSDK_IPC_SystemControl(h, TQ_CMD_WIFI_SCAN, 0, "");
    TQ_NETSDK_IPC_SystemControl(h, TQ_CMD_GET_4G_STATUS, 0, "");
    ASSERT_TRUE(rec_.WaitResponse(h, TQ_CMD_WIFI_SCAN, r));
    ASSERT_TRUE(top.Parse(r.text));
    // ApCount 2 matches the two access points set in Fleet(), including the one with an empty
    // name.
    EXPECT_EQ(top.Int("ApCount"), 2);
    EXPECT_NE(r.text.find("Ssid=\"line-ap\" Quality=\"70\" SignalLevel=\"-60\""), std::string::npos);
    ASSERT_TRUE(rec_.WaitResponse(h, TQ_CMD_GET_4G_STATUS, r));
    ASSERT_TRUE(top.Parse(r.text));
    EXPECT_EQ(top.Text("IccidList"), "89860000000000000001,89860000000000000002");
    EXPECT_EQ(top.Text("P2PID"), "SIMP-000001-ABCDE@001");

    // Settings go back whole and the camera keeps them.
    audio.enabled = 1;
    // The whole record read earlier goes back with one field changed. The camera must keep the new
    // value.
    ASSERT_EQ(TQ_NETSDK_IPC_SET_AudioConfig(h, &audio), 0);
    ASSERT_TRUE(rec_.WaitResponse(h, TQ_CMD_SET_AUDIO_CONFIG, r));
    EXPECT_EQ(r.code >> 24, 0u);
    EXPECT_EQ(fleet_->Camera(0).Audio().enabled, 1);
    video.irCutMode = 2;
    ASSERT_EQ(TQ_NETSDK_IPC_SET_VideoCaptureConfig(h, &video), 0);
    ASSERT_TRUE(rec_.WaitResponse(h, TQ_CMD_SET_VIDEO_CAPTURE_CONFIG, r));
    EXPECT_EQ(fleet_->Camera(0).VideoCapture().irCutMode, 2);

    // An unknown command is answered with a result in the high byte.
    ASSERT_EQ(TQ_NETSDK_IPC_SystemControl(h, 4242, 0, ""), 0);
    ASSERT_TRUE(rec_.WaitResponse(h, 4242, r));
    EXPECT_NE(r.code >> 24, 0u);
    // 0x1000000 = 2^24 is the first command that does not fit in 24 bits, so it is refused locally
    // with -1.
    EXPECT_EQ(TQ_NETSDK_IPC_SystemControl(h, 0x1000000, 0, ""), -1) << "does not fit in 24 bits";
    // A handle no login returned is refused with -1.
    EXPECT_EQ(TQ_NETSDK_IPC_SystemControl(h + 1000, TQ_CMD_GET_FIRMWARE_VERSION, 0, ""), -1) << "unknown handle";
}

TEST_F(CamsimTest, RebootDropsTheLinkAndTheLibraryLogsInAgain)
{
    StartFleet(Fleet());
    int h = LoginTo(net_ + "10");
    ASSERT_TRUE(rec_.WaitEvent(h, TQ_EVENT_LOGGED_IN));
    // The reboot must give one loss event and then a second LOGGED_IN on the same handle.
    ASSERT_EQ(TQ_NETSDK_IPC_RebootDVR(h), 0);
    EXPECT_TRUE(rec_.WaitEvent(h, TQ_EVENT_CONNECTION_LOST));
    EXPECT_TRUE(rec_.WaitEvent(h, TQ_EVENT_LOGGED_IN, 2));
    EXPECT_EQ(rec_.CountEvents(h, TQ_EVENT_CONNECTION_LOST), 1) << "one loss event however many attempts";
    SdkRecorder::Response r;
    // Responses are counted across the whole record: two GET_CAPABILITIES answers for h show the
    // unasked answer came again after the new login.
    EXPECT_TRUE(rec_.WaitFor([&](const auto&, const auto& responses) {
        int n = 0;
        for (const auto& x : responses)
            n += x.handle == h && x.code == TQ_CMD_GET_CAPABILITIES;
        return n == 2;
    })) << "the capability answer comes again after the new login";
    // The camera's control log starts with the reboot command.
    EXPECT_EQ(fleet_->Camera(0).ControlLog().at(0), "reboot");

    // A link cut by the camera is re-established the same way.
    fleet_->DropLinks(0);
    // Counts add up over the test, so the dropped link makes the second loss and the third login.
    EXPECT_TRUE(rec_.WaitEvent(h, TQ_EVENT_CONNECTION_LOST, 2));
    EXPECT_TRUE(rec_.WaitEvent(h, TQ_EVENT_LOGGED_IN, 3));
}

TEST_F(CamsimTest, ACameraStillComingUpIsWaitedForWithoutALossEvent)
{
    const CamSimConfig fleet = Fleet();
    // Login happens before any camera listens. Its attempts are refused and tried again with no
    // event.
    const int h = TQ_NETSDK_IPC_Login((net_ + "10").c_str(), fleet.controlPort, "admin", "580247", 0);
    ASSERT_GT(h, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // refused, tried again, refused
    StartFleet(fleet);
    EXPECT_TRUE(rec_.WaitEvent(h, TQ_EVENT_LOGGED_IN));
    // Neither a loss nor a failure event may appear while the camera is still unreachable.
    EXPECT_EQ(rec_.CountEvents(h, TQ_EVENT_CONNECTION_LOST), 0);
    EXPECT_EQ(rec_.CountEvents(h, TQ_EVENT_LOGIN_FAILED), 0);
}

TEST_F(CamsimTest, WithoutAutoReconnectALostLinkStaysLost)
{
    StartFleet(Fleet());
    // Auto reconnect is turned off before the login.
    TQ_NETSDK_IPC_SetAutoReconnect(0, 0);
    int h = LoginTo(net_ + "10");
    ASSERT_TRUE(rec_.WaitEvent(h, TQ_EVENT_LOGGED_IN));
    fleet_->DropLinks(0);
    EXPECT_TRUE(rec_.WaitEvent(h, TQ_EVENT_CONNECTION_LOST));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    // After 400 ms there is still just the first login, and commands on the lost handle return -1.
    EXPECT_EQ(rec_.CountEvents(h, TQ_EVENT_LOGGED_IN), 1);
    EXPECT_EQ(TQ_NETSDK_IPC_SystemControl(h, TQ_CMD_GET_FIRMWARE_VERSION, 0, ""), -1);

    // Nobody listening at all: the login fails.
    int none = LoginTo(net_ + "99");
    // With reconnect off, an address where nothing listens ends in LOGIN_FAILED. With it on, as in
    // the previous test, the library keeps trying without an event.
    EXPECT_TRUE(rec_.WaitEvent(none, TQ_EVENT_LOGIN_FAILED));
}

TEST_F(CamsimTest, PtzPresetsAndKeyFrameRequestsReachTheCamera)
{
    StartFleet(Fleet());
    int h = LoginTo(net_ + "10");
    ASSERT_TRUE(rec_.WaitEvent(h, TQ_EVENT_LOGGED_IN));
    // Each call is logged by the camera with its numbers as given, in the order of the expected
    // list.
    EXPECT_EQ(TQ_NETSDK_IPC_PTZControl(h, 17, 5, 5), 0);
    EXPECT_EQ(TQ_NETSDK_IPC_PTZControl(h, 26, 0, 0), 0);
    EXPECT_EQ(TQ_NETSDK_IPC_PTZPreset(h, 39, 100), 0);
    EXPECT_EQ(TQ_NETSDK_IPC_CreateIFrame(h, 1, 1), 0);
    std::vector<std::string> expected = {"ptz command=17 speed=5,5", "ptz command=26 speed=0,0",
                                         "preset operation=39 preset=100", "iframe channel=1 stream=1"};
    // The log must equal the list exactly, in order and with no extra entries.
    EXPECT_TRUE(Eventually([&] { return fleet_->Camera(0).ControlLog() == expected; }));
    // An unknown handle is refused with -1.
    EXPECT_EQ(TQ_NETSDK_IPC_PTZControl(12345, 17, 5, 5), -1);
}

TEST_F(CamsimTest, LogoutEndsTheLinkAndItsCallbacks)
{
    StartFleet(Fleet());
    int a = LoginTo(net_ + "10");
    int b = LoginTo(net_ + "11", "owner", "s3cret");
    // Two logins get distinct handles.
    ASSERT_NE(a, b);
    ASSERT_TRUE(rec_.WaitEvent(a, TQ_EVENT_LOGGED_IN));
    ASSERT_TRUE(rec_.WaitEvent(b, TQ_EVENT_LOGGED_IN));
    EXPECT_EQ(TQ_NETSDK_IPC_Logout(a), 0);
    // A second logout of the same handle returns -1.
    EXPECT_EQ(TQ_NETSDK_IPC_Logout(a), -1);
    EXPECT_EQ(TQ_NETSDK_IPC_SystemControl(a, TQ_CMD_GET_FIRMWARE_VERSION, 0, ""), -1);
    // LogoutAll also ends b, so its commands return -1 too.
    EXPECT_EQ(TQ_NETSDK_IPC_LogoutAll(), 0);
    EXPECT_EQ(TQ_NETSDK_IPC_SystemControl(b, TQ_CMD_GET_FIRMWARE_VERSION, 0, ""), -1);
    // After 200 ms neither logout may have produced a loss event.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (const auto& e : rec_.Events())
        EXPECT_NE(e.type, TQ_EVENT_CONNECTION_LOST) << "a logout is no loss";
}

} // namespace
