/*
 * Runs posted tasks one after another on the thread that calls Run, and stops on SIGINT or
 * SIGTERM. It waits in poll on a signalfd and an eventfd. Post appends a task under the mutex and
 * writes to the eventfd so a waiting Run wakes up. Run takes the lock only to pop a task, so a
 * running task may Post without deadlock. The constructor blocks both signals for the calling
 * thread, and threads created afterwards inherit that mask.
 */
#include "tools/idd/DaemonLoop.h"

#include "app/PostedTask.h"

#include <cerrno>
#include <csignal>
#include <cstdint>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

DaemonLoop::DaemonLoop()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signalFd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

DaemonLoop::~DaemonLoop()
{
    if (wakeFd_ >= 0) {
        close(wakeFd_);
    }
    if (signalFd_ >= 0) {
        close(signalFd_);
    }
}

void DaemonLoop::Post(std::function<void()> task)
{
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof(one));
}

void DaemonLoop::Discard()
{
    std::deque<std::function<void()>> dropped;
    std::lock_guard lock(mutex_);
    dropped.swap(tasks_);
}

int DaemonLoop::Run()
{
    if (wakeFd_ < 0 || signalFd_ < 0) {
        return -1;
    }
    for (;;) {
        pollfd fds[2] = {{signalFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        // A poll interrupted by a signal is not an error; the loop simply checks again.
        if (poll(fds, 2, -1) < 0 && errno != EINTR) {
            return -1;
        }
        if (fds[0].revents != 0) {
            signalfd_siginfo info{};
            if (read(signalFd_, &info, sizeof(info)) == sizeof(info)) {
                // The number of the signal received is returned.
                return static_cast<int>(info.ssi_signo);
            }
        }
        if (fds[1].revents != 0) {
            uint64_t count;
            (void)!read(wakeFd_, &count, sizeof(count));
        }
        // Tasks posted while these run wake the next pass.
        for (;;) {
            std::function<void()> task;
            {
                std::lock_guard lock(mutex_);
                if (tasks_.empty()) {
                    break;
                }
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            RunPostedTask(task);
            pollfd sig{signalFd_, POLLIN, 0};
            if (poll(&sig, 1, 0) > 0) {
                break; // a stop request does not wait for a long queue
            }
        }
    }
}
