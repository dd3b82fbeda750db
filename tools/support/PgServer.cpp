/*
 * Runs a throwaway PostgreSQL server. The constructor makes a temporary folder and, when running
 * as root, picks an unprivileged account and gives it that folder. Start runs initdb once, then
 * starts postgres through Spawn and polls with PQping until the server answers. Stop signals the
 * server and reaps it, and the destructor stops it and deletes the folder. Clients reach the
 * server through the socket folder and port via Uri, ClientArgs and Sql, which runs psql. pid_
 * marks a running server, while initialised_ and port_ are set once, so a later Start reuses the
 * same cluster and port.
 */
#include "tools/support/PgServer.h"

#include "app/ChildProcess.h"

#include <libpq-fe.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::string Bin(const char* name)
{
    return std::string(PgServer::kBinDir) + "/" + name;
}

// A port number nobody listens on now. The server opens no TCP socket; the number names its
// socket file, and a free one keeps a later TCP use of the same cluster clear too.
int FreePort()
{
    // Binding to port 0 on loopback lets the kernel assign a port, and getsockname reads it back.
    // The socket is closed before returning, so the number is not held. Any failure returns 0.
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        port = ntohs(a.sin_port);
    }
    if (s >= 0) {
        close(s);
    }
    return port;
}

// Waits for a child to end, at most ms; its exit status, or -1 when it still runs.
int WaitChild(pid_t pid, int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        int status = 0;
        // Polls every 20 ms without blocking. A child killed by a signal gives 128 + signal, for
        // example SIGKILL (9) gives 137. A waitpid error other than EINTR gives 255.
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (r < 0 && errno != EINTR) {
            return 255;
        }
        // The deadline is checked only after a poll, so ms = 0 still checks once.
        if (std::chrono::steady_clock::now() >= end) {
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

} // namespace

std::string PgServer::Missing()
{
    // Returns the first file in the order initdb, postgres, psql that is not executable for the
    // real user.
    for (const char* name : {"initdb", "postgres", "psql"}) {
        if (access(Bin(name).c_str(), X_OK) != 0) {
            return Bin(name) + " (Debian package postgresql-15; scripts/install-deps installs it)";
        }
    }
    return "";
}

PgServer::PgServer(Options options) : options_(options)
{
    const char* tmp = std::getenv("TMPDIR");
    // TMPDIR is used unless it is unset or empty. mkdtemp rewrites the XXXXXX in place, which
    // needs a writable, NUL-terminated buffer.
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/bm-pg-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    // On failure dir_ stays empty and Start reports "no temporary folder".
    if (mkdtemp(buf.data()) != nullptr) {
        dir_ = buf.data();
    }
    data_ = dir_ + "/data";
    if (geteuid() == 0) {
        const passwd* pw = getpwnam("postgres");
        if (pw == nullptr) {
            pw = getpwnam("nobody");
        }
        if (pw != nullptr) {
            uid_ = pw->pw_uid;
            gid_ = pw->pw_gid;
            dropPrivileges_ = true;
            if (!dir_.empty() && chown(dir_.c_str(), uid_, gid_) != 0) {
                dir_.clear();
            }
        }
    }
}

PgServer::~PgServer()
{
    // The server is stopped first, so nothing writes into the folder while it is being removed.
    Stop(true);
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

// fork rather than CChildProcess (app/ChildProcess.h): the server gives up root and dies with
// this process, which posix_spawn cannot arrange.
pid_t PgServer::Spawn(const char* const* argv, bool asServer) const
{
    // O_APPEND keeps the output of every server start in the same server.log.
    const std::string log = dir_ + (asServer ? "/server.log" : "/initdb.log");
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out < 0) {
        return -1;
    }
    if (dropPrivileges_ && fchown(out, uid_, gid_) != 0) {
        close(out);
        return -1;
    }
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        // dup2's copies do not carry O_CLOEXEC, so stdout and stderr survive execve while out
        // itself is closed.
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
        const int null = open("/dev/null", O_RDONLY);
        if (null >= 0) {
            dup2(null, STDIN_FILENO);
        }
        // Groups and gid are dropped before uid, because after setuid the process can no longer
        // change them.
        if (dropPrivileges_ && (setgroups(0, nullptr) != 0 || setgid(gid_) != 0 || setuid(uid_) != 0)) {
            _exit(126);
        }
        // Set after the change of user, which clears it. The postmaster's immediate shutdown on
        // SIGQUIT takes its backends along.
        prctl(PR_SET_PDEATHSIG, asServer ? SIGQUIT : SIGKILL);
        // If the parent died before prctl ran, the death signal would never come. The child then
        // has a different parent and exits with 125.
        if (getppid() != parent) {
            _exit(125);
        }
        if (chdir(dir_.c_str()) != 0) {
            _exit(124);
        }
        const std::string home = "HOME=" + dir_;
        // The server gets only a C locale, a fixed PATH and HOME set to the folder.
        const char* env[] = {"LC_ALL=C", "PATH=/usr/bin:/bin", home.c_str(), nullptr};
        execve(argv[0], const_cast<char* const*>(argv), const_cast<char* const*>(env));
        // Reached only when execve fails.
        _exit(127);
    }
    close(out);
    return pid;
}

bool PgServer::Start(std::string* error)
{
    auto fail = [&](const std::string& why) {
        if (error != nullptr) {
            *error = why + " (log in " + dir_ + ")";
        }
        return false;
    };
    if (pid_ > 0) {
        return true;
    }
    if (dir_.empty()) {
        return fail("no temporary folder");
    }
    if (const std::string missing = Missing(); !missing.empty()) {
        return fail("missing " + missing);
    }
    // initdb runs only at the first Start. The cluster is made with trust authentication for
    // kUser, UTF8 and the C locale, and --no-sync skips flushing to disk.
    if (!initialised_) {
        const std::string initdb = Bin("initdb");
        const char* argv[] = {initdb.c_str(), "-D", data_.c_str(), "-U",         kUser,       "-A",
                              "trust",        "-E", "UTF8",        "--locale=C", "--no-sync", "--no-instructions",
                              nullptr};
        const pid_t pid = Spawn(argv, false);
        // An exit code other than 0, or no end within 120 s, counts as failure.
        if (pid < 0 || WaitChild(pid, 120000) != 0) {
            return fail("initdb failed");
        }
        initialised_ = true;
        // The port is picked once, so later restarts keep the same socket name and URI.
        port_ = FreePort();
    }
    const std::string postgres = Bin("postgres");
    const std::string port = std::to_string(port_);
    const std::string fsync = std::string("fsync=") + (options_.durable ? "on" : "off");
    const std::string maxConnections = "max_connections=" + std::to_string(options_.maxConnections);
    // -k puts the socket in the folder, and an empty listen_addresses turns TCP off. fsync and
    // max_connections come from Options.
    const char* argv[] = {postgres.c_str(),       "-D",   data_.c_str(),       "-k", dir_.c_str(),  "-p",
                          port.c_str(),           "-c",   "listen_addresses=", "-c", fsync.c_str(), "-c",
                          maxConnections.c_str(), nullptr};
    pid_ = Spawn(argv, true);
    if (pid_ < 0) {
        return fail("cannot start postgres");
    }
    const std::string uri = Uri();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Polls every 50 ms. WaitChild(pid_, 0) notices a server that has exited, which is then
    // already reaped, so pid_ is reset. After 60 s the server is stopped at once.
    while (PQping(uri.c_str()) != PQPING_OK) {
        if (WaitChild(pid_, 0) >= 0) {
            pid_ = -1;
            return fail("postgres ended at start");
        }
        if (std::chrono::steady_clock::now() >= end) {
            Stop(true);
            return fail("postgres did not accept connections within 60 s");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

void PgServer::Stop(bool immediate)
{
    if (pid_ <= 0) {
        return;
    }
    // SIGQUIT asks for an immediate shutdown and SIGINT for a fast one. After 30 s the server gets
    // SIGKILL and another 10 s. pid_ is reset even if the server was still not reaped.
    kill(pid_, immediate ? SIGQUIT : SIGINT);
    if (WaitChild(pid_, 30000) < 0) {
        kill(pid_, SIGKILL);
        WaitChild(pid_, 10000);
    }
    pid_ = -1;
}

std::string PgServer::Uri(const std::string& database) const
{
    return "postgresql:///" + database + "?host=" + dir_ + "&port=" + std::to_string(port_) + "&user=" + kUser;
}

std::string PgServer::ClientArgs() const
{
    return "-h " + dir_ + " -p " + std::to_string(port_) + " -U " + kUser;
}

std::string PgServer::Sql(const std::string& sql, const std::string& database, bool* ok) const
{
    int exitCode = -1;
    // -X skips psqlrc, -A -t give bare unaligned rows, and ON_ERROR_STOP makes an SQL error show
    // in the exit code. stderr is inherited, and the environment holds only the extras.
    std::string out = RunChildForOutput(
        {Bin("psql"), "-X", "-A", "-t", "-q", "-v", "ON_ERROR_STOP=1", "-h", dir_, "-p", std::to_string(port_), "-U",
         kUser, "-d", database, "-c", sql},
        exitCode,
        {.error = ChildStream::Inherit, .inheritEnv = false, .extraEnv = {"LC_ALL=C", "PGCLIENTENCODING=UTF8"}});
    if (ok != nullptr) {
        *ok = exitCode == 0;
    }
    // Trailing newlines are stripped, so a single value compares directly.
    while (!out.empty() && out.back() == '\n') {
        out.pop_back();
    }
    return out;
}

bool PgServer::CreateDatabase(const std::string& name) const
{
    bool ok = false;
    // The quotes keep the name's case as given. ok is psql's success.
    Sql("CREATE DATABASE \"" + name + "\"", "postgres", &ok);
    return ok;
}
