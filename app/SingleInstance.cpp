/*
 * Holds an exclusive flock on a per-user, per-title file for as long as the object lives. Acquire
 * first drops any lock already held, then opens or creates the file and tries a non-blocking lock.
 * The descriptor is stored only on success, and closing it in Release or the destructor lets the
 * next copy start.
 */
#include "app/SingleInstance.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

SingleInstanceLock::~SingleInstanceLock()
{
    Release();
}

SingleInstanceLock::Result SingleInstanceLock::Acquire(const std::string& lockFile)
{
    Release();
    // Close-on-exec: a child (the archiver) must not inherit and keep the lock.
    int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        return Result::Unavailable;
    }
    // EINTR retries the attempt. EWOULDBLOCK means another process holds the lock; any other errno
    // means the lock cannot be had.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) {
            continue;
        }
        int err = errno;
        ::close(fd);
        return err == EWOULDBLOCK ? Result::HeldByOther : Result::Unavailable;
    }
    fd_ = fd;
    return Result::Acquired;
}

void SingleInstanceLock::Release()
{
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

std::string SingleInstanceLock::LockFileFor(const std::string& title)
{
    // FNV-1a: stable across runs, so every copy of one build finds the same file.
    uint64_t h = 1469598103934665603ULL;
    for (unsigned char c : title) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // Only an absolute XDG_RUNTIME_DIR is used; an unset or relative value falls back to /tmp.
    std::string dir = (runtime != nullptr && *runtime == '/') ? runtime : "/tmp";
    char name[96];
    std::snprintf(name, sizeof name, "/benchmate-%u-%016llx.lock", static_cast<unsigned>(getuid()),
                  static_cast<unsigned long long>(h));
    return dir + name;
}
