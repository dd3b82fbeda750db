// Pool import, end to end as the service window runs it: read a 100,000-line .txt, check every
// ID against a pool of 100,000 entries and a history of 1,000,000 hand-outs, write the batch.
// Goal: under 10 s. The files live under $TMPDIR (default /tmp).
//
//   build/tools/bench/bench_import
#include "idservice/PoolImport.h"
#include "storage/CMyDataInfP2p.h"
#include "tools/bench/BenchFolder.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace fs = std::filesystem;

namespace {

// Every pool, history and import call in this file uses this one identity type, so the fixture's
// tables and the measured import work on the same databases.
constexpr int kType = 3;
// Number of ID lines written after the file's header; the end-to-end run requires exactly this
// many stored, and the read stage requires the parser to return this many, so the header line is
// not counted.
constexpr long kLines = 100000;

// Feedback for an import with no window: it keeps only the last pane line and counts how often the
// import asked about an already imported file, answering No each time; the end-to-end run fails if
// it asked at all.
class SilentFeedback : public IImportFeedback {
public:
    void PaneLine(const std::string& text) override { last = text; }
    void Message(const std::string&, const std::string&) override {}
    Answer AskAlreadyImported(const std::string&) override
    {
        ++asked;
        return Answer::No;
    }
    void Progress(const std::string&, uint64_t, uint64_t) override {}
    std::string last;
    long asked = 0;
};

// Pool, history and the vendor file, made once; the pool is copied back before every run.
struct Fixture {
    // Both databases are created through the storage class, so their schema is the one the import
    // expects, then filled in bulk by recursive SQL; pool IDs start TUTKOLD and history IDs
    // TUTKHIS, so none of the file's TUTKNEW IDs match either.
    Fixture()
    {
        CMyDataInfP2p maker(folder.Site());
        pool = maker.GetAvailableDbPath(kType);
        history = maker.GetHistoryDbPath(kType);
        maker.CheckAvailableDB(pool);
        maker.CheckHistoryDB(history);
        FillDb(pool, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
                     "INSERT INTO 可用 (P2PID, P2PDATA, ImportTime) SELECT printf('TUTKOLD%09d', i), "
                     "'54555446', '2024-01-01 00:00:00' FROM n");
        FillDb(history, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000000) "
                        "INSERT INTO history (P2PID, SerialNo, UUID, DeviceType, P2PDATA, ImportTime, AllocTime) "
                        "SELECT printf('TUTKHIS%09d', i), printf('SN%09d', i), printf('UUID-%09d', i), 'IPC-X1', "
                        "'54555446', '2024-01-01 00:00:00', '2024-01-02 00:00:00' FROM n");
        // Taken right after filling and before any import writes to the pool; FreshPool restores
        // from this copy.
        fs::copy_file(pool, folder.Path() + "/pool.template");
        txt = folder.Path() + "/ids.txt";
        std::ofstream out(txt, std::ios::binary);
        // Every line ends in CRLF, the header included.
        out << "DeviceName\r\n";
        char line[64];
        for (long i = 1; i <= kLines; ++i) {
            // Each line is an ID, a dash and a fixed suffix: i = 42 gives TUTKNEW000000042-ABCDEF.
            std::snprintf(line, sizeof line, "TUTKNEW%09ld-ABCDEF\r\n", i);
            out << line;
        }
    }
    // Overwrites the pool with the template so every timed run starts from the same 100,000
    // entries, then syncs the file so writing the copy back is not charged to the import.
    void FreshPool() const
    {
        fs::copy_file(folder.Path() + "/pool.template", pool, fs::copy_options::overwrite_existing);
        int fd = ::open(pool.c_str(), O_RDWR | O_CLOEXEC);
        ::fsync(fd);
        ::close(fd);
    }

    BenchFolder folder;
    std::string pool;
    std::string history;
    std::string txt;
};

Fixture& Files()
{
    static Fixture fixture;
    return fixture;
}

void BM_ImportTxtEndToEnd(benchmark::State& state)
{
    const Fixture& files = Files();
    for (auto _ : state) {
        // Restoring the pool and building storage and feedback stay outside the timing.
        state.PauseTiming();
        files.FreshPool();
        CMyDataInfP2p storage(files.folder.Site());
        SilentFeedback feedback;
        int stored = 0;
        state.ResumeTiming();
        const ImportResult r =
            ImportFile(storage, feedback, ImportTickCount(), kType, "TUTK", files.txt, "", "", &stored);
        // A run counts only if the import reports Imported, stored every line and never asked
        // about a repeat import.
        if (r != ImportResult::Imported || stored != kLines || feedback.asked != 0) {
            state.SkipWithError("import failed");
            break;
        }
    }
    // Rate over iterations times lines: 3 iterations of 100,000 lines taking 6 s in all report
    // 50,000 lines per second.
    state.counters["lines_per_s"] = benchmark::Counter(
        static_cast<double>(kLines) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ImportTxtEndToEnd)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// The stages on their own, to see where the time goes.
void BM_ReadTxt(benchmark::State& state)
{
    const Fixture& files = Files();
    for (auto _ : state) {
        ImportList entries;
        if (ParseIdTextFile(files.txt, entries, nullptr) != kLines) {
            state.SkipWithError("read failed");
            break;
        }
    }
}
BENCHMARK(BM_ReadTxt)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CheckAgainstHistory(benchmark::State& state)
{
    const Fixture& files = Files();
    ImportList entries;
    // The file is parsed once outside the loop, so only the duplicate check is timed.
    ParseIdTextFile(files.txt, entries, nullptr);
    std::vector<std::string> ids;
    for (const ImportEntry& e : entries) {
        ids.push_back(e.p2pid);
    }
    CMyDataInfP2p storage(files.folder.Site());
    for (auto _ : state) {
        std::vector<bool> found;
        storage.CheckP2pIDsBeforeImport(kType, ids, found);
    }
}
BENCHMARK(BM_CheckAgainstHistory)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
