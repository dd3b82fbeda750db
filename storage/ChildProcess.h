#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

// A program run with an argument vector (no shell), without a console or window, with the
// station's environment and current folder. Its standard input and output are pipes to this
// process or /dev/null; standard error is discarded. No other descriptor is inherited.
// A child still running when the object goes is killed and reaped.
class CChildProcess {
public:
    CChildProcess() = default;
    ~CChildProcess();
    CChildProcess(const CChildProcess&) = delete;
    CChildProcess& operator=(const CChildProcess&) = delete;

    bool Start(const std::vector<std::string>& argv, bool pipeInput, bool pipeOutput);
    // Writes the text to the child's standard input and closes it.
    void WriteInputAndClose(const std::string& input);
    // Read end of the child's standard output, or -1.
    int OutputFd() const { return output_; }
    // Waits for the end without a time limit: the exit code, or -1 when it ended by a signal.
    int Wait();
    void Kill();
    // The signal that ended the child, 0 when it exited (or has not ended).
    int TermSignal() const { return termSignal_; }

private:
    void CloseFd(int& fd);

    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    int termSignal_ = 0;
};

// Runs the program to its end with input on its standard input: its exit code, or -1 when it
// could not be started or did not end normally.
int RunChildProcess(const std::vector<std::string>& argv, const std::string& input);
