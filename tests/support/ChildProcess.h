#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

// A program run by a test: started from an argument vector (never through a shell), its
// standard output read through a pipe. The destructor kills and reaps a child still running.
class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // extraEnv: "NAME=value" entries added to (or replacing those of) this process's environment.
    bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv = {});
    // The first whole output line containing text, read within ms; empty when none came.
    std::string WaitForLine(const std::string& text, int ms);
    bool Signal(int sig);
    // The exit code once the child has ended within ms; -1 when it is still running or was
    // ended by a signal.
    int Wait(int ms);
    pid_t Pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string pending_;
};
