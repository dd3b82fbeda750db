#pragma once

#include "sdk/IpcRecords.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

// The address change without a wait, for a camera library that has only the waiting one
// (TQ_NETSDK_IPC_ModifyIPC, up to 1.5 s a camera): the changes run one after the other on a
// thread of their own, never on the window's thread, and are asked for as the library's own
// asynchronous pair is (TQ_MODIFY_WAITING until the result is in, a result handed out once).
class ModifyOnWorker {
public:
    // change: the waiting call, (search index, record, user, password) -> TQ_MODIFY_* result.
    using Change =
        std::function<int(int index, const IpcInfo& info, const std::string& user, const std::string& password)>;
    explicit ModifyOnWorker(Change change);
    // Changes not yet started are dropped; a running one is waited for.
    ~ModifyOnWorker();
    ModifyOnWorker(const ModifyOnWorker&) = delete;
    ModifyOnWorker& operator=(const ModifyOnWorker&) = delete;

    // A request number (> 0) at once.
    int Start(int index, const IpcInfo& info, const char* user, const char* password);
    // TQ_MODIFY_WAITING, the change's result (once), or TQ_MODIFY_UNKNOWN.
    int Result(int request);

    // Results nobody read that are kept, as the library keeps them.
    static constexpr size_t kKeptResults = 1024;

private:
    struct Job {
        int request;
        int index;
        IpcInfo info;
        std::string user;
        std::string password;
    };
    void Run();

    Change change_;
    std::mutex mutex_; // guards everything below
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    std::map<int, int> results_; // request -> result; TQ_MODIFY_WAITING while queued or running
    int next_ = 0;
    bool stop_ = false;
    std::thread thread_; // last: started once the fields above exist
};
