#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class PgConnection;

// The station's connection to the shared pool. A thread of its own (re)connects with a bounded
// back-off (0.5 s doubling to 30 s); callers never wait for it: while the link is down a
// Session is empty at once, and the caller tells the camera nothing (it asks again). A server
// that PgConnection::Open refuses (read-only, a standby) keeps the link down the same way.
// The listener hears each change between up and down once, so the pane and the debug log name
// an outage once, however many requests fail during it.
class PgLink {
public:
    // up: the new state; detail: the reason of a change to down (libpq's or the server's
    // message, never the URI). Called on the link's thread or on the thread of the operation
    // that found the connection broken, never under a lock a caller holds.
    using Listener = std::function<void(bool up, const std::string& detail)>;
    // Runs on every new connection before it is handed out (schema check, settings); false
    // with *error set rejects it and the link stays down.
    using Setup = std::function<bool(PgConnection& db, std::string* error)>;

    PgLink(std::string uri, Listener listener, Setup setup = nullptr);
    ~PgLink();
    PgLink(const PgLink&) = delete;
    PgLink& operator=(const PgLink&) = delete;

    // Starts connecting; returns at once.
    void Start();
    bool IsUp() const;
    // For a program that has nothing to do without the database (benchmate-pool, a long
    // operation on a link of its own): waits until the first attempt since Start has ended,
    // at most ms. IsUp() then.
    bool WaitFirstAttempt(int ms);
    // The connection made last is encrypted (TLS); false before the first. Read it when the
    // listener hears "up".
    bool Encrypted() const;
    // "host:port/database", for captions and log lines.
    const std::string& Describe() const { return describe_; }

    // Exclusive use of the connection for one operation, taken without waiting for a
    // reconnect. Empty while the link is down. It does wait for another thread's operation
    // on the same link: give a long one (an import) a link of its own.
    class Session {
    public:
        Session() = default;
        Session(Session&& other) noexcept;
        Session& operator=(Session&&) = delete;
        ~Session();
        explicit operator bool() const { return db_ != nullptr; }
        PgConnection& operator*() const { return *db_; }
        PgConnection* operator->() const { return db_; }
        // The operation saw the connection fail (broken, or the server shutting down): the
        // connection is closed, the link goes down and reconnects. detail goes to the listener.
        void Failed(const std::string& detail);

    private:
        friend class PgLink;
        PgLink* link_ = nullptr;
        PgConnection* db_ = nullptr;
        std::unique_lock<std::mutex> use_;
    };
    Session Acquire();

    // Back-off bounds, for the tests of an outage.
    static constexpr int kFirstRetryMs = 500;
    static constexpr int kLastRetryMs = 30000;

private:
    void Run();
    void Down(const std::string& detail);
    void Tell(bool up, const std::string& detail);

    const std::string uri_;
    const std::string describe_;
    Listener listener_;
    Setup setup_;

    // use_ is held by a Session for the whole operation; state_ guards the fields below it
    // and is never held while connecting or while a Session runs.
    std::mutex use_;
    mutable std::mutex state_;
    std::condition_variable wake_;
    std::unique_ptr<PgConnection> db_;
    bool up_ = false;
    bool encrypted_ = false;
    bool attempted_ = false; // the first attempt has ended
    std::condition_variable attempt_;
    bool told_ = false;   // the listener has heard a state
    bool toldUp_ = false; // ... and which one
    std::atomic<bool> stop_{false};
    std::mutex tell_; // keeps the listener's calls in order
    std::thread thread_;
};
