// The ID-type table against what each type meant before it was one table: the values below
// are those of the places that held them (file names, TYPE values, labels, the P2P window's
// rows, the record query's names, the duplicate keys, the import sources).
#include "storage/IdTypes.h"
#include "storage/CMyDataInfP2p.h"
#include "tests/support/TempSite.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Expected {
    int code;
    const char* file;
    const char* wire;
    const char* label; // GBK, as this test's literals are
    const char* windowRow;
    const char* queryName;
    DuplicateKeyRule key;
    ImportSource source;
    IdService service;
};

// In the P2P window's order, the MAC pool last.
const Expected kBefore[] = {
    {0, "danale", "DANALE", "大拿P2P", "大拿ID可用数量", "大拿P2P", DuplicateKeyRule::WholeId, ImportSource::ConfFolder,
     IdService::P2p},
    {1, "goolink", "GOOLINK", "浪涛P2P", "浪涛ID可用数量", "浪涛P2P", DuplicateKeyRule::WholeId, ImportSource::TextFile,
     IdService::P2p},
    {2, "eyeplus", "EYEPLUS", "登虹P2P", "登虹ID可用数量", "登虹P2P", DuplicateKeyRule::WholeId, ImportSource::TextFile,
     IdService::P2p},
    {3, "tutk", "TUTK", "TUTK P2P", "TUTK ID可用数量", "TUTK P2P", DuplicateKeyRule::WholeId, ImportSource::TextFile,
     IdService::P2p},
    {5, "tuya", "TUYA", "涂鸦IPC P2P", "涂鸦IPC ID可用数量", "涂鸦IPC P2P", DuplicateKeyRule::BeforeColon,
     ImportSource::TuyaCsvFile, IdService::P2p},
    {7, "tuyanvr", "TUYA_NVR", "涂鸦NVR P2P", "涂鸦NVR ID可用数量", "涂鸦NVR P2P", DuplicateKeyRule::BeforeColon,
     ImportSource::TuyaCsvFile, IdService::P2p},
    {6, "kx20plus_consume", "KX20PLUS_CONSUME", "KX20Plus IPC P2P", "KX20Plus消费级摄像机", "KX20Plus IPC P2P",
     DuplicateKeyRule::WholeId, ImportSource::CwsFolder, IdService::P2p},
    {11, "kx20plus_nvr", "KX20PLUS_NVR", "KX20Plus NVR P2P", "KX20Plus NVR", "KX20Plus NVR P2P",
     DuplicateKeyRule::WholeId, ImportSource::CwsFolder, IdService::P2p},
    {12, "kx20pro_consume", "KX20PRO_CONSUME", "KX20Pro IPC P2P", "KX20Pro消费级摄像机", "KX20Pro IPC P2P",
     DuplicateKeyRule::WholeId, ImportSource::CwsFolder, IdService::P2p},
    {13, "kx20pro_4gdirect", "KX20PRO_CMCC4G", "KX20Pro 4GDIRECT P2P", "KX20Pro消费级定向卡", "KX20Pro定向卡P2P",
     DuplicateKeyRule::WholeId, ImportSource::CwsFolder, IdService::P2p},
    {14, "kx20pro_nvr", "KX20PRO_NVR", "KX20Pro NVR P2P", "KX20Pro NVR", "KX20Pro NVR", DuplicateKeyRule::WholeId,
     ImportSource::CwsFolder, IdService::P2p},
    {15, "tencentiot", "TENCENT_IOT_IPC", "TencentIOT IPC", "TencentIOT IPC", "TencentIOT", DuplicateKeyRule::WholeId,
     ImportSource::TextFile, IdService::P2p},
    {18, "dot", "DOT_IPC", "视洞IPC", "视洞IPC", "视洞IPC", DuplicateKeyRule::WholeId, ImportSource::TextFile,
     IdService::P2p},
    {4607, "macaddr", "MACADDR", "MAC地址", "MAC可用数量", "MAC", DuplicateKeyRule::MacAddress, ImportSource::TextFile,
     IdService::Mac},
};

TEST(IdTypes, EveryTypeMeansWhatItMeantBefore)
{
    ASSERT_EQ(std::size(kIdTypes), std::size(kBefore));
    TempSite site;
    CMyDataInfP2p files(site.Site());
    std::vector<int> p2pOrder;
    for (size_t i = 0; i < std::size(kBefore); ++i) {
        const Expected& e = kBefore[i];
        SCOPED_TRACE(e.wire);
        EXPECT_EQ(kIdTypes[i].code, e.code);
        const IdTypeInfo* type = FindIdType(e.code);
        ASSERT_NE(type, nullptr);
        EXPECT_EQ(FindIdTypeByWireName(e.wire), type);
        EXPECT_EQ(type->wireName, e.wire);
        EXPECT_EQ(files.GetAvailableDbPath(e.code), site.Site().dbFolder + "/" + e.file + "_avail.db");
        EXPECT_EQ(files.GetHistoryDbPath(e.code), site.Site().dbFolder + "/" + e.file + "_history.db");
        bool pool = false;
        EXPECT_EQ(files.TypeOfFile(files.GetHistoryDbPath(e.code), &pool), e.code);
        EXPECT_FALSE(pool);
        EXPECT_EQ(IdTypeLabel(e.code), e.label);
        EXPECT_EQ(IdTypeWindowRow(e.code), e.windowRow);
        EXPECT_EQ(IdTypeQueryName(e.code), e.queryName);
        EXPECT_EQ(type->duplicateKey, e.key);
        EXPECT_EQ(ImportSourceOf(e.code), e.source);
        EXPECT_EQ(type->service, e.service);
        if (e.service == IdService::P2p) {
            p2pOrder.push_back(e.code);
        }
    }
    EXPECT_EQ(std::vector<int>(kP2pTypeCodes.begin(), kP2pTypeCodes.end()), p2pOrder);
    EXPECT_EQ(kMacTypeCode, 4607);
}

TEST(IdTypes, OtherCodesAndNamesMeanNothing)
{
    TempSite site;
    CMyDataInfP2p files(site.Site());
    for (int code : {-1, 4, 8, 9, 10, 16, 17, 19, 100, 4606, 4608}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(FindIdType(code), nullptr);
        EXPECT_EQ(files.GetAvailableDbPath(code), "");
        EXPECT_EQ(IdTypeLabel(code), "");
        EXPECT_EQ(ImportSourceOf(code), ImportSource::None);
        EXPECT_EQ(DuplicateKeyOf(code, "A:B"), "A:B");
    }
    for (const char* wire : {"", "tuya", "TUYA ", "MAC", "macaddr", "DANALE\n"}) {
        EXPECT_EQ(FindIdTypeByWireName(wire), nullptr) << wire;
    }
}

TEST(IdTypes, DuplicateKeysByTheTypesRule)
{
    struct Case {
        int code;
        std::string id;
        std::string key;
    };
    const Case cases[] = {
        {kTuyaTypeCode, "uuid1:key:pid", "uuid1"},
        {kTuyaNvrTypeCode, "uuid2:key:pid:sub", "uuid2"},
        {kTuyaTypeCode, "no-colon", "no-colon"},
        {kTutkTypeCode, "TUTK:1", "TUTK:1"},
        {kMacTypeCode, "MAC=00:1A:2B:3C:4D:01,SN=1", "00:1A:2B:3C:4D:01"},
        {kMacTypeCode, "SN=1,MAC=00AA,x", "00AA"},
        {kMacTypeCode, "MAC=00AA", "MAC=00AA"},
        {kMacTypeCode, "00:1A:2B:3C:4D:01", "00:1A:2B:3C:4D:01"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DuplicateKeyOf(c.code, c.id), c.key) << c.code << " " << c.id;
    }
}

} // namespace
