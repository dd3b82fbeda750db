#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

// Where one of a child's standard streams goes.
enum class ChildStream {
    Null,    // /dev/null
    Pipe,    // a pipe to this process
    Inherit, // this process's own
};

struct ChildOptions {
    ChildStream input = ChildStream::Null;
    ChildStream output = ChildStream::Null;
    ChildStream error = ChildStream::Null;
    // false: the child's environment is extraEnv alone.
    bool inheritEnv = true;
    // "NAME=value" entries added to this process's environment, replacing those of the same name.
    std::vector<std::string> extraEnv = {};
};

// A program run with an argument vector (no shell), without a console or window, with this
// process's environment (see ChildOptions) and current folder, default signal handling and an empty signal mask.
// No descriptor beyond the three standard ones is inherited. A child still running when the
// object goes is killed and reaped. The station runs its helper programs through it; the tests
// and tools run theirs the same way.
class CChildProcess {
public:
    CChildProcess() = default;
    ~CChildProcess();
    CChildProcess(const CChildProcess&) = delete;
    CChildProcess& operator=(const CChildProcess&) = delete;

    // False when the program could not be started (a missing file included).
    bool Start(const std::vector<std::string>& argv, const ChildOptions& options = {});
    // Writes the text to the child's standard input and closes it.
    void WriteInputAndClose(const std::string& input);
    void CloseInput();
    // Read end of the child's standard output, or -1. Read it either directly or through
    // ReadLine, not both.
    int OutputFd() const { return output_; }
    // The next whole line of output without its "\n"; false at the end of the output or after
    // timeoutMs. A last line without "\n" is never returned.
    bool ReadLine(std::string& line, int timeoutMs);
    // Waits for the end without a time limit: the exit code, or -1 when it ended by a signal.
    // Closes the pipes.
    int Wait();
    // The same within timeoutMs; -1 also when the child is still running then.
    int Wait(int timeoutMs);
    bool Running() const { return pid_ > 0; }
    bool Signal(int sig);
    void Kill();
    pid_t Pid() const { return pid_; }
    // The signal that ended the child, 0 when it exited (or has not ended).
    int TermSignal() const { return termSignal_; }

private:
    void CloseFd(int& fd);
    int Reaped(int status);

    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    int termSignal_ = 0;
    int result_ = -1;
    std::string pending_; // output read by ReadLine, not yet a whole line
};

// Runs the program to its end with input on its standard input: its exit code, or -1 when it
// could not be started or did not end normally.
int RunChildProcess(const std::vector<std::string>& argv, const std::string& input);

// Runs the program to its end and returns its standard output (options.output is a pipe
// whatever it says). exitCode: its exit code, or -1 when it could not be started or did not end
// normally.
std::string RunChildForOutput(const std::vector<std::string>& argv, int& exitCode, ChildOptions options = {});
