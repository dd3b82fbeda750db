/*
 * Runs the storage_child program as a separate process joined to this one by two pipes. The
 * constructor forks and execs it with the given arguments, with the child's stdin reading from in_
 * and its stdout writing into out_. ReadLine collects that output in buffer_ and hands it out one
 * whole line at a time, under a deadline. CloseStdin, Kill and Wait let the caller end the child.
 * The destructor closes stdin, then kills and reaps a child not yet waited for, and closes out_.
 * Wait reaps only once and keeps the status, so later calls return the same value.
 */
#include "tests/storage/ChildProcess.h"

#include <cerrno>
#include <fcntl.h>
#include <csignal>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

std::string StorageChildPath()
{
    return STORAGE_CHILD_PATH;
}

ChildProcess::ChildProcess(const std::vector<std::string>& args, int asUid)
{
    std::vector<std::string> all{StorageChildPath()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    int toChild[2];
    int fromChild[2];
    // O_CLOEXEC keeps the other pipe ends out of the exec'd program; dup2 clears the flag on the
    // stdin and stdout copies. If pipe2 fails, pid_ and out_ stay -1, and ReadLine returns false
    // at once.
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) {
        return;
    }
    pid_ = fork();
    if (pid_ == 0) {
        // Only async-signal-safe calls from here to exec.
        dup2(toChild[0], STDIN_FILENO);
        dup2(fromChild[1], STDOUT_FILENO);
        // The group is dropped first, because once setuid has given up root the process may no
        // longer change its group. Exit code 126 tells a failed drop apart from a failed exec
        // (127).
        if (asUid >= 0 && (setgid(static_cast<gid_t>(asUid)) != 0 || setuid(static_cast<uid_t>(asUid)) != 0)) {
            _exit(126);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(toChild[0]);
    close(fromChild[1]);
    in_ = toChild[1];
    out_ = fromChild[0];
}

ChildProcess::~ChildProcess()
{
    CloseStdin();
    if (pid_ > 0 && !waited_) {
        Kill();
        Wait();
    }
    if (out_ >= 0) {
        close(out_);
    }
}

bool ChildProcess::ReadLine(std::string& line, int timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        auto nl = buffer_.find('\n');
        if (nl != std::string::npos) {
            line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            return true;
        }
        if (out_ < 0) {
            return false;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd pfd{out_, POLLIN, 0};
        int r = poll(&pfd, 1, static_cast<int>(left.count()));
        // An interrupted poll is retried against the same deadline, so signals do not shorten or
        // end the wait.
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            return false;
        }
        char buf[4096];
        ssize_t n = read(out_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // End of output or a read error closes out_. Lines already buffered can still be returned,
        // and later calls then return false.
        if (n <= 0) {
            close(out_);
            out_ = -1; // a cut last line stays in the buffer, never returned
            continue;
        }
        buffer_.append(buf, static_cast<size_t>(n));
    }
}

void ChildProcess::CloseStdin()
{
    if (in_ >= 0) {
        close(in_);
        in_ = -1;
    }
}

void ChildProcess::Kill()
{
    if (pid_ > 0 && !waited_) {
        kill(pid_, SIGKILL);
    }
}

int ChildProcess::Wait()
{
    if (pid_ > 0 && !waited_) {
        // waitpid is retried while a signal interrupts it, so the status is always taken from the
        // real end of the child.
        while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
        }
        waited_ = true;
    }
    return status_;
}
