/*
 * Runs a test program as a child process with its standard output on a pipe, and lets the test
 * scan that output line by line, signal the child and collect its exit code. Start builds every
 * argument and environment string before fork. The parent then keeps the pipe's read end in out_
 * and the child's pid in pid_. WaitForLine keeps partial reads in pending_ between calls. Wait
 * sets pid_ to -1 once the child is reaped, so the destructor only kills a child that was never
 * reaped.
 */
#include "tests/support/ChildProcess.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

ChildProcess::~ChildProcess()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) {
        ::close(out_);
    }
}

bool ChildProcess::Start(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv)
{
    // A second Start is refused while a child is tracked; only Wait, after reaping, sets pid_ back
    // to -1.
    if (argv.empty() || pid_ > 0) {
        return false;
    }
    // Everything the child needs is built before fork: only exec-safe calls run after it.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        bool replaced = false;
        for (const std::string& x : extraEnv) {
            // The compared prefix is the name up to and including '=', so extra "PATH=/x" drops an
            // inherited "PATH=/usr/bin" but keeps "PATHS=/y".
            replaced = replaced || entry.compare(0, x.find('=') + 1, x, 0, x.find('=') + 1) == 0;
        }
        if (!replaced) {
            env.push_back(entry);
        }
    }
    // The extra entries go after the inherited entries that were kept.
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> args;
    for (const std::string& a : argv) {
        // These pointers point into argv and env, which stay alive through the execve in the
        // child.
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : env) {
        envp.push_back(const_cast<char*>(e.c_str()));
    }
    envp.push_back(nullptr);

    int fds[2];
    // Both pipe ends are close-on-exec, and dup2 gives the child a stdout without that flag, so
    // the exec'd program holds only the write end as its stdout.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return false;
    }
    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return false;
    }
    // If execve fails, the child exits with 127, and Wait reports that as an ordinary exit code.
    if (pid == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    // The parent closed its write end, so read returns 0 once every holder of the child's stdout
    // has closed it.
    pid_ = pid;
    out_ = fds[0];
    return true;
}

std::string ChildProcess::WaitForLine(const std::string& text, int ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        size_t nl;
        // Complete lines are consumed whether they match or not, and a trailing partial line waits
        // in pending_ for later reads; with ms of 0 a line already buffered is still found.
        while ((nl = pending_.find('\n')) != std::string::npos) {
            std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            if (line.find(text) != std::string::npos) {
                return line;
            }
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (out_ < 0 || left.count() <= 0) {
            return std::string();
        }
        pollfd p{out_, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the top, which checks buffered lines and
        // recomputes the time left.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        char buf[4096];
        ssize_t n = ::read(out_, buf, sizeof buf);
        // On end of file or a read error, the pipe is closed, and the loop runs once more to scan
        // what is buffered.
        if (n <= 0) {
            ::close(out_);
            out_ = -1;
            continue;
        }
        pending_.append(buf, static_cast<size_t>(n));
    }
}

bool ChildProcess::Signal(int sig)
{
    return pid_ > 0 && ::kill(pid_, sig) == 0;
}

int ChildProcess::Wait(int ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (pid_ > 0) {
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        // Once reaped, pid_ is cleared so that Signal and the destructor leave the pid alone.
        if (r == pid_) {
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        // A waitpid error returns -1 but keeps pid_ set.
        if (r < 0 || std::chrono::steady_clock::now() >= deadline) {
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}
