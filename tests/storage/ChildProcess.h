#pragma once

#include <string>
#include <vector>

// The storage_child helper run as a separate process, with pipes to its stdin and stdout.
class ChildProcess {
public:
    // asUid >= 0: the child drops to that user and group before it starts (needs root).
    explicit ChildProcess(const std::vector<std::string>& args, int asUid = -1);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Next whole line of output without its "\n"; false at end of output or after timeoutMs.
    bool ReadLine(std::string& line, int timeoutMs = 30000);
    void CloseStdin();
    void Kill();
    // Waits for the end; the wait status as waitpid gives it.
    int Wait();

private:
    int pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string buffer_;
    bool waited_ = false;
    int status_ = 0;
};

// Path of the storage_child program.
std::string StorageChildPath();
