// New hand-outs per second: the storage's crash-safe hand-out alone, and the P2P ID service's
// whole decision around it (run list, history look-up, hand-out, count, pane, reply text), on a
// pool of 100,000 entries and a history of 100,000 records. The way over UDP is measured with
// idapply's load mode against benchmate-idd.
//   build/tools/bench/bench_idservice
#include "app/BenchmateApp.h"
#include "idservice/CP2pIdService.h"
#include "idservice/IdApplyProtocol.h"
#include "idservice/ServiceSocket.h"
#include "storage/CMyDataInfP2p.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <malloc.h>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <arpa/inet.h>

namespace {

constexpr int kType = 5;

// The service's UI thread: requests arrive in bursts of the load's concurrency, and what the
// service leaves for later runs after each burst. The storage worker posts from its thread.
class BurstPoster : public IPoster {
public:
    void Post(std::function<void()> task) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            tasks_.push_back(std::move(task));
        }
        posted_.notify_one();
    }
    // Runs the tasks and those they post; with `done`, also waits for more until it holds.
    void Run(const std::function<bool()>& done = nullptr)
    {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                if (tasks_.empty()) {
                    if (!done || done()) {
                        return;
                    }
                    posted_.wait(lock, [this] { return !tasks_.empty(); });
                }
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            task();
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable posted_;
    std::deque<std::function<void()>> tasks_;
};
constexpr int kBurst = 64;

// A documents folder with a full pool and a long history, made once.
struct Setup {
    Setup()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "bmbench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        folder = pattern;
        CBenchmateApp& app = AfxGetBenchmateApp();
        app.m_workingFolder = folder + "/crv";
        std::filesystem::create_directories(app.m_workingFolder);
        app.StartDebugLog();
        site = StorageSiteIn(app.m_workingFolder, std::make_shared<DebugLogSink>(app.DebugLog()));
        CMyDataInfP2p storage(site);
        const std::string pool = storage.GetAvailableDbPath(kType);
        const std::string history = storage.GetHistoryDbPath(kType);
        storage.CheckAvailableDB(pool);
        storage.CheckHistoryDB(history);
        Exec(pool, "INSERT INTO \"\xE5\x8F\xAF\xE7\x94\xA8\" (P2PID, P2PDATA, ImportTime) WITH RECURSIVE c(i) AS "
                   "(SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 100000) SELECT printf('TUYA%08d', i), "
                   "lower(hex(printf('TUYA%08d', i))), '2026-01-01 00:00:00' FROM c");
        Exec(history, "INSERT INTO history (P2PID, SerialNo, UUID, DeviceType, P2PDATA, ImportTime, AllocTime) "
                      "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 100000) "
                      "SELECT printf('OLD%08d', i), printf('OLDCAM%08d', i), '', 'IPC', '00', "
                      "'2025-01-01 00:00:00', '2025-01-01 00:00:00' FROM c");
    }
    ~Setup()
    {
        AfxGetBenchmateApp().StopDebugLog();
        std::filesystem::remove_all(folder);
    }
    static void Exec(const std::string& path, const char* sql)
    {
        sqlite3* db = nullptr;
        if (sqlite3_open(path.c_str(), &db) != SQLITE_OK ||
            sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
            std::abort();
        }
        sqlite3_close(db);
    }
    std::string folder;
    StorageSite site;
};

Setup& Shared()
{
    static Setup setup;
    return setup;
}

int g_serial = 0;

void BM_CrashSafeHandOutAlone(benchmark::State& state)
{
    CMyDataInfP2p storage(Shared().site);
    P2pHistoryInfo record{};
    for (auto _ : state) {
        const std::string serial = "BENCH-S-" + std::to_string(g_serial++);
        if (storage.HandOutFromPool(kType, serial, "", "IPC", record) != 1) {
            state.SkipWithError("hand-out failed");
            break;
        }
    }
    state.counters["hand_outs_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CrashSafeHandOutAlone)->Iterations(300)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ServiceHandOut(benchmark::State& state)
{
    BurstPoster poster;
    CP2pIdService service(poster, Shared().site);
    service.InitStorage();
    int n = 0;
    for (auto _ : state) {
        const std::string serial = "BENCH-V-" + std::to_string(g_serial++);
        if (service.GetP2pidXMLbyCameraID(kType, serial, "", "IPC").empty()) {
            state.SkipWithError("hand-out failed");
            break;
        }
        if (++n % kBurst == 0) {
            poster.Run();
        }
    }
    poster.Run();
    state.counters["hand_outs_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ServiceHandOut)->Iterations(300)->Unit(benchmark::kMillisecond)->UseRealTime();

// A burst of 64 requests as the receiving thread hands them over when they all wait: parse,
// log, one batched decision (one synced commit, on the storage worker), pane lines, reply
// text and both sends.
void BM_ServiceBatch(benchmark::State& state)
{
    BurstPoster poster;
    CP2pIdService service(poster, Shared().site);
    service.InitStorage();
    // Replies go from a loopback socket to a port nobody reads.
    int fd = OpenServiceSocket(htonl(INADDR_LOOPBACK), 0);
    auto socket = std::make_shared<ServiceSocket>(fd);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(9); // discard
    const size_t burst = static_cast<size_t>(state.range(0));
    std::vector<ReceivedDatagram> datagrams(burst);
    for (auto _ : state) {
        for (auto& dg : datagrams) {
            const std::string serial = "BENCH-B-" + std::to_string(g_serial++);
            dg.socket = socket;
            dg.from = to;
            dg.text = PrintIdApplyRequest({"IPC", serial, "", "TUYA"});
        }
        service.HandleDatagrams(datagrams);
        poster.Run([&service] { return !service.AnswersPending(); });
    }
    state.counters["hand_outs_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * burst), benchmark::Counter::kIsRate);
    if (service.NewHandOuts(kType) != static_cast<int>(state.iterations() * burst)) {
        state.SkipWithError("not every request got a new identity");
    }
}
BENCHMARK(BM_ServiceBatch)->Arg(64)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

// The two reads the service adds to every new hand-out.
void BM_HistoryLookupMiss(benchmark::State& state)
{
    CMyDataInfP2p storage(Shared().site);
    P2pHistoryInfo record{};
    for (auto _ : state) {
        benchmark::DoNotOptimize(storage.GetHistoryFromDb_bySN(kType, "NEVER-" + std::to_string(g_serial++), record));
    }
}
BENCHMARK(BM_HistoryLookupMiss)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AvailableCount(benchmark::State& state)
{
    CMyDataInfP2p storage(Shared().site);
    for (auto _ : state) {
        benchmark::DoNotOptimize(storage.GetAvailableNum(kType));
    }
}
BENCHMARK(BM_AvailableCount)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    // As benchmate-idd runs.
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
