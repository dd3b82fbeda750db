// The ID services on the shared pool as a factory runs them: four benchmate-idd on one durable
// PostgreSQL 15 database (a private server), each loaded by its own idapply --load at
// concurrency 64 (new cameras, 10 % asking twice), all at once. Next to it:
//  - pgbench running the hand-out transaction on the same server in the same run (the
//    engine's limit, as bench_pgpool measures it);
//  - the same four loads on four daemons with their own SQLite files (four stations today).
// Goals for the shared pool: together at least 3,000 new hand-outs/s, every load's p99 reply
// under 50 ms, no identity twice, none changed on re-ask. Prints the machine's load with each
// figure; other work on the machine moves them.
//
//   bench_sharedidd [--cameras 15000] [--daemons 4] [--concurrency 64] [--seconds 10] [--no-sqlite]

#include "app/ChildProcess.h"
#include "storage/CMyDataInfP2p.h"
#include "storage/LogSink.h"
#include "storage/StorageSite.h"
#include "storage/pg/PgConnection.h"
#include "storage/pg/PgSchema.h"
#include "tools/bench/PgBenchLimit.h"
#include "tools/support/PgServer.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Passed as the type to PrepareTypeFiles and ImportAvailableToDb for the local files. It matches
// the id_type 5 given to the Tuya rows inserted into benchmate_pool and counted in the history
// check.
constexpr int kTuya = 5;

// Reads the first three fields of /proc/loadavg, the 1, 5 and 15 minute load averages. If the file
// cannot be read, the three fields stay empty.
std::string Load()
{
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return "load average " + a + ", " + b + ", " + c;
}

// Runs a script that may hold several statements on the given connection. The timeout is lifted on
// that connection first, and a failure prints the server's message and returns false so main can
// stop.
bool Exec(PgConnection& db, const std::string& sql)
{
    // Set-up of millions of rows: longer than a station's statements may take.
    db.Exec("SET statement_timeout = 0");
    PgResult r = db.Script(sql);
    if (!r.Ok()) {
        std::fprintf(stderr, "bench_sharedidd: %s\n", r.Message().c_str());
    }
    return r.Ok();
}

// "<head><i><tail>" (GCC 12 warns falsely about "B" + std::to_string(i) + "-").
std::string Named(const char* head, size_t i, const char* tail = "")
{
    // The result is cut to 63 characters by snprintf. For example, Named("B", 2, "-") gives "B2-"
    // and Named("shared", 0) gives "shared0".
    char text[64];
    std::snprintf(text, sizeof text, "%s%zu%s", head, i, tail);
    return text;
}

// Reads the whole file on each call; Daemon::Start calls it again on each poll, so text appended
// since the last read is seen.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Parses the number that follows the first occurrence of label; atof skips leading blanks. For
// example, "p99 3.2 ms" with label "p99" gives 3.2. A missing label gives -1, and a label followed
// by no number gives 0.
double NumberAfter(const std::string& text, const std::string& label)
{
    const size_t at = text.find(label);
    return at == std::string::npos ? -1 : std::atof(text.c_str() + at + label.size());
}

// One benchmate-idd, its output in a file (it prints a line per hand-out).
class Daemon {
public:
    // Runs the daemon through /bin/sh only to send stdout and stderr into the file named by OUT.
    // The exec replaces the shell, so later signals reach the daemon itself. Port 0 is passed so
    // the port is read back from the output.
    bool Start(const std::string& documents, const std::string& url, const std::string& station)
    {
        out_ = documents + "/idd.out";
        std::filesystem::create_directories(documents);
        std::vector<std::string> env;
        env.push_back("BENCHMATE_POOL_URL=" + url);
        env.push_back("BENCHMATE_POOL_STATION=" + station);
        if (!child_.Start({"/bin/sh", "-c", "exec \"$0\" \"$@\" >\"$OUT\" 2>&1", BM_IDD_PROGRAM, "--documents",
                           documents, "--p2p-port", "0", "--no-mac"},
                          {.extraEnv = {env[0], env[1], "OUT=" + out_}})) {
            return false;
        }
        // With no pool URL the connected marker is the listening line itself, so a local daemon
        // needs just that line. A pooled daemon needs both lines.
        const std::string listening = "P2P ID service listening on UDP port ";
        const std::string connected = url.empty() ? listening : "\xe5\xb7\xb2\xe8\xbf\x9e\xe6\x8e\xa5"; // 已连接
        // Polls 600 times at 50 ms, about 30 s, before giving up and printing what the daemon
        // wrote.
        for (int i = 0; i < 600; ++i) {
            const std::string text = ReadFile(out_);
            const size_t at = text.find(listening);
            if (at != std::string::npos && text.find(connected) != std::string::npos) {
                // The port is the number written right after the listening text.
                port_ = std::atoi(text.c_str() + at + listening.size());
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::fprintf(stderr, "bench_sharedidd: benchmate-idd did not start:\n%s\n", ReadFile(out_).c_str());
        return false;
    }
    // Sends SIGTERM and waits a bounded time for the daemon to exit.
    void Stop()
    {
        child_.Signal(SIGTERM);
        child_.Wait(30000);
    }
    int Port() const { return port_; }

private:
    CChildProcess child_;
    std::string out_;
    int port_ = 0;
};

// Figures parsed from one idapply run. All fields stay zero when idapply cannot be started.
struct LoadFigures {
    long newHandOuts = 0;
    double seconds = 0;
    double p50 = 0, p99 = 0, max = 0;
    long duplicates = 0, changed = 0, unanswered = 0;
};

// Starts idapply against one daemon port and collects its piped stdout line by line until the
// stream ends. Each read is bounded by 600000. The figures are then picked out of the collected
// text with NumberAfter.
LoadFigures RunLoad(int port, int cameras, int concurrency, const std::string& prefix)
{
    CChildProcess child;
    LoadFigures f;
    if (!child.Start({BM_IDAPPLY_PROGRAM, "--load", std::to_string(cameras), "--concurrency",
                      std::to_string(concurrency), "--reask", "10", "--prefix", prefix, "--port", std::to_string(port),
                      "--type", "TUYA"},
                     {.output = ChildStream::Pipe})) {
        return f;
    }
    std::string text;
    for (std::string line; child.ReadLine(line, 600000);) {
        text += line + "\n";
    }
    child.Wait();
    f.newHandOuts = static_cast<long>(NumberAfter(text, "new hand-outs"));
    const size_t answers = text.find("answers");
    // The elapsed time is searched for only after "answers", so " in " matches that line and not
    // an earlier one.
    f.seconds = answers == std::string::npos ? 0 : NumberAfter(text.substr(answers), " in ");
    f.p50 = NumberAfter(text, "p50");
    f.p99 = NumberAfter(text, "p99");
    f.max = NumberAfter(text, "max");
    f.duplicates = static_cast<long>(NumberAfter(text, "duplicate identities"));
    f.changed = static_cast<long>(NumberAfter(text, "changed on re-ask"));
    f.unanswered = static_cast<long>(NumberAfter(text, "unanswered cameras"));
    return f;
}

// The loads at once, one per daemon; prints each and the sum. Returns the new hand-outs/s.
double RunLoads(const char* what, std::vector<std::unique_ptr<Daemon>>& daemons, int cameras, int concurrency)
{
    // Flushed at once so the heading is printed before the loads start, which take seconds.
    std::printf("== %s: %zu daemons, idapply --load %d --concurrency %d --reask 10 each; %s\n", what, daemons.size(),
                cameras, concurrency, Load().c_str());
    std::fflush(stdout);
    std::vector<std::future<LoadFigures>> runs;
    const auto start = std::chrono::steady_clock::now();
    // Each load runs on its own thread via std::async, so all loads start together. The prefixes
    // "B0-", "B1-" and so on keep each load's cameras apart.
    for (size_t i = 0; i < daemons.size(); ++i) {
        const int port = daemons[i]->Port();
        runs.push_back(
            std::async(std::launch::async, [=] { return RunLoad(port, cameras, concurrency, Named("B", i, "-")); }));
    }
    long total = 0;
    double worstP99 = 0;
    long dup = 0, changed = 0, unanswered = 0;
    // get() blocks until that load is done, so results print in daemon order whichever finishes
    // first.
    for (size_t i = 0; i < runs.size(); ++i) {
        const LoadFigures f = runs[i].get();
        std::printf("  daemon %zu: %ld new hand-outs in %.2f s (%.0f/s), reply p50 %.1f ms, p99 %.1f ms, max %.1f ms; "
                    "duplicates %ld, changed %ld, unanswered %ld\n",
                    i, f.newHandOuts, f.seconds, f.seconds > 0 ? f.newHandOuts / f.seconds : 0, f.p50, f.p99, f.max,
                    f.duplicates, f.changed, f.unanswered);
        total += f.newHandOuts;
        worstP99 = std::max(worstP99, f.p99);
        dup += f.duplicates;
        changed += f.changed;
        unanswered += f.unanswered;
    }
    // Wall time spans all loads from the first start to the last finish. For example, 4 × 15,000
    // hand-outs over 20 s gives 3,000/s, below the sum of the per-daemon rates when the loads end
    // at different times.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double rate = total / seconds;
    std::printf("  together: %ld new hand-outs in %.2f s = %.0f/s, worst p99 %.1f ms, duplicates %ld, changed %ld, "
                "unanswered %ld; %s\n",
                total, seconds, rate, worstP99, dup, changed, unanswered, Load().c_str());
    return rate;
}

} // namespace

int main(int argc, char** argv)
{
    int cameras = 15000;
    int count = 4;
    int concurrency = 64;
    double seconds = 10;
    bool sqlite = true;
    // A flag without its value, or any unknown argument, prints the usage and exits with 2.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--cameras" && i + 1 < argc) {
            cameras = std::atoi(argv[++i]);
        } else if (a == "--daemons" && i + 1 < argc) {
            count = std::atoi(argv[++i]);
        } else if (a == "--concurrency" && i + 1 < argc) {
            concurrency = std::atoi(argv[++i]);
        } else if (a == "--seconds" && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
        } else if (a == "--no-sqlite") {
            sqlite = false;
        } else {
            std::fprintf(stderr, "usage: bench_sharedidd [--cameras 15000] [--daemons 4] [--concurrency 64] "
                                 "[--seconds 10] [--no-sqlite]\n");
            return 2;
        }
    }
    // Missing returns a non-empty description when something needed to run the server is absent.
    if (const std::string missing = PgServer::Missing(); !missing.empty()) {
        std::fprintf(stderr, "bench_sharedidd: missing %s\n", missing.c_str());
        return 1;
    }
    PgServer::Options options;
    options.durable = true;
    PgServer server(options);
    std::string error;
    if (!server.Start(&error) || !server.CreateDatabase("pool")) {
        std::fprintf(stderr, "bench_sharedidd: %s\n", error.c_str());
        return 1;
    }
    auto db = PgConnection::Open(server.Uri("pool"), &error);
    int found = 0;
    // Schema creation must report Created, so the pool database is known to be fresh. Any other
    // outcome stops the run.
    if (db == nullptr || PgSchema::Init(*db, &found, &error) != PgSchema::Outcome::Created) {
        std::fprintf(stderr, "bench_sharedidd: %s\n", error.c_str());
        return 1;
    }
    // Gives 10 % more IDs than all loads together plus 1,000. With 4 daemons and 15,000 cameras
    // that is 60,000 × 11 / 10 + 1,000 = 67,000.
    const long pool = static_cast<long>(count) * cameras * 11 / 10 + 1000;
    // Builds IDs like TUYA000000042:k for g = 42, with p2pdata as the hex text of that ID. The
    // local files at the end are filled with the same form.
    const std::string id = "convert_to('TUYA' || lpad(g::text, 9, '0') || ':k', 'UTF8')";
    // A second set of id_type 3 rows is sized seconds × 30,000 + 100,000, which is 400,000 for 10
    // s.
    if (!Exec(*db, "INSERT INTO benchmate_pool (id_type, p2pid, p2pdata) SELECT 5, " + id + ", convert_to(encode(" +
                       id + ", 'hex'), 'UTF8') FROM generate_series(1, " + std::to_string(pool) + ") g") ||
        !Exec(*db, "INSERT INTO benchmate_pool (id_type, p2pid, p2pdata) SELECT 3, convert_to('TUTK-' || g, 'UTF8'), "
                   "convert_to(md5(g::text), 'UTF8') FROM generate_series(1, " +
                       std::to_string(static_cast<long>(seconds * 30000) + 100000) + ") g") ||
        !Exec(*db, "VACUUM ANALYZE") || !Exec(*db, "CHECKPOINT")) {
        return 1;
    }
    std::printf("PostgreSQL 15, fsync on, synchronous_commit on; pool of %ld Tuya IDs; %s\n", pool, Load().c_str());

    std::printf("== pgbench, the hand-out transaction, %d clients x batches of 64, %.0f s; %s\n", count, seconds,
                Load().c_str());
    // Measures the engine's limit before the daemons run. It is used only when positive.
    const double limit = BenchPgbench(server, "pool", count, 64, seconds);
    // Tidies the identity table after pgbench's rows so the daemons start from fresh statistics
    // and a checkpoint.
    Exec(*db, "VACUUM ANALYZE benchmate_identity");
    Exec(*db, "CHECKPOINT");

    // The working folder is named by process ID, so runs at the same time do not share it.
    const std::filesystem::path work =
        std::filesystem::temp_directory_path() / ("bench_sharedidd-" + std::to_string(getpid()));
    std::vector<std::unique_ptr<Daemon>> daemons;
    for (size_t i = 0; i < static_cast<size_t>(count); ++i) {
        daemons.push_back(std::make_unique<Daemon>());
        // Every daemon uses the same pool URL but its own documents folder and station name, S0,
        // S1 and so on.
        if (!daemons.back()->Start(work / Named("shared", i), server.Uri("pool"), Named("S", i))) {
            return 1;
        }
    }
    const double shared = RunLoads("shared pool", daemons, cameras, concurrency);
    // The daemons are stopped before the SQL check, so the counts read the final state. The vector
    // is then reused for the SQLite phase.
    for (auto& d : daemons) {
        d->Stop();
    }
    daemons.clear();
    bool ok = false;
    // Reports three counts: pool rows matched in history on (id_type, p2pid_fold), the keys
    // recorded more than once in history, and the history rows of type 5.
    const std::string check = server.Sql(
        "SELECT (SELECT count(*) FROM benchmate_pool p JOIN benchmate_history h USING (id_type, p2pid_fold)) || ' in "
        "pool and history, ' || (SELECT count(*) FROM (SELECT 1 FROM benchmate_history GROUP BY id_type, p2pid_fold "
        "HAVING count(*) > 1) d) || ' recorded twice, ' || (SELECT count(*) FROM benchmate_history WHERE id_type = 5) "
        "|| ' records of the daemons'",
        "pool", &ok);
    std::printf("  by SQL: %s\n", check.c_str());
    if (limit > 0) {
        std::printf("  the daemons reach %.0f %% of pgbench's %.0f hand-outs/s\n", 100.0 * shared / limit, limit);
    }

    // Each local station is filled with the same cameras × 11 / 10 IDs, for example 16,500 for
    // 15,000. Their files are separate, so the sets do not overlap.
    if (sqlite) {
        // Four stations as today: each its own files, filled as an import leaves them.
        for (size_t i = 0; i < static_cast<size_t>(count); ++i) {
            const std::string docs = (work / Named("local", i)).string();
            CMyDataInfP2p files(StorageSiteIn(docs + "/crv", std::make_shared<NoLogSink>()));
            files.PrepareTypeFiles(kTuya);
            std::vector<ImportEntry> entries;
            for (long n = 1; n <= cameras * 11 / 10; ++n) {
                char text[32];
                std::snprintf(text, sizeof text, "TUYA%09ld:k", n);
                std::string hex;
                // Hex-encodes each byte in lower case, which gives the same text as encode(...,
                // 'hex') on the server side.
                for (const char* c = text; *c != '\0'; ++c) {
                    char two[3];
                    std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(*c));
                    hex += two;
                }
                entries.push_back({text, hex});
            }
            files.ImportAvailableToDb(kTuya, entries);
            daemons.push_back(std::make_unique<Daemon>());
            // An empty URL and station make the daemon use its own files, and Start then waits for
            // the listening line only.
            if (!daemons.back()->Start(docs, "", "")) {
                return 1;
            }
        }
        RunLoads("SQLite files, one set per daemon", daemons, cameras, concurrency);
        for (auto& d : daemons) {
            d->Stop();
        }
    }
    // Removes the working folder with an error_code, so a failure to remove it does not throw at
    // exit.
    std::error_code ec;
    std::filesystem::remove_all(work, ec);
    return 0;
}
