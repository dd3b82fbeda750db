/*
 * Keeps one PostgreSQL connection for the link. Start launches Run on a thread of its own, which
 * opens the connection, runs the setup check and publishes the connection in db_, retrying failed
 * opens after a delay that doubles from kFirstRetryMs up to kLastRetryMs. Callers reach the
 * connection through Acquire, which holds use_ for the Session's life and hands back an empty
 * Session while db_ is null. Session::Failed calls Down, which drops the connection and wakes Run
 * to reconnect. Tell passes each change between up and down to the listener once, and state_ is
 * released before connecting and before the listener runs.
 */
#include "storage/pg/PgLink.h"

#include "storage/pg/PgConnection.h"

#include <algorithm>
#include <chrono>

PgLink::PgLink(std::string uri, Listener listener, Setup setup)
    : uri_(std::move(uri)), describe_(PgConnection::Describe(uri_)), listener_(std::move(listener)),
      setup_(std::move(setup))
{
}

PgLink::~PgLink()
{
    {
        std::lock_guard<std::mutex> lk(state_);
        // stop_ is set under state_ so that Run, which waits on wake_ holding that lock, cannot
        // miss the notify and sleep through the join.
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void PgLink::Start()
{
    if (!thread_.joinable()) {
        thread_ = std::thread(&PgLink::Run, this);
    }
}

bool PgLink::WaitFirstAttempt(int ms)
{
    std::unique_lock<std::mutex> lk(state_);
    attempt_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return attempted_; });
    return up_;
}

bool PgLink::Encrypted() const
{
    std::lock_guard<std::mutex> lk(state_);
    return encrypted_;
}

bool PgLink::IsUp() const
{
    std::lock_guard<std::mutex> lk(state_);
    return up_;
}

PgLink::Session PgLink::Acquire()
{
    Session s;
    // use_ is taken before state_ and moves into the Session, so a second Acquire waits for the
    // running operation; when db_ is null the lock is let go on return and the Session is empty.
    std::unique_lock<std::mutex> use(use_);
    std::lock_guard<std::mutex> lk(state_);
    if (db_ == nullptr) {
        return s;
    }
    s.link_ = this;
    s.db_ = db_.get();
    s.use_ = std::move(use);
    return s;
}

PgLink::Session::Session(Session&& other) noexcept : link_(other.link_), db_(other.db_), use_(std::move(other.use_))
{
    other.link_ = nullptr;
    other.db_ = nullptr;
}

PgLink::Session::~Session() = default;

void PgLink::Session::Failed(const std::string& detail)
{
    if (db_ == nullptr) {
        return;
    }
    // Cleared first, so a second Failed on the same Session does nothing and nothing more goes
    // through a connection that Down destroys.
    db_ = nullptr;
    link_->Down(detail);
}

void PgLink::Down(const std::string& detail)
{
    std::unique_ptr<PgConnection> old;
    {
        std::lock_guard<std::mutex> lk(state_);
        old = std::move(db_);
        up_ = false;
    }
    old.reset();
    wake_.notify_all();
    Tell(false, detail);
}

void PgLink::Tell(bool up, const std::string& detail)
{
    std::lock_guard<std::mutex> lk(tell_);
    if (told_ && toldUp_ == up) {
        return;
    }
    told_ = true;
    toldUp_ = up;
    if (listener_) {
        listener_(up, detail);
    }
}

void PgLink::Run()
{
    int delayMs = kFirstRetryMs;
    std::unique_lock<std::mutex> lk(state_);
    while (!stop_) {
        if (db_ != nullptr) {
            // With a connection in place the thread sleeps until Down clears db_ or the destructor
            // stops it, and the next outage's retries start again at kFirstRetryMs.
            wake_.wait(lk, [&] { return stop_.load() || db_ == nullptr; });
            delayMs = kFirstRetryMs;
            continue;
        }
        lk.unlock();
        std::string error;
        std::unique_ptr<PgConnection> conn = PgConnection::Open(uri_, &error, &stop_);
        if (conn != nullptr && setup_ && !setup_(*conn, &error)) {
            conn.reset();
        }
        lk.lock();
        if (stop_) {
            break;
        }
        // The listener hears of the attempt before a waiter for it wakes.
        const bool up = conn != nullptr;
        if (up) {
            encrypted_ = conn->Encrypted();
            db_ = std::move(conn);
            up_ = true;
        }
        lk.unlock();
        Tell(up, up ? "" : error);
        lk.lock();
        attempted_ = true;
        attempt_.notify_all();
        if (up) {
            continue;
        }
        wake_.wait_for(lk, std::chrono::milliseconds(delayMs), [&] { return stop_.load(); });
        delayMs = std::min(delayMs * 2, kLastRetryMs);
    }
}
