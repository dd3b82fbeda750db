// benchmate-pool run as a program over a documents folder of its own; the pools are checked
// through the storage layer in this process.
#include "app/ChildProcess.h"
#include "app/TextCodec.h"
#include "idservice/IdServiceSite.h"
#include "idservice/TuyaPids.h"
#include "storage/CMyDataInfP2p.h"
#include "tests/idservice/TestPools.h"
#include "tests/support/TempDir.h"
#include "tests/support/TempSite.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

// Result of one tool run: status stays -1 when the child cannot be started, otherwise it holds
// whatever Wait returns; lines holds each line the tool printed, in order.
struct ToolRun {
    int status = -1;
    std::vector<std::string> lines; // standard output, UTF-8
    // text: the station's (GBK) text, as this file's literals are
    bool Has(const std::string& text) const
    {
        // The GBK literal is converted to UTF-8 and searched for as a substring of every line, so
        // a match anywhere in any line counts; with no lines the answer is false.
        for (const std::string& l : lines) {
            if (l.find(GbkToUtf8(text)) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
};

class PoolTool : public ::testing::Test {
protected:
    // The program path is put in front as the first argument; BENCHMATE_DOCUMENTS points the child
    // at docs_, so the tool and this process read and write the same pools.
    ToolRun Tool(std::vector<std::string> args)
    {
        args.insert(args.begin(), BM_POOL_PROGRAM);
        CChildProcess child;
        ToolRun run;
        if (!child.Start(args, {.output = ChildStream::Pipe,
                                .error = ChildStream::Inherit,
                                .extraEnv = {"BENCHMATE_DOCUMENTS=" + docs_.Path()}})) {
            // The run comes back with status -1 and no lines, so the test's status checks fail
            // instead of reading output that was never produced.
            return run;
        }
        // All output is read until ReadLine gives up, and only then does the test wait for the
        // exit, so the child never blocks on a full pipe while the test waits for it.
        for (std::string line; child.ReadLine(line, 20000);) {
            run.lines.push_back(line);
        }
        run.status = child.Wait(20000);
        return run;
    }

    // A separate storage object on the same site asks for the next available entry of the type;
    // its P2PID is returned only when the call gives 1, otherwise an empty string that no expected
    // ID equals.
    std::string FirstInPool(int type) const
    {
        CMyDataInfP2p storage(docs_.Site());
        P2pAvailInfo entry{};
        return storage.GetAvailableFromDb(type, entry) == 1 ? entry.P2PID : "";
    }

    // The tool's documents folder; this process reaches its pools through the site.
    TempSite docs_;
    // Input files live here, apart from the tool's documents folder, so they never mix with the
    // pools.
    TempDir in_;
};

TEST_F(PoolTool, ImportCountReimportAndClear)
{
    WriteFileBytes(in_ / "tutk.txt", "DeviceName\r\nA1\r\nA2\r\n");
    WriteFileBytes(in_ / "mac.txt", "MAC=00:11:22:33:44:55,\r\n");
    // The MAC pool is filled first so that the count listing below has two pools to show.
    ASSERT_EQ(Tool({"import", "4607", in_ / "mac.txt"}).status, 0);

    ToolRun first = Tool({"import", "TUTK", in_ / "tutk.txt"});
    EXPECT_EQ(first.status, 0);
    EXPECT_TRUE(first.Has("TUTK P2P导入成功。用时"));
    // The DeviceName header line is not an ID: the three lines give two TUTK entries.
    EXPECT_EQ(PoolCount(docs_.Site(), 3), 2);
    ToolRun count = Tool({"count"});
    EXPECT_EQ(count.status, 0);
    // Each count line is tab-separated: type code, wire name, display name and number of entries.
    EXPECT_TRUE(count.Has("3\tTUTK\tTUTK P2P\t2"));
    EXPECT_TRUE(count.Has("4607\tMACADDR\tMAC地址\t1"));

    // The same IDs again plus a new one: cancel writes nothing, skip writes only the new one.
    WriteFileBytes(in_ / "tutk.txt", "A1\r\nA2\r\nA3\r\n");
    // Exit status 3 means the import was cancelled because IDs were already present; the pool
    // keeps its two entries.
    ToolRun cancelled = Tool({"import", "3", in_ / "tutk.txt", "--existing", "cancel"});
    EXPECT_EQ(cancelled.status, 3);
    EXPECT_TRUE(cancelled.Has("已取消导入"));
    EXPECT_EQ(PoolCount(docs_.Site(), 3), 2);
    EXPECT_EQ(Tool({"import", "3", in_ / "tutk.txt"}).status, 3); // cancel is the default
    ToolRun skipped = Tool({"import", "3", in_ / "tutk.txt", "--existing", "skip"});
    EXPECT_EQ(skipped.status, 0);
    // A1 and A2 are already in the pool and are skipped, A3 is written: 2 + 1 = 3 entries.
    EXPECT_TRUE(skipped.Has("写入1条，跳过2条"));
    EXPECT_EQ(PoolCount(docs_.Site(), 3), 3);

    // Clearing by wire name empties type 3 only; the MAC pool still holds its single address.
    EXPECT_EQ(Tool({"clear", "TUTK"}).status, 0);
    EXPECT_EQ(PoolCount(docs_.Site(), 3), 0);
    EXPECT_EQ(PoolCount(docs_.Site(), 4607), 1);
    EXPECT_TRUE(Tool({"clear", "MACADDR"}).Has("已清空数据库中所有MAC地址"));
    EXPECT_EQ(PoolCount(docs_.Site(), 4607), 0);
}

TEST_F(PoolTool, ASkippingReimportLeavesOutMacAddressesKnownInAnyLetterCase)
{
    WriteFileBytes(in_ / "mac.txt", "MAC=00:1a:2b:3c:4d:01,SN=1\r\nMAC=00:1a:2b:3c:4d:02,SN=2\r\n");
    ASSERT_EQ(Tool({"import", "4607", in_ / "mac.txt"}).status, 0);
    // The first address went to a camera: it is in the history now, no longer in the pool.
    CMyDataInfP2p storage(docs_.Site());
    P2pHistoryInfo record{};
    // Handing out moves the first address from the pool to the history, so one address is in each
    // place.
    ASSERT_EQ(storage.HandOutFromPool(4607, "CAM-1", "U", "IPC", record), 1);
    ASSERT_STREQ(record.P2PID, "MAC=00:1a:2b:3c:4d:01,SN=1");

    // The same addresses in capitals, with other fields behind them, and one new address.
    WriteFileBytes(in_ / "mac.txt",
                   "MAC=00:1A:2B:3C:4D:01,SN=9\r\nMAC=00:1A:2B:3C:4D:02,SN=9\r\nMAC=00:1A:2B:3C:4D:03,SN=9\r\n");
    // Without --existing the duplicates cancel the import, with status 3, and the pool stays at 1.
    ToolRun cancelled = Tool({"import", "4607", in_ / "mac.txt"});
    EXPECT_EQ(cancelled.status, 3);
    EXPECT_EQ(PoolCount(docs_.Site(), 4607), 1);
    // Address 01 is found in the history and 02 in the pool although they differ in letter case
    // and in the SN field; only 03 is written, so the pool goes from 1 to 2.
    ToolRun skipped = Tool({"import", "4607", in_ / "mac.txt", "--existing", "skip"});
    EXPECT_EQ(skipped.status, 0);
    EXPECT_TRUE(skipped.Has("写入1条，跳过2条"));
    EXPECT_EQ(PoolCount(docs_.Site(), 4607), 2);
    // The pool's existing entry keeps its lowercase text and SN=2, so a skipped line never
    // replaces it.
    EXPECT_EQ(FirstInPool(4607), "MAC=00:1a:2b:3c:4d:02,SN=2");
}

TEST_F(PoolTool, FailedImportsExitNonZero)
{
    WriteFileBytes(in_ / "header-only.txt", "DeviceName\r\n");
    // A missing file and a file with only a header both exit 1 and leave the pool empty.
    ToolRun missing = Tool({"import", "3", in_ / "missing.txt"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_TRUE(missing.Has("指定文件解析TUTK P2P失败"));
    ToolRun empty = Tool({"import", "3", in_ / "header-only.txt"});
    EXPECT_EQ(empty.status, 1);
    EXPECT_TRUE(empty.Has("指定文件中没有包含可用TUTK P2PID"));
    EXPECT_EQ(PoolCount(docs_.Site(), 3), 0);
}

TEST_F(PoolTool, TuyaPidsAndFolderImports)
{
    WriteFileBytes(in_ / "tuya.csv", "uuid,auth_key\ntuya1,key1\n");
    // Type 7 entries are built as uuid:auth_key:pid:pid2 from the CSV row and the two options.
    ASSERT_EQ(Tool({"import", "TUYA_NVR", in_ / "tuya.csv", "--pid", "p", "--pid2", "s"}).status, 0);
    EXPECT_EQ(FirstInPool(7), "tuya1:key1:p:s");
    ASSERT_EQ(Tool({"import", "5", in_ / "tuya.csv"}).status, 0);
    // Without --pid the tool uses the IPC pid from LoadTuyaPids; the test builds the same site
    // from the tool's program folder and documents folder, so both read the same value.
    EXPECT_EQ(FirstInPool(5),
              "tuya1:key1:" + LoadTuyaPids(IdServiceSite{docs_.Site(), fs::path(BM_POOL_PROGRAM).parent_path().string(),
                                                         docs_.WorkingFolder(), docs_.Path()})
                                  .ipc);
    // --pid on a TUTK import is a usage error, status 2.
    EXPECT_EQ(Tool({"import", "3", in_ / "tuya.csv", "--pid", "p"}).status, 2);

    // The Ali conversion's output is what the KX20 folder imports take.
    WriteFileBytes(in_ / "ali.csv", "ProductKey,DeviceName,DeviceSecret\npk1,dn1,ds1\npk1,dn2,ds2\n");
    const std::string cws = in_ / "cws";
    // The Ali CSV conversion writes one .cws file per data row, named after its DeviceName, into
    // the --out folder.
    ToolRun converted = Tool({"convert-csv", "--out", cws, in_ / "ali.csv"});
    EXPECT_EQ(converted.status, 0);
    EXPECT_TRUE(converted.Has("共生成文件2个"));
    EXPECT_EQ(ReadFileBytes(cws + "/dn1.cws"), R"({"ipc":{"pk":"pk1","dn":"dn1","ds":"ds1"}})");
    // Importing type 12 from the folder reads both generated files: 2 entries.
    ASSERT_EQ(Tool({"import", "12", cws}).status, 0);
    EXPECT_EQ(PoolCount(docs_.Site(), 12), 2);
    EXPECT_EQ(Tool({"convert-csv", "--out", cws, in_ / "missing.csv"}).status, 1);
}

TEST_F(PoolTool, SearchListsTheHandOuts)
{
    // Two hand-outs are written straight into the TUTK history without running the tool.
    ASSERT_EQ(AddHistory(docs_.Site(), 3, "P-1", "SN-ABC"), 1);
    ASSERT_EQ(AddHistory(docs_.Site(), 3, "P-2", "SN-XYZ"), 1);
    ToolRun found = Tool({"search", "TUTK", "abc"});
    EXPECT_EQ(found.status, 0);
    // The search for abc matches SN-ABC regardless of letter case and not SN-XYZ: a header line
    // plus one row.
    ASSERT_EQ(found.lines.size(), 2u);
    EXPECT_EQ(found.lines[0], "P2PID\tSerialNo\tUUID\tDeviceType\tAllocTime\tNo");
    // The time and number columns are not fixed, so only the line's beginning is compared.
    EXPECT_EQ(found.lines[1].rfind("P-1\tSN-ABC\tU-old\tIPC\t", 0), 0u) << found.lines[1];
}

TEST_F(PoolTool, ConvertConf)
{
    // The files are empty and made in reverse order; the result lists their names without
    // extension, sorted and separated by CRLF.
    WriteFileBytes(in_ / "b.conf", "");
    WriteFileBytes(in_ / "a.conf", "");
    EXPECT_EQ(Tool({"convert-conf", in_.Path()}).status, 0);
    EXPECT_EQ(ReadFileBytes(in_ / "_eyeplus_lined.txt"), "a\r\nb\r\n");
    TempDir empty;
    ToolRun none = Tool({"convert-conf", empty.Path()});
    EXPECT_EQ(none.status, 1);
    EXPECT_TRUE(none.Has("没有找到有效的CONF文件."));
}

// The tool shares the station's debug log: its lines say they are the tool's, the storage
// layer's included, and none reads as the station's start.
TEST_F(PoolTool, ItsDebugLogLinesAreMarkedAsTheTools)
{
    CMyDataInfP2p storage(docs_.Site());
    // A corrupt history file for type 3 makes the storage layer write its own complaint to the log
    // during the search.
    WriteFileBytes(storage.GetHistoryDbPath(3), "not a database"); // the storage layer complains
    EXPECT_EQ(Tool({"search", "TUTK", "abc"}).status, 0);
    EXPECT_EQ(Tool({"count", "3"}).status, 0);

    const std::string log = ReadFileBytes(docs_ / "crv/debuglog.txt");
    std::vector<std::string> messages;
    // The log is split at CRLF; a trailing piece without CRLF is not read.
    for (size_t pos = 0, end; (end = log.find("\r\n", pos)) != std::string::npos; pos = end + 2) {
        const std::string line = log.substr(pos, end - pos);
        const size_t head = line.find("]: ");
        ASSERT_NE(head, std::string::npos) << line;
        messages.push_back(line.substr(head + 3));
    }
    // Two runs each write a start and an end line, and the storage complaint adds at least one
    // more.
    ASSERT_GE(messages.size(), 5u) << log;
    EXPECT_EQ(messages.front(), "benchmate-pool: search started, working folder " + docs_.Path() + "/crv");
    EXPECT_EQ(messages.back(), "benchmate-pool: count ended with 0");
    bool storageLine = false;
    for (const std::string& m : messages) {
        EXPECT_EQ(m.rfind("benchmate-pool: ", 0), 0u) << m;
        EXPECT_EQ(m.find("测试软件启动"), std::string::npos) << m;
        // Storage lines carry the tool's prefix in front of their own bracketed tag.
        storageLine = storageLine || m.rfind("benchmate-pool: [CMyDataInf", 0) == 0;
    }
    EXPECT_TRUE(storageLine) << log;
}

TEST_F(PoolTool, UsageErrors)
{
    // Each of these exits 2: no command, unknown command, unknown type code, lowercase wire name,
    // unknown pool name, clear without a pool, an unknown --existing value and convert-csv without
    // input.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{},
                                               {"frobnicate"},
                                               {"import", "99", "x.txt"},
                                               {"import", "tutk", "x.txt"},
                                               {"count", "BAR"},
                                               {"clear"},
                                               {"import", "3", "x.txt", "--existing", "maybe"},
                                               {"convert-csv"}}) {
        EXPECT_EQ(Tool(args).status, 2) << (args.empty() ? "" : args[0]);
    }
    ToolRun help = Tool({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.Has("usage: benchmate-pool"));
}

} // namespace
