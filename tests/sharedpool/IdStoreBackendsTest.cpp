// Every operation of IIdStore, on the store MakeIdStore gives without a pool URL (the SQLite
// files) and with one (the shared pool on the suite's server): the same cases, the same results.
#include "storage/HandOutFilter.h"
#include "storage/HistoryRowSink.h"
#include "storage/IdStore.h"
#include "storage/pg/PgConnection.h"
#include "storage/pg/PgSchema.h"
#include "tests/sharedpool/SharedPoolSuite.h"
#include "tests/support/TempSite.h"
#include "tools/support/PgServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

namespace {

constexpr int kTutk = 3;
constexpr int kTuya = 5;
constexpr int kMac = 4607;
constexpr int kNoPool = 4; // a code without a pool and a history

enum class Backend { LocalFiles, SharedPool };

class Rows : public IHistoryRowSink {
public:
    int RowCount() const override { return static_cast<int>(texts.size()); }
    void AppendRow(const std::vector<std::string>& t, const P2pHistoryInfo&) override { texts.push_back(t); }
    std::vector<std::vector<std::string>> texts;
};

class IdStoreBackends : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override
    {
        if (GetParam() == Backend::SharedPool && SuiteServer() == nullptr) {
            GTEST_SKIP() << "PostgreSQL 15 server binaries missing: " << PgServer::Missing();
        }
        Fresh();
    }

    // A new empty store: a new documents folder, or a new database.
    void Fresh()
    {
        store_.reset();
        docs_ = std::make_unique<TempSite>();
        StorageSite site = docs_->Site();
        if (GetParam() == Backend::SharedPool) {
            const std::string db = NewDatabase("backends");
            std::string error;
            auto conn = PgConnection::Open(SuiteServer()->Uri(db), &error);
            ASSERT_NE(conn, nullptr) << error;
            int found = 0;
            ASSERT_EQ(PgSchema::Init(*conn, &found, &error), PgSchema::Outcome::Created) << error;
            site.poolUrl = SuiteServer()->Uri(db);
            site.poolStation = "T";
        }
        store_ = MakeIdStore(site);
        ASSERT_EQ(store_->SharedPoolName().empty(), GetParam() == Backend::LocalFiles);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (store_->Unreachable() && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_FALSE(store_->Unreachable());
        for (int type : {kTutk, kTuya, kMac}) {
            store_->PrepareTypeFiles(type);
        }
    }

    int Import(int type, const std::vector<std::string>& ids, const std::vector<bool>* leaveOut = nullptr)
    {
        std::vector<ImportEntry> entries;
        for (const std::string& id : ids) {
            entries.push_back({id, "d-" + id});
        }
        return store_->ImportAvailableToDb(type, entries, leaveOut);
    }

    std::vector<HandOutResult> HandOut(int type, const std::vector<std::string>& serials,
                                       IHandOutFilter* filter = nullptr)
    {
        std::vector<HandOutRequest> requests;
        for (const std::string& s : serials) {
            requests.push_back({s, "U-" + s, "IPC"});
        }
        std::vector<HandOutResult> results;
        store_->HandOutBatchFromPool(type, requests, results, filter);
        return results;
    }

    std::unique_ptr<TempSite> docs_;
    std::unique_ptr<IIdStore> store_;
};

TEST_P(IdStoreBackends, ImportCountHandOutLookUpAndClear)
{
    EXPECT_EQ(store_->GetAvailableNum(kTutk), 0);
    EXPECT_EQ(Import(kTutk, {"T1", "T2", "T3", "T1", "T4"}), 4) << "an ID twice in one import is stored once";
    const std::vector<bool> leaveOut = {false, true};
    EXPECT_EQ(Import(kTuya, {"Y1:k", "Y2:k"}, &leaveOut), 1);
    EXPECT_EQ(store_->GetAvailableNum(kTutk), 4);
    EXPECT_EQ(store_->GetAvailableNum(kTuya), 1);

    // Import order; a camera asking twice in a batch takes one identity.
    const auto got = HandOut(kTutk, {"SN1", "SN2", "SN1"});
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].status, StoreCode::kDone);
    EXPECT_STREQ(got[0].record.P2PID, "T1");
    EXPECT_STREQ(got[0].record.P2PDATA, "d-T1");
    EXPECT_STREQ(got[0].record.SerialNo, "SN1");
    EXPECT_STREQ(got[0].record.UUID, "U-SN1");
    EXPECT_STREQ(got[1].record.P2PID, "T2");
    EXPECT_EQ(got[2].repeatOf, 0);
    EXPECT_STREQ(got[2].record.P2PID, "T1");
    EXPECT_EQ(store_->GetAvailableNum(kTutk), 2);

    std::vector<P2pHistoryInfo> records;
    std::vector<int> found;
    EXPECT_EQ(store_->GetHistoriesFromDb_bySN(kTutk, {"SN2", "SN9", "SN1"}, records, found), 2);
    EXPECT_EQ(found, (std::vector<int>{StoreCode::kDone, StoreCode::kNone, StoreCode::kDone}));
    EXPECT_STREQ(records[0].P2PID, "T2");
    EXPECT_STREQ(records[0].DeviceType, "IPC");
    EXPECT_STREQ(records[2].P2PID, "T1");
    EXPECT_EQ(store_->GetHistoriesFromDb_bySN(kTuya, {"SN1"}, records, found), 0) << "types do not meet";

    // An entry handed out and imported again never goes to a second camera. (The shared pool
    // leaves it out at once, the local files when its turn comes.)
    EXPECT_GE(Import(kTutk, {"T1", "T5"}), 1);
    const auto more = HandOut(kTutk, {"SN4", "SN5", "SN6"});
    EXPECT_STREQ(more[0].record.P2PID, "T3");
    EXPECT_STREQ(more[1].record.P2PID, "T4");
    EXPECT_STREQ(more[2].record.P2PID, "T5");
    EXPECT_EQ(store_->GetAvailableNum(kTutk), 0);
    EXPECT_EQ(Import(kTutk, {"T6"}), 1);
    EXPECT_EQ(store_->ClearAvailableDB(kTutk), StoreCode::kDone);
    EXPECT_EQ(store_->GetAvailableNum(kTutk), 0);
    EXPECT_EQ(store_->GetAvailableNum(kTuya), 1);
    const auto empty = HandOut(kTutk, {"SN3"});
    EXPECT_EQ(empty[0].status, StoreCode::kNone) << "an empty pool";
}

// The MAC service's say on each entry: one it rejects is consumed, never recorded.
TEST_P(IdStoreBackends, AFilterConsumesWhatItRejects)
{
    class RejectFirst : public IHandOutFilter {
    public:
        bool AcceptPoolEntry(const P2pAvailInfo& entry, const P2pHistoryInfo*, const HandOutRequest& request) override
        {
            seen.push_back(std::string(entry.P2PID) + ">" + request.serialNo);
            return seen.size() > 1;
        }
        std::vector<std::string> seen;
    } filter;
    if (GetParam() == Backend::SharedPool) {
        GTEST_SKIP() << "the shared pool takes no filter: its database keeps each identity once";
    }
    ASSERT_EQ(Import(kMac, {"MAC=01,", "MAC=02,", "MAC=03,"}), 3);
    const auto got = HandOut(kMac, {"CAM"}, &filter);
    EXPECT_EQ(filter.seen, (std::vector<std::string>{"MAC=01,>CAM", "MAC=02,>CAM"}));
    EXPECT_STREQ(got[0].record.P2PID, "MAC=02,");
    EXPECT_EQ(store_->GetAvailableNum(kMac), 1);
    Rows rows;
    store_->SearchHistoryFromDb(kMac, "", rows);
    ASSERT_EQ(rows.texts.size(), 1u) << "the rejected entry is not recorded";
}

TEST_P(IdStoreBackends, DuplicateCheckCases)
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
        {kTutk, "", "abcd", "ABC", true},                       // in the history
        {kTutk, "ab", "", "abc", false},                        // a stored ID shorter than the key
        {kTutk, "ABC", "", "A_C", false},                       // "_" and "%" are plain characters
        {kTutk, "ABC", "", "A%", false},                        //
        {kTuya, "", "abc:k:P", "ABC:xyz:Q", true},              // Tuya: the part before ":"
        {kTutk, "abc:k", "", "abc:x", false},                   // only Tuya cuts at ":"
        {kMac, "MAC=00aa11,SN=1", "", "MAC=00AA11,SN=2", true}, // the address of a MAC line
        {kMac, "", "MAC=00aa11,SN=1", "00AA11", true},          // a bare address against a line
        {kMac, "MAC=00aa11,SN=1", "", "MAC=00aa12,SN=1", false},
        {kTutk, "\xB0\x41X", "", "\xB0\x61", true}, // a GBK trail byte that is a letter folds
        {kTutk, "\xC1X", "", "\xE1", false},        // high bytes are never folded
        {kTuya, "abc", "", "abc", true},
        {kTutk, "", "", "abc", false}, // other types do not count
    };
    int serial = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        Fresh();
        if (*c.history != '\0') {
            ASSERT_EQ(Import(c.type, {c.history}), 1);
            ASSERT_EQ(HandOut(c.type, {"DUP" + std::to_string(++serial)})[0].status, StoreCode::kDone);
        }
        if (*c.pool != '\0') {
            ASSERT_EQ(Import(c.type, {c.pool}), 1);
        }
        std::vector<bool> found;
        store_->CheckP2pIDsBeforeImport(c.type, {"unrelated", c.id}, found);
        ASSERT_EQ(found.size(), 2u);
        EXPECT_FALSE(found[0]);
        EXPECT_EQ(found[1], c.found) << "case " << i << ": " << c.id;
    }
}

// The shared database itself keeps one row per identity, also for an import whose check was
// skipped or raced (a second station importing at the same moment): the same uid with another PID
// or key, the same MAC address in another case or with another serial. (The local files have one
// writer, the station, which checks before it imports.)
TEST_P(IdStoreBackends, AnIdentityIsStoredOnceWhateverElseItsLineHolds)
{
    if (GetParam() == Backend::LocalFiles) {
        GTEST_SKIP() << "the local files rely on the check before the import";
    }
    const struct {
        int type;
        const char* first;
        const char* second;
    } cases[] = {
        {kTuya, "uid1:key1:PID-A", "uid1:key2:PID-B"},
        {kTuya, "uid1:key1:PID-A", "UID1:key1:PID-A"},
        {kMac, "MAC=00aa11,SN=1", "MAC=00AA11,SN=2"},
        {kTutk, "TUTK-1", "tutk-1"},
    };
    for (const auto& c : cases) {
        Fresh();
        ASSERT_EQ(Import(c.type, {c.first}), 1) << c.first;
        EXPECT_EQ(Import(c.type, {c.second}), 0) << c.second << " went in beside " << c.first;
        EXPECT_EQ(store_->GetAvailableNum(c.type), 1) << c.second;
        ASSERT_EQ(HandOut(c.type, {"CAM-1"})[0].status, StoreCode::kDone);
        EXPECT_EQ(Import(c.type, {c.second}), 0) << c.second << " came back after its identity was handed out";
        EXPECT_EQ(HandOut(c.type, {"CAM-2"})[0].status, StoreCode::kNone) << c.second;
    }
}

TEST_P(IdStoreBackends, SearchMatchesBytesWithAsciiCaseIgnored)
{
    ASSERT_EQ(Import(kTutk, {"ID-A", "ID-B", "\xB2\xE2Id"}), 3);
    HandOut(kTutk, {"sn-one", "SN-TWO", "SN-3"});
    const struct {
        const char* keyword;
        size_t rows;
    } cases[] = {{"", 3}, {"id-", 2}, {"SN-T", 1}, {"u-sn", 3}, {"%", 0}, {"\xB2\xE2i", 1}};
    for (const auto& c : cases) {
        Rows rows;
        const int result = store_->SearchHistoryFromDb(kTutk, c.keyword, rows);
        EXPECT_EQ(rows.texts.size(), c.rows) << c.keyword;
        EXPECT_EQ(result, c.rows > 0 ? StoreCode::kDone : StoreCode::kNone) << c.keyword;
    }
    Rows rows;
    store_->SearchHistoryFromDb(kTutk, "two", rows);
    ASSERT_EQ(rows.texts.size(), 1u);
    EXPECT_EQ(rows.texts[0][0], "ID-B");
    EXPECT_EQ(rows.texts[0][1], "SN-TWO");
    EXPECT_EQ(rows.texts[0][2], "U-SN-TWO");
    EXPECT_EQ(rows.texts[0][3], "IPC");
    EXPECT_EQ(rows.texts[0][4].size(), 19u) << "YYYY-MM-DD hh:mm:ss";
    EXPECT_EQ(rows.texts[0][5], "1");
    // A list already long gets nothing more.
    Rows full;
    full.texts.resize(IIdStore::kSearchSkipAbove + 1);
    EXPECT_EQ(store_->SearchHistoryFromDb(kTutk, "", full), StoreCode::kNone);
    EXPECT_EQ(full.texts.size(), IIdStore::kSearchSkipAbove + 1u);
}

TEST_P(IdStoreBackends, ACodeWithoutAPool)
{
    EXPECT_EQ(store_->GetAvailableNum(kNoPool), 0);
    EXPECT_EQ(Import(kNoPool, {"X"}), StoreCode::kNoSuchType);
    EXPECT_EQ(store_->ClearAvailableDB(kNoPool), StoreCode::kNoSuchType);
    Rows rows;
    EXPECT_EQ(store_->SearchHistoryFromDb(kNoPool, "", rows), StoreCode::kNoSuchType);
    std::vector<P2pHistoryInfo> records;
    std::vector<int> found;
    EXPECT_EQ(store_->GetHistoriesFromDb_bySN(kNoPool, {"S"}, records, found), StoreCode::kNoSuchType);
    EXPECT_EQ(found, std::vector<int>{StoreCode::kNoSuchType});
    EXPECT_EQ(HandOut(kNoPool, {"S"})[0].status, StoreCode::kNoSuchType);
}

// A pool URL whose server cannot be reached: every call fails at once with the files' failure
// codes, the outage is told once, and nothing falls back to the local files.
TEST(SharedPoolStore, UnreachableFailsEveryCallAndNeverUsesTheFiles)
{
    TempSite docs;
    StorageSite site = docs.Site();
    site.poolUrl = "postgresql:///pool?host=" + docs.Path() + "&port=1";
    site.poolStation = "T";
    std::unique_ptr<IIdStore> store = MakeIdStore(site);
    std::atomic<int> told{0};
    std::string line;
    std::mutex m;
    store->SetReachabilityListener([&](bool reachable, const std::string& text) {
        std::lock_guard<std::mutex> lk(m);
        line = text;
        told += reachable ? 100 : 1;
    });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (told == 0 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(store->Unreachable());
    store->PrepareTypeFiles(kTutk);
    EXPECT_EQ(store->GetAvailableNum(kTutk), 0);
    std::vector<P2pHistoryInfo> records;
    std::vector<int> found;
    EXPECT_EQ(store->GetHistoriesFromDb_bySN(kTutk, {"S"}, records, found), IIdStore::kLookupFailed);
    EXPECT_EQ(found, std::vector<int>{IIdStore::kLookupFailed}) << "not \"not found\": it may have had one";
    std::vector<HandOutResult> results;
    store->HandOutBatchFromPool(kTutk, {{"S", "U", "IPC"}}, results);
    EXPECT_EQ(results[0].status, StoreCode::kFailed);
    EXPECT_EQ(results[0].failure, HandOutFailure::SharedPool);
    EXPECT_EQ(store->ImportAvailableToDb(kTutk, {{"A", "41"}}), IIdStore::kImportFailed);
    EXPECT_EQ(store->ClearAvailableDB(kTutk), StoreCode::kNone);
    std::this_thread::sleep_for(std::chrono::milliseconds(1200)); // reconnect attempts fail meanwhile
    store.reset();
    EXPECT_EQ(told, 1) << "one line for the outage";
    EXPECT_NE(line.find("\xce\xde\xb7\xa8\xc1\xac\xbd\xd3\xb9\xb2\xcf\xed\xba\xc5\xb3\xd8"),
              std::string::npos) // 无法连接共享号池
        << line;
    EXPECT_FALSE(std::filesystem::exists(docs.DbFolder())) << "no local file was made";
    EXPECT_EQ(CountLogLines(docs.Log().Lines(), "PgIdStore::LinkChanged", ""), 1);
    EXPECT_EQ(docs.Log().Text().find("port=1"), std::string::npos) << "the URI is never logged";
}

INSTANTIATE_TEST_SUITE_P(Stores, IdStoreBackends, ::testing::Values(Backend::LocalFiles, Backend::SharedPool),
                         [](const auto& info) {
                             return info.param == Backend::LocalFiles ? "LocalFiles" : "SharedPool";
                         });

} // namespace
