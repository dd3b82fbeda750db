/*
 * Owns the network thread, the search service, the callback dispatcher and the handle tables, and
 * routes each handle-based call to the session that serves it. Login picks an ONVIF session when
 * the search found that address and port over WS-Discovery, and a native LoginSession otherwise,
 * and stores it under a fresh handle. Later calls look the handle up under mutex_, copy the
 * session pointer and work on the copy outside the lock. Sessions report back through the
 * ILoginHost methods, which only hand events and responses on to the dispatcher.
 */
#include "camlib/netsdk/NetSdk.h"

// The work guard keeps io_.run() from returning while nothing is queued yet. The dispatcher is
// given IsLive so it can ask whether a handle is still in either table. Search events go out with
// handle 0, which Login never issues.
NetSdk::NetSdk(const NetSdkTimings& timings, const std::string& searchTargets)
    : timings_(timings), work_(asio::make_work_guard(io_)), search_(io_, timings_),
      dispatcher_(static_cast<size_t>(timings.maxQueuedEvents), [this](int handle) { return IsLive(handle); })
{
    if (!searchTargets.empty())
        search_.SetTargets(searchTargets);
    search_.SetModifyListener(
        [this](int, int, const std::string& text) { dispatcher_.PostEvent(0, TQ_EVENT_MODIFY_DONE, text); });
    thread_ = std::thread([this] { io_.run(); });
}

NetSdk::~NetSdk()
{
    search_.StopWorkers(); // a finishing address change would tell the dispatcher
    search_.Stop();
    LogoutAll();
    dispatcher_.Stop();
    work_.reset();
    // Let the posted closes run, then end whatever is still waiting (timers of stopped links).
    asio::post(io_, [this] { io_.stop(); });
    if (thread_.joinable())
        thread_.join();
}

int NetSdk::Login(const std::string& ip, int port, const std::string& user, const std::string& password)
{
    asio::error_code ec;
    auto addr = asio::ip::make_address(ip, ec);
    if (ec || port <= 0 || port > 65535 || search_.Untouched(ip, port))
        return -1;
    std::shared_ptr<LoginSession> session;
    int handle;
    // A camera the search found by WS-Discovery at this address and port speaks ONVIF.
    onvifc::Url device;
    if (search_.OnvifDevice(ip, port, device)) {
        std::shared_ptr<OnvifSession> onvifSession;
        {
            std::lock_guard lock(mutex_);
            handle = nextHandle_;
            // Handles count up from 1 and wrap from INT32_MAX back to 1, so a handle is always
            // positive.
            nextHandle_ = nextHandle_ == INT32_MAX ? 1 : nextHandle_ + 1;
            onvifSession = std::make_shared<OnvifSession>(*this, handle, ip, device, user, password);
            onvifSessions_[handle] = onvifSession;
        }
        // The session is started only after the lock is released, so its start never runs while
        // the tables are held.
        onvifSession->Start();
        return handle;
    }
    {
        std::lock_guard lock(mutex_);
        handle = nextHandle_;
        nextHandle_ = nextHandle_ == INT32_MAX ? 1 : nextHandle_ + 1;
        session = std::make_shared<LoginSession>(
            io_, *this, handle, asio::ip::tcp::endpoint(addr, static_cast<unsigned short>(port)), user, password);
        sessions_[handle] = session;
    }
    session->Start();
    return handle;
}

int NetSdk::Logout(int handle)
{
    std::shared_ptr<LoginSession> session;
    std::shared_ptr<OnvifSession> onvifSession;
    {
        std::lock_guard lock(mutex_);
        // ONVIF handles are looked up first. The session leaves its table under the lock and is
        // stopped outside it, so IsLive already answers false for it while it stops.
        if (auto o = onvifSessions_.find(handle); o != onvifSessions_.end()) {
            onvifSession = std::move(o->second);
            onvifSessions_.erase(o);
        } else {
            auto it = sessions_.find(handle);
            if (it == sessions_.end())
                return -1;
            session = std::move(it->second);
            sessions_.erase(it);
        }
    }
    if (onvifSession)
        onvifSession->Stop();
    else
        session->Stop();
    return 0;
}

int NetSdk::LogoutAll()
{
    std::map<int, std::shared_ptr<LoginSession>> all;
    std::map<int, std::shared_ptr<OnvifSession>> onvif;
    {
        std::lock_guard lock(mutex_);
        // Swapping empties both tables in one step under the lock. The sessions are stopped
        // afterwards without it.
        all.swap(sessions_);
        onvif.swap(onvifSessions_);
    }
    for (auto& [handle, session] : all)
        session->Stop();
    for (auto& [handle, session] : onvif)
        session->Stop();
    return 0;
}

int NetSdk::Send(int handle, camproto::MsgType type, uint32_t code, std::string_view payload)
{
    // Holding a copy of the pointer keeps the session alive for this call, even if another thread
    // logs the handle out meanwhile.
    std::shared_ptr<LoginSession> session;
    std::shared_ptr<OnvifSession> onvifSession;
    {
        std::lock_guard lock(mutex_);
        if (auto o = onvifSessions_.find(handle); o != onvifSessions_.end()) {
            onvifSession = o->second;
        } else {
            auto it = sessions_.find(handle);
            if (it == sessions_.end())
                return -1;
            session = it->second;
        }
    }
    if (onvifSession)
        return onvifSession->Submit(type, code, std::string(payload)) ? 0 : -1;
    return session->Send(type, code, payload) ? 0 : -1;
}

int NetSdk::StreamUrl(int handle, int channel, int stream, std::string& url)
{
    std::shared_ptr<OnvifSession> onvifSession;
    {
        std::lock_guard lock(mutex_);
        auto o = onvifSessions_.find(handle);
        if (o == onvifSessions_.end())
            return -1;
        onvifSession = o->second;
    }
    // Only ONVIF handles have a stream URL. A native handle is not in onvifSessions_ and gets -1.
    return onvifSession->StreamUrl(channel, stream, url) ? 0 : -1;
}

int NetSdk::PtzPresets(int handle, std::string& xml)
{
    std::shared_ptr<OnvifSession> onvifSession;
    {
        std::lock_guard lock(mutex_);
        auto o = onvifSessions_.find(handle);
        if (o == onvifSessions_.end())
            return -1;
        onvifSession = o->second;
    }
    std::vector<onvifc::Preset> presets;
    if (!onvifSession->Presets(presets))
        return -1;
    xml = onvifc::PresetsXml(presets);
    return 0;
}

void NetSdk::OnStatusEvent(int handle, int eventType, std::string data)
{
    dispatcher_.PostEvent(handle, eventType, std::move(data));
}

void NetSdk::OnResponse(int handle, unsigned int code, std::string text)
{
    dispatcher_.PostResponse(handle, code, std::move(text));
}

// The dispatcher calls this through the constructor's lambda. It takes mutex_, and std::mutex is
// not recursive, so it must not be called while mutex_ is held.
bool NetSdk::IsLive(int handle)
{
    std::lock_guard lock(mutex_);
    return sessions_.count(handle) != 0 || onvifSessions_.count(handle) != 0;
}
