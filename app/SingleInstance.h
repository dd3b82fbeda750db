#pragma once

#include <string>

// One running copy per build: an exclusive advisory lock on a file named from the
// application title. The kernel drops the lock when the process ends, so a crashed copy
// never blocks the next start.
class SingleInstanceLock {
public:
    enum class Result { Acquired, HeldByOther, Unavailable };

    SingleInstanceLock() = default;
    ~SingleInstanceLock();
    SingleInstanceLock(const SingleInstanceLock&) = delete;
    SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

    // Unavailable: the lock file could not be opened; the caller may start anyway.
    Result Acquire(const std::string& lockFile);
    void Release();

    // $XDG_RUNTIME_DIR (else /tmp) + "benchmate-<uid>-<hash of title>.lock".
    static std::string LockFileFor(const std::string& title);

private:
    int fd_ = -1;
};
