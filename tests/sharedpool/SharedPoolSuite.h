#pragma once

#include "app/ChildProcess.h"
#include "storage/pg/PgLink.h"
#include "storage/pg/PgPoolStore.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class PgServer;

// The programs of the shared pool run against one private PostgreSQL server that the test
// program starts (main in SharedPoolSuite.cpp); every case works in a database of its own.

// The server, or nullptr when its binaries are missing (the cases skip then).
PgServer* SuiteServer();
// A new empty database's name ("<prefix><n>").
std::string NewDatabase(const std::string& prefix);

// A program run to its end: exit status (-1 when it did not end in time or by a signal) and
// its standard output, UTF-8, line by line.
struct ProgramRun {
    int status = -1;
    std::vector<std::string> lines;
    bool Has(const std::string& utf8) const;
    std::string Text() const;
};
// extraEnv: "NAME=value" entries over this process's environment.
ProgramRun RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                      int timeoutMs = 60000);
// What benchmate-pool reads from its environment: the documents folder, the shared pool, the
// station's name.
std::vector<std::string> PoolToolEnv(const std::string& documents, const std::string& url,
                                     const std::string& station = "line-7");
// benchmate-pool ARGS in that environment.
ProgramRun RunPoolTool(std::vector<std::string> args, const std::string& documents, const std::string& url,
                       const std::string& station = "line-7");

// A benchmate-idd on the shared pool (P2P service only, any free port), its output kept.
class DaemonRun {
public:
    DaemonRun() = default;
    ~DaemonRun();
    DaemonRun(const DaemonRun&) = delete;
    DaemonRun& operator=(const DaemonRun&) = delete;

    // Starts it on its own documents folder and waits until it listens and its link is up
    // (waitConnected) or at least tried. false when it did not start.
    bool Start(const std::string& url, const std::string& station, const std::string& documents,
               bool waitConnected = true);
    uint16_t Port() const { return port_; }
    bool Running() const;
    // SIGKILL, or SIGTERM and a clean end; the output stays readable.
    void Kill();
    void Stop();
    // Output lines holding the text (UTF-8).
    int Count(const std::string& utf8) const;
    std::string Output() const;
    // Waits until Count(utf8) >= n.
    bool WaitFor(const std::string& utf8, int n = 1, int ms = 30000) const;

private:
    void End(int signal);

    std::unique_ptr<CChildProcess> child_;
    std::thread reader_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    uint16_t port_ = 0;
};

// idapply's load mode against a port: its summary, parsed.
struct LoadSummary {
    int status = -1;
    long newHandOuts = -1;
    long duplicates = -1;
    long changed = -1;
    long unanswered = -1;
    double p50 = 0, p99 = 0;
    std::string text;
};
LoadSummary RunIdApplyLoad(uint16_t port, int cameras, const std::string& prefix, int concurrency = 16, int reask = 10,
                           const std::string& type = "TUYA", int timeoutMs = 3000);
// One request as a camera sends it: the identity answered, "" when none came.
std::string AskOnce(uint16_t port, const std::string& serial, const std::string& type = "TUYA");

// Fills the pool of a type with `count` identities "<prefix><8 digits>" (P2PDATA their hex).
// server: the suite's when nullptr.
void FillPool(const std::string& database, int type, const std::string& prefix, int count,
              const PgServer* server = nullptr);
// The rules that hold after anything: no identity in pool and history at once, none recorded
// twice, no camera with two, and every one of the `imported` identities of the type in
// exactly one of the two. Adds failures to the running test.
void ExpectInvariants(const std::string& database, int type, long imported, const PgServer* server = nullptr);
// A count by SQL.
long SqlCount(const std::string& database, const std::string& sql, const PgServer* server = nullptr);

// The suite server's URI of a database for another login (the socket trusts every role).
std::string UriAs(const std::string& database, const std::string& role);
// A client program of the server's binaries (pg_dump, psql, ...) with the arguments that point
// it at the suite's server, or `server`.
std::vector<std::string> PgClient(const std::string& program, const PgServer* server = nullptr);

// Programs started together: each waits at a barrier (a file the test creates once all are
// waiting) before it execs, so their work overlaps. Each runs to its end.
std::vector<ProgramRun> RunTogether(const std::vector<std::vector<std::string>>& argvs,
                                    const std::vector<std::vector<std::string>>& envs, int timeoutMs = 120000);

// A station on the shared pool through PgPoolStore: its own link, up when Up() says so.
struct StoreStation {
    StoreStation(const std::string& uri, const std::string& name);
    bool Up(int ms = 15000) { return link.WaitFirstAttempt(ms); }
    PgLink link;
    PgPoolStore store;
};

// Rows of benchmate_identity that share an identity key with another (0 when the table keeps
// its promise).
long IdentityKeysTwice(const std::string& database, const PgServer* server = nullptr);
