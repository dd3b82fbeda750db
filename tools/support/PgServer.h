#pragma once

#include <string>
#include <sys/types.h>

// A private PostgreSQL 15 server from Debian's packages for tests and benchmarks: its own
// cluster in a temporary folder, reached only through a unix socket in that folder (no TCP
// listener). As root (CI) the server runs as the unprivileged "postgres" (or "nobody") user,
// since PostgreSQL refuses root. The server dies with the process that started it; the folder
// goes with this object. The database user "benchmate" is trusted on the socket: no password.
class PgServer {
public:
    struct Options {
        // fsync on, as a factory's server; off makes the tests quicker.
        bool durable = false;
        int maxConnections = 120;
    };

    // The binaries' folder.
    static constexpr const char* kBinDir = "/usr/lib/postgresql/15/bin";
    // "" when initdb, postgres and psql are there; otherwise what is missing.
    static std::string Missing();

    PgServer() : PgServer(Options{}) {}
    explicit PgServer(Options options);
    ~PgServer();
    PgServer(const PgServer&) = delete;
    PgServer& operator=(const PgServer&) = delete;

    // Creates the cluster at the first start, then starts the server and waits until it
    // accepts connections. false with *error set when it does not. The server is bound to the
    // calling thread's life (the kernel's parent-death signal follows the thread that forked):
    // start it from the main thread or one that outlives it.
    bool Start(std::string* error = nullptr);
    // immediate: no shutdown checkpoint, every session cut at once (as a crash, but the
    // server's own files stay consistent through its WAL); else a fast shutdown.
    void Stop(bool immediate);
    bool Running() const { return pid_ > 0; }

    // A libpq connection URI for a database of this server.
    std::string Uri(const std::string& database = "postgres") const;
    const std::string& SocketDir() const { return dir_; }
    int Port() const { return port_; }
    // Arguments that point psql, pgbench and the like at this server.
    std::string ClientArgs() const;

    // Runs SQL through psql (for checks that must not go through the code under test). Returns
    // its output, rows as lines, columns joined with "|"; *ok false when psql failed.
    std::string Sql(const std::string& sql, const std::string& database = "postgres", bool* ok = nullptr) const;
    bool CreateDatabase(const std::string& name) const;

    static constexpr const char* kUser = "benchmate";

private:
    pid_t Spawn(const char* const* argv, bool asServer) const;

    Options options_;
    std::string dir_;
    std::string data_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    bool dropPrivileges_ = false;
    bool initialised_ = false;
    int port_ = 0;
    pid_t pid_ = -1;
};
