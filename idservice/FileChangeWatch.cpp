#include "idservice/FileChangeWatch.h"

#include "app/TextCodec.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <unordered_map>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace {

// Writes, new files, renames and removals in the folder. Not IN_CLOSE_WRITE: every SQLite
// connection opens its file for writing, so a mere count would be noticed as a change.
constexpr uint32_t kEvents = IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR;

} // namespace

struct FileChangeWatch::Shared {
    IPoster* poster = nullptr;
    std::function<void(const std::vector<size_t>&)> changed;
    std::atomic<bool> running{false};
    std::atomic<bool> alive{true}; // the owner still exists; read on the UI thread only
    // Set before the thread starts, read by it only.
    size_t count = 0;
    std::map<int, std::string> folders;                         // watch descriptor -> folder (on disk)
    std::unordered_map<std::string, std::vector<size_t>> files; // "<folder>/<name>" -> indexes
};

FileChangeWatch::FileChangeWatch(IPoster& poster, std::function<void(const std::vector<size_t>&)> changed)
    : poster_(poster), shared_(std::make_shared<Shared>())
{
    shared_->poster = &poster_;
    shared_->changed = std::move(changed);
}

FileChangeWatch::~FileChangeWatch()
{
    Stop();
    shared_->alive = false;
}

bool FileChangeWatch::Start(const std::vector<std::string>& paths)
{
    if (IsRunning()) {
        return true;
    }
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    shared_->count = paths.size();
    shared_->folders.clear();
    shared_->files.clear();
    std::map<std::string, int> watched;
    for (size_t i = 0; i < paths.size(); ++i) {
        const std::string onDisk = GbkToUtf8(paths[i]);
        const size_t slash = onDisk.rfind('/');
        const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : onDisk.substr(0, slash);
        const std::string name = slash == std::string::npos ? onDisk : onDisk.substr(slash + 1);
        auto it = watched.find(folder);
        if (it == watched.end()) {
            const int wd = ::inotify_add_watch(fd, folder.c_str(), kEvents);
            it = watched.emplace(folder, wd).first;
            if (wd >= 0) {
                shared_->folders[wd] = folder;
            }
        }
        if (it->second >= 0) {
            shared_->files[folder + "/" + name].push_back(i);
        }
    }
    wakeFd_ = shared_->folders.empty() ? -1 : ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
        ::close(fd);
        return false;
    }
    inotifyFd_ = fd;
    shared_->running = true;
    thread_ = std::thread(Run, shared_, inotifyFd_, wakeFd_);
    return true;
}

void FileChangeWatch::Stop()
{
    if (!IsRunning()) {
        return;
    }
    shared_->running = false;
    uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof(one));
    thread_.join();
    ::close(wakeFd_);
    ::close(inotifyFd_);
    wakeFd_ = -1;
    inotifyFd_ = -1;
}

void FileChangeWatch::Run(std::shared_ptr<Shared> shared, int inotifyFd, int wakeFd)
{
    using Clock = std::chrono::steady_clock;
    const auto quiet = std::chrono::milliseconds(kQuietMs);
    const auto latest = std::chrono::milliseconds(kLatestMs);
    std::vector<bool> pending(shared->count, false);
    bool any = false;
    Clock::time_point first;
    Clock::time_point last;
    alignas(inotify_event) char buffer[16 * 1024];
    while (shared->running) {
        int timeout = -1; // nothing noticed: sleep until something happens
        if (any) {
            const auto due = std::min(last + quiet, first + latest);
            const auto now = Clock::now();
            timeout =
                due <= now ? 0 : static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(due - now).count());
        }
        pollfd fds[2] = {{inotifyFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        const int ready = ::poll(fds, 2, timeout);
        if (ready < 0 && errno != EINTR) {
            break;
        }
        if (ready > 0 && fds[1].revents != 0) {
            break;
        }
        bool noticed = false;
        if (ready > 0 && fds[0].revents != 0) {
            ssize_t n;
            while ((n = ::read(inotifyFd, buffer, sizeof buffer)) > 0) {
                for (char* p = buffer; p < buffer + n;) {
                    const auto* event = reinterpret_cast<const inotify_event*>(p);
                    p += sizeof(inotify_event) + event->len;
                    if ((event->mask & IN_Q_OVERFLOW) != 0) {
                        pending.assign(pending.size(), true); // events were lost: anything may have changed
                        noticed = true;
                        continue;
                    }
                    auto folder = shared->folders.find(event->wd);
                    if (event->len == 0 || folder == shared->folders.end()) {
                        continue;
                    }
                    // Only the files asked for: journals and temporary copies beside them
                    // would otherwise keep the burst from ever being quiet.
                    auto file = shared->files.find(folder->second + "/" + event->name);
                    if (file == shared->files.end()) {
                        continue;
                    }
                    for (size_t i : file->second) {
                        pending[i] = true;
                    }
                    noticed = true;
                }
            }
            // Under a steady stream of writes (the services' own hand-outs) the events of the
            // next 50 ms are read together: a few wake-ups a second instead of one per write.
            pollfd wake{wakeFd, POLLIN, 0};
            ::poll(&wake, 1, kGatherMs);
        }
        const auto now = Clock::now();
        if (noticed) {
            if (!any) {
                any = true;
                first = now;
            }
            last = now;
        }
        if (any && (now >= last + quiet || now >= first + latest)) {
            std::vector<size_t> changed;
            for (size_t i = 0; i < pending.size(); ++i) {
                if (pending[i]) {
                    changed.push_back(i);
                    pending[i] = false;
                }
            }
            any = false;
            shared->poster->Post([shared, changed = std::move(changed)] {
                if (shared->alive) {
                    shared->changed(changed);
                }
            });
        }
    }
}
