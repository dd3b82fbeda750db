// Speed of the pool and history files, durable as the station runs them (SQLite's default
// synchronous=FULL; every commit is on disk before the call returns).
//
//   build/tools/bench/bench_storage                      everything (a few minutes)
//   build/tools/bench/bench_storage --benchmark_filter=HandOut
//
// Hand-outs: one camera request that gets a new identity, i.e. the look-up of an earlier
// hand-out by serial number plus either the three separate operations (read the pool entry,
// delete it, insert the history row; each opens and closes its file) or HandOutFromPool.
// The files live under $TMPDIR (default /tmp), on the disk whose fsync is being measured.
#include "app/BenchmateApp.h"
#include "storage/CMyDataInfP2p.h"
#include "storage/IdTypes.h"
#include "tools/bench/BenchFolder.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int kType = 3;
constexpr int kPoolRows = 100000;

std::string Id(const char* prefix, long n)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s%09ld", prefix, n);
    return buf;
}

// Pool of kPoolRows entries and a history of `historyRows` earlier hand-outs of other IDs,
// made once through the station's own checks (so they carry its indexes) and copied for
// every run. The MAC type gets "MAC=<address>,..." lines, as its imports store them.
void MakeFiles(CMyDataInfP2p& db, long historyRows, int type = kType)
{
    static std::map<std::pair<int, long>, std::unique_ptr<BenchFolder>> templates;
    auto& made = templates[{type, historyRows}];
    const bool mac = type == kMacTypeCode;
    if (!made) {
        made = std::make_unique<BenchFolder>();
        CMyDataInfP2p maker(made->Site());
        maker.CheckAvailableDB(maker.GetAvailableDbPath(type));
        maker.CheckHistoryDB(maker.GetHistoryDbPath(type));
        FillDb(maker.GetAvailableDbPath(type),
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kPoolRows) +
                   ") INSERT INTO 可用 (P2PID, P2PDATA, ImportTime) SELECT " +
                   (mac ? "printf('MAC=%012X,SN=P%09d', i, i)" : "printf('P%09d', i)") +
                   ", '0123456789abcdef0123456789abcdef0123456789abcdef', '2024-01-01 00:00:00' FROM n");
        if (historyRows > 0) {
            FillDb(maker.GetHistoryDbPath(type),
                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                       std::to_string(historyRows) +
                       ") INSERT INTO history (P2PID, SerialNo, UUID, DeviceType, P2PDATA, ImportTime, AllocTime) "
                       "SELECT " +
                       (mac ? "printf('MAC=%012X,SN=H%09d', 1000000 + i, i)" : "printf('H%09d', i)") +
                       ", printf('SN%09d', i), printf('UUID-%09d', i), 'IPC-X1', "
                       "'0123456789abcdef0123456789abcdef0123456789abcdef', '2024-01-01 00:00:00', "
                       "'2024-01-02 00:00:00' FROM n");
        }
    }
    for (const std::string& file : {db.GetAvailableDbPath(type), db.GetHistoryDbPath(type)}) {
        std::string name = fs::path(file).filename().string();
        fs::copy_file(made->Db(name), file, fs::copy_options::overwrite_existing);
        // On disk before the clock starts, or the first measured sync pays for the copy.
        int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
        ::fsync(fd);
        ::close(fd);
    }
}

void SetRate(benchmark::State& state, const char* name, double count)
{
    state.counters[name] = benchmark::Counter(count, benchmark::Counter::kIsRate);
}

// The disk's price of one sync, for reading the figures below: a hand-out costs about eight
// of these (separate operations: about ten, plus the deleted journals).
void BM_SyncedPageWrite(benchmark::State& state)
{
    BenchFolder folder;
    int fd = ::open(folder.Db("sync.bin").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    char page[4096] = {};
    for (auto _ : state) {
        if (::pwrite(fd, page, sizeof page, 0) != static_cast<ssize_t>(sizeof page) || ::fdatasync(fd) != 0) {
            state.SkipWithError("write failed");
            break;
        }
    }
    ::close(fd);
    SetRate(state, "syncs_per_s", static_cast<double>(state.iterations()));
}
BENCHMARK(BM_SyncedPageWrite)->MinTime(2.0)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The separate operations, each opening and closing its file, as the services call them.
void BM_HandOutSeparate(benchmark::State& state)
{
    BenchFolder folder;
    CMyDataInfP2p db(folder.Site());
    MakeFiles(db, state.range(0));
    long n = 0;
    P2pHistoryInfo record;
    P2pAvailInfo entry;
    for (auto _ : state) {
        std::string serial = Id("NEW", ++n);
        if (db.GetHistoryFromDb_bySN(kType, serial, record) != 0 || db.GetAvailableFromDb(kType, entry) != 1 ||
            db.DelAvailableFromDb(kType, entry.P2PID) != 1) {
            state.SkipWithError("hand-out failed");
            break;
        }
        CopyAvailInto(record, entry);
        record.Type = kType;
        SetField(record.SerialNo, serial.c_str());
        SetField(record.UUID, ("UUID-" + serial).c_str());
        SetField(record.DeviceType, "IPC-X1");
        if (db.InsertHistoryToDb(kType, record) != 1) {
            state.SkipWithError("insert failed");
            break;
        }
    }
    SetRate(state, "handouts_per_s", static_cast<double>(state.iterations()));
}
BENCHMARK(BM_HandOutSeparate)->Arg(100000)->MinTime(5.0)->UseRealTime()->Unit(benchmark::kMillisecond);

// The crash-safe operation: history row committed and synced, then the pool row removed.
void BM_HandOutCrashSafe(benchmark::State& state)
{
    BenchFolder folder;
    CMyDataInfP2p db(folder.Site());
    MakeFiles(db, state.range(0));
    long n = 0;
    P2pHistoryInfo record;
    for (auto _ : state) {
        std::string serial = Id("NEW", ++n);
        if (db.GetHistoryFromDb_bySN(kType, serial, record) != 0 ||
            db.HandOutFromPool(kType, serial, "UUID-" + serial, "IPC-X1", record) != 1) {
            state.SkipWithError("hand-out failed");
            break;
        }
    }
    SetRate(state, "handouts_per_s", static_cast<double>(state.iterations()));
}
BENCHMARK(BM_HandOutCrashSafe)
    ->Arg(1000)
    ->Arg(100000)
    ->Arg(1000000)
    ->MinTime(5.0)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Group commit: the look-ups and hand-outs of `batch` cameras at once, as a service does when
// that many requests wait (one history look-up open, one synced commit for all records).
void BM_HandOutBatch(benchmark::State& state)
{
    BenchFolder folder;
    CMyDataInfP2p db(folder.Site());
    MakeFiles(db, 100000);
    const size_t batch = static_cast<size_t>(state.range(0));
    long n = 0;
    std::vector<std::string> serials(batch);
    std::vector<HandOutRequest> requests(batch);
    std::vector<P2pHistoryInfo> records;
    std::vector<int> found;
    std::vector<HandOutResult> results;
    for (auto _ : state) {
        for (size_t i = 0; i < batch; ++i) {
            serials[i] = Id("NEW", ++n);
            requests[i] = {serials[i], "UUID-" + serials[i], "IPC-X1"};
        }
        if (db.GetHistoriesFromDb_bySN(kType, serials, records, found) != 0 ||
            db.HandOutBatchFromPool(kType, requests, results) != static_cast<int>(batch)) {
            state.SkipWithError("hand-out failed");
            break;
        }
    }
    SetRate(state, "handouts_per_s", static_cast<double>(state.iterations() * batch));
}
BENCHMARK(BM_HandOutBatch)->Arg(1)->Arg(8)->Arg(64)->MinTime(5.0)->UseRealTime()->Unit(benchmark::kMillisecond);

// The look-up every request makes first, without any disk sync: shows the index at work.
void BM_HistoryBySerial(benchmark::State& state)
{
    BenchFolder folder;
    CMyDataInfP2p db(folder.Site());
    MakeFiles(db, state.range(0));
    long n = 0;
    P2pHistoryInfo record;
    for (auto _ : state) {
        n = n % state.range(0) + 1;
        if (db.GetHistoryFromDb_bySN(kType, Id("SN", n), record) != 1) {
            state.SkipWithError("not found");
            break;
        }
    }
    SetRate(state, "lookups_per_s", static_cast<double>(state.iterations()));
}
BENCHMARK(BM_HistoryBySerial)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

// ImportAvailableToDb of 100k entries into an empty pool file.
void BM_Import(benchmark::State& state)
{
    BenchFolder folder;
    const long rows = state.range(0);
    auto batch = std::make_unique<P2pImportBatch>();
    for (long i = 1; i <= rows; ++i) {
        P2pAvailInfo& e = (*batch)[static_cast<uint32_t>(i)];
        SetField(e.P2PID, Id("IMP", i).c_str());
        SetField(e.P2PDATA, "0123456789abcdef0123456789abcdef0123456789abcdef");
        e.ImportTime = 0;
    }
    for (auto _ : state) {
        state.PauseTiming();
        {
            CMyDataInfP2p db(folder.Site());
            fs::remove(db.GetAvailableDbPath(kType));
            db.CheckAvailableDB(db.GetAvailableDbPath(kType));
        }
        CMyDataInfP2p db(folder.Site());
        state.ResumeTiming();
        if (db.ImportAvailableToDb(kType, *batch) != rows) {
            state.SkipWithError("import failed");
            break;
        }
    }
    SetRate(state, "rows_per_s", static_cast<double>(rows) * static_cast<double>(state.iterations()));
}
BENCHMARK(BM_Import)->Arg(100000)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

// Duplicate check of 100k new IDs against a 1M-row history and a 100k-row pool: once as the
// import calls it today (one CheckP2pIDBeforeImport per ID, two opens each), once batched;
// "mac": 100k new "MAC=<address>,..." lines against MAC files of the same sizes, batched.
void BM_DuplicateCheck(benchmark::State& state)
{
    BenchFolder folder;
    CMyDataInfP2p db(folder.Site());
    const bool mac = state.range(1) == 1;
    const int type = mac ? kMacTypeCode : kType;
    MakeFiles(db, 1000000, type);
    std::vector<std::string> ids;
    for (long i = 1; i <= 100000; ++i) {
        char line[64];
        std::snprintf(line, sizeof line, "MAC=%012lx,SN=N%09ld", 3000000 + i, i);
        ids.push_back(mac ? std::string(line) : Id("new", i));
    }
    const bool batched = state.range(0) == 1;
    for (auto _ : state) {
        long found = 0;
        if (batched) {
            std::vector<bool> hits;
            db.CheckP2pIDsBeforeImport(type, ids, hits);
            for (bool h : hits) {
                found += h ? 1 : 0;
            }
        } else {
            for (const auto& id : ids) {
                found += db.CheckP2pIDBeforeImport(type, id) ? 1 : 0;
            }
        }
        if (found != 0) {
            state.SkipWithError("unexpected duplicates");
            break;
        }
    }
    SetRate(state, "ids_per_s", 100000.0 * static_cast<double>(state.iterations()));
}
BENCHMARK(BM_DuplicateCheck)
    ->ArgNames({"batched", "mac"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
