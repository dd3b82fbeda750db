// The shared pool against a real PostgreSQL server that this program starts (one ctest entry,
// one server for all cases but the outage, which stops and restarts a server of its own).

#include "storage/pg/PgPoolStore.h"
#include "app/TextCodec.h"
#include "storage/IdTypes.h"
#include "storage/StorageSite.h"
#include "storage/TestRecordCsv.h"
#include "storage/TestRecordFile.h"
#include "storage/TestRecordWriter.h"
#include "storage/pg/PgConnection.h"
#include "storage/pg/PgLink.h"
#include "storage/pg/PgSchema.h"
#include "tools/support/PgServer.h"
#include "tools/support/PgTestMain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace {

using Status = PgHandOutResult::Status;
using Outcome = PgPoolStore::Outcome;

constexpr int kTuya = 5;
constexpr int kTutk = 3;
constexpr int kMac = 4607;

PgServer* g_server = nullptr;

bool WaitFor(const std::function<bool()>& done, int ms = 15000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A station: its own link (connection) and store.
struct Station {
    Station(const std::string& uri, const std::string& name)
        : link(
              uri, [this](bool up, const std::string&) { (up ? ups : downs)++; }, PgPoolStore::CheckSchema),
          store(link, name)
    {
        link.Start();
    }
    std::atomic<int> ups{0};
    std::atomic<int> downs{0};
    PgLink link;
    PgPoolStore store;
};

std::vector<PgImportEntry> Entries(const std::vector<std::string>& ids)
{
    std::vector<PgImportEntry> out;
    for (const auto& id : ids) {
        out.push_back({id, "data-" + id});
    }
    return out;
}

class PgStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (g_server == nullptr) {
            GTEST_SKIP() << "PostgreSQL 15 server binaries missing: " << PgServer::Missing();
        }
        static int n = 0;
        db_ = "case" + std::to_string(++n);
        ASSERT_TRUE(g_server->CreateDatabase(db_));
        std::string error;
        auto conn = PgConnection::Open(Uri(), &error);
        ASSERT_NE(conn, nullptr) << error;
        int found = 0;
        ASSERT_EQ(PgSchema::Init(*conn, &found, &error), PgSchema::Outcome::Created) << error;
        station_ = NewStation("A");
    }

    std::string Uri() const { return g_server->Uri(db_); }
    std::string Sql(const std::string& sql) const
    {
        bool ok = false;
        std::string out = g_server->Sql(sql, db_, &ok);
        EXPECT_TRUE(ok) << sql;
        return out;
    }
    std::unique_ptr<Station> NewStation(const std::string& name) const
    {
        auto s = std::make_unique<Station>(Uri(), name);
        EXPECT_TRUE(WaitFor([&] { return s->link.IsUp(); })) << "station " << name << " never connected";
        return s;
    }
    PgPoolStore& Store() { return station_->store; }

    void Import(int type, const std::vector<std::string>& ids, int64_t expectStored = -1)
    {
        int64_t stored = 0;
        ASSERT_EQ(Store().Import(type, Entries(ids), nullptr, stored), Outcome::Ok) << Store().LastError();
        if (expectStored >= 0) {
            EXPECT_EQ(stored, expectStored);
        }
    }

    std::vector<PgHandOutResult> HandOut(int type, const std::vector<std::string>& serials,
                                         PgPoolStore* store = nullptr)
    {
        std::vector<PgHandOutRequest> requests;
        for (const auto& s : serials) {
            requests.push_back({s, "uuid-" + s, "model"});
        }
        std::vector<PgHandOutResult> results;
        PgPoolStore& st = store != nullptr ? *store : Store();
        EXPECT_EQ(st.HandOutBatch(type, requests, results), Outcome::Ok) << st.LastError();
        return results;
    }

    // The rules of the tables, read by SQL: no identity in both, none recorded twice (ASCII
    // case ignored), no camera twice.
    void ExpectInvariants() const
    {
        EXPECT_EQ(
            Sql("SELECT count(*) FROM benchmate_pool p JOIN benchmate_history h "
                "ON h.id_type = p.id_type AND lower(encode(h.p2pid, 'escape')) = lower(encode(p.p2pid, 'escape'))"),
            "0");
        EXPECT_EQ(Sql("SELECT count(*) FROM (SELECT 1 FROM benchmate_history "
                      "GROUP BY id_type, lower(encode(p2pid, 'escape')) HAVING count(*) > 1) d"),
                  "0");
        EXPECT_EQ(Sql("SELECT count(*) FROM (SELECT 1 FROM benchmate_history GROUP BY id_type, serial_no "
                      "HAVING count(*) > 1) d"),
                  "0");
        EXPECT_EQ(
            Sql("SELECT count(*) FROM benchmate_pool p JOIN benchmate_set_aside a "
                "ON a.id_type = p.id_type AND lower(encode(a.p2pid, 'escape')) = lower(encode(p.p2pid, 'escape'))"),
            "0");
    }

    std::string db_;
    std::unique_ptr<Station> station_;
};

// ---------------------------------------------------------------------------------------

TEST_F(PgStoreTest, SchemaIsCreatedOnceAndANewerOneIsLeftAlone)
{
    std::string error;
    auto conn = PgConnection::Open(Uri(), &error);
    ASSERT_NE(conn, nullptr) << error;
    int found = -1;
    EXPECT_EQ(PgSchema::Init(*conn, &found, &error), PgSchema::Outcome::Current);
    EXPECT_EQ(found, PgSchema::kVersion);

    Import(kTutk, {"T1"});
    Sql("UPDATE benchmate_schema SET version = " + std::to_string(PgSchema::kVersion + 1));
    const std::string before = Sql("SELECT string_agg(tablename, ',' ORDER BY tablename) FROM pg_tables "
                                   "WHERE tablename LIKE 'benchmate%'");
    EXPECT_EQ(PgSchema::Init(*conn, &found, &error), PgSchema::Outcome::Newer);
    EXPECT_EQ(found, PgSchema::kVersion + 1);
    EXPECT_EQ(Sql("SELECT string_agg(tablename, ',' ORDER BY tablename) FROM pg_tables "
                  "WHERE tablename LIKE 'benchmate%'"),
              before);
    EXPECT_EQ(Sql("SELECT encode(p2pid, 'escape') FROM benchmate_pool"), "T1");
    // A station does not use it: its link stays down and says why.
    EXPECT_FALSE(PgPoolStore::CheckSchema(*conn, &error));
    EXPECT_NE(error.find("version"), std::string::npos);
    std::string told;
    PgLink link(
        Uri(), [&](bool up, const std::string& why) { told = (up ? "up " : "down ") + why; }, PgPoolStore::CheckSchema);
    link.Start();
    ASSERT_TRUE(WaitFor([&] { return !told.empty(); }));
    EXPECT_EQ(told.rfind("down ", 0), 0u) << told;
    EXPECT_FALSE(link.IsUp());
}

TEST_F(PgStoreTest, AnOlderSchemaIsUpgradedWithItsRows)
{
    ASSERT_TRUE(g_server->CreateDatabase(db_ + "_v1"));
    std::string error;
    auto conn = PgConnection::Open(g_server->Uri(db_ + "_v1"), &error);
    ASSERT_NE(conn, nullptr) << error;
    int found = -1;
    ASSERT_EQ(PgSchema::Init(*conn, &found, &error, 1), PgSchema::Outcome::Created) << error;
    EXPECT_FALSE(PgPoolStore::CheckSchema(*conn, &error)) << "a station never works on an older schema";
    bool ok = false;
    g_server->Sql("INSERT INTO benchmate_pool (id_type, p2pid, p2pdata) VALUES (3, 'P1', 'd');"
                  "INSERT INTO benchmate_history (id_type, serial_no, p2pid, p2pdata, import_time, station) "
                  "VALUES (3, 'SN', 'H1', 'd', now(), 'S')",
                  db_ + "_v1", &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(PgSchema::Init(*conn, &found, &error), PgSchema::Outcome::Upgraded) << error;
    EXPECT_EQ(found, 1);
    EXPECT_EQ(PgSchema::Version(*conn), PgSchema::kVersion);
    EXPECT_TRUE(PgPoolStore::CheckSchema(*conn, &error)) << error;
    EXPECT_EQ(g_server->Sql("SELECT (SELECT string_agg(encode(p2pid, 'escape'), ',') FROM benchmate_pool) || '/' || "
                            "(SELECT string_agg(encode(p2pid, 'escape'), ',') FROM benchmate_history) || '/' || "
                            "(SELECT count(*) FROM benchmate_set_aside)",
                            db_ + "_v1"),
              "P1/H1/0");
    EXPECT_EQ(PgSchema::Init(*conn, &found, &error), PgSchema::Outcome::Current);
}

TEST_F(PgStoreTest, StationsStartingTogetherCreateTheSchemaOnce)
{
    ASSERT_TRUE(g_server->CreateDatabase(db_ + "_empty"));
    const std::string uri = g_server->Uri(db_ + "_empty");
    std::vector<PgSchema::Outcome> outcomes(4);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < outcomes.size(); ++i) {
        threads.emplace_back([&, i] {
            std::string error;
            auto conn = PgConnection::Open(uri, &error);
            int found = 0;
            outcomes[i] = conn != nullptr ? PgSchema::Init(*conn, &found, &error) : PgSchema::Outcome::Failed;
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), PgSchema::Outcome::Created), 1);
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), PgSchema::Outcome::Current), 3);
}

TEST_F(PgStoreTest, TheDatabaseKeepsAnIdentityOutOfPoolAndHistoryAtOnce)
{
    Import(kTutk, {"ID1", "ID2"});
    HandOut(kTutk, {"SN1"});
    // Whatever writes to the tables, not only this program.
    bool ok = true;
    const std::string out = g_server->Sql("INSERT INTO benchmate_pool (id_type, p2pid, p2pdata) "
                                          "VALUES (3, 'id1'::bytea, ''::bytea)",
                                          db_, &ok);
    EXPECT_FALSE(ok);
    g_server->Sql("INSERT INTO benchmate_history (id_type, serial_no, p2pid, p2pdata, import_time, station) "
                  "VALUES (3, 'SN9'::bytea, 'Id2'::bytea, ''::bytea, now(), 'x')",
                  db_, &ok);
    EXPECT_FALSE(ok);
    g_server->Sql("INSERT INTO benchmate_pool (id_type, p2pid, p2pdata) VALUES (3, 'ID2'::bytea, ''::bytea)", db_, &ok);
    EXPECT_FALSE(ok) << "the same identity twice in a pool, case aside";
    ExpectInvariants();
}

TEST_F(PgStoreTest, HandOutFollowsImportOrderAndKeepsBytesAndStation)
{
    const std::string gbk = "\xB2\xE2\xCA\xD4-ID"; // GBK text, stored as bytes
    Import(kTuya, {"B-2", gbk, "a-3", "A-3", "c\\4"}, 4);
    int64_t count = 0;
    ASSERT_EQ(Store().AvailableCount(kTuya, count), Outcome::Ok);
    EXPECT_EQ(count, 4);
    auto first = HandOut(kTuya, {"SN1", "SN2"});
    auto second = HandOut(kTuya, {"SN3", "SN4", "SN5"});
    ASSERT_EQ(first[0].status, Status::HandedOut);
    EXPECT_EQ(first[0].record.p2pid, "B-2");
    EXPECT_EQ(first[0].record.p2pdata, "data-B-2");
    EXPECT_EQ(first[1].record.p2pid, gbk);
    EXPECT_EQ(second[0].record.p2pid, "a-3");
    EXPECT_EQ(second[1].record.p2pid, "c\\4");
    EXPECT_EQ(second[2].status, Status::Empty);
    EXPECT_EQ(first[0].record.station, "A");
    EXPECT_GT(first[0].record.allocTime, 0);
    EXPECT_EQ(Sql("SELECT string_agg(station || ':' || encode(serial_no, 'escape'), ',' ORDER BY serial_no) "
                  "FROM benchmate_history"),
              "A:SN1,A:SN2,A:SN3,A:SN4");
    EXPECT_EQ(Sql("SELECT encode(p2pid, 'hex') FROM benchmate_history WHERE serial_no = 'SN2'::bytea"),
              "b2e2cad42d4944");

    // Asked again, from another station too: the same identity, nothing new taken.
    Import(kTuya, {"D-5"});
    auto other = NewStation("B");
    auto again = HandOut(kTuya, {"SN2", "SN6", "SN2"}, &other->store);
    EXPECT_EQ(again[0].status, Status::Known);
    EXPECT_EQ(again[0].record.p2pid, gbk);
    EXPECT_EQ(again[0].record.station, "A");
    EXPECT_EQ(again[1].status, Status::HandedOut);
    EXPECT_EQ(again[1].record.p2pid, "D-5");
    EXPECT_EQ(again[2].repeatOf, 0);
    EXPECT_EQ(again[2].record.p2pid, gbk);

    std::vector<PgHistoryRecord> records;
    std::vector<bool> found;
    ASSERT_EQ(Store().HistoriesBySerial(kTuya, {"SN6", "SN7"}, records, found), Outcome::Ok);
    EXPECT_TRUE(found[0]);
    EXPECT_EQ(records[0].station, "B");
    EXPECT_EQ(records[0].uuid, "uuid-SN6");
    EXPECT_FALSE(found[1]);
    ExpectInvariants();
}

TEST_F(PgStoreTest, ImportSkipsWhatIsHandedOutAndWhatIsLeftOut)
{
    Import(kTutk, {"X1", "X2"});
    HandOut(kTutk, {"SN1"});
    int64_t stored = 0;
    std::vector<bool> leaveOut = {false, false, true, false};
    ASSERT_EQ(Store().Import(kTutk, Entries({"x1", "X3", "X4", "X2"}), &leaveOut, stored), Outcome::Ok);
    EXPECT_EQ(stored, 1); // x1 handed out (case aside), X4 left out, X2 in the pool already
    EXPECT_EQ(Sql("SELECT string_agg(encode(p2pid, 'escape'), ',' ORDER BY import_index) FROM benchmate_pool"),
              "X2,X3");
    ExpectInvariants();
}

TEST_F(PgStoreTest, FoldIsTheDatabasesFold)
{
    std::string all;
    for (int b = 1; b < 256; ++b) {
        all += static_cast<char>(b);
    }
    all += std::string(1, '\0') + "End";
    std::string hex;
    static const char* digits = "0123456789abcdef";
    for (unsigned char c : all) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    EXPECT_EQ(Sql("SELECT benchmate_fold(decode('" + hex + "', 'hex'))"), PgPoolStore::Fold(all));
}

// The database's identity key is the duplicate check's key of the ID-type table, for every
// type: what the two compare may never drift apart.
TEST_F(PgStoreTest, IdentityKeyIsTheDuplicateChecksKeyForEveryType)
{
    const std::vector<std::string> ids = {
        "ABC",          "abc:Key:PID", "uid1:",      ":lead",         "MAC=00AA11,SN=1", "x,MAC=0a:0B,SN=2",
        "MAC=no-comma", "mac=00aa11,", "MAC=,empty", "\xB0\x41:\xC1", "a\\b:c",          std::string("z\0Z", 3),
    };
    for (const IdTypeInfo& t : kIdTypes) {
        for (const std::string& id : ids) {
            std::string hex;
            static const char* digits = "0123456789abcdef";
            for (unsigned char c : id) {
                hex += digits[c >> 4];
                hex += digits[c & 15];
            }
            EXPECT_EQ(
                Sql("SELECT benchmate_identity_key(" + std::to_string(t.code) + ", decode('" + hex + "', 'hex'))"),
                PgPoolStore::Fold(DuplicateKeyOf(t.code, id)))
                << "type " << t.code << ", " << id;
        }
    }
}

// A big import refreshes the table's statistics at once: the hand-out's plan reads them, and
// without them (the server analyses a minute or more later) a hand-out scans the whole pool.
TEST_F(PgStoreTest, ABigImportLeavesFreshStatistics)
{
    const std::string reltuples = "SELECT reltuples::bigint FROM pg_class WHERE relname = 'benchmate_identity'";
    Import(kTutk, {"SMALL-1", "SMALL-2"});
    const std::string before = Sql(reltuples);
    std::vector<std::string> ids;
    for (int i = 0; i < PgPoolStore::kAnalyzeAfterRows; ++i) {
        ids.push_back("BIG-" + std::to_string(i));
    }
    Import(kTutk, ids, PgPoolStore::kAnalyzeAfterRows);
    EXPECT_EQ(Sql(reltuples), std::to_string(PgPoolStore::kAnalyzeAfterRows + 2)) << "before: " << before;
}

// Every type's count in one statement, also while other stations fold the same running counts.
TEST_F(PgStoreTest, CountsOfEveryTypeStayRightWhileStationsReadThemTogether)
{
    Import(kTutk, {"C1", "C2", "C3"});
    Import(kTuya, {"Y1:k", "Y2:k"});
    HandOut(kTutk, {"SN1"});
    const std::vector<std::pair<int, int64_t>> expected = {{kTutk, 2}, {kTuya, 2}};
    std::vector<std::unique_ptr<Station>> stations;
    for (const char* name : {"R1", "R2", "R3"}) {
        stations.push_back(NewStation(name));
    }
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (auto& st : stations) {
        readers.emplace_back([&wrong, &expected, store = &st->store] {
            for (int i = 0; i < 40; ++i) {
                std::vector<std::pair<int, int64_t>> counts;
                if (store->AvailableCounts(counts) != Outcome::Ok) {
                    wrong++;
                    continue;
                }
                std::sort(counts.begin(), counts.end());
                counts.erase(std::remove_if(counts.begin(), counts.end(), [](const auto& c) { return c.second == 0; }),
                             counts.end());
                std::vector<std::pair<int, int64_t>> want = expected;
                std::sort(want.begin(), want.end());
                wrong += counts == want ? 0 : 1;
            }
        });
    }
    for (auto& t : readers) {
        t.join();
    }
    EXPECT_EQ(wrong, 0) << "a reader saw counts that were not the pool's";
}

// The import duplicate check: one table of cases, each against a fresh pool and history.
TEST_F(PgStoreTest, DuplicateCheckCases)
{
    struct Case {
        int type;
        const char* pool;    // stored in the pool ("" none)
        const char* history; // handed out ("" none)
        std::string id;      // new entry
        bool found;
    };
    const std::vector<Case> cases = {
        {kTutk, "abcd", "", "ABC", true},                       // prefix, ASCII case ignored
        {kTutk, "", "abcd", "ABC", true},                       // in the history of any station
        {kTutk, "ab", "", "abc", false},                        // a stored ID shorter than the key
        {kTutk, "ABC", "", "A_C", false},                       // "_" and "%" are plain characters
        {kTutk, "ABC", "", "A%", false},                        //
        {kTutk, "abcd", "", "abd", false},                      //
        {kTuya, "", "abc:k:P", "ABC:xyz:Q", true},              // Tuya: the part before ":"
        {kTuya, "abcdef:k", "", "ABC:xyz", true},               //
        {kTutk, "abc:k", "", "abc:x", false},                   // only Tuya cuts at ":"
        {kMac, "MAC=00aa11,SN=1", "", "MAC=00AA11,SN=2", true}, // the address of a MAC line
        {kMac, "", "MAC=00aa11,SN=1", "00AA11", true},          // a bare address against a line
        {kMac, "MAC=00aa11,SN=1", "", "MAC=00aa12,SN=1", false},
        {kMac, "MAC=00aa11", "", "MAC=00aa11,x", false}, // a stored line without "," has no address
        {kTutk, "\xB0\x41X", "", "\xB0\x61", true},      // a GBK trail byte that is a letter folds
        {kTutk, "\xC1X", "", "\xE1", false},             // high bytes are never folded
        {kTutk, "a\\b", "", "A\\", true},                // a backslash is a byte like others
        {kTutk, "\x7F\x7F", "", "\x7F", true},           // a key without an upper bound
        {kTutk, "", "abcd", "ABCDE", false},             //
        {kTutk, "abc", "", "ABC", true},                 // the same ID
        {kTuya, "abc", "", "abc", true},                 // other types do not count:
        {kTutk, "", "", "abc", false},                   //   type 3 has none here
    };
    int serial = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        Sql("DELETE FROM benchmate_pool; DELETE FROM benchmate_history");
        if (*c.history != '\0') {
            Import(c.type, {c.history});
            HandOut(c.type, {"SN" + std::to_string(++serial)});
        }
        if (*c.pool != '\0') {
            Import(c.type, {c.pool});
        }
        std::vector<bool> found;
        ASSERT_EQ(Store().FindDuplicates(c.type, {"unrelated", c.id}, found), Outcome::Ok) << Store().LastError();
        EXPECT_EQ(found[1], c.found) << "case " << i << ": " << c.id;
        EXPECT_FALSE(found[0]) << "case " << i;
    }
}

TEST_F(PgStoreTest, EntriesOtherStationsHoldAreBusyNotEmpty)
{
    Import(kMac, {"MAC=01,a", "MAC=02,a"});
    std::string error;
    auto other = PgConnection::Open(Uri(), &error);
    ASSERT_NE(other, nullptr) << error;
    ASSERT_TRUE(other->Exec("BEGIN").Ok());
    ASSERT_TRUE(other->Exec("SELECT 1 FROM benchmate_pool ORDER BY import_index LIMIT 1 FOR UPDATE").Ok());
    auto results = HandOut(kMac, {"SN1", "SN2"});
    EXPECT_EQ(results[0].status, Status::HandedOut);
    EXPECT_EQ(results[0].record.p2pid, "MAC=02,a");
    EXPECT_EQ(results[1].status, Status::Busy) << "the entry left is another station's for a moment";
    other->Exec("ROLLBACK");
    results = HandOut(kMac, {"SN2", "SN3"});
    EXPECT_EQ(results[0].record.p2pid, "MAC=01,a");
    EXPECT_EQ(results[1].status, Status::Empty);
    EXPECT_EQ(Sql("SELECT count(*) FROM benchmate_pool"), "0");
    EXPECT_EQ(Sql("SELECT count(*) FROM benchmate_history"), "2");
    bool found = false;
    PgHistoryRecord record;
    ASSERT_EQ(Store().HistoryByP2pid(kMac, "MAC=01,a", record, found), Outcome::Ok);
    EXPECT_TRUE(found);
    EXPECT_EQ(record.serialNo, "SN2");
    ASSERT_EQ(Store().HistoryByP2pid(kMac, "mac=01,A", record, found), Outcome::Ok);
    EXPECT_FALSE(found) << "exact bytes";
}

TEST_F(PgStoreTest, ClearLeavesEntriesAnotherStationIsHandingOut)
{
    Import(kTutk, {"C1", "C2", "C3", "C4"});
    std::string error;
    auto other = PgConnection::Open(Uri(), &error);
    ASSERT_NE(other, nullptr) << error;
    ASSERT_TRUE(other->Exec("BEGIN").Ok());
    ASSERT_TRUE(other->Exec("SELECT 1 FROM benchmate_pool ORDER BY import_index LIMIT 2 FOR UPDATE").Ok());
    int64_t removed = 0;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(Store().Clear(kTutk, removed), Outcome::Ok) << Store().LastError();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << "a clear never waits";
    EXPECT_EQ(removed, 2);
    ASSERT_TRUE(other->Exec("COMMIT").Ok());
    EXPECT_EQ(Sql("SELECT string_agg(encode(p2pid, 'escape'), ',' ORDER BY import_index) FROM benchmate_pool"),
              "C1,C2");
    // And a hand-out skips what another holds instead of waiting.
    ASSERT_TRUE(other->Exec("BEGIN").Ok());
    ASSERT_TRUE(other->Exec("SELECT 1 FROM benchmate_pool ORDER BY import_index LIMIT 1 FOR UPDATE").Ok());
    auto results = HandOut(kTutk, {"SN1"});
    EXPECT_EQ(results[0].record.p2pid, "C2");
    other->Exec("ROLLBACK");
}

TEST_F(PgStoreTest, AHandOutThatCannotBeRecordedHandsNothingOut)
{
    Import(kTutk, {"R1", "R2"});
    std::string error;
    auto other = PgConnection::Open(Uri(), &error);
    ASSERT_NE(other, nullptr) << error;
    ASSERT_TRUE(other->Exec("BEGIN").Ok());
    ASSERT_TRUE(other->Exec("LOCK TABLE benchmate_identity IN EXCLUSIVE MODE").Ok());
    std::vector<PgHandOutResult> results;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Store().HandOutBatch(kTutk, {{"SN1", "", ""}, {"SN2", "", ""}}, results), Outcome::Failed);
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(PgConnection::kStatementTimeoutMs * PgPoolStore::kAttempts + 2000));
    EXPECT_NE(Store().LastError().find("timeout"), std::string::npos) << Store().LastError();
    EXPECT_EQ(results[0].status, Status::Failed);
    EXPECT_EQ(results[1].status, Status::Failed);
    EXPECT_TRUE(station_->link.IsUp()) << "a refused statement is no outage";
    EXPECT_EQ(station_->downs, 0);
    other->Exec("ROLLBACK");
    EXPECT_EQ(Sql("SELECT string_agg(encode(p2pid, 'escape'), ',' ORDER BY import_index) FROM benchmate_pool"),
              "R1,R2");
    results = HandOut(kTutk, {"SN1"});
    EXPECT_EQ(results[0].record.p2pid, "R1");
    ExpectInvariants();
}

TEST_F(PgStoreTest, FourStationsNeverShareAnIdentity)
{
    constexpr int kIds = 3000;
    std::vector<std::string> ids;
    for (int i = 0; i < kIds; ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "P%d", 100000 + i);
        ids.emplace_back(id);
    }
    Import(kTuya, ids, kIds);
    std::vector<std::unique_ptr<Station>> stations;
    for (int s = 0; s < 4; ++s) {
        stations.push_back(NewStation("S" + std::to_string(s)));
    }
    std::mutex m;
    std::map<std::string, std::string> identityOf; // serial -> identity, as answered
    std::atomic<int> conflicts{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int s = 0; s < 4; ++s) {
        threads.emplace_back([&, s] {
            for (int batch = 0; batch < 60; ++batch) {
                std::vector<PgHandOutRequest> requests;
                for (int k = 0; k < 16; ++k) {
                    // Cameras 0..1599 ask every station now and then.
                    const int camera = (batch * 16 + k + s * 7) % 1600;
                    requests.push_back({"CAM" + std::to_string(camera), "u", "m"});
                }
                std::vector<PgHandOutResult> results;
                if (stations[s]->store.HandOutBatch(kTuya, requests, results) != Outcome::Ok) {
                    ADD_FAILURE() << stations[s]->store.LastError();
                    failures++;
                    continue;
                }
                std::lock_guard<std::mutex> lk(m);
                for (size_t k = 0; k < requests.size(); ++k) {
                    if (results[k].status != Status::HandedOut && results[k].status != Status::Known) {
                        failures++;
                        continue;
                    }
                    auto [it, fresh] = identityOf.emplace(requests[k].serialNo, results[k].record.p2pid);
                    if (!fresh && it->second != results[k].record.p2pid) {
                        conflicts++;
                    }
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(conflicts, 0);
    EXPECT_EQ(failures, 0);
    std::set<std::string> distinct;
    for (const auto& [serial, id] : identityOf) {
        distinct.insert(id);
    }
    EXPECT_EQ(distinct.size(), identityOf.size()) << "an identity answered to two cameras";
    EXPECT_EQ(Sql("SELECT count(*) FROM benchmate_history"), std::to_string(identityOf.size()));
    EXPECT_EQ(Sql("SELECT (SELECT count(*) FROM benchmate_pool) + (SELECT count(*) FROM benchmate_history)"),
              std::to_string(kIds));
    EXPECT_EQ(Sql("SELECT count(*) FROM benchmate_history WHERE station NOT IN ('S0', 'S1', 'S2', 'S3')"), "0");
    ExpectInvariants();
}

TEST_F(PgStoreTest, SearchAndMovingIn)
{
    Import(kTutk, {"POOLED", "FREE"});
    HandOut(kTutk, {"SN-OLD"});
    PgHistoryRecord base;
    base.type = kTutk;
    base.p2pdata = "d";
    base.importTime = 1700000000;
    base.allocTime = 1700000100;
    auto rec = [&](const std::string& id, const std::string& serial) {
        PgHistoryRecord r = base;
        r.p2pid = id;
        r.serialNo = serial;
        r.uuid = "U-" + serial;
        r.station = "moved";
        return r;
    };
    std::vector<PgMoveIn> outcomes;
    // POOLED was handed out by SN-OLD above; "free" waits in the shared pool.
    ASSERT_EQ(
        Store().InsertHistory(kTutk,
                              {rec("NEW1", "SN1"), rec("free", "SN2"), rec("pooled", "SN-OLD"), rec("POOLED", "SN3"),
                               rec("NEW2", "SN-OLD"), rec("NEW1", "SN1"), rec("\xB2\xE2Id", "SN4")},
                              outcomes),
        Outcome::Ok)
        << Store().LastError();
    const std::vector<PgMoveIn> expected = {PgMoveIn::Inserted,      PgMoveIn::InsertedFromPool, PgMoveIn::AlreadyThere,
                                            PgMoveIn::IdentityTaken, PgMoveIn::CameraTaken,      PgMoveIn::AlreadyThere,
                                            PgMoveIn::Inserted};
    EXPECT_EQ(outcomes, expected);
    EXPECT_EQ(Sql("SELECT count(*) FROM benchmate_pool"), "0");
    // What the history cannot take is kept aside, and counts as handed out from then on.
    const std::string asideSql = "SELECT string_agg(encode(p2pid, 'escape') || ' ' || encode(serial_no, 'escape') || "
                                 "' ' || reason || ' ' || station, ',' ORDER BY p2pid) FROM benchmate_set_aside";
    EXPECT_EQ(Sql(asideSql), "NEW2 SN-OLD camera_taken moved,POOLED SN3 identity_taken moved");
    std::vector<bool> found;
    ASSERT_EQ(Store().FindDuplicates(kTutk, {"new2", "NEW3"}, found), Outcome::Ok);
    EXPECT_EQ(found, (std::vector<bool>{true, false}));
    Import(kTutk, {"NEW2", "NEW3"}, 1);
    // Again: nothing doubled.
    ASSERT_EQ(Store().InsertHistory(kTutk, {rec("NEW1", "SN1"), rec("NEW2", "SN-OLD")}, outcomes), Outcome::Ok);
    EXPECT_EQ(outcomes, (std::vector<PgMoveIn>{PgMoveIn::AlreadyThere, PgMoveIn::CameraTaken}));
    EXPECT_EQ(Sql("SELECT count(*) FROM benchmate_history"), "4");
    EXPECT_EQ(Sql("SELECT count(*) FROM benchmate_set_aside"), "2");
    // A camera-taken record whose identity waits in the shared pool takes it out of the pool.
    ASSERT_EQ(Store().InsertHistory(kTutk, {rec("new3", "SN1")}, outcomes), Outcome::Ok);
    EXPECT_EQ(outcomes[0], PgMoveIn::CameraTaken);
    EXPECT_EQ(Sql("SELECT count(*) FROM benchmate_pool"), "0");
    ASSERT_EQ(Sql("DELETE FROM benchmate_set_aside WHERE serial_no = 'SN1'"), "");

    std::vector<PgHistoryRecord> rows;
    ASSERT_EQ(Store().SearchHistory(kTutk, "new", 10, rows), Outcome::Ok);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].serialNo, "SN1");
    EXPECT_EQ(rows[0].uuid, "U-SN1");
    EXPECT_EQ(rows[0].station, "moved");
    EXPECT_EQ(rows[0].allocTime, 1700000100);
    EXPECT_EQ(rows[0].importTime, 1700000000);
    ASSERT_EQ(Store().SearchHistory(kTutk, "\xB2\xE2i", 10, rows), Outcome::Ok);
    ASSERT_EQ(rows.size(), 1u) << "a GBK keyword, ASCII case ignored";
    EXPECT_EQ(rows[0].serialNo, "SN4");
    ASSERT_EQ(Store().SearchHistory(kTutk, "\xE2\x49", 10, rows), Outcome::Ok);
    EXPECT_EQ(rows.size(), 1u) << "bytes, not characters";
    ASSERT_EQ(Store().SearchHistory(kTutk, "u-sn", 10, rows), Outcome::Ok);
    EXPECT_EQ(rows.size(), 3u) << "by UUID";
    ASSERT_EQ(Store().SearchHistory(kTutk, "", 2, rows), Outcome::Ok);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].serialNo, "SN-OLD") << "oldest first";
    ASSERT_EQ(Store().SearchHistory(kTutk, "%", 10, rows), Outcome::Ok);
    EXPECT_TRUE(rows.empty());
    ExpectInvariants();
}

TEST_F(PgStoreTest, MovingAPoolInKeepsItsOrderAndTimesAndDoublesNothing)
{
    Import(kTuya, {"IN-SHARED"});
    HandOut(kTuya, {"SN1"}); // IN-SHARED is handed out
    Import(kTuya, {"waiting"});
    auto entry = [](const std::string& id, int64_t time) { return PgPoolEntry{0, id, "d-" + id, time}; };
    const std::vector<PgPoolEntry> local = {entry("L2", 1700000200), entry("in-shared", 1700000300),
                                            entry("L1", 1700000100), entry("WAITING", 1700000400),
                                            entry("l2", 1700000500)};
    std::vector<PgPoolMoveIn> outcomes;
    ASSERT_EQ(Store().InsertPool(kTuya, local, outcomes), Outcome::Ok) << Store().LastError();
    using M = PgPoolMoveIn;
    EXPECT_EQ(outcomes, (std::vector<M>{M::Inserted, M::HandedOut, M::Inserted, M::InPool, M::InPool}));
    EXPECT_EQ(Sql("SELECT string_agg(encode(p2pid, 'escape') || ' ' || extract(epoch FROM import_time)::bigint, ',' "
                  "ORDER BY import_index) FROM benchmate_pool"),
              "waiting " +
                  Sql("SELECT extract(epoch FROM import_time)::bigint FROM benchmate_pool "
                      "WHERE p2pid = 'waiting'") +
                  ",L2 1700000200,L1 1700000100");
    ASSERT_EQ(Store().InsertPool(kTuya, local, outcomes), Outcome::Ok);
    EXPECT_EQ(outcomes, (std::vector<M>{M::InPool, M::HandedOut, M::InPool, M::InPool, M::InPool}));
    EXPECT_EQ(Sql("SELECT count(*) FROM benchmate_pool"), "3");
    ExpectInvariants();
}

TEST(PgConnectionTest, NeverShowsTheUriOrItsPassword)
{
    EXPECT_EQ(PgConnection::Describe("postgresql://line3:s3cret@db.factory:5433/pool"), "db.factory:5433/pool");
    std::string error;
    EXPECT_EQ(PgConnection::Open("postgresql://line3:s3cr%zzet@db.factory/pool", &error), nullptr);
    EXPECT_EQ(error, "the connection URI cannot be read");
    EXPECT_EQ(PgConnection::Describe("postgresql://line3:s3cr%zzet@db.factory/pool"), "");
    // A password in the URI is refused before any connection, in each of libpq's forms.
    for (const char* uri : {"postgresql://line3:s3cret@db.factory/pool", "postgresql://db.factory/pool?password=s3cret",
                            "host=db.factory dbname=pool password=s3cret"}) {
        error.clear();
        EXPECT_EQ(PgConnection::Open(uri, &error), nullptr) << uri;
        EXPECT_EQ(error, PgConnection::kPasswordInUri) << uri;
    }
}

// A server of its own, stopped and started.
TEST(PgOutageTest, ALostServerFailsFastIsToldOnceAndReconnects)
{
    if (!PgServer::Missing().empty()) {
        GTEST_SKIP() << "PostgreSQL 15 server binaries missing: " << PgServer::Missing();
    }
    PgServer server;
    std::string error;
    ASSERT_TRUE(server.Start(&error)) << error;
    {
        auto conn = PgConnection::Open(server.Uri(), &error);
        ASSERT_NE(conn, nullptr) << error;
        int found = 0;
        ASSERT_EQ(PgSchema::Init(*conn, &found, &error), PgSchema::Outcome::Created) << error;
    }
    std::mutex m;
    std::vector<std::string> told;
    PgLink link(
        server.Uri(),
        [&](bool up, const std::string&) {
            std::lock_guard<std::mutex> lk(m);
            told.push_back(up ? "up" : "down");
        },
        PgPoolStore::CheckSchema);
    PgPoolStore store(link, "A");
    link.Start();
    ASSERT_TRUE(WaitFor([&] { return link.IsUp(); }));
    EXPECT_EQ(link.Describe(), server.SocketDir() + ":" + std::to_string(server.Port()) + "/postgres");
    int64_t stored = 0;
    ASSERT_EQ(store.Import(kTutk, Entries({"O1", "O2", "O3"}), nullptr, stored), Outcome::Ok);

    server.Stop(true);
    std::vector<PgHandOutResult> results;
    EXPECT_EQ(store.HandOutBatch(kTutk, {{"SN1", "", ""}}, results), Outcome::Down) << store.LastError();
    EXPECT_EQ(results[0].status, Status::Failed);
    // Further calls while it is down return at once, and the outage is told once.
    for (int i = 0; i < 20; ++i) {
        const auto start = std::chrono::steady_clock::now();
        int64_t count = 0;
        EXPECT_EQ(store.AvailableCount(kTutk, count), Outcome::Down);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500)); // a few reconnect attempts
    {
        std::lock_guard<std::mutex> lk(m);
        EXPECT_EQ(told, (std::vector<std::string>{"up", "down"}));
    }

    ASSERT_TRUE(server.Start(&error)) << error;
    ASSERT_TRUE(WaitFor([&] { return link.IsUp(); }, 40000)) << "no reconnect";
    ASSERT_EQ(store.HandOutBatch(kTutk, {{"SN1", "", ""}}, results), Outcome::Ok) << store.LastError();
    EXPECT_EQ(results[0].record.p2pid, "O1") << "the failed attempt handed nothing out";
    {
        std::lock_guard<std::mutex> lk(m);
        EXPECT_EQ(told, (std::vector<std::string>{"up", "down", "up"}));
    }
    bool ok = false;
    EXPECT_EQ(server.Sql("SELECT (SELECT count(*) FROM benchmate_pool) || '/' || "
                         "(SELECT count(*) FROM benchmate_history)",
                         "postgres", &ok),
              "2/1");
}

} // namespace

int main(int argc, char** argv)
{
    return RunTestsWithPgServer(argc, argv, g_server);
}

// The test records of two stations on the shared database: one table, the station column
// telling them apart, found by either station's query; an unreachable database is told once.
TEST_F(PgStoreTest, TestRecordsOfStationsShareOneTable)
{
    StorageSite site{"/nonexistent", std::make_shared<NoLogSink>(), Uri(), "A"};
    for (const char* station : {"A", "B"}) {
        TestRecordWriter writer(MakeTestRecordTarget(site), nullptr, std::chrono::milliseconds(20));
        TestRecordHead h;
        h.station = station;
        h.operatorName = "张三";
        h.window = 2;
        h.serial = std::string("Sn-") + station;
        h.p2pId = "P2P-SHARED";
        h.startMs = 1709251200000LL;
        const auto key = writer.Begin(h);
        writer.Line(key, h.startMs + 1, "09:00:01  192.168.1.202  设备登录成功");
        writer.Fact(key, TestFact::Mac, "02:54:51:00:00:0A");
        writer.End(key, h.startMs + 9000, "停止测试");
        ASSERT_TRUE(writer.Flush());
    }
    EXPECT_EQ(Sql("SELECT string_agg(station, ',' ORDER BY station) FROM benchmate_test_records"), "A,B");

    std::unique_ptr<ITestRecordSource> source = MakeTestRecordSource(site);
    std::string why;
    for (const auto& [key, hits] : std::vector<std::pair<std::string, size_t>>{{"sn-b", 1},
                                                                               {"p2p-shared", 2},
                                                                               {"02:54:51:00:00:0a", 2},
                                                                               {"Sn", 2},
                                                                               {"p2p-shared@001", 2},
                                                                               {"02:54:51", 2},
                                                                               {"sn_", 0},
                                                                               {"%", 0},
                                                                               {"x", 0}}) {
        std::vector<TestRecord> found;
        ASSERT_TRUE(source->Search(key, 10, found, why)) << why;
        EXPECT_EQ(found.size(), hits) << key;
    }
    std::vector<TestRecord> found;
    ASSERT_TRUE(source->Search("SN-B", 10, found, why));
    ASSERT_EQ(found.size(), 1u);
    TestRecord r;
    ASSERT_TRUE(source->Read(found[0].id, r, why)) << why;
    EXPECT_EQ(r.head.station, "B");
    EXPECT_EQ(r.head.operatorName, GbkToUtf8("张三"));
    EXPECT_EQ(r.ended, GbkToUtf8("停止测试"));
    EXPECT_EQ(TestRecordLines(r), std::vector<std::string>{GbkToUtf8("09:00:01  192.168.1.202  设备登录成功")});
    size_t exported = 0;
    ASSERT_TRUE(source->Export(
        1709251200000LL - 86400000LL, 1709251200000LL + 86400000LL,
        [&](const TestRecord& t) {
            exported += TestRecordLines(t).size();
            return true;
        },
        why));
    EXPECT_EQ(exported, 2u);

    // Nothing listens there: the writer tells it once and goes on taking tests.
    StorageSite down = site;
    down.poolUrl = "postgresql:///nowhere?host=/nonexistent-socket-folder";
    std::atomic<int> told{0};
    {
        TestRecordWriter writer(
            MakeTestRecordTarget(down), [&](bool ok, const std::string&) { told += ok ? 0 : 1; },
            std::chrono::milliseconds(20));
        const auto key = writer.Begin(TestRecordHead{});
        for (int i = 0; i < 3; ++i) {
            writer.Line(key, i, "line");
            EXPECT_FALSE(writer.Flush());
        }
    }
    EXPECT_EQ(told, 1);
}
