/*
 * Provides the shared-pool test program's helpers: a PostgreSQL server handed to
 * RunTestsWithPgServer in main, databases and SQL checks against it, and runners for the pool
 * programs as child processes. RunProgram runs one program to its end and collects its merged
 * output lines. DaemonRun keeps one daemon alive while a reader thread appends its lines to a
 * mutex-guarded list, which Count, WaitFor and Output read. RunTogether runs several RunProgram
 * calls at once, each held at a file barrier until all are waiting. Helpers that take a server use
 * g_server when given nullptr and dereference it unchecked, so they are only for cases that run
 * with a server.
 */
#include "tests/sharedpool/SharedPoolSuite.h"

#include "app/ChildProcess.h"
#include "tests/support/TempDir.h"
#include "tools/support/PgServer.h"
#include "tools/support/PgTestMain.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <sys/wait.h>

namespace {

// The suite's server, given to RunTestsWithPgServer by main and used by every helper below that is
// passed no server.
PgServer* g_server = nullptr;

} // namespace

PgServer* SuiteServer()
{
    return g_server;
}

std::string NewDatabase(const std::string& prefix)
{
    // One counter is shared by all prefixes and the whole program, so names never repeat:
    // NewDatabase("a") then NewDatabase("b") gives "a1" then "b2".
    static int n = 0;
    const std::string name = prefix + std::to_string(++n);
    // A failed create becomes a test failure, but the name is still returned.
    EXPECT_TRUE(g_server->CreateDatabase(name)) << name;
    return name;
}

bool ProgramRun::Has(const std::string& utf8) const
{
    // Searches the joined text, so a needle holding "\n" can match across two lines.
    return Text().find(utf8) != std::string::npos;
}

std::string ProgramRun::Text() const
{
    std::string all;
    // Every line, the last included, ends in "\n"; a run with no lines gives "".
    for (const std::string& l : lines) {
        all += l + "\n";
    }
    return all;
}

ProgramRun RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv, int timeoutMs)
{
    CChildProcess child;
    ProgramRun run;
    // Standard error joins standard output in the pipe, in the order written.
    std::vector<std::string> shell = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1"};
    // In the sh -c script, $0 is argv[0] and "$@" the rest; exec replaces the shell, so the exit
    // status is the program's own.
    shell.insert(shell.end(), argv.begin(), argv.end());
    // When the start fails, the run comes back with status -1 and no lines.
    if (!child.Start(shell, {.output = ChildStream::Pipe, .extraEnv = extraEnv})) {
        return run;
    }
    // Each ReadLine call gets the full timeoutMs, so a program that keeps writing can run longer
    // than timeoutMs in all; the loop ends at end of output or at a silence of timeoutMs.
    for (std::string line; child.ReadLine(line, timeoutMs);) {
        run.lines.push_back(line);
    }
    // Wait gets another timeoutMs of its own after the output has ended.
    run.status = child.Wait(timeoutMs);
    return run;
}

// ---------------------------------------------------------------------------------------

DaemonRun::~DaemonRun()
{
    // A daemon still owned is killed, which also joins the reader thread.
    if (child_ != nullptr) {
        Kill();
    }
}

bool DaemonRun::Start(const std::string& url, const std::string& station, const std::string& documents,
                      bool waitConnected)
{
    // A second Start ends the earlier child and its reader first, so only one reader ever touches
    // lines_.
    if (child_ != nullptr) {
        Kill();
    }
    {
        std::lock_guard<std::mutex> lk(mutex_);
        // Cleared so that Count, WaitFor and Output see this run's output only.
        lines_.clear();
    }
    // stop_ must be false before the new reader starts, or it would leave at once; port_ stays 0
    // until the listening line is parsed.
    stop_ = false;
    port_ = 0;
    child_ = std::make_unique<CChildProcess>();
    // "--p2p-port 0" leaves the choice of port to the daemon; the port is read back from its
    // output below.
    const std::vector<std::string> argv = {"/bin/sh",      "-c",          "exec \"$0\" \"$@\" 2>&1",
                                           BM_IDD_PROGRAM, "--documents", documents,
                                           "--p2p-port",   "0",           "--no-mac"};
    if (!child_->Start(argv, {.output = ChildStream::Pipe,
                              .extraEnv = {"BENCHMATE_POOL_URL=" + url, "BENCHMATE_POOL_STATION=" + station}})) {
        // Without a child, Running is false and the destructor does nothing; no reader thread was
        // started.
        child_.reset();
        return false;
    }
    // Reads with a 50 ms wait, so the thread sees stop_ within about 50 ms; it loops until stop_,
    // not until the output ends, so End must set stop_ before it joins.
    reader_ = std::thread([this] {
        std::string line;
        while (!stop_) {
            if (child_->ReadLine(line, 50)) {
                std::lock_guard<std::mutex> lk(mutex_);
                lines_.push_back(line);
            }
        }
    });
    const std::string listening = "P2P ID service listening on UDP port ";
    // After 30 s without the line, false is returned with the child and reader left to Kill or the
    // destructor.
    if (!WaitFor(listening)) {
        return false;
    }
    {
        std::lock_guard<std::mutex> lk(mutex_);
        // Every matching line is parsed and the last wins; atoi reads the digits after the prefix,
        // e.g. "...UDP port 40123" gives 40123, and gives 0 when no digits follow.
        for (const std::string& l : lines_) {
            if (l.rfind(listening, 0) == 0) {
                port_ = static_cast<uint16_t>(std::atoi(l.c_str() + listening.size()));
            }
        }
    }
    // With waitConnected false, listening is enough; otherwise a second output line is awaited for
    // up to 30 s.
    return !waitConnected || WaitFor("\xe5\xb7\xb2\xe8\xbf\x9e\xe6\x8e\xa5\xe5\x85\xb1\xe4\xba\xab\xe5\x8f\xb7\xe6\xb1"
                                     "\xa0"); // 已连接共享号池
}

namespace {

// The child has ended (not yet reaped: its output may still be read).
bool Ended(pid_t pid)
{
    siginfo_t info{};
    // WNOWAIT leaves the child waitable for CChildProcess; with WNOHANG a live child leaves si_pid
    // at the zero set above, and an error return such as no such child also counts as ended.
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == pid;
}

} // namespace

bool DaemonRun::Running() const
{
    return child_ != nullptr && !Ended(child_->Pid());
}

void DaemonRun::End(int signal)
{
    if (child_ == nullptr) {
        return;
    }
    // The signal is sent, then the end is polled every 20 ms for at most 30 s.
    kill(child_->Pid(), signal);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!Ended(child_->Pid()) && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // What it wrote last is read before the reader stops.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Set only after the grace sleep, so the reader can take in the final lines before it leaves.
    stop_ = true;
    if (reader_.joinable()) {
        reader_.join();
    }
    // Kill ends a child that outlived the 30 s wait before child_ is released.
    child_->Kill();
    child_.reset();
}

void DaemonRun::Kill()
{
    End(SIGKILL);
}

void DaemonRun::Stop()
{
    End(SIGTERM);
}

int DaemonRun::Count(const std::string& utf8) const
{
    std::lock_guard<std::mutex> lk(mutex_);
    // Counts lines holding the text, not occurrences: a line holding it twice counts once.
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(),
                                          [&](const std::string& l) { return l.find(utf8) != std::string::npos; }));
}

std::string DaemonRun::Output() const
{
    std::lock_guard<std::mutex> lk(mutex_);
    std::string all;
    for (const std::string& l : lines_) {
        all += l + "\n";
    }
    return all;
}

bool DaemonRun::WaitFor(const std::string& utf8, int n, int ms) const
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // Polls every 20 ms; Count takes the lock on each pass, so the reader keeps appending
    // meanwhile; n of 0 or less returns true at once.
    while (Count(utf8) < n) {
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// ---------------------------------------------------------------------------------------

namespace {

double NumberAfter(const std::string& text, const std::string& label)
{
    const size_t at = text.find(label);
    // -1 when the label is missing; only the first occurrence counts, and atof skips spaces, e.g.
    // "new hand-outs      1200" gives 1200.
    return at == std::string::npos ? -1 : std::atof(text.c_str() + at + label.size());
}

} // namespace

LoadSummary RunIdApplyLoad(uint16_t port, int cameras, const std::string& prefix, int concurrency, int reask,
                           const std::string& type, int timeoutMs)
{
    // 600000 ms is RunProgram's read and wait timeout; timeoutMs goes to the tool as its own
    // --timeout.
    const ProgramRun run =
        RunProgram({BM_IDAPPLY_PROGRAM, "--load", std::to_string(cameras), "--concurrency", std::to_string(concurrency),
                    "--reask", std::to_string(reask), "--prefix", prefix, "--timeout", std::to_string(timeoutMs),
                    "--port", std::to_string(port), "--type", type},
                   {}, 600000);
    LoadSummary s;
    s.status = run.status;
    s.text = run.Text();
    // A missing label gives -1, the same as the LoadSummary defaults.
    s.newHandOuts = static_cast<long>(NumberAfter(s.text, "new hand-outs"));
    s.duplicates = static_cast<long>(NumberAfter(s.text, "duplicate identities"));
    s.changed = static_cast<long>(NumberAfter(s.text, "changed on re-ask"));
    s.unanswered = static_cast<long>(NumberAfter(s.text, "unanswered cameras"));
    s.p50 = NumberAfter(s.text, "latency ms          p50");
    // Finds the first "p99" anywhere in the text, not only after the p50 label.
    s.p99 = NumberAfter(s.text, "p99");
    return s;
}

std::string AskOnce(uint16_t port, const std::string& serial, const std::string& type)
{
    const ProgramRun run = RunProgram(
        {BM_IDAPPLY_PROGRAM, "--port", std::to_string(port), "--type", type, "--serial", serial, "--wait", "3000"}, {});
    for (const std::string& l : run.lines) {
        // "identity   " is 11 characters, so substr(11) is the rest of the line; the first such
        // line wins.
        if (l.rfind("identity   ", 0) == 0) {
            return l.substr(11);
        }
    }
    return "";
}

void FillPool(const std::string& database, int type, const std::string& prefix, int count, const PgServer* server)
{
    bool ok = false;
    // The SQL expression builds prefix plus an 8-digit zero-padded number, e.g. prefix "T" and i =
    // 42 give "T00000042"; P2PDATA is the hex of those same bytes.
    const std::string id = "convert_to('" + prefix + "' || lpad(i::text, 8, '0'), 'UTF8')";
    (server != nullptr ? server : g_server)
        ->Sql("INSERT INTO benchmate_pool (id_type, p2pid, p2pdata) SELECT " + std::to_string(type) + ", " + id +
                  ", convert_to(encode(" + id + ", 'hex'), 'UTF8') FROM generate_series(1, " + std::to_string(count) +
                  ") i",
              database, &ok);
    EXPECT_TRUE(ok);
}

long SqlCount(const std::string& database, const std::string& sql, const PgServer* server)
{
    bool ok = false;
    const std::string out = (server != nullptr ? server : g_server)->Sql(sql, database, &ok);
    EXPECT_TRUE(ok) << sql;
    // -1 when the query failed, which is also a test failure; otherwise atol reads the leading
    // number of the output.
    return ok ? std::atol(out.c_str()) : -1;
}

void ExpectInvariants(const std::string& database, int type, long imported, const PgServer* server)
{
    const std::string t = std::to_string(type);
    // The first three checks expect no rows. The UNION count dedups pool and history together,
    // while the sum below counts every row; both equal to imported means no identity lost, added
    // or in both tables.
    EXPECT_EQ(SqlCount(database,
                       "SELECT count(*) FROM benchmate_pool p JOIN benchmate_history h "
                       "ON h.id_type = p.id_type AND h.p2pid_fold = p.p2pid_fold",
                       server),
              0)
        << "an identity in the pool and the history at once";
    EXPECT_EQ(SqlCount(database,
                       "SELECT count(*) FROM (SELECT 1 FROM benchmate_history "
                       "GROUP BY id_type, lower(encode(p2pid, 'escape')) HAVING count(*) > 1) d",
                       server),
              0)
        << "an identity recorded twice";
    EXPECT_EQ(SqlCount(database,
                       "SELECT count(*) FROM (SELECT 1 FROM benchmate_history "
                       "GROUP BY id_type, serial_no HAVING count(*) > 1) d",
                       server),
              0)
        << "a camera with two identities";
    EXPECT_EQ(SqlCount(database,
                       "SELECT count(*) FROM (SELECT p2pid FROM benchmate_pool WHERE id_type = " + t +
                           " UNION SELECT p2pid FROM benchmate_history WHERE id_type = " + t + ") u",
                       server),
              imported)
        << "identities lost or added";
    EXPECT_EQ(SqlCount(database,
                       "SELECT (SELECT count(*) FROM benchmate_pool WHERE id_type = " + t +
                           ") + (SELECT count(*) FROM benchmate_history WHERE id_type = " + t + ")",
                       server),
              imported);
}

std::string UriAs(const std::string& database, const std::string& role)
{
    std::string uri = g_server->Uri(database);
    const std::string user = std::string("&user=") + PgServer::kUser;
    const size_t at = uri.find(user);
    // Only the first "&user=<kUser>" is replaced, e.g. by "&user=reader"; when it is absent, the
    // role is appended.
    return at == std::string::npos ? uri + "&user=" + role : uri.replace(at, user.size(), "&user=" + role);
}

std::vector<std::string> PgClient(const std::string& program, const PgServer* server)
{
    std::vector<std::string> argv = {std::string(PgServer::kBinDir) + "/" + program};
    // ClientArgs is split at whitespace; no quoting is honoured.
    std::istringstream args((server != nullptr ? server : g_server)->ClientArgs());
    for (std::string a; args >> a;) {
        argv.push_back(a);
    }
    return argv;
}

std::vector<ProgramRun> RunTogether(const std::vector<std::vector<std::string>>& argvs,
                                    const std::vector<std::vector<std::string>>& envs, int timeoutMs)
{
    TempDir barrier;
    const std::string go = barrier / "go";
    // Bounded: a program whose barrier never opens starts after about 20 s anyway.
    const std::string wait = "touch \"$1\"; i=0; while [ ! -e \"$2\" ] && [ $i -lt 4000 ]; do sleep 0.005; "
                             "i=$((i+1)); done; shift 2; exec \"$0\" \"$@\"";
    std::vector<ProgramRun> runs(argvs.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < argvs.size(); ++i) {
        // argvs[i][0] becomes $0, so every argv must be non-empty, and envs needs an entry for
        // each.
        std::vector<std::string> argv = {"/bin/sh", "-c", wait, argvs[i][0], barrier / std::to_string(i), go};
        argv.insert(argv.end(), argvs[i].begin() + 1, argvs[i].end());
        // argv and env are copied into the lambda; each thread writes only runs[i], so no lock is
        // needed.
        threads.emplace_back(
            [&runs, i, argv, env = envs[i], timeoutMs] { runs[i] = RunProgram(argv, env, timeoutMs); });
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // One 20 s deadline covers all ready files, after which the gate opens anyway.
    for (size_t i = 0; i < argvs.size() && std::chrono::steady_clock::now() < end; ++i) {
        while (!std::filesystem::exists(barrier / std::to_string(i)) && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    // Creating the gate file releases every waiting wrapper at once.
    WriteFileBytes(go, "");
    // Joined before returning, so runs and the barrier folder outlive every thread.
    for (std::thread& t : threads) {
        t.join();
    }
    return runs;
}

StoreStation::StoreStation(const std::string& uri, const std::string& name)
    : link(uri, nullptr, PgPoolStore::CheckSchema), store(link, name)
{
    link.Start();
}

long IdentityKeysTwice(const std::string& database, const PgServer* server)
{
    // Counts the (id_type, key) groups held by more than one row.
    return SqlCount(database,
                    "SELECT count(*) FROM (SELECT id_type, benchmate_identity_key(id_type, p2pid) k "
                    "FROM benchmate_identity GROUP BY 1, 2 HAVING count(*) > 1) d",
                    server);
}

std::vector<std::string> PoolToolEnv(const std::string& documents, const std::string& url, const std::string& station)
{
    return {"BENCHMATE_DOCUMENTS=" + documents, "BENCHMATE_POOL_URL=" + url, "BENCHMATE_POOL_STATION=" + station};
}

ProgramRun RunPoolTool(std::vector<std::string> args, const std::string& documents, const std::string& url,
                       const std::string& station)
{
    // The tool's path becomes argv[0], before the given arguments.
    args.insert(args.begin(), BM_POOL_PROGRAM);
    return RunProgram(args, PoolToolEnv(documents, url, station));
}

int main(int argc, char** argv)
{
    return RunTestsWithPgServer(argc, argv, g_server);
}
