// benchmate-records as the factory runs it: the station's records found through --documents,
// exit status 0 done, 1 failed, 2 usage.
#include "app/ChildProcess.h"
#include "app/TextCodec.h"
#include "storage/TestRecordFile.h"
#include "storage/TestRecordWriter.h"
#include "tests/support/TempSite.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

// Each test gets a fresh site holding three finished tests from station bench-1, serials SN-0,
// SN-1 and SN-2, one per day from the parsed day on, so the tool always has records to search and
// export.
class RecordsTool : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(site.DbFolder());
        ASSERT_TRUE(ParseRecordDate("2024-03-01", day));
        // A null listener means write trouble is reported to no one; Flush below is the only check
        // that the records reached the file.
        TestRecordWriter writer(std::make_unique<TestRecordFile>(TestRecordFilePath(site.DbFolder())), nullptr);
        for (int i = 0; i < 3; ++i) {
            TestRecordHead h;
            h.station = "bench-1";
            h.window = i + 1;
            h.serial = "SN-" + std::to_string(i);
            // One hour into day i. For example, i = 2 gives day + 172800000 + 3600000, which falls
            // on the third day and outside a range that ends on the second.
            h.startMs = day + i * 86400000LL + 3600000; // one test a day
            const auto key = writer.Begin(h);
            writer.Line(key, h.startMs, "10:00:00  192.168.1.20" + std::to_string(i) + "  设备登录成功");
            writer.End(key, h.startMs + 60000, "停止测试");
        }
        // The tool runs as a separate process, so the records must be on disk before any Run.
        ASSERT_TRUE(writer.Flush());
    }

    // Builds the command line as program, --documents <site>, then the case's own args, with the
    // child's errors discarded. It fills `status` with the exit status and returns what the tool
    // printed.
    std::string Run(std::vector<std::string> args, int& status)
    {
        args.insert(args.begin(), BM_RECORDS_PROGRAM);
        // Inserting at position 1 puts the option right after the program name, ahead of the
        // subcommand.
        args.insert(args.begin() + 1, {"--documents", site.Path()});
        return RunChildForOutput(args, status, {.error = ChildStream::Null});
    }

    TempSite site;
    int64_t day = 0;
};

} // namespace

TEST_F(RecordsTool, ExitStatusTellsDoneFailedOrUsage)
{
    const std::string out = site / "out.csv";
    // Exit status 2 covers a missing or unknown subcommand, a wrong argument count, a missing
    // --to, an impossible month, a reversed range and an unknown option. A search with no match
    // (SN-9) still exits 0. An output path in a folder that does not exist gives 1.
    const struct {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{}, 2},
        {{"bogus"}, 2},
        {{"search"}, 2},
        {{"search", "a", "b"}, 2},
        {{"export", "--from", "2024-03-01"}, 2},
        {{"export", "--from", "2024-13-01", "--to", "2024-03-02"}, 2},
        {{"export", "--from", "2024-03-02", "--to", "2024-03-01"}, 2},
        {{"export", "--from", "2024-03-01", "--to", "2024-03-02", "--bogus", "x"}, 2},
        {{"search", "sn-1"}, 0},
        {{"search", "SN-9"}, 0},
        {{"export", "--from", "2024-03-01", "--to", "2024-03-02", "--out", out}, 0},
        {{"export", "--from", "2024-03-01", "--to", "2024-03-02", "--out", site / "no/such/folder/x.csv"}, 1},
    };
    // A folder that holds no station's records is named, and nothing is made there.
    for (const std::string& documents : {site / "no-such-folder", site / "crv"}) {
        // The second folder exists only as a name under the site. In both cases the check below
        // makes sure the tool did not create a crv folder in it.
        SCOPED_TRACE(documents);
        int status = -1;
        const std::string out =
            RunChildForOutput({BM_RECORDS_PROGRAM, "--documents", documents, "search", "SN-1"}, status, {});
        EXPECT_EQ(status, 2);
        EXPECT_FALSE(std::filesystem::exists(documents + "/crv"));
    }
    for (const auto& c : cases) {
        // The joined arguments name the failing case in the trace.
        std::string joined;
        for (const auto& a : c.args) {
            joined += a + " ";
        }
        SCOPED_TRACE(joined);
        int status = -1;
        // Only the exit status is checked here; the printed output is ignored.
        Run(c.args, status);
        EXPECT_EQ(status, c.status);
    }
}

TEST_F(RecordsTool, SearchPrintsTheTestWithItsLinesAndExportTheDaysAsked)
{
    int status = -1;
    // A lowercase key finds SN-1, so the search ignores letter case.
    const std::string found = Run({"search", "sn-1"}, status);
    ASSERT_EQ(status, 0);
    EXPECT_NE(found.find("\tSN-1\t"), std::string::npos) << found;
    // The line is stored as GBK and printed as UTF-8. It follows a tab and ends with its own
    // newline.
    EXPECT_NE(found.find("\t10:00:00  192.168.1.201  " + GbkToUtf8("设备登录成功") + "\n"), std::string::npos) << found;
    // SN-0 does not begin with sn-1, so it must not be listed.
    EXPECT_EQ(found.find("SN-0"), std::string::npos);

    const std::string out = site / "days.csv";
    // The --to day counts in full: SN-1, which starts at 01:00 on 2024-03-02, is exported, while
    // SN-2, on the day after, is not.
    Run({"export", "--from", "2024-03-01", "--to", "2024-03-02", "--out", out}, status);
    ASSERT_EQ(status, 0);
    // Binary mode keeps the \r\n row endings so they can be counted exactly.
    std::ifstream file(out, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    const std::string csv = text.str();
    ASSERT_EQ(csv.rfind("\xEF\xBB\xBF", 0), 0u);
    size_t rows = 0;
    // Counts CRLF pairs, stepping past each pair of bytes it finds.
    for (size_t p = csv.find("\r\n"); p != std::string::npos; p = csv.find("\r\n", p + 2)) {
        ++rows;
    }
    EXPECT_EQ(rows, 3u) << csv; // the header and the first two days
    EXPECT_NE(csv.find(",SN-1,"), std::string::npos);
    EXPECT_EQ(csv.find(",SN-2,"), std::string::npos);
}

// Overwriting the records file with 8192 'x' bytes leaves something that is not an SQLite file.
// Both subcommands must then exit 1 (failed), not 2 (usage).
TEST_F(RecordsTool, DamagedRecordsFail)
{
    {
        // The inner scope closes the stream before the tool opens the file.
        std::ofstream damaged(TestRecordFilePath(site.DbFolder()), std::ios::binary | std::ios::trunc);
        damaged << std::string(8192, 'x');
    }
    int status = -1;
    Run({"search", "SN-1"}, status);
    EXPECT_EQ(status, 1);
    Run({"export", "--from", "2024-03-01", "--to", "2024-03-02"}, status);
    EXPECT_EQ(status, 1);
}
