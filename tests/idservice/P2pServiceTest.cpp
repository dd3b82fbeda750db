#include "app/ChildProcess.h"
#include "idservice/CP2pIdService.h"
#include "idservice/IdApplyProtocol.h"
#include "idservice/ServiceReceiver.h"
#include "idservice/ServiceSocket.h"
#include "storage/CMyDataInfP2p.h"
#include "tests/idservice/ServiceFixture.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <sqlite3.h>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

class P2pServiceTest : public ServiceFixture {
protected:
    void SetUp() override
    {
        ServiceFixture::SetUp();
        service_ = std::make_unique<CP2pIdService>(poster_, Site());
    }
    void TearDown() override
    {
        service_.reset();
        ServiceFixture::TearDown();
    }
    void Start()
    {
        service_->InitStorage();
        ASSERT_EQ(service_->StartService(0), 0);
    }
    // Pane lines without their time stamps.
    std::vector<std::string> PaneTexts() const
    {
        std::vector<std::string> texts;
        for (const std::string& line : service_->Pane().Lines()) {
            texts.push_back(line.substr(20));
        }
        return texts;
    }

    std::unique_ptr<CP2pIdService> service_;
};

TEST_F(P2pServiceTest, HandsOutInImportOrderAndAnswersTwiceWithTheSameBytes)
{
    Import(5, {"TUYA-ID-1", "TUYA-ID-2", "TUYA-ID-3"});
    Start();
    EXPECT_EQ(service_->AvailableNum(5), 3u);
    TestCamera camera;

    auto got = Exchange(*service_, camera, {CameraRequest("TUYA", "SN-A", "U-A", "IPC-X")}, PerAnswer());
    ASSERT_EQ(got.size(), PerAnswer());
    const std::string expected =
        "<ENCRYPT>\n"
        "\t<MESSAGE_HEADER Msg_type=\"SYSTEM_IDAPPLY_MESSAGE\" Msg_code=\"102\" Msg_flag=\"0\" />\n"
        "\t<MESSAGE_BODY>\n"
        "\t\t<DEVICE SERIALID=\"SN-A\" SERIALDATA=\"" +
        HexText("TUYA-ID-1") +
        "\" TYPE=\"5\" />\n"
        "\t</MESSAGE_BODY>\n"
        "</ENCRYPT>\n";
    EXPECT_EQ(got[0].text, expected);
    EXPECT_FALSE(got[0].broadcast);
    if (got.size() == 2) {
        EXPECT_EQ(got[1].text, expected);
        EXPECT_TRUE(got[1].broadcast);
    }
    EXPECT_EQ(PoolCount(5), 2);
    EXPECT_EQ(HistoryCount(5), 1);
    EXPECT_EQ(service_->AvailableNum(5), 2u);
    EXPECT_EQ(service_->NewHandOuts(5), 1);

    // The same camera again: from the run list, nothing written, nothing counted.
    got = Exchange(*service_, camera, {CameraRequest("TUYA", "SN-A", "U-A", "IPC-X")}, PerAnswer());
    ASSERT_EQ(got.size(), PerAnswer());
    EXPECT_EQ(got[0].text, expected);
    EXPECT_EQ(PoolCount(5), 2);
    EXPECT_EQ(HistoryCount(5), 1);
    EXPECT_EQ(service_->NewHandOuts(5), 1);

    // The next camera gets the next entry; the same serial asking for another type gets one
    // identity of that type as well.
    Import(3, {"TUTK-1"});
    got = Exchange(*service_, camera, {CameraRequest("TUYA", "SN-B"), CameraRequest("TUTK", "SN-A")}, 2 * PerAnswer());
    ASSERT_EQ(got.size(), 2 * PerAnswer());
    IdApplyReply b, a;
    ASSERT_EQ(ParseIdApplyReply(got[0].text.c_str(), b), 0);
    ASSERT_EQ(ParseIdApplyReply(got[got.size() - 1].text.c_str(), a), 0);
    EXPECT_EQ(b.serialData, HexText("TUYA-ID-2"));
    EXPECT_EQ(a.serialData, HexText("TUTK-1"));
    EXPECT_EQ(a.type, "3");

    const std::vector<std::string> pane = PaneTexts();
    ASSERT_EQ(pane.size(), 4u);
    EXPECT_EQ(pane[0], "涂鸦IPC P2P:  TUYA-ID-1-SN-A");
    EXPECT_EQ(pane[1], pane[0]);
    EXPECT_EQ(pane[2], "涂鸦IPC P2P:  TUYA-ID-2-SN-B");
    EXPECT_EQ(pane[3], "TUTK P2P:  TUTK-1-SN-A");

    const std::string log = DebugLogText();
    EXPECT_NE(log.find("[CDialogP2PIDServer::proc_camera_requst:829] got message from 127.0.0.1:" +
                       std::to_string(camera.Port()) + ", Camera=SN-A, UUID=U-A szType=TUYA, type=5"),
              std::string::npos);
    EXPECT_NE(log.find("涂鸦IPC P2P: TUYA-ID-1-->SN-A UUID U-A"), std::string::npos);
    EXPECT_NE(log.find("[CDialogP2PIDServer::UpdateAvilableNum:203] type=5, available num=2"), std::string::npos);
}

TEST_F(P2pServiceTest, RequestsThatAreNotForThisServiceGetNoAnswerAndTakeNothing)
{
    Import(5, {"T1", "T2"});
    Start();
    TestCamera camera;
    const std::string device = R"(<DEVICE DeviceType="D" SERIALID="S-1" TYPE="TUYA"/>)";
    const std::vector<std::string> silent = {
        CameraRequest("tuya", "S-1"),
        CameraRequest("TUYA ", "S-1"),
        CameraRequest("MACADDR", "S-1"),
        CameraRequest("TUYA", "S-1", "U", ""),
        "<ENCRYPT><MESSAGE_BODY/></ENCRYPT><ENCRYPT><MESSAGE_BODY>" + device + "</MESSAGE_BODY></ENCRYPT>",
        "<ENCRYPT><MESSAGE_BODY/><MESSAGE_BODY>" + device + "</MESSAGE_BODY></ENCRYPT>",
        "<ENCRYPT><MESSAGE_BODY>" + device,
        std::string("\x00\x01\x02\xff\xfe garbage", 13),
        "\xC4\xE3\xBA\xC3<ENCRYPT>",
        "<?xml version=\"1.0\"?><ENCRYPT><MESSAGE_BODY><DEVICE SERIALID=\"\xF3\xF3\xF3",
    };
    std::vector<std::string> requests = silent;
    // Served: no UUID at all.
    requests.push_back(
        R"(<ENCRYPT><MESSAGE_BODY><DEVICE DeviceType="D" SERIALID="S-2" TYPE="TUYA"/></MESSAGE_BODY></ENCRYPT>)");
    auto got = Exchange(*service_, camera, requests, PerAnswer());
    ASSERT_EQ(got.size(), PerAnswer());
    IdApplyReply reply;
    ASSERT_EQ(ParseIdApplyReply(got[0].text.c_str(), reply), 0);
    EXPECT_EQ(reply.serial, "S-2");
    EXPECT_EQ(reply.serialData, HexText("T1"));
    EXPECT_EQ(PoolCount(5), 1);
    EXPECT_EQ(HistoryCount(5), 1);
    EXPECT_EQ(service_->Pane().Lines().size(), 1u);
    const std::string log = DebugLogText();
    EXPECT_EQ(log.find("S-1"), std::string::npos);
    EXPECT_NE(log.find("Camera=S-2, UUID= szType=TUYA, type=5"), std::string::npos);
}

TEST_F(P2pServiceTest, DatagramsOf5120BytesOrMoreAreDroppedWhole)
{
    Import(3, {"TUTK-1", "TUTK-2"});
    Start();
    TestCamera camera;
    auto sized = [](const std::string& serial, size_t size) {
        std::string text = CameraRequest("TUTK", serial);
        text.insert(0, "<!--" + std::string(size - text.size() - 7, 'x') + "-->");
        EXPECT_EQ(text.size(), size);
        return text;
    };
    auto got =
        Exchange(*service_, camera, {sized("BIG-1", 5120), sized("BIG-2", 9000), sized("FITS", 5119)}, PerAnswer());
    ASSERT_EQ(got.size(), PerAnswer());
    IdApplyReply reply;
    ASSERT_EQ(ParseIdApplyReply(got[0].text.c_str(), reply), 0);
    EXPECT_EQ(reply.serial, "FITS");
    EXPECT_EQ(PoolCount(3), 1);
    const std::string log = DebugLogText();
    EXPECT_NE(log.find("dropped a datagram of 5120 bytes from 127.0.0.1"), std::string::npos);
    EXPECT_NE(log.find("dropped a datagram of 9000 bytes from 127.0.0.1"), std::string::npos);
}

TEST_F(P2pServiceTest, AFloodWaitsInTheSocketInsteadOfPilingUpForTheUiThread)
{
    Import(5, {"T1"});
    Start();
    TestCamera flooder;
    for (int batch = 0; batch < 100 && service_->QueuedRequests() < ServiceReceiver::kMaxQueued; ++batch) {
        for (int i = 0; i < 100; ++i) {
            flooder.Send(service_->Port(), "<junk/>");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    for (int i = 0; i < 300; ++i) {
        flooder.Send(service_->Port(), "<junk/>");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(service_->QueuedRequests(), ServiceReceiver::kMaxQueued);
    // One hand-over waits for the UI thread; it takes the queue in batches, each posting the next.
    EXPECT_EQ(poster_.Pending(), 1u);
    EXPECT_EQ(poster_.Drain(), ServiceReceiver::kMaxQueued / ServiceReceiver::kMaxBatch);
    EXPECT_EQ(service_->QueuedRequests(), 0);

    // Handled, the service takes requests again; the junk took nothing.
    TestCamera camera;
    auto got = Exchange(*service_, camera, {CameraRequest("TUYA", "SN-1")}, PerAnswer());
    ASSERT_EQ(got.size(), PerAnswer());
    EXPECT_EQ(HistoryCount(5), 1);
    EXPECT_NE(
        DebugLogText().find("requests waiting, dropping datagrams (from 127.0.0.1:" + std::to_string(flooder.Port())),
        std::string::npos);
}

TEST_F(P2pServiceTest, EscapedSerialsComeBackAsTheCameraSentThem)
{
    Import(0, {"DANALE-1"});
    Start();
    TestCamera camera;
    auto got = Exchange(*service_, camera, {CameraRequest("DANALE", "A&B<\"1\">")}, PerAnswer());
    ASSERT_EQ(got.size(), PerAnswer());
    EXPECT_NE(got[0].text.find("SERIALID='A&amp;B&lt;&quot;1&quot;&gt;'"), std::string::npos) << got[0].text;
    IdApplyReply reply;
    ASSERT_EQ(ParseIdApplyReply(got[0].text.c_str(), reply), 0);
    EXPECT_EQ(reply.serial, "A&B<\"1\">");
}

TEST_F(P2pServiceTest, AnEmptyPoolAnswersNothingAndWarns)
{
    Start();
    TestCamera camera;
    auto got = Exchange(*service_, camera, {CameraRequest("TUTK", "SN-1")}, 1, 300);
    EXPECT_TRUE(got.empty());
    ASSERT_EQ(service_->Pane().Lines().size(), 1u);
    EXPECT_EQ(service_->Pane().Lines()[0].substr(20), "TUTK P2P: 警告！！！没有可用的P2PID，请导入文件！！！");
    EXPECT_NE(DebugLogText().find("TUTK P2P: SN-1: 警告！！！没有可用的P2PID，请导入文件！！！"), std::string::npos);

    // Refilled, the next request succeeds.
    Import(3, {"TUTK-9"});
    EXPECT_EQ(Exchange(*service_, camera, {CameraRequest("TUTK", "SN-1")}, PerAnswer()).size(), PerAnswer());
}

TEST_F(P2pServiceTest, AnEarlierRunsHandOutComesFromTheHistory)
{
    Import(5, {"TUYA-1", "TUYA-2"});
    AddHistory(5, "TUYA-OLD", "SN-OLD");
    Start();
    TestCamera camera;
    auto got = Exchange(*service_, camera, {CameraRequest("TUYA", "SN-OLD", "U-NEW")}, PerAnswer());
    ASSERT_EQ(got.size(), PerAnswer());
    IdApplyReply reply;
    ASSERT_EQ(ParseIdApplyReply(got[0].text.c_str(), reply), 0);
    EXPECT_EQ(reply.serialData, HexText("TUYA-OLD"));
    EXPECT_EQ(PoolCount(5), 2);
    EXPECT_EQ(HistoryCount(5), 1);
    EXPECT_EQ(service_->NewHandOuts(5), 0);
    ASSERT_EQ(service_->Pane().Lines().size(), 2u);
    EXPECT_EQ(service_->Pane().Lines()[0].substr(20),
              "涂鸦IPC P2P:从历史记录中重复分配给 TUYA-OLD-->SN-OLD UUID U-NEW");
    EXPECT_EQ(service_->Pane().Lines()[1].substr(20), "涂鸦IPC P2P:  TUYA-OLD-SN-OLD");
}

TEST_F(P2pServiceTest, TheFirstOf1001CamerasIsServedFromTheHistory)
{
    Import(2, {"ID0", "ID-NEXT"});
    Start();
    ASSERT_NE(service_->GetP2pidXMLbyCameraID(2, "CAM0", "U-0", "IPC").find(HexText("ID0")), std::string::npos);
    // 1000 more cameras of earlier runs push it out of the run list (written in one go: a
    // thousand durable hand-outs would only make the test slow).
    CMyDataInfP2p storage(Site());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(storage.GetHistoryDbPath(2).c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "INSERT INTO history (P2PID, SerialNo, UUID, DeviceType, P2PDATA, ImportTime, AllocTime) "
                           "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 1000) "
                           "SELECT 'H' || i, 'CAM' || i, '', 'IPC', '00', '2024-01-01 00:00:00', "
                           "'2024-01-01 00:00:00' FROM c",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    for (int i = 1; i <= 1000; ++i) {
        ASSERT_FALSE(service_->GetP2pidXMLbyCameraID(2, "CAM" + std::to_string(i), "", "IPC").empty());
    }
    EXPECT_EQ(service_->Runs().Size(), 1000u);
    EXPECT_EQ(service_->Runs().FindInRunList(2, "CAM0"), nullptr);
    ASSERT_NE(service_->Runs().FindInRunList(2, "CAM1"), nullptr);

    TestCamera camera;
    auto got = Exchange(*service_, camera, {CameraRequest("EYEPLUS", "CAM0", "U-0")}, PerAnswer());
    ASSERT_EQ(got.size(), PerAnswer());
    IdApplyReply reply;
    ASSERT_EQ(ParseIdApplyReply(got[0].text.c_str(), reply), 0);
    EXPECT_EQ(reply.serialData, HexText("ID0"));
    EXPECT_EQ(PoolCount(2), 1);
    EXPECT_EQ(service_->NewHandOuts(2), 1);
    const auto& lines = service_->Pane().Lines();
    EXPECT_EQ(lines.size(), 300u);
    EXPECT_EQ(lines[lines.size() - 2].substr(20), "登虹P2P:从历史记录中重复分配给 ID0-->CAM0 UUID U-0");
    EXPECT_EQ(lines.back().substr(20), "登虹P2P:  ID0-CAM0");
}

TEST_F(P2pServiceTest, ASerialLongerThan63CharactersIsRecognisedAgain)
{
    Import(1, {"GOO-1", "GOO-2", "GOO-3"});
    Start();
    const std::string serial(70, 'S');
    const std::string sibling = std::string(63, 'S') + "TTTTTTT"; // same first 63 bytes
    const std::string first = service_->GetP2pidXMLbyCameraID(1, serial, "", "IPC");
    EXPECT_NE(first.find("SERIALID=\"" + serial + "\""), std::string::npos);
    EXPECT_EQ(service_->GetP2pidXMLbyCameraID(1, serial, "", "IPC"), first);
    const std::string other = service_->GetP2pidXMLbyCameraID(1, sibling, "", "IPC");
    EXPECT_NE(other.find(HexText("GOO-2")), std::string::npos);

    // A later run finds both in the history under their whole serials.
    service_ = std::make_unique<CP2pIdService>(poster_, Site());
    service_->InitStorage();
    EXPECT_EQ(service_->GetP2pidXMLbyCameraID(1, serial, "", "IPC"), first);
    EXPECT_EQ(service_->GetP2pidXMLbyCameraID(1, sibling, "", "IPC"), other);
    EXPECT_EQ(PoolCount(1), 1);
    EXPECT_EQ(HistoryCount(1), 2);
}

TEST_F(P2pServiceTest, AHistoryThatCannotBeWrittenHandsNothingOut)
{
    Import(15, {"TX-1", "TX-2"});
    Start();
    CMyDataInfP2p storage(Site());
    // A history that is read but refuses every new record.
    storage.CheckHistoryDB(storage.GetHistoryDbPath(15));
    ASSERT_EQ(ExecOnFile(storage.GetHistoryDbPath(15),
                         "CREATE TRIGGER refuse BEFORE INSERT ON history BEGIN SELECT RAISE(ABORT, 'refused'); END"),
              SQLITE_OK);
    TestCamera camera;
    auto got = Exchange(*service_, camera, {CameraRequest("TENCENT_IOT_IPC", "SN-1")}, 1, 300);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(PoolCount(15), 2);
    EXPECT_EQ(service_->NewHandOuts(15), 0);
    ASSERT_EQ(service_->Pane().Lines().size(), 1u);
    const std::string warning = "警告！！！保存TX-1的分配记录失败！将分配给CameraID SN-1, 暂不分配!";
    EXPECT_EQ(service_->Pane().Lines()[0].substr(20), warning);
    EXPECT_NE(DebugLogText().find("[CDialogP2PIDServer::GetP2pidXMLbyCameraID:590] " + warning), std::string::npos);

    // Once the history can be written, the same entry goes out first.
    ASSERT_EQ(ExecOnFile(storage.GetHistoryDbPath(15), "DROP TRIGGER refuse"), SQLITE_OK);
    got = Exchange(*service_, camera, {CameraRequest("TENCENT_IOT_IPC", "SN-1")}, PerAnswer());
    ASSERT_EQ(got.size(), PerAnswer());
    EXPECT_NE(got[0].text.find(HexText("TX-1")), std::string::npos);
}

TEST_F(P2pServiceTest, AHandOutThatFailsNamesTheStepThatFailed)
{
    // Each warning names what went wrong with which entry; nothing is handed out, and the
    // entry goes out once the file works again.
    Import(15, {"TX-1", "TX-2"});
    AddHistory(15, "TX-OLD", "SN-OLD");
    Start();
    // Handed out before and imported again while the service runs (the start-up purge would
    // have removed it).
    AddHistory(18, "DOT-1", "SN-OLD");
    Import(18, {"DOT-1", "DOT-2"});
    CMyDataInfP2p storage(Site());
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(storage.GetHistoryDbPath(15).c_str(), &holder), SQLITE_OK);

    struct Case {
        int type;
        std::function<void(bool)> breakFile; // true: break it, false: mend it
        std::string warning;
        std::string then; // the entry handed out after the mend
    };
    const Case cases[] = {
        // Another program holds the history: already the look-up of the camera cannot be made.
        {15,
         [&](bool on) {
             ASSERT_EQ(sqlite3_exec(holder, on ? "BEGIN EXCLUSIVE" : "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
         },
         "警告！！！查询CameraID SN-1的分配记录失败！暂不分配!", "TX-1"},
        // DOT-1 is already recorded, and the pool refuses to let it go.
        {18, [&](bool on) { KeepInPool(18, "DOT-1", on); }, "警告！！！删除DOT-1失败！将分配给CameraID SN-1, 暂不分配!",
         "DOT-2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        const size_t before = PaneTexts().size();
        c.breakFile(true);
        EXPECT_EQ(service_->GetP2pidXMLbyCameraID(c.type, "SN-1", "", "IPC"), "");
        c.breakFile(false);
        EXPECT_EQ(PoolCount(c.type), 2);
        EXPECT_EQ(service_->NewHandOuts(c.type), 0);
        ASSERT_EQ(PaneTexts().size(), before + 1);
        EXPECT_EQ(PaneTexts().back(), c.warning);
        EXPECT_NE(DebugLogText().find("[CDialogP2PIDServer::GetP2pidXMLbyCameraID:590] " + c.warning),
                  std::string::npos);
        EXPECT_NE(service_->GetP2pidXMLbyCameraID(c.type, "SN-1", "", "IPC").find(HexText(c.then)), std::string::npos);
    }
    sqlite3_close(holder);
}

// The camera may have had an identity in a history that cannot be read (one the legacy
// migration left in an older form, one another program holds): it gets none this time rather
// than a second one, and the pane says why.
TEST_F(P2pServiceTest, AHistoryThatCannotBeReadHandsNothingOut)
{
    CMyDataInfP2p storage(Site());
    const std::string history = storage.GetHistoryDbPath(5);
    sqlite3* holder = nullptr;
    struct Case {
        const char* name;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"an older program's table, no UUID column",
         [&] {
             ASSERT_EQ(ExecOnFile(history, "create table history (P2PID TEXT NOT NULL, SerialNo TEXT NOT NULL, "
                                           "DeviceType TEXT NOT NULL, P2PDATA TEXT NOT NULL, ImportTime TEXT NOT NULL, "
                                           "AllocTime TEXT NOT NULL, PRIMARY KEY(P2PID, SerialNo));"
                                           "insert into history values ('TUYA-OLD', 'SN-OLD', 'IPC', '00', "
                                           "'2019-03-04 05:06:07', '2019-03-05 10:00:00');"),
                       SQLITE_OK);
         }},
        {"locked by another program",
         [&] {
             AddHistory(5, "TUYA-OLD", "SN-OLD");
             ASSERT_EQ(sqlite3_open(history.c_str(), &holder), SQLITE_OK);
             ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
         }},
        {"a folder where the file belongs", [&] { std::filesystem::create_directories(history); }},
    };
    Import(5, {"TUYA-1", "TUYA-2"});
    Start();
    TestCamera camera;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.make(); // after the start, as the migration replaces a file under a running service
        auto got = Exchange(*service_, camera, {CameraRequest("TUYA", "SN-OLD")}, 1, 300);
        EXPECT_TRUE(got.empty());
        EXPECT_EQ(PoolCount(5), 2);
        EXPECT_EQ(service_->NewHandOuts(5), 0);
        const std::string warning = "警告！！！查询CameraID SN-OLD的分配记录失败！暂不分配!";
        EXPECT_EQ(PaneTexts().back(), warning);
        EXPECT_NE(DebugLogText().find("[CDialogP2PIDServer::GetP2pidXMLbyCameraID:590] " + warning), std::string::npos);
        if (holder != nullptr) {
            sqlite3_close(holder); // rolls back
            holder = nullptr;
        }
        std::filesystem::remove_all(history);
    }

    // Readable again, the camera gets its identity; a new camera the first pool entry.
    AddHistory(5, "TUYA-OLD", "SN-OLD");
    auto got = Exchange(*service_, camera, {CameraRequest("TUYA", "SN-OLD"), CameraRequest("TUYA", "SN-NEW")},
                        2 * PerAnswer());
    ASSERT_EQ(got.size(), 2 * PerAnswer());
    EXPECT_NE(got.front().text.find(HexText("TUYA-OLD")), std::string::npos);
    EXPECT_NE(got.back().text.find(HexText("TUYA-1")), std::string::npos);
}

// Counts wait for a quiet second after a burst; a stopped service has none to wait for.
TEST_F(P2pServiceTest, TheCountsAreDoneWhenTheServiceStops)
{
    Import(5, {"T1", "T2", "T3", "T4"});
    Start();
    // Two hand-outs close together: the first is counted at once, the second waits.
    ASSERT_FALSE(service_->GetP2pidXMLbyCameraID(5, "SN-1", "", "IPC").empty());
    poster_.Drain();
    ASSERT_FALSE(service_->GetP2pidXMLbyCameraID(5, "SN-2", "", "IPC").empty());
    poster_.Drain();
    service_->StopService();
    EXPECT_EQ(service_->AvailableNum(5), 2u);

    // A request still queued when the service stops is handed out after it, and counted.
    ASSERT_EQ(service_->StartService(0), 0);
    ASSERT_FALSE(service_->GetP2pidXMLbyCameraID(5, "SN-3", "", "IPC").empty());
    poster_.Drain();
    TestCamera camera;
    camera.Send(service_->Port(), CameraRequest("TUYA", "SN-4"));
    for (int i = 0; i < 200 && poster_.Pending() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(poster_.Pending(), 1u);
    service_->StopService();
    Settle(*service_);
    EXPECT_EQ(PoolCount(5), 0);
    EXPECT_EQ(service_->AvailableNum(5), 0u);
}

// What a new user does: the window is open, the pools are filled (or emptied, or replaced)
// with benchmate-pool. The counts follow within a couple of seconds, and nothing is counted
// while nothing changes.
TEST_F(P2pServiceTest, CountsFollowWhatAnotherProgramDoesToThePools)
{
    Import(3, {"A1", "A2", "A3", "A4"});
    service_->InitStorage();
    int counted = 0;
    service_->onCount = [&counted](int, unsigned) { ++counted; };
    ASSERT_EQ(service_->AvailableNum(3), 4u);
    auto countBecomes = [this](int type, unsigned n) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
        while (service_->AvailableNum(type) != n && std::chrono::steady_clock::now() < until) {
            poster_.Drain();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return service_->AvailableNum(type) == n;
    };
    auto pool = [this](const std::vector<std::string>& args) {
        CChildProcess tool;
        std::vector<std::string> argv{BM_POOL_PROGRAM, "--documents", dir_->Path()};
        argv.insert(argv.end(), args.begin(), args.end());
        if (!tool.Start(argv, {.error = ChildStream::Inherit})) {
            return -1;
        }
        return tool.Wait(20000);
    };

    WriteFileBytes(dir_->Path() + "/more.txt", "A5\r\nA6\r\nA7\r\n");
    ASSERT_EQ(pool({"import", "TUTK", dir_->Path() + "/more.txt"}), 0);
    EXPECT_TRUE(countBecomes(3, 7));
    ASSERT_EQ(pool({"clear", "TUTK"}), 0);
    EXPECT_TRUE(countBecomes(3, 0));

    // Replaced by a rename, as the legacy migration replaces a pool.
    CMyDataInfP2p storage(Site());
    const std::string other = dir_->Path() + "/other";
    std::filesystem::create_directories(other);
    CMyDataInfP2p elsewhere(StorageSite{other, Site().log});
    elsewhere.CheckAvailableDB(elsewhere.GetAvailableDbPath(3));
    ASSERT_EQ(elsewhere.ImportAvailableToDb(3, std::vector<ImportEntry>{{"B1", "00"}, {"B2", "00"}}), 2);
    std::filesystem::rename(elsewhere.GetAvailableDbPath(3), storage.GetAvailableDbPath(3));
    EXPECT_TRUE(countBecomes(3, 2));
    EXPECT_EQ(service_->AvailableNum(5), 0u);

    // Quiet files: no more counting.
    poster_.Drain();
    const int before = counted;
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    poster_.Drain();
    EXPECT_EQ(counted, before);
}

TEST_F(P2pServiceTest, TheRunSummaryCountsNewHandOutsPerType)
{
    Import(14, {"N1", "N2", "N3"});
    Import(7, {"V1", "V2"});
    AddHistory(7, "V-OLD", "OLD");
    Start();
    for (const char* serial : {"A", "B", "C", "A"}) {
        service_->GetP2pidXMLbyCameraID(14, serial, "", "NVR");
    }
    for (const char* serial : {"A", "B", "OLD"}) {
        service_->GetP2pidXMLbyCameraID(7, serial, "", "NVR");
    }
    EXPECT_EQ(service_->SummaryLine(),
              "...退出运行,本次运行新分配P2PID: 涂鸦摄像机0, 涂鸦NVR 2 KX20Plus摄像机0, KX20Plus NVR 0, "
              "KX20Pro摄像机0, KX20Pro4G定向卡0,KX20Pro NVR 3，TencentIOT ipc 0");
    service_.reset();
    EXPECT_NE(DebugLogText().find("涂鸦NVR 2 KX20Plus"), std::string::npos);
}

TEST_F(P2pServiceTest, APortInUseLeavesTheServiceStopped)
{
    service_->InitStorage();
    const int fd = OpenServiceSocket(0, 0);
    ASSERT_GE(fd, 0);
    // A plain socket without address reuse holds the port for itself.
    int holder = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    socklen_t len = sizeof(sa);
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    close(fd);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    const uint16_t port = ntohs(sa.sin_port);

    EXPECT_EQ(service_->StartService(port), -1);
    EXPECT_FALSE(service_->IsRunning());
    ASSERT_EQ(service_->Pane().Lines().size(), 1u);
    EXPECT_NE(service_->Pane().Lines()[0].find("UDP端口" + std::to_string(port) + "已被其他程序占用"),
              std::string::npos);
    service_->StopService();
    close(holder);

    // Free again, it starts; a stop ends the thread at once and gives the port back.
    ASSERT_EQ(service_->StartService(port), 0);
    EXPECT_TRUE(service_->IsRunning());
    EXPECT_EQ(service_->Port(), port);
    EXPECT_EQ(service_->StartService(port), 0);
    const auto before = std::chrono::steady_clock::now();
    service_->StopService();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(500));
    EXPECT_FALSE(service_->IsRunning());
    holder = socket(AF_INET, SOCK_DGRAM, 0);
    EXPECT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    close(holder);
}

TEST_F(P2pServiceTest, ARequestQueuedWhenTheServiceStopsIsHandledButNotSent)
{
    Import(5, {"T1"});
    Start();
    TestCamera camera;
    camera.Send(service_->Port(), CameraRequest("TUYA", "LATE"));
    // The receiving thread hands it over; the UI thread has not run yet.
    for (int i = 0; i < 200 && poster_.Pending() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(poster_.Pending(), 1u);
    service_->StopService();
    EXPECT_TRUE(camera.Receive(1, 200, [this] { poster_.Drain(); }).empty());
    // The camera got nothing, but the identity is recorded for it and comes back when it asks.
    EXPECT_EQ(HistoryCount(5), 1);
    ASSERT_EQ(service_->StartService(0), 0);
    auto got = Exchange(*service_, camera, {CameraRequest("TUYA", "LATE")}, PerAnswer());
    ASSERT_EQ(got.size(), PerAnswer());
    EXPECT_NE(got[0].text.find(HexText("T1")), std::string::npos);
}

} // namespace

TEST_F(P2pServiceTest, NothingIsHandedOutWhileTheLegacyMigrationRuns)
{
    Start();
    Import(3, {"TUTK-1"});
    bool migrating = true;
    service_->handOutBlocked = [&migrating] { return migrating; };
    TestCamera camera;
    EXPECT_TRUE(
        Exchange(*service_, camera, {CameraRequest("TUTK", "SN-1"), CameraRequest("TUTK", "SN-2")}, 1, 300).empty());
    ASSERT_EQ(service_->Pane().Lines().size(), 1u); // said once, not per request
    EXPECT_EQ(service_->Pane().Lines()[0].substr(20), "正在迁移旧版本数据库，迁移完成后才分配ID");

    migrating = false; // the pool is untouched: the camera gets the first entry when it asks again
    auto got = Exchange(*service_, camera, {CameraRequest("TUTK", "SN-1")}, PerAnswer());
    ASSERT_EQ(got.size(), PerAnswer());
    EXPECT_NE(got[0].text.find("SERIALID=\"SN-1\""), std::string::npos);
}

TEST_F(P2pServiceTest, ManyCamerasAtOnceAreServedAsOneBatch)
{
    // 40 cameras ask before the UI thread looks: two types, one camera asking twice, one
    // known from an earlier run, and more Tuya cameras than the Tuya pool holds.
    std::vector<std::string> tuya;
    for (int i = 0; i < 30; ++i) {
        tuya.push_back("TUYA-" + std::to_string(100 + i));
    }
    Import(5, tuya);
    Import(3, {"TUTK-1", "TUTK-2", "TUTK-3", "TUTK-4", "TUTK-5", "TUTK-6", "TUTK-7", "TUTK-8"});
    AddHistory(5, "TUYA-OLD", "CAM-05");
    Start();
    struct Ask {
        std::string type;
        std::string serial;
    };
    std::vector<Ask> asks;
    for (int i = 0; i < 40; ++i) {
        char serial[16];
        snprintf(serial, sizeof serial, "CAM-%02d", i);
        asks.push_back({i % 5 == 4 ? "TUTK" : "TUYA", serial});
    }
    asks.push_back({"TUYA", "CAM-07"}); // the same camera again, in the same batch
    std::vector<std::unique_ptr<TestCamera>> cameras;
    for (const Ask& a : asks) {
        cameras.push_back(std::make_unique<TestCamera>());
        cameras.back()->Send(service_->Port(), CameraRequest(a.type, a.serial, "U-" + a.serial));
    }
    for (int waited = 0; service_->QueuedRequests() < static_cast<int>(asks.size()) && waited < 3000; waited += 5) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(service_->QueuedRequests(), static_cast<int>(asks.size()));
    Settle(*service_);

    // 32 Tuya cameras (CAM-05 from the history) and 30 entries: the last one goes without.
    std::map<std::string, std::string> owner; // identity -> serial
    std::map<std::string, std::string> got;   // serial -> identity
    std::vector<std::string> silent;
    for (size_t i = 0; i < asks.size(); ++i) {
        auto d = cameras[i]->Receive(PerAnswer(), 200, [] {});
        if (d.empty()) {
            silent.push_back(asks[i].serial);
            continue;
        }
        ASSERT_EQ(d.size(), PerAnswer());
        IdApplyReply reply;
        ASSERT_EQ(ParseIdApplyReply(d[0].text.c_str(), reply), 0);
        // Byte for byte what one request alone would have been answered.
        EXPECT_EQ(d[0].text, PrintIdApplyReply(asks[i].serial, reply.serialData, asks[i].type == "TUYA" ? 5 : 3));
        EXPECT_EQ(d.back().text, d[0].text);
        auto [it, fresh] = owner.emplace(reply.serialData, asks[i].serial);
        EXPECT_TRUE(fresh || it->second == asks[i].serial) << reply.serialData << " went to two cameras";
        if (!got.emplace(asks[i].serial, reply.serialData).second) {
            EXPECT_EQ(got[asks[i].serial], reply.serialData) << asks[i].serial << " got two identities";
        }
    }
    EXPECT_EQ(silent, std::vector<std::string>{"CAM-38"});
    EXPECT_EQ(got["CAM-05"], HexText("TUYA-OLD"));
    EXPECT_EQ(got["CAM-00"], HexText("TUYA-100"));
    EXPECT_EQ(got["CAM-04"], HexText("TUTK-1"));
    EXPECT_EQ(got["CAM-39"], HexText("TUTK-8"));
    EXPECT_EQ(PoolCount(5), 0);
    EXPECT_EQ(PoolCount(3), 0);
    EXPECT_EQ(HistoryCount(5), 31);
    EXPECT_EQ(service_->NewHandOuts(5), 30);
    EXPECT_EQ(service_->NewHandOuts(3), 8);

    // The pane reads as if the cameras had been served one after the other.
    const std::vector<std::string> pane = PaneTexts();
    ASSERT_EQ(pane.size(), 42u);
    EXPECT_EQ(pane[0], "涂鸦IPC P2P:  TUYA-100-CAM-00");
    EXPECT_EQ(pane[4], "TUTK P2P:  TUTK-1-CAM-04");
    EXPECT_EQ(pane[5], "涂鸦IPC P2P:从历史记录中重复分配给 TUYA-OLD-->CAM-05 UUID U-CAM-05");
    EXPECT_EQ(pane[6], "涂鸦IPC P2P:  TUYA-OLD-CAM-05");
    EXPECT_EQ(pane[39], "涂鸦IPC P2P: 警告！！！没有可用的P2PID，请导入文件！！！");
    EXPECT_EQ(pane[40], "TUTK P2P:  TUTK-8-CAM-39");
    EXPECT_EQ(pane[41], "涂鸦IPC P2P:  TUYA-105-CAM-07");
    const std::string log = DebugLogText();
    EXPECT_NE(log.find("涂鸦IPC P2P: TUYA-105-->CAM-07 UUID U-CAM-07"), std::string::npos);
    // One batch: every request was taken (and logged) before the first was decided.
    EXPECT_LT(log.rfind("got message from"), log.find("涂鸦IPC P2P: TUYA-100-->CAM-00"));
    EXPECT_NE(log.find("涂鸦IPC P2P: CAM-38: 警告！！！没有可用的P2PID，请导入文件！！！"), std::string::npos);

    // Asked again later, each gets what it had.
    for (size_t i : {size_t{0}, size_t{5}, size_t{39}}) {
        auto d = Exchange(*service_, *cameras[i], {CameraRequest(asks[i].type, asks[i].serial)}, PerAnswer());
        ASSERT_EQ(d.size(), PerAnswer());
        IdApplyReply reply;
        ASSERT_EQ(ParseIdApplyReply(d[0].text.c_str(), reply), 0);
        EXPECT_EQ(reply.serialData, got[asks[i].serial]);
    }
    EXPECT_EQ(HistoryCount(5), 31);
}
