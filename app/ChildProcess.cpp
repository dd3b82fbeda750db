/*
 * Starts helper programs with posix_spawn and talks to them over optional pipes. Start creates
 * close-on-exec pipes and maps each standard stream to a pipe end, /dev/null or the parent's own.
 * It also resets signal handling and builds the argument and environment arrays. The parent keeps
 * the write end of stdin in input_ and the read end of stdout in output_, which
 * WriteInputAndClose, ReadLine and OutputFd use. Wait and Wait(timeout) reap the child through
 * Reaped, which records the exit code or the ending signal. The destructor kills and reaps a child
 * still running, and RunChildProcess and RunChildForOutput wrap one whole run.
 */
#include "app/ChildProcess.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string_view>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// The parent's environment, copied entry by entry when inheritEnv is set.
extern char** environ;

namespace {

// Holds the file actions so they are destroyed on every return path of Start.
class SpawnActions {
public:
    SpawnActions() { posix_spawn_file_actions_init(&actions_); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* Get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

// Holds the spawn attributes in the same way, destroyed on every return path.
class SpawnAttr {
public:
    SpawnAttr() { posix_spawnattr_init(&attr_); }
    ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
    SpawnAttr(const SpawnAttr&) = delete;
    SpawnAttr& operator=(const SpawnAttr&) = delete;
    posix_spawnattr_t* Get() { return &attr_; }

private:
    posix_spawnattr_t attr_;
};

} // namespace

CChildProcess::~CChildProcess()
{
    // SIGKILL then a blocking Wait, so no zombie is left behind; Wait also closes input_.
    if (pid_ > 0) {
        Kill();
        Wait();
    }
    CloseFd(input_);
    CloseFd(output_);
}

void CChildProcess::CloseFd(int& fd)
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

bool CChildProcess::Start(const std::vector<std::string>& argv, const ChildOptions& options)
{
    // Refuses an empty argv, a second start while a child is alive, and a piped stderr, for which
    // this class keeps no descriptor.
    if (argv.empty() || pid_ > 0 || options.error == ChildStream::Pipe) {
        return false;
    }
    const bool pipeInput = options.input == ChildStream::Pipe;
    const bool pipeOutput = options.output == ChildStream::Pipe;
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    auto closeAll = [&] {
        for (int fd : {in[0], in[1], out[0], out[1]}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    };
    // O_CLOEXEC keeps the parent's pipe ends out of other programs started meanwhile; the dup2 in
    // the child clears the flag on the copy it makes. If the first pipe fails the second is never
    // created, and closeAll skips the -1 entries.
    if ((pipeInput && ::pipe2(in, O_CLOEXEC) != 0) || (pipeOutput && ::pipe2(out, O_CLOEXEC) != 0)) {
        closeAll();
        return false;
    }

    SpawnActions actions;
    // Pipe duplicates the child's end onto the standard descriptor and Null opens /dev/null there.
    // Inherit adds no action, so the child keeps the parent's descriptor.
    auto connect = [&actions](ChildStream how, int pipeEnd, int fd, int nullMode) {
        if (how == ChildStream::Pipe) {
            posix_spawn_file_actions_adddup2(actions.Get(), pipeEnd, fd);
        } else if (how == ChildStream::Null) {
            posix_spawn_file_actions_addopen(actions.Get(), fd, "/dev/null", nullMode, 0);
        }
    };
    connect(options.input, in[0], STDIN_FILENO, O_RDONLY);
    connect(options.output, out[1], STDOUT_FILENO, O_WRONLY);
    // stderr is never Pipe here because Start rejected that case, so the -1 pipe end goes unused.
    connect(options.error, -1, STDERR_FILENO, O_WRONLY);
    // In the child, closes every descriptor above stderr, the original pipe ends included once
    // they have been duplicated.
    posix_spawn_file_actions_addclosefrom_np(actions.Get(), STDERR_FILENO + 1);

    // Default signal handling and an empty mask, whatever the starting thread has.
    SpawnAttr attr;
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(attr.Get(), &none);
    posix_spawnattr_setsigdefault(attr.Get(), &all);
    posix_spawnattr_setflags(attr.Get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // The pointers point into the strings of argv, which outlive the posix_spawn call; the
    // trailing nullptr ends the array.
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    std::vector<char*> env;
    // With inheritEnv false the loop ends at once, and env holds only extraEnv.
    for (char** e = environ; options.inheritEnv && *e != nullptr; ++e) {
        const std::string_view entry(*e);
        bool replaced = false;
        for (const std::string& x : options.extraEnv) {
            // name is the length of "NAME=" including the '='. Example: "LANG=C" gives 4 + 1 = 5,
            // so an inherited "LANG=en_US.UTF-8" matches on "LANG=" and is dropped, and "LANG=C"
            // is added below. An extra entry without '=' gives npos + 1 == 0 and replaces nothing.
            const size_t name = x.find('=') + 1;
            replaced = replaced || (name > 0 && entry.substr(0, name) == std::string_view(x).substr(0, name));
        }
        if (!replaced) {
            env.push_back(*e);
        }
    }
    for (const std::string& x : options.extraEnv) {
        env.push_back(const_cast<char*>(x.c_str()));
    }
    env.push_back(nullptr);
    // args[0] is taken as a path and not searched in PATH. On failure pid_ is set back to -1 so
    // Running stays false.
    if (posix_spawn(&pid_, args[0], actions.Get(), attr.Get(), args.data(), env.data()) != 0) {
        pid_ = -1;
        closeAll();
        return false;
    }
    // The parent closes the child's ends. The child then sees EOF on stdin once input_ is closed,
    // and the parent sees EOF on stdout once the child exits.
    if (in[0] >= 0) {
        ::close(in[0]);
    }
    if (out[1] >= 0) {
        ::close(out[1]);
    }
    input_ = in[1];
    output_ = out[0];
    // Clears what an earlier run of this object left behind.
    pending_.clear();
    termSignal_ = 0;
    result_ = -1;
    return true;
}

void CChildProcess::WriteInputAndClose(const std::string& input)
{
    if (input_ < 0) {
        return;
    }
    // A child that ends without reading must not take the station down with SIGPIPE.
    sigset_t pipeSet;
    sigset_t oldSet;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    // SIGPIPE is blocked for this thread only; a write to a pipe nobody reads then fails with
    // EPIPE instead of raising the signal.
    pthread_sigmask(SIG_BLOCK, &pipeSet, &oldSet);
    size_t done = 0;
    while (done < input.size()) {
        ssize_t n = ::write(input_, input.data() + done, input.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break; // the child stopped reading; its exit code tells the rest
        }
        done += static_cast<size_t>(n);
    }
    CloseFd(input_);
    // A SIGPIPE raised while it was blocked stays pending. The zero-timeout sigtimedwait consumes
    // it, so restoring the old mask does not deliver it.
    timespec zero{};
    while (sigtimedwait(&pipeSet, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &oldSet, nullptr);
}

void CChildProcess::CloseInput()
{
    CloseFd(input_);
}

bool CChildProcess::ReadLine(std::string& line, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // A line already buffered is returned before any new read, so one read can satisfy several
        // calls.
        const size_t nl = pending_.find('\n');
        if (nl != std::string::npos) {
            line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return true;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // After EOF output_ is -1, so a trailing partial line left in pending_ is never returned.
        if (output_ < 0 || left.count() <= 0) {
            return false;
        }
        pollfd pfd{output_, POLLIN, 0};
        // The poll timeout is what remains of one deadline for the whole call, not a fresh timeout
        // per read.
        const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return false;
        }
        char buf[4096];
        const ssize_t n = ::read(output_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // EOF or a read error closes output_. The loop then returns a complete line that is still
        // buffered, or false.
        if (n <= 0) {
            CloseFd(output_);
            continue;
        }
        pending_.append(buf, static_cast<size_t>(n));
    }
}

// Shared end of both Waits: the child is gone, so pid_ becomes -1, output_ is closed and the exit
// code or signal is recorded.
int CChildProcess::Reaped(int status)
{
    pid_ = -1;
    CloseFd(output_);
    if (WIFSIGNALED(status)) {
        termSignal_ = WTERMSIG(status);
    }
    // Example: exit(3) gives 3; a child killed by SIGKILL gives -1 with termSignal_ set to
    // SIGKILL.
    result_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result_;
}

int CChildProcess::Wait()
{
    // Closing input_ first lets a child that reads stdin up to EOF finish instead of waiting
    // forever.
    CloseFd(input_);
    if (pid_ <= 0) {
        return result_;
    }
    int status = 0;
    // Any waitpid error other than EINTR marks the child as gone and returns -1 without a recorded
    // status.
    while (::waitpid(pid_, &status, 0) < 0) {
        if (errno != EINTR) {
            pid_ = -1;
            return -1;
        }
    }
    return Reaped(status);
}

int CChildProcess::Wait(int timeoutMs)
{
    CloseFd(input_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (pid_ > 0) {
        int status = 0;
        // WNOHANG returns 0 while the child still runs; it is polled every 10 ms until the
        // deadline.
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            return Reaped(status);
        }
        if (r < 0 && errno != EINTR) {
            pid_ = -1;
            return -1;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            // A timeout leaves pid_ set, so the child can still be waited for or killed later.
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return result_;
}

bool CChildProcess::Signal(int sig)
{
    // Only a child not yet reaped is signalled; once reaped, its pid could belong to another
    // process.
    return pid_ > 0 && ::kill(pid_, sig) == 0;
}

void CChildProcess::Kill()
{
    Signal(SIGKILL);
}

int RunChildProcess(const std::vector<std::string>& argv, const std::string& input)
{
    CChildProcess child;
    // Only stdin is a pipe; stdout and stderr go to /dev/null by default.
    if (!child.Start(argv, {.input = ChildStream::Pipe})) {
        return -1;
    }
    child.WriteInputAndClose(input);
    return child.Wait();
}

std::string RunChildForOutput(const std::vector<std::string>& argv, int& exitCode, ChildOptions options)
{
    // Forced to Pipe because the read loop below needs OutputFd.
    options.output = ChildStream::Pipe;
    CChildProcess child;
    exitCode = -1;
    if (!child.Start(argv, options)) {
        return std::string();
    }
    std::string out;
    char buf[4096];
    // Reads to EOF before waiting, so a child that writes more than the pipe holds is never
    // blocked while the parent waits.
    for (;;) {
        const ssize_t n = ::read(child.OutputFd(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        out.append(buf, static_cast<size_t>(n));
    }
    exitCode = child.Wait();
    return out;
}
