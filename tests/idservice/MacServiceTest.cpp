/*
 * Exercises CMacService, which hands MACADDR pool entries to cameras over UDP through the
 * ServiceFixture, or directly through GetP2pidXMLbyCameraID. Each test fills the pool with Import
 * and an earlier run's history with AddHistory. It then checks replies, pool and history counts,
 * pane lines and the debug log. A camera found in this run's run list or in the history gets its
 * old entry back without consuming the pool. Pool entries that were already handed out are removed
 * and skipped. When storage cannot be read or changed, nothing is handed out.
 */
#include "idservice/CMacService.h"
#include "idservice/IdApplyProtocol.h"
#include "storage/CMyDataInfP2p.h"
#include "tests/idservice/ServiceFixture.h"

#include <chrono>
#include <sqlite3.h>
#include <thread>

namespace {

class MacServiceTest : public ServiceFixture {
protected:
    void SetUp() override
    {
        ServiceFixture::SetUp();
        // The service shares the fixture's poster_ and site. Storage must be initialised before
        // StartService, and port 0 lets the system choose a free port.
        service_ = std::make_unique<CMacService>(poster_, Site());
        service_->InitStorage();
        ASSERT_EQ(service_->StartService(0), 0);
    }
    void TearDown() override
    {
        // The service is destroyed before the fixture's own teardown runs.
        service_.reset();
        ServiceFixture::TearDown();
    }
    // Drops the 20-character time-stamp prefix of a pane line; at() throws if line i does not
    // exist.
    std::string PaneText(size_t i) const { return service_->Pane().Lines().at(i).substr(20); }

    std::unique_ptr<CMacService> service_;
};

TEST_F(MacServiceTest, RepliesWithTheWholeLineHexEncodedAndRepeatsItFromTheRunList)
{
    const std::string line = "MAC=00:11:22:33:44:55,SN=xyz";
    Import(kMacTypeCode, {line, "MAC=00:11:22:33:44:56,SN=abc"});
    // The count is refreshed explicitly here, so the check does not wait on any background update.
    service_->UpdateAvilableNum();
    EXPECT_EQ(service_->AvailableNum(), 2u);
    TestCamera camera;
    const std::string request = CameraRequest("MACADDR", "CAM-1", "U-1");
    // Only MACADDR is served here; the P2P types get no answer.
    auto got = Exchange(*service_, camera, {CameraRequest("TUYA", "CAM-9"), request, request}, 2 * PerAnswer());
    ASSERT_EQ(got.size(), 2 * PerAnswer());
    // The whole imported line is hex-encoded, including the part after the comma, under type 4607.
    const std::string expected = PrintIdApplyReply("CAM-1", HexText(line), 4607);
    for (const auto& d : got) {
        EXPECT_EQ(d.text, expected);
    }
    EXPECT_NE(expected.find("TYPE=\"4607\""), std::string::npos);
    // The repeat takes nothing: one entry left, one history record.
    EXPECT_EQ(PoolCount(kMacTypeCode), 1);
    EXPECT_EQ(HistoryCount(kMacTypeCode), 1);
    EXPECT_EQ(service_->AvailableNum(), 1u);
    // Three lines: the hand-out, the run-list repeat note, then the hand-out line again.
    ASSERT_EQ(service_->Pane().Lines().size(), 3u);
    EXPECT_EQ(PaneText(0), "MAC地址:  " + line + "-CAM-1");
    EXPECT_EQ(PaneText(1), "MAC:从本次历史记录中重复分配给 " + line + "-->CAM-1");
    EXPECT_EQ(PaneText(2), PaneText(0));
    const std::string log = DebugLogText();
    EXPECT_NE(log.find("[CDialogMacServer::proc_camera_requst:489] got message from 127.0.0.1:" +
                       std::to_string(camera.Port()) + ", szType=MACADDR, type=4607, SN=CAM-1, UUID=U-1"),
              std::string::npos);
    // The ignored TUYA request is not even logged.
    EXPECT_EQ(log.find("CAM-9"), std::string::npos);
    EXPECT_NE(log.find("[CDialogMacServer::UpdateAvilableNum:58] available num=1"), std::string::npos);
}

TEST_F(MacServiceTest, EntriesAlreadyHandedOutAreConsumedAndSkipped)
{
    // First entry: handed out in this run, then imported again. Second: in the history of an
    // earlier run. Third: new.
    Import(kMacTypeCode, {"MAC-A"});
    ASSERT_FALSE(service_->GetP2pidXMLbyCameraID("CAM-A", "", "IPC").empty());
    AddHistory(kMacTypeCode, "MAC-B", "CAM-B");
    Import(kMacTypeCode, {"MAC-A", "MAC-B", "MAC-C"});
    ASSERT_EQ(PoolCount(kMacTypeCode), 3);

    TestCamera camera;
    auto got = Exchange(*service_, camera, {CameraRequest("MACADDR", "CAM-N")}, PerAnswer());
    ASSERT_EQ(got.size(), PerAnswer());
    EXPECT_NE(got[0].text.find(HexText("MAC-C")), std::string::npos);
    EXPECT_EQ(PoolCount(kMacTypeCode), 0);
    // History 3 is made up of MAC-A's first hand-out, MAC-B's added record and the new MAC-C. The
    // skipped entries add no record but are still removed from the pool.
    EXPECT_EQ(HistoryCount(kMacTypeCode), 3);
    const std::string log = DebugLogText();
    // The run-list case and the history case log distinct messages, both naming the camera that
    // was about to receive the entry.
    EXPECT_NE(log.find("错误292:CAM-N取到的MAC MAC-A已经被分配给了CAM-A,重新分配!"), std::string::npos);
    EXPECT_NE(log.find("错误299:CAM-N取到的MAC MAC-B已经被分配给了CAM-B,重新分配!"), std::string::npos);

    // Every entry already handed out: one request empties the pool and warns.
    Import(kMacTypeCode, {"MAC-A", "MAC-C"});
    // MAC-A and MAC-C were both handed out already, so both are removed. The call waits 300 for
    // one datagram that must not arrive.
    got = Exchange(*service_, camera, {CameraRequest("MACADDR", "CAM-M")}, 1, 300);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(PoolCount(kMacTypeCode), 0);
    EXPECT_EQ(PaneText(service_->Pane().Lines().size() - 1), "MAC地址: 警告！！！没有可用的MAC地址，请导入文件！！！");
}

TEST_F(MacServiceTest, AnAddressThatCannotBeRemovedIsNamedAndNothingIsHandedOut)
{
    // MAC-A went to CAM-A in an earlier run and was imported again; the pool will not let it go.
    AddHistory(kMacTypeCode, "MAC-A", "CAM-A");
    Import(kMacTypeCode, {"MAC-A", "MAC-B"});
    // With MAC-A kept in the pool, removing it fails, and the hand-out stops at that entry instead
    // of moving on to MAC-B.
    KeepInPool(kMacTypeCode, "MAC-A", true);
    EXPECT_EQ(service_->GetP2pidXMLbyCameraID("CAM-N", "U", "IPC"), "");
    const std::string warning = "警告！！！删除MAC-A失败！将分配给CameraID CAM-N, 暂不分配!";
    ASSERT_EQ(service_->Pane().Lines().size(), 1u);
    EXPECT_EQ(PaneText(0), warning);
    EXPECT_NE(DebugLogText().find("[CDialogMacServer::GetP2pidXMLbyCameraID:285] " + warning), std::string::npos);
    // Pool and history are unchanged after the failed removal.
    EXPECT_EQ(PoolCount(kMacTypeCode), 2);
    EXPECT_EQ(HistoryCount(kMacTypeCode), 1);

    KeepInPool(kMacTypeCode, "MAC-A", false);
    // Once released, MAC-A is removed as already handed out and MAC-B goes out, emptying the pool.
    EXPECT_NE(service_->GetP2pidXMLbyCameraID("CAM-N", "U", "IPC").find(HexText("MAC-B")), std::string::npos);
    EXPECT_EQ(PoolCount(kMacTypeCode), 0);
}

TEST_F(MacServiceTest, AnEarlierRunsAddressComesFromTheHistoryWithTheNewUuid)
{
    AddHistory(kMacTypeCode, "MAC-OLD", "CAM-OLD");
    Import(kMacTypeCode, {"MAC-NEW"});
    const std::string reply = service_->GetP2pidXMLbyCameraID("CAM-OLD", "U-NEW", "IPC");
    EXPECT_NE(reply.find(HexText("MAC-OLD")), std::string::npos);
    // The history note comes before the hand-out line, and the pool is not touched.
    EXPECT_EQ(PaneText(0), "MAC:从历史记录中重复分配给 MAC-OLD-->CAM-OLD UUID U-NEW");
    EXPECT_EQ(PaneText(1), "MAC地址:  MAC-OLD-CAM-OLD");
    EXPECT_EQ(PoolCount(kMacTypeCode), 1);
    // The run-list record takes the UUID of the new request, not the one stored in the history.
    EXPECT_STREQ(service_->Runs().FindInRunList(kMacTypeCode, "CAM-OLD")->record.UUID, "U-NEW");
}

} // namespace

TEST_F(MacServiceTest, ABatchSkipsAddressesAlreadyHandedOutForTheCameraTheyWereMeantFor)
{
    // Handed out in this run, then imported again; in an earlier run's history; then new ones.
    Import(kMacTypeCode, {"MAC-A"});
    ASSERT_FALSE(service_->GetP2pidXMLbyCameraID("CAM-A", "", "IPC").empty());
    Import(kMacTypeCode, {"MAC-A", "MAC-H", "MAC-1", "MAC-2"});
    AddHistory(kMacTypeCode, "MAC-H", "CAM-H");
    std::vector<std::unique_ptr<TestCamera>> cameras;
    // CAM-1 gets MAC-1 after skipping MAC-A (run list) and MAC-H (history). CAM-A repeats MAC-A,
    // and CAM-2 gets MAC-2. The second CAM-1 repeats MAC-1, and CAM-3 finds the pool empty.
    for (const char* serial : {"CAM-1", "CAM-A", "CAM-2", "CAM-1", "CAM-3"}) {
        cameras.push_back(std::make_unique<TestCamera>());
        cameras.back()->Send(service_->Port(), CameraRequest("MACADDR", serial, "U"));
    }
    // Waits up to about 3000 ms until all five requests are queued, so Settle handles them as one
    // batch.
    for (int waited = 0; service_->QueuedRequests() < 5 && waited < 3000; waited += 5) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(service_->QueuedRequests(), 5);
    Settle(*service_);
    const std::vector<std::string> expect = {"MAC-1", "MAC-A", "MAC-2", "MAC-1", ""};
    for (size_t i = 0; i < cameras.size(); ++i) {
        // Settle has already run, so the callback does nothing. Cameras expected to get no answer
        // wait only 200.
        auto d = cameras[i]->Receive(PerAnswer(), expect[i].empty() ? 200 : 3000, [] {});
        if (expect[i].empty()) {
            EXPECT_TRUE(d.empty());
            continue;
        }
        ASSERT_EQ(d.size(), PerAnswer()) << i;
        IdApplyReply reply;
        ASSERT_EQ(ParseIdApplyReply(d[0].text.c_str(), reply), 0);
        EXPECT_EQ(reply.serialData, HexText(expect[i])) << i;
    }
    EXPECT_EQ(PoolCount(kMacTypeCode), 0);
    // History 4 holds the records of MAC-A, MAC-H, MAC-1 and MAC-2.
    EXPECT_EQ(HistoryCount(kMacTypeCode), 4);
    const auto& lines = service_->Pane().Lines();
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(PaneText(1), "MAC地址:  MAC-1-CAM-1");
    EXPECT_EQ(PaneText(2), "MAC:从本次历史记录中重复分配给 MAC-A-->CAM-A");
    EXPECT_EQ(PaneText(4), "MAC地址:  MAC-2-CAM-2");
    EXPECT_EQ(PaneText(5), "MAC:从本次历史记录中重复分配给 MAC-1-->CAM-1");
    EXPECT_EQ(PaneText(7), "MAC地址: 警告！！！没有可用的MAC地址，请导入文件！！！");
    // The skipped addresses are logged against the camera they were about to reach.
    const std::string log = DebugLogText();
    EXPECT_NE(log.find("错误292:CAM-1取到的MAC MAC-A已经被分配给了CAM-A,重新分配!"), std::string::npos);
    EXPECT_NE(log.find("错误299:CAM-1取到的MAC MAC-H已经被分配给了CAM-H,重新分配!"), std::string::npos);
    // Every request is logged before the first skip, which shows they were taken as one batch.
    EXPECT_LT(log.rfind("got message from"), log.find("错误292"));
}

// As in the P2P service: a camera that may have had an address gets none rather than a second.
TEST_F(MacServiceTest, AnUnreadableHistoryHandsNothingOut)
{
    Import(kMacTypeCode, {"MAC=00AA,1"});
    // The history table has no UUID column, so the look-up fails and the camera gets nothing.
    ASSERT_EQ(ExecOnFile(CMyDataInfP2p(Site()).GetHistoryDbPath(kMacTypeCode),
                         "create table history (P2PID TEXT, SerialNo TEXT, DeviceType TEXT, P2PDATA TEXT, "
                         "ImportTime TEXT, AllocTime TEXT)"),
              SQLITE_OK);
    TestCamera camera;
    EXPECT_TRUE(Exchange(*service_, camera, {CameraRequest("MACADDR", "CAM-1")}, 1, 300).empty());
    const std::string warning = "警告！！！查询CameraID CAM-1的分配记录失败！暂不分配!";
    EXPECT_EQ(service_->Pane().Lines().back().substr(20), warning);
    EXPECT_NE(DebugLogText().find("[CDialogMacServer::GetP2pidXMLbyCameraID:285] " + warning), std::string::npos);
    // The pool entry stays for a later request.
    EXPECT_EQ(PoolCount(kMacTypeCode), 1);
}

// The count follows a pool that another writer fills while the service runs.
TEST_F(MacServiceTest, TheCountFollowsAnotherWriter)
{
    EXPECT_EQ(service_->AvailableNum(), 0u);
    // The import writes the pool from outside the service.
    Import(kMacTypeCode, {"MAC=00AA,1", "MAC=00AB,2"});
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
    while (service_->AvailableNum() != 2u && std::chrono::steady_clock::now() < until) {
        // Draining poster_ runs the work the service posts, which is how the new count reaches
        // AvailableNum within 2500 ms.
        poster_.Drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(service_->AvailableNum(), 2u);
}
