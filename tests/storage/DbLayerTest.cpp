// The access layer: time texts, the per-path locks, ExcSQL and its log lines.
#include "storage/CMyDataInfBase.h"
#include "storage/DbTime.h"
#include "storage/SqlText.h"
#include "tests/storage/StorageTest.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Builds a time_t from local calendar fields, with DST off. Under the fixture's TZ,
// LocalTime(1970, 1, 1, 8, 0, 0) is 0.
int64_t LocalTime(int y, int mo, int d, int h, int mi, int s)
{
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    tm.tm_isdst = 0;
    return static_cast<int64_t>(std::mktime(&tm));
}

// POSIX "CST-8" means eight hours ahead of UTC, with the sign inverted. tzset makes mktime and the
// code under test use it. TearDown restores the previous TZ, or removes it when there was none.
class ChinaTime : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* tz = std::getenv("TZ");
        saved_ = tz != nullptr ? tz : "";
        hadTz_ = tz != nullptr;
        setenv("TZ", "CST-8", 1);
        tzset();
    }
    void TearDown() override
    {
        if (hadTz_) {
            setenv("TZ", saved_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    std::string saved_;
    bool hadTz_ = false;
};

} // namespace

TEST_F(ChinaTime, FormatAndParseDbTime)
{
    const int64_t t = LocalTime(2024, 5, 6, 9, 7, 3);
    EXPECT_EQ(FormatDbTime(t), "2024-05-06 09:07:03");
    // Epoch 0 reads as 08:00 because of the UTC+8 zone.
    EXPECT_EQ(FormatDbTime(0), "1970-01-01 08:00:00");

    struct Case {
        const char* text;
        int64_t expected; // -1: the current time
    };
    const Case cases[] = {
        {"2024-05-06 09:07:03", t},
        {"2024-5-6 9:7:3", t},
        {"2024-05-06 09:07:03.123", t},
        {"2024-02-30 00:00:00", LocalTime(2024, 3, 1, 0, 0, 0)}, // mktime carries over
        {"", -1},
        {nullptr, -1},
        {"2024-05-06", -1},
        {"garbage", -1},
        {"2024-05-06 09:07", -1},
    };
    for (const auto& c : cases) {
        // Taking the clock before and after the call brackets the "current time" result, even if a
        // second ticks in between.
        int64_t before = static_cast<int64_t>(std::time(nullptr));
        int64_t got = ParseDbTime(c.text);
        int64_t after = static_cast<int64_t>(std::time(nullptr));
        if (c.expected == -1) {
            EXPECT_GE(got, before) << (c.text ? c.text : "nullptr");
            EXPECT_LE(got, after) << (c.text ? c.text : "nullptr");
        } else {
            EXPECT_EQ(got, c.expected) << c.text;
        }
    }
    // Numbers far out of range from a foreign file: no overflow, no crash.
    ParseDbTime("99999999999999999999-99999999999-1 -99999999999:0:0");
    ParseDbTime("-9223372036854775808-1-1 0:0:0");
}

TEST(SqlText, NoCasePrefixBoundsAndContains)
{
    struct Case {
        std::string prefix;
        std::optional<std::string> bound;
    };
    // The bound is the lowered prefix with its last byte raised by one. A trailing 0xFF cannot
    // rise, so it is dropped and the byte before it is raised: "a\xFF" gives "b". An empty or
    // all-0xFF prefix has no bound. "_" and "%" count as plain characters.
    const Case cases[] = {
        {"ABC", "abd"},     {"abz", "ab{"},
        {"ab@", "ab["}, // '@'+1 is 'A', which NOCASE would read as 'a'
        {"a\xFF", "b"},     {"\xFF\xFF", std::nullopt},
        {"", std::nullopt}, {"A_%", "a_&"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NoCasePrefixUpperBound(c.prefix), c.bound) << c.prefix;
    }
    EXPECT_TRUE(ContainsNoCase("xxAbCxx", "aBc"));
    EXPECT_TRUE(ContainsNoCase("anything", ""));
    // "%" is matched as a literal, not as a wildcard.
    EXPECT_FALSE(ContainsNoCase("A_C", "a%c"));
    EXPECT_TRUE(ContainsNoCase("\xB2\xE2\xCA\xD4", "\xCA\xD4"));
    EXPECT_FALSE(ContainsNoCase("ab", "abc"));
    // Values are quoted with their single quotes doubled, so it's becomes 'it''s'.
    EXPECT_EQ(ExpandSqlForLog("insert into t values (?, ?)", {"it's", "x"}), "insert into t values ('it''s', 'x')");
}

using DbLayer = StorageTest;

TEST_F(DbLayer, FolderIsCreatedAndExcSqlLogsFailures)
{
    CMyDataInfBase base(Site());
    EXPECT_EQ(base.DbFolder(), Folder());
    EXPECT_TRUE(fs::is_directory(Folder()));

    const std::string good = Folder() + "/x.db";
    const std::string missing = Folder() + "/no/such/folder/x.db";
    // ExcSQL returns 1 on success. Each failure below returns 0 and writes exactly one log line.
    EXPECT_EQ(base.ExcSQL(good, "create table t (a TEXT)"), 1);
    EXPECT_EQ(base.ExcSQL(good, "insert into t values (?)", {"it's \xB2\xE2"}), 1);
    EXPECT_EQ(RawDb(good).Value("select a from t"), "it's \xB2\xE2");

    struct Case {
        std::string path;
        std::string sql;
        std::vector<std::string> values;
        std::string line; // expected message after "[CMyDataInfBase::ExcSQL:<n>] "
        int number;       // <n>: fixed, scripts search the logs for it
    };
    // The number after the method name depends on where the failure happened: 63 for an open
    // failure, 78 for a failed statement without values, and 103 for one with bound values, whose
    // log shows the expanded SQL.
    const Case cases[] = {
        {missing, "create table t (a TEXT)", {}, "打开数据库失败: unable to open database file, 文件: " + missing, 63},
        {missing,
         "insert into t values (?)",
         {"v"},
         "打开数据库失败: unable to open database file, 文件: " + missing,
         63},
        {good, "selec 1", {}, "执行SQL失败: near \"selec\": syntax error, SQL: selec 1", 78},
        {good,
         "insert into nosuch values (?)",
         {"a'b"},
         "执行SQL失败: no such table: nosuch, SQL: insert into nosuch values ('a''b')",
         103},
        {good,
         "insert into t values (1); insert into nosuch values (2)",
         {},
         "执行SQL失败: no such table: nosuch, SQL: insert into t values (1); insert into nosuch values (2)",
         78},
    };
    for (const auto& c : cases) {
        int rc = c.values.empty() ? base.ExcSQL(c.path, c.sql) : base.ExcSQL(c.path, c.sql, c.values);
        EXPECT_EQ(rc, 0) << c.sql;
        auto log = TakeLog();
        ASSERT_EQ(log.size(), 1u) << c.sql;
        EXPECT_EQ(CountLines(log, "CMyDataInfBase::ExcSQL", c.line), 1) << log[0];
        EXPECT_EQ(log[0].rfind("[CMyDataInfBase::ExcSQL:" + std::to_string(c.number) + "] ", 0), 0u) << log[0];
        // The lock was let go: another thread gets through on the same path.
        std::thread other([&] { base.ExcSQL(c.path, "select 1"); });
        other.join();
        TakeLog();
    }
    // A failed open on the missing path creates none of its folders.
    EXPECT_FALSE(fs::exists(Folder() + "/no"));
}

TEST_F(DbLayer, OnePathIsSerialisedOtherPathsAreNot)
{
    CMyDataInfBase base(Site());
    const std::string a = Folder() + "/a.db";
    // Locks are keyed by the path text, so "//a.db" gets its own lock even though it names the
    // same file.
    const std::string aOtherSpelling = Folder() + "//a.db";
    const std::string b = Folder() + "/b.db";
    ASSERT_EQ(base.ExcSQL(a, "create table t (n INTEGER)"), 1);
    ASSERT_EQ(base.ExcSQL(b, "create table t (n INTEGER)"), 1);

    // While this thread holds a's lock, a writer on a waits; writers on b and on a path
    // spelled differently go straight through.
    base.LockDbFile(a);
    std::atomic<bool> aDone{false};
    std::thread waiter([&] {
        base.ExcSQL(a, "insert into t values (1)");
        aDone = true;
    });
    EXPECT_EQ(base.ExcSQL(b, "insert into t values (1)"), 1);
    std::thread other([&] { EXPECT_EQ(base.ExcSQL(aOtherSpelling, "insert into t values (2)"), 1); });
    other.join();
    // The pause gives the waiter time to get past its lock if the lock did not hold it. aDone
    // still false shows that it is blocked.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(aDone);
    base.UnlockDbFile(a);
    waiter.join();
    EXPECT_TRUE(aDone);
    // Unlocking a path that was never locked, and locking or unlocking the empty path, do nothing.
    base.UnlockDbFile(Folder() + "/never-locked.db"); // no lock: nothing happens
    base.LockDbFile("");
    base.UnlockDbFile("");

    // Without a busy handler, overlapping writers on one file would fail at once; through one
    // object they take turns and every statement succeeds. Two files run side by side.
    constexpr int kPerThread = 50;
    std::atomic<int> failures{0};
    auto writer = [&](const std::string& path, int tag) {
        for (int i = 0; i < kPerThread; ++i) {
            if (base.ExcSQL(path, "insert into t values (" + std::to_string(tag * 1000 + i) + ")") != 1) {
                ++failures;
            }
        }
    };
    std::vector<std::thread> threads;
    threads.emplace_back(writer, a, 1);
    threads.emplace_back(writer, a, 2);
    threads.emplace_back(writer, b, 3);
    threads.emplace_back(writer, b, 4);
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(failures, 0);
    // File a holds 100 writer rows, plus one from the waiter and one from aOtherSpelling. File b
    // holds 100, plus the single insert made during the lock check.
    EXPECT_EQ(RawDb(a).Value("select count(*) from t"), std::to_string(2 * kPerThread + 2));
    EXPECT_EQ(RawDb(b).Value("select count(*) from t"), std::to_string(2 * kPerThread + 1));
}
