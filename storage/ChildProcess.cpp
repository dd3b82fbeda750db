/*
 * Starts a program through posix_spawn with its standard input and output wired to pipes or
 * /dev/null, feeds it input and reaps it. Start creates the pipes, hands the child its ends and
 * keeps the other ends in input_ and output_. WriteInputAndClose then closes input_ so the child
 * sees end of file. Wait closes what is left, collects the exit status and clears pid_. The
 * destructor kills and waits for a child still running, so none is left unreaped.
 */
#include "storage/ChildProcess.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// Owns the file actions of one spawn, so every return path of Start frees them.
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

bool CChildProcess::Start(const std::vector<std::string>& argv, bool pipeInput, bool pipeOutput)
{
    // Refused while a child is still held, since its pid and pipe ends would be overwritten.
    if (argv.empty() || pid_ > 0) {
        return false;
    }
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    auto closeAll = [&] {
        for (int fd : {in[0], in[1], out[0], out[1]}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    };
    // O_CLOEXEC keeps these ends out of the child except where dup2 places one on descriptor 0 or
    // 1; the copy made there does not carry the flag.
    if ((pipeInput && ::pipe2(in, O_CLOEXEC) != 0) || (pipeOutput && ::pipe2(out, O_CLOEXEC) != 0)) {
        closeAll();
        return false;
    }

    SpawnActions actions;
    if (pipeInput) {
        posix_spawn_file_actions_adddup2(actions.Get(), in[0], STDIN_FILENO);
    } else {
        posix_spawn_file_actions_addopen(actions.Get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    if (pipeOutput) {
        posix_spawn_file_actions_adddup2(actions.Get(), out[1], STDOUT_FILENO);
    } else {
        posix_spawn_file_actions_addopen(actions.Get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(actions.Get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // Descriptors 3 and up are closed in the child, so nothing else the station holds is
    // inherited.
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

    std::vector<char*> args;
    for (const std::string& a : argv) {
        // posix_spawn takes char* but does not write through it, and the strings of argv live
        // until the call returns.
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], actions.Get(), attr.Get(), args.data(), environ) != 0) {
        pid_ = -1;
        closeAll();
        return false;
    }
    // The parent drops the child's ends. Only then does closing input_ give the child end of file,
    // and only then does the child's exit give end of file on output_.
    if (in[0] >= 0) {
        ::close(in[0]);
    }
    if (out[1] >= 0) {
        ::close(out[1]);
    }
    input_ = in[1];
    output_ = out[0];
    termSignal_ = 0;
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
    pthread_sigmask(SIG_BLOCK, &pipeSet, &oldSet);
    size_t done = 0;
    // A partial write resumes at done. EINTR retries, while any other failure or a zero-byte write
    // stops the loop.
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
    timespec zero{};
    // A SIGPIPE raised by a failed write is still pending. Taking it here with a zero timeout
    // keeps it from being delivered when the old mask returns.
    while (sigtimedwait(&pipeSet, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &oldSet, nullptr);
}

int CChildProcess::Wait()
{
    // Closing input first means a child blocked reading its standard input gets end of file and
    // can finish, instead of waiting on a pipe that this process still holds.
    CloseFd(input_);
    if (pid_ <= 0) {
        return -1;
    }
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
        if (errno != EINTR) {
            pid_ = -1;
            return -1;
        }
    }
    pid_ = -1;
    CloseFd(output_);
    // A signalled child gives -1 and records its signal in termSignal_. Any other status that is
    // not a normal exit also gives -1.
    if (WIFSIGNALED(status)) {
        termSignal_ = WTERMSIG(status);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void CChildProcess::Kill()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
    }
}

int RunChildProcess(const std::vector<std::string>& argv, const std::string& input)
{
    CChildProcess child;
    if (!child.Start(argv, true, false)) {
        return -1;
    }
    child.WriteInputAndClose(input);
    return child.Wait();
}
