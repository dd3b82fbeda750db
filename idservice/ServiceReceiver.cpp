/*
 * Receives a service's datagrams on a thread of its own and hands them to the UI thread in
 * batches. The thread polls the socket and an eventfd and queues each accepted datagram in Shared
 * under its mutex. It posts at most one drain at a time through the poster, and Drain, on the UI
 * thread, passes up to kMaxBatch datagrams to the handler. Shared is held by the owner, the thread
 * and every posted closure, so a closure that runs after the owner is gone still finds it and
 * skips handler and idle through alive.
 */
#include "idservice/ServiceReceiver.h"

#include "idservice/ServiceSocket.h"

#include <algorithm>
#include <deque>
#include <mutex>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

struct ServiceReceiver::Shared {
    IPoster* poster;
    Handler handler;
    std::function<void()> idle;
    std::string logName;
    std::shared_ptr<ILogSink> log;
    std::atomic<bool> running{false};
    std::atomic<bool> alive{true}; // the owner still exists; read on the UI thread only
    std::atomic<int> queued{0};    // datagrams received and not yet taken by the UI thread
    std::atomic<bool> idlePosted{false};
    std::mutex mutex; // guards the two below
    std::deque<ReceivedDatagram> waiting;
    bool drainPosted = false;
};

ServiceReceiver::ServiceReceiver(IPoster& poster, Handler handler, std::string logName, std::shared_ptr<ILogSink> log,
                                 std::function<void()> idle)
    : poster_(poster), shared_(std::make_shared<Shared>())
{
    shared_->poster = &poster_;
    shared_->handler = std::move(handler);
    shared_->idle = std::move(idle);
    shared_->logName = std::move(logName);
    shared_->log = std::move(log);
}

ServiceReceiver::~ServiceReceiver()
{
    Stop();
    shared_->alive = false;
}

int ServiceReceiver::Start(uint16_t port, int* error)
{
    if (IsRunning()) {
        return 0;
    }
    int fd = OpenServiceSocket(INADDR_ANY, port, error);
    if (fd < 0) {
        return -1;
    }
    auto socket = std::make_shared<ServiceSocket>(fd);
    // Stop writes to this descriptor so that the thread's poll returns at once instead of after
    // its 1000 ms timeout.
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
        if (error != nullptr) {
            *error = errno;
        }
        return -1;
    }
    // Read back from the socket, so Port() shows the system's choice when port is 0.
    port_ = socket->LocalPort();
    // Set before the thread starts; otherwise its loop could test running before it is true and
    // end at once.
    shared_->running = true;
    socket_ = socket;
    thread_ = std::thread(Run, shared_, std::move(socket), wakeFd_);
    return 0;
}

void ServiceReceiver::Stop()
{
    if (!IsRunning()) {
        return;
    }
    shared_->running = false;
    uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof(one));
    // Joined before the eventfd is closed, so the thread never polls a closed descriptor. The
    // thread closes the socket itself as it ends; socket_.reset only drops this reference, while
    // queued datagrams keep theirs.
    thread_.join();
    ::close(wakeFd_);
    wakeFd_ = -1;
    port_ = 0;
    socket_.reset();
}

int ServiceReceiver::Queued() const
{
    return shared_->queued.load();
}

bool ServiceReceiver::HasBacklog() const
{
    return shared_->queued.load() > 0 || (socket_ != nullptr && socket_->HasPendingData());
}

void ServiceReceiver::Run(std::shared_ptr<Shared> shared, std::shared_ptr<ServiceSocket> socket, int wakeFd)
{
    ILogSink& log = *shared->log;
    const int fd = socket->Fd();
    bool flooded = false;
    char buffer[kBufferSize];
    while (shared->running) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        const int ready = ::poll(fds, 2, 1000);
        // A timeout posts idle. idlePosted stays true until the posted closure runs, so at most
        // one idle waits in the UI queue however long the line stays quiet.
        if (ready == 0 && shared->idle && !shared->idlePosted.exchange(true)) {
            shared->poster->Post([shared] {
                shared->idlePosted = false;
                if (shared->alive) {
                    shared->idle();
                }
            });
        }
        // Errors, timeouts and wakes go round again; a wake from Stop ends the loop at the next
        // running test.
        if (ready <= 0 || fds[1].revents != 0 || fds[0].revents == 0) {
            continue;
        }
        sockaddr_in from{};
        socklen_t fromLen = sizeof(from);
        // MSG_TRUNC reports the datagram's real length, so a long one is seen as long.
        ssize_t n = ::recvfrom(fd, buffer, sizeof(buffer), MSG_TRUNC | MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                               &fromLen);
        if (n <= 0) {
            continue;
        }
        char address[INET_ADDRSTRLEN] = "";
        // With MSG_TRUNC, n is the full length even beyond the buffer. A 6000-byte datagram gives
        // n 6000 > 5119 and is logged and dropped, as is one of exactly 5120 bytes that fills the
        // buffer.
        if (static_cast<size_t>(n) > kMaxText) {
            ::inet_ntop(AF_INET, &from.sin_addr, address, sizeof(address));
            LogAt(log, shared->logName.c_str(), 1, "dropped a datagram of %zd bytes from %s:%d (more than %zu)\n",
                  static_cast<ssize_t>(n), address, ntohs(from.sin_port), kMaxText);
            continue;
        }
        // flooded limits the log to one line per flood; the next datagram that gets queued clears
        // it.
        if (shared->queued.load() >= kMaxQueued) {
            if (!flooded) {
                ::inet_ntop(AF_INET, &from.sin_addr, address, sizeof(address));
                LogAt(log, shared->logName.c_str(), 2,
                      "%d requests waiting, dropping datagrams (from %s:%d) until they are handled\n", kMaxQueued,
                      address, ntohs(from.sin_port));
                flooded = true;
            }
            continue;
        }
        flooded = false;
        ReceivedDatagram dg;
        dg.socket = socket;
        dg.from = from;
        dg.text.assign(buffer, static_cast<size_t>(n));
        bool post = false;
        {
            std::lock_guard lock(shared->mutex);
            shared->waiting.push_back(std::move(dg));
            ++shared->queued;
            // Only a push that finds no drain pending posts one. Drain clears the flag under the
            // same mutex when it empties the queue, so a queued datagram always has a drain
            // coming.
            post = !shared->drainPosted;
            shared->drainPosted = true;
        }
        // Posted after the lock is released, so the mutex is not held across the poster call.
        if (post) {
            PostDrain(shared);
        }
    }
    // Closing under the socket's own mutex makes later SendTo calls from queued requests fail
    // instead of using the descriptor number.
    socket->Close();
}

void ServiceReceiver::PostDrain(const std::shared_ptr<Shared>& shared)
{
    shared->poster->Post([shared] { Drain(shared); });
}

// On the UI thread: everything that waits, at once. Requests that arrive while the batch is
// handled form the next one.
void ServiceReceiver::Drain(const std::shared_ptr<Shared>& shared)
{
    std::vector<ReceivedDatagram> batch;
    bool more = false;
    {
        std::lock_guard lock(shared->mutex);
        // For example, with 300 waiting, this drain takes 128 and posts another, the next takes
        // 128, and a third takes 44 and clears drainPosted.
        const size_t n = std::min(shared->waiting.size(), kMaxBatch);
        batch.reserve(n);
        for (size_t i = 0; i < n; ++i) {
            batch.push_back(std::move(shared->waiting.front()));
            shared->waiting.pop_front();
        }
        shared->queued -= static_cast<int>(n);
        more = !shared->waiting.empty();
        shared->drainPosted = more;
    }
    if (more) {
        PostDrain(shared);
    }
    // The handler runs outside the lock, so the thread keeps queuing meanwhile. Once the owner is
    // destroyed, batches are still taken but dropped.
    if (shared->alive && !batch.empty()) {
        shared->handler(batch);
    }
}
