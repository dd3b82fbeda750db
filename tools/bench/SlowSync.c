// A slow disk for benchmarks and tests: preloaded (LD_PRELOAD) or linked into a program, it
// makes fsync and fdatasync wait before they sync, as a disk shared with other builds does.
//   BM_SLOW_SYNC_MS    the wait per sync in milliseconds (unset or 0: none)
//   BM_SLOW_SYNC_PATH  only files whose path holds this text, the folder itself included
//                      (unset: every file)
//   BM_SLOW_SYNC_LOG   a file that gets "<path>\n" as each slowed sync begins
// The variables are read at each call, so a test may set them while it runs. SQLite syncs
// through fdatasync (the databases, their journals and their folder).
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

typedef int (*SyncCall)(int);

static void WaitBeforeSync(int fd)
{
    const char* ms = getenv("BM_SLOW_SYNC_MS");
    const long delay = ms != NULL ? strtol(ms, NULL, 10) : 0;
    if (delay <= 0) {
        return;
    }
    char link[64] = "/proc/self/fd/";
    char digits[16];
    int d = 0;
    for (unsigned v = (unsigned)fd; d == 0 || v > 0; v /= 10) {
        digits[d++] = (char)('0' + v % 10);
    }
    size_t at = strlen(link);
    while (d > 0) {
        link[at++] = digits[--d];
    }
    link[at] = '\0';
    char path[4096];
    const ssize_t n = readlink(link, path, sizeof path - 1);
    if (n < 0) {
        return;
    }
    path[n] = '\0';
    const char* part = getenv("BM_SLOW_SYNC_PATH");
    if (part != NULL && *part != '\0' && strstr(path, part) == NULL) {
        return;
    }
    const char* logPath = getenv("BM_SLOW_SYNC_LOG");
    if (logPath != NULL && *logPath != '\0') {
        const int log = open(logPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (log >= 0) {
            path[n] = '\n';
            // One write per line: lines of parallel syncs never mix.
            (void)!write(log, path, (size_t)n + 1);
            path[n] = '\0';
            close(log);
        }
    }
    struct timespec left = {delay / 1000, (delay % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

static SyncCall Next(const char* name)
{
    return (SyncCall)dlsym(RTLD_NEXT, name);
}

int fdatasync(int fd)
{
    static SyncCall next;
    SyncCall call = __atomic_load_n(&next, __ATOMIC_ACQUIRE);
    if (call == NULL) {
        call = Next("fdatasync");
        __atomic_store_n(&next, call, __ATOMIC_RELEASE);
    }
    const int saved = errno;
    WaitBeforeSync(fd);
    errno = saved;
    return call(fd);
}

int fsync(int fd)
{
    static SyncCall next;
    SyncCall call = __atomic_load_n(&next, __ATOMIC_ACQUIRE);
    if (call == NULL) {
        call = Next("fsync");
        __atomic_store_n(&next, call, __ATOMIC_RELEASE);
    }
    const int saved = errno;
    WaitBeforeSync(fd);
    errno = saved;
    return call(fd);
}
