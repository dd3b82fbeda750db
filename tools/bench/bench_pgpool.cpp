// The shared pool on a private, durable PostgreSQL 15 server (fsync and synchronous_commit on):
//  1. an import of 100,000 new IDs into a pool of 100,000 with the duplicate check against a
//     history of 1,000,000 records (goal: under 5 s);
//  2. pgbench running the hand-out transaction (the statements and round trips of
//     PgPoolStore::HandOutBatch) on the same server in the same run: the engine's limit;
//  3. batched hand-outs from 4 stations, each with 64 waiting requests per batch, each on its
//     own connection and thread, as a ratio to 2.
// Prints figures and the machine's load; other work on the machine moves them.
//
//   bench_pgpool [--seconds 10] [--stations 4] [--batch 64] [--no-import]

#include "storage/pg/PgConnection.h"
#include "storage/pg/PgLink.h"
#include "storage/pg/PgPoolStore.h"
#include "storage/pg/PgSchema.h"
#include "tools/bench/PgBenchLimit.h"
#include "tools/support/PgServer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kImportType = 5;  // Tuya
constexpr int kHandOutType = 3; // TUTK

// Steady-clock time since `since`, in fractional seconds.
double Seconds(Clock::time_point since)
{
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// The first three fields of /proc/loadavg, the 1, 5 and 15 minute averages, printed with each
// stage so that other load on the machine shows.
std::string Load()
{
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return "load average " + a + ", " + b + ", " + c;
}

// Runs a script on the set-up connection; on failure prints the server's message and the
// statement, and callers stop at the first false.
bool Exec(PgConnection& db, const std::string& sql)
{
    // Set-up of millions of rows: longer than a station's statements may take.
    db.Exec("SET statement_timeout = 0");
    PgResult r = db.Script(sql);
    if (!r.Ok()) {
        std::fprintf(stderr, "bench_pgpool: %s\n  %s\n", r.Message().c_str(), sql.c_str());
        return false;
    }
    return true;
}

// Takes the vector by value so sorting leaves the caller's copy alone; index p·n capped at the
// last element: 200 batches at p = 0.99 give index 198, 5 values at p = 0.5 give index 2; empty
// gives 0.
double Percentile(std::vector<double> v, double p)
{
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
    return v[i];
}

// History and pool are filled with plain SQL outside the timing; the store's duplicate check and
// its import are then timed as two stages of one measurement.
bool BenchImport(PgServer& server, PgConnection& db)
{
    std::printf("== import: 100,000 IDs (1,000 handed out before) into a pool of 100,000, checked against "
                "1,000,000 records\n");
    const auto fill = Clock::now();
    // History p2pids read hist<g>:key:pid and pool ones pool<g>:key:pid, all of type 5.
    if (!Exec(db, "INSERT INTO benchmate_history (id_type, serial_no, p2pid, p2pdata, import_time, station) "
                  "SELECT 5, convert_to('HSN' || g, 'UTF8'), convert_to('hist' || g || ':key:pid', 'UTF8'), "
                  "convert_to(md5(g::text), 'UTF8'), now(), 'fixture' FROM generate_series(1, 1000000) g") ||
        !Exec(db, "INSERT INTO benchmate_pool (id_type, p2pid, p2pdata) "
                  "SELECT 5, convert_to('pool' || g || ':key:pid', 'UTF8'), convert_to(md5(g::text), 'UTF8') "
                  "FROM generate_series(1, 100000) g") ||
        !Exec(db, "VACUUM ANALYZE benchmate_identity") || !Exec(db, "CHECKPOINT")) {
        return false;
    }
    std::printf("fixture written in %.1f s (not measured)\n", Seconds(fill));

    std::vector<std::string> ids;
    std::vector<PgImportEntry> entries;
    for (int i = 0; i < 100000; ++i) {
        char id[64];
        if (i % 100 == 0) {
            // One in a hundred handed out before (case aside): found, left out.
            std::snprintf(id, sizeof id, "HIST%d:%08x:cvipc7k2m9q4x1ta", 1 + i * 7, i * 2654435761u);
        } else {
            std::snprintf(id, sizeof id, "new%07d:%08x:cvipc7k2m9q4x1ta", i, i * 2654435761u);
        }
        ids.emplace_back(id);
        // Each entry's data is its ID written twice.
        entries.push_back({id, std::string(id) + std::string(id)});
    }
    // The link starts in the background; the loop waits up to 30 s for it to come up and goes on
    // after that either way.
    PgLink link(server.Uri(), nullptr, PgPoolStore::CheckSchema);
    PgPoolStore store(link, "bench");
    link.Start();
    const auto wait = Clock::now();
    while (!link.IsUp() && Seconds(wait) < 30) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto start = Clock::now();
    std::vector<bool> found;
    // found receives one flag per ID and is handed to Import, so the flagged IDs are left out of
    // the write.
    if (store.FindDuplicates(kImportType, ids, found) != PgPoolStore::Outcome::Ok) {
        std::fprintf(stderr, "bench_pgpool: %s\n", store.LastError().c_str());
        return false;
    }
    const double check = Seconds(start);
    int64_t stored = 0;
    if (store.Import(kImportType, entries, &found, stored) != PgPoolStore::Outcome::Ok) {
        std::fprintf(stderr, "bench_pgpool: %s\n", store.LastError().c_str());
        return false;
    }
    const double total = Seconds(start);
    const auto dups = std::count(found.begin(), found.end(), true);
    std::printf("duplicate check %.2f s, write %.2f s, import %.2f s in all (goal < 5 s); "
                "%lld stored, %lld found as duplicates\n",
                check, total - check, total, static_cast<long long>(stored), static_cast<long long>(dups));
    return true;
}

// Totals over all stations: rate, batch latency percentiles in milliseconds, and result counts.
struct HandOutFigures {
    double perSecond = 0;
    double p50 = 0;
    double p99 = 0;
    long long handedOut = 0;
    long long failed = 0;
};

// Each station gets its own link, store and thread; every thread spins until go is set so all
// start together, then hands out batches until its own clock passes `seconds`.
HandOutFigures BenchHandOut(PgServer& server, int stations, int batch, double seconds)
{
    struct Station {
        explicit Station(const std::string& uri, const std::string& name)
            : link(uri, nullptr, PgPoolStore::CheckSchema), store(link, name)
        {
            link.Start();
        }
        PgLink link;
        PgPoolStore store;
        // One sample per HandOutBatch call, kept per station so threads never share it.
        std::vector<double> batchMs;
        long long handedOut = 0;
        long long failed = 0;
    };
    std::vector<std::unique_ptr<Station>> all;
    for (int s = 0; s < stations; ++s) {
        all.push_back(std::make_unique<Station>(server.Uri(), "station" + std::to_string(s)));
    }
    for (auto& s : all) {
        const auto wait = Clock::now();
        while (!s->link.IsUp() && Seconds(wait) < 30) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int s = 0; s < stations; ++s) {
        threads.emplace_back([&, s] {
            Station& st = *all[static_cast<size_t>(s)];
            // Busy-waits on the atomic so no station starts before the others are created.
            while (!go) {
                std::this_thread::yield();
            }
            const auto start = Clock::now();
            long long n = 0;
            std::vector<PgHandOutRequest> requests(static_cast<size_t>(batch));
            std::vector<PgHandOutResult> results;
            while (Seconds(start) < seconds) {
                for (auto& r : requests) {
                    char serial[48];
                    // Serials are unique per station and per request: station 2, request 15 gives
                    // CAM-2-000000015.
                    std::snprintf(serial, sizeof serial, "CAM-%d-%09lld", s, n++);
                    r.serialNo = serial;
                    r.uuid = serial;
                    r.deviceType = "IPC";
                }
                const auto t = Clock::now();
                st.store.HandOutBatch(kHandOutType, requests, results);
                st.batchMs.push_back(Seconds(t) * 1000);
                for (const auto& r : results) {
                    // Any status other than HandedOut counts as failed.
                    if (r.status == PgHandOutResult::Status::HandedOut) {
                        st.handedOut++;
                    } else {
                        st.failed++;
                    }
                }
            }
        });
    }
    // Wall time starts just before release and ends once every thread has joined, so it includes
    // the slowest station's last batch.
    const auto start = Clock::now();
    go = true;
    for (auto& t : threads) {
        t.join();
    }
    const double elapsed = Seconds(start);
    HandOutFigures f;
    std::vector<double> ms;
    for (auto& s : all) {
        f.handedOut += s->handedOut;
        f.failed += s->failed;
        ms.insert(ms.end(), s->batchMs.begin(), s->batchMs.end());
    }
    // Hand-outs over wall time: 120,000 in 10 s give 12,000 per second.
    f.perSecond = static_cast<double>(f.handedOut) / elapsed;
    f.p50 = Percentile(ms, 0.50);
    f.p99 = Percentile(ms, 0.99);
    return f;
}

} // namespace

int main(int argc, char** argv)
{
    double seconds = 10;
    int stations = 4;
    int batch = 64;
    bool import = true;
    // An unknown argument, or an option without its value, prints the usage and exits with 2.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
        } else if (a == "--stations" && i + 1 < argc) {
            stations = std::atoi(argv[++i]);
        } else if (a == "--batch" && i + 1 < argc) {
            batch = std::atoi(argv[++i]);
        } else if (a == "--no-import") {
            import = false;
        } else {
            std::fprintf(stderr, "usage: bench_pgpool [--seconds 10] [--stations 4] [--batch 64] [--no-import]\n");
            return 2;
        }
    }
    if (const std::string missing = PgServer::Missing(); !missing.empty()) {
        std::fprintf(stderr, "bench_pgpool: missing %s\n", missing.c_str());
        return 1;
    }
    PgServer::Options options;
    options.durable = true;
    options.maxConnections = 100;
    PgServer server(options);
    std::string error;
    if (!server.Start(&error)) {
        std::fprintf(stderr, "bench_pgpool: %s\n", error.c_str());
        return 1;
    }
    auto db = PgConnection::Open(server.Uri(), &error);
    int found = 0;
    // The schema must come out newly created, so the run always starts from an empty database.
    if (db == nullptr || PgSchema::Init(*db, &found, &error) != PgSchema::Outcome::Created) {
        std::fprintf(stderr, "bench_pgpool: %s\n", error.c_str());
        return 1;
    }
    std::printf("PostgreSQL 15, fsync on, synchronous_commit on; %s\n", Load().c_str());
    if (import && !BenchImport(server, *db)) {
        return 1;
    }

    // Enough entries for both hand-out runs at any speed this machine reaches.
    const long long poolSize = static_cast<long long>(seconds * 30000) * 2 + 100000;
    // Type 3 pool sized from the run length: 10 s give 10 · 30,000 · 2 + 100,000 = 700,000
    // entries.
    if (!Exec(*db, "INSERT INTO benchmate_pool (id_type, p2pid, p2pdata) SELECT 3, convert_to('TUTK-' || g, 'UTF8'), "
                   "convert_to(md5(g::text), 'UTF8') FROM generate_series(1, " +
                       std::to_string(poolSize) + ") g") ||
        !Exec(*db, "VACUUM ANALYZE benchmate_identity") || !Exec(*db, "CHECKPOINT")) {
        return 1;
    }
    // The engine's limit first, then the store, each after a VACUUM: the entries a run takes
    // leave dead index entries at the head of the pool that the next run would walk through.
    if (!Exec(*db, "VACUUM ANALYZE benchmate_identity") || !Exec(*db, "CHECKPOINT")) {
        return 1;
    }
    std::printf("== pgbench, the hand-out transaction, %d clients, %.0f s; %s\n", stations, seconds, Load().c_str());
    // pgbench runs one client per station; its rate is the reference the store's rate is compared
    // to.
    const double limit = BenchPgbench(server, "postgres", stations, batch, seconds);
    if (!Exec(*db, "VACUUM ANALYZE benchmate_identity") || !Exec(*db, "CHECKPOINT")) {
        return 1;
    }
    std::printf("== hand-out: %d stations, batches of %d new cameras, %.0f s; %s\n", stations, batch, seconds,
                Load().c_str());
    const HandOutFigures f = BenchHandOut(server, stations, batch, seconds);
    std::printf("PgPoolStore::HandOutBatch: %.0f hand-outs/s (%lld handed out, %lld not), batch p50 %.1f ms, "
                "p99 %.1f ms\n",
                f.perSecond, f.handedOut, f.failed, f.p50, f.p99);
    // Printed only when pgbench gave a positive rate: 9,000 against 12,000 prints 75 %.
    if (limit > 0) {
        std::printf("PgPoolStore reaches %.0f %% of pgbench's %.0f hand-outs/s (aim: at least 70 %%)\n",
                    100.0 * f.perSecond / limit, limit);
    }
    bool ok = false;
    // Counts pool entries whose folded ID of the same type is also in history, and the type 3
    // records history holds; only printed.
    const std::string check =
        server.Sql("SELECT (SELECT count(*) FROM benchmate_pool p JOIN benchmate_history h ON h.id_type = p.id_type "
                   "AND h.p2pid_fold = p.p2pid_fold) || ' in both, ' || (SELECT count(*) FROM benchmate_history WHERE "
                   "id_type = 3) "
                   "|| ' records of type 3'",
                   "postgres", &ok);
    std::printf("after: %s; %s\n", check.c_str(), Load().c_str());
    return 0;
}
