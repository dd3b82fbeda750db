#include "idservice/CMacService.h"
#include "idservice/IdApplyProtocol.h"
#include "tests/idservice/ServiceFixture.h"

namespace {

class MacServiceTest : public ServiceFixture {
protected:
    void SetUp() override
    {
        ServiceFixture::SetUp();
        service_ = std::make_unique<CMacService>(poster_);
        service_->InitStorage();
        ASSERT_EQ(service_->StartService(0), 0);
    }
    void TearDown() override
    {
        service_.reset();
        ServiceFixture::TearDown();
    }
    std::string PaneText(size_t i) const { return service_->Pane().Lines().at(i).substr(20); }

    std::unique_ptr<CMacService> service_;
};

TEST_F(MacServiceTest, RepliesWithTheWholeLineHexEncodedAndRepeatsItFromTheRunList)
{
    const std::string line = "MAC=00:11:22:33:44:55,SN=xyz";
    Import(kMacTypeCode, {line, "MAC=00:11:22:33:44:56,SN=abc"});
    service_->UpdateAvilableNum();
    EXPECT_EQ(service_->AvailableNum(), 2u);
    TestCamera camera;
    const std::string request = CameraRequest("MACADDR", "CAM-1", "U-1");
    // Only MACADDR is served here; the P2P types get no answer.
    auto got = Exchange(*service_, camera, {CameraRequest("TUYA", "CAM-9"), request, request}, 2 * PerAnswer());
    ASSERT_EQ(got.size(), 2 * PerAnswer());
    const std::string expected = PrintIdApplyReply("CAM-1", HexText(line), 4607);
    for (const auto& d : got) {
        EXPECT_EQ(d.text, expected);
    }
    EXPECT_NE(expected.find("TYPE=\"4607\""), std::string::npos);
    EXPECT_EQ(PoolCount(kMacTypeCode), 1);
    EXPECT_EQ(HistoryCount(kMacTypeCode), 1);
    EXPECT_EQ(service_->AvailableNum(), 1u);
    ASSERT_EQ(service_->Pane().Lines().size(), 3u);
    EXPECT_EQ(PaneText(0), "MAC地址:  " + line + "-CAM-1");
    EXPECT_EQ(PaneText(1), "MAC:从本次历史记录中重复分配给 " + line + "-->CAM-1");
    EXPECT_EQ(PaneText(2), PaneText(0));
    const std::string log = DebugLogText();
    EXPECT_NE(log.find("[CDialogMacServer::proc_camera_requst:489] got message from 127.0.0.1:" +
                       std::to_string(camera.Port()) + ", szType=MACADDR, type=4607, SN=CAM-1, UUID=U-1"),
              std::string::npos);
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
    EXPECT_EQ(HistoryCount(kMacTypeCode), 3);
    const std::string log = DebugLogText();
    EXPECT_NE(log.find("错误292:CAM-N取到的MAC MAC-A已经被分配给了CAM-A,重新分配!"), std::string::npos);
    EXPECT_NE(log.find("错误299:CAM-N取到的MAC MAC-B已经被分配给了CAM-B,重新分配!"), std::string::npos);

    // Every entry already handed out: one request empties the pool and warns.
    Import(kMacTypeCode, {"MAC-A", "MAC-C"});
    got = Exchange(*service_, camera, {CameraRequest("MACADDR", "CAM-M")}, 1, 300);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(PoolCount(kMacTypeCode), 0);
    EXPECT_EQ(PaneText(service_->Pane().Lines().size() - 1), "MAC地址: 警告！！！没有可用的MAC地址，请导入文件！！！");
}

TEST_F(MacServiceTest, AnEarlierRunsAddressComesFromTheHistoryWithTheNewUuid)
{
    AddHistory(kMacTypeCode, "MAC-OLD", "CAM-OLD");
    Import(kMacTypeCode, {"MAC-NEW"});
    const std::string reply = service_->GetP2pidXMLbyCameraID("CAM-OLD", "U-NEW", "IPC");
    EXPECT_NE(reply.find(HexText("MAC-OLD")), std::string::npos);
    EXPECT_EQ(PaneText(0), "MAC:从历史记录中重复分配给 MAC-OLD-->CAM-OLD UUID U-NEW");
    EXPECT_EQ(PaneText(1), "MAC地址:  MAC-OLD-CAM-OLD");
    EXPECT_EQ(PoolCount(kMacTypeCode), 1);
    EXPECT_STREQ(service_->Runs().FindInRunList(kMacTypeCode, "CAM-OLD")->record.UUID, "U-NEW");
}

} // namespace
