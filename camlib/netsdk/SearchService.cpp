/*
 * Runs the UDP side of camera search: Start opens the socket on the io thread and starts a receive
 * loop, and SendSearch sends the native search datagram and hands the WS-Discovery probes to
 * onvif_. Each datagram is decoded in OnDatagram. Search answers update state_.entries, and
 * factory and modify answers go to nonce_. Callers on other threads read and change the list,
 * targets and address-change results only under state_.mutex, which nonce_ and onvif_ share.
 * Modify blocks on state_.answered until FinishModifyLocked records a result or the deadline
 * passes; ModifyAsync returns an id whose result is later read with ModifyResult.
 */
#include "camlib/netsdk/SearchService.h"

#include "camlib/netsdk/CamProtocol.h"
#include "camlib/netsdk/CamRecords.h"
#include "camlib/onvif/WsDiscovery.h"

#include <algorithm>
#include <set>
#include <sstream>

using asio::ip::udp;

// nonce_ sends its datagrams through SendTo and so through this socket. state_ is declared before
// nonce_ and onvif_, so it is already built when they take a reference to it.
SearchService::SearchService(asio::io_context& io, const NetSdkTimings& timings)
    : io_(io), timings_(timings), socket_(io),
      nonce_(io, timings, state_,
             [this](const std::vector<udp::endpoint>& to, std::string datagram) { SendTo(to, std::move(datagram)); }),
      onvif_(io, timings, state_)
{
}

SearchService::~SearchService()
{
    // This runs before any member is destroyed, so no worker job still touches state_ or nonce_
    // when they go.
    onvif_.StopWorkers();
}

bool SearchService::ParseTargets(const std::string& targets, std::vector<udp::endpoint>& out,
                                 unsigned short defaultPort)
{
    std::vector<udp::endpoint> result;
    std::string s = targets;
    // Commas and semicolons become blanks, so the stream splits entries on any of the three.
    for (char& c : s) {
        if (c == ',' || c == ';')
            c = ' ';
    }
    std::istringstream in(s);
    std::string item;
    while (in >> item) {
        // A defaultPort of 0 selects the native search port; SetOnvifTargets passes the discovery
        // port instead.
        unsigned short port = defaultPort != 0 ? defaultPort : camproto::kDefaultSearchPort;
        auto colon = item.find(':');
        if (colon != std::string::npos) {
            int p = 0;
            std::string ps = item.substr(colon + 1);
            // Five digits at most keeps stoi from overflowing. "99999" still passes this check and
            // is refused by the range check below.
            if (ps.empty() || ps.size() > 5 || ps.find_first_not_of("0123456789") != std::string::npos)
                return false;
            p = std::stoi(ps);
            if (p <= 0 || p > 65535)
                return false;
            port = static_cast<unsigned short>(p);
            // The port is cut off before the range is read, so the accepted form is
            // "host-last:port" and not "host:port-last".
            item.resize(colon);
        }
        int last = -1;
        auto dash = item.find('-');
        if (dash != std::string::npos) {
            std::string ls = item.substr(dash + 1);
            if (ls.empty() || ls.size() > 3 || ls.find_first_not_of("0123456789") != std::string::npos)
                return false;
            last = std::stoi(ls);
            item.resize(dash);
        }
        asio::error_code ec;
        // Only dotted IPv4 text is accepted; a host name makes the whole list fail.
        auto addr = asio::ip::make_address_v4(item, ec);
        if (ec)
            return false;
        if (last < 0) {
            result.emplace_back(addr, port);
            continue;
        }
        auto bytes = addr.to_bytes();
        if (last > 255 || last < bytes[3])
            return false;
        // The counter is an int, so a range ending at 255 stops without wrapping the octet back to
        // 0.
        for (int host = bytes[3]; host <= last; ++host) {
            bytes[3] = static_cast<unsigned char>(host);
            result.emplace_back(asio::ip::address_v4(bytes), port);
        }
    }
    // Empty or blank text is refused, so the old targets never become an empty list.
    if (result.empty())
        return false;
    out = std::move(result);
    return true;
}

bool SearchService::SetTargets(const std::string& targets)
{
    std::vector<udp::endpoint> parsed;
    if (!ParseTargets(targets, parsed))
        return false;
    // Parsing happens outside the lock. onvif_ is told while the lock is still held, so a probe
    // list that follows the search targets never sees them half-changed.
    std::lock_guard lock(state_.mutex);
    state_.targets = std::move(parsed);
    onvif_.SearchTargetsChangedLocked();
    return true;
}

int SearchService::Start(bool searchNow)
{
    {
        // The list and the refused ONVIF devices are cleared on every Start, even when the search
        // is already running and nothing else is done.
        std::lock_guard lock(state_.mutex);
        state_.entries.clear();
        onvif_.ForgetRefusedLocked();
        if (state_.running)
            return 0;
        state_.running = true;
    }
    // socket_ belongs to the network thread, so opening it is posted there, and the caller gets 0
    // before the socket exists.
    asio::post(io_, [this, searchNow] {
        asio::error_code ec;
        // The receive loop starts only together with a fresh socket, so there is never more than
        // one receive outstanding on rx_.
        if (!socket_.is_open()) {
            socket_.open(udp::v4(), ec);
            if (!ec)
                socket_.set_option(asio::socket_base::broadcast(true), ec);
            if (!ec)
                socket_.bind(udp::endpoint(udp::v4(), 0), ec);
            // The caller already got 0, so a failure to open, configure or bind is not reported;
            // no search goes out.
            if (ec) {
                socket_.close(ec);
                return;
            }
            Receive();
        }
        onvif_.Open();
        if (searchNow)
            SendSearch();
    });
    return 0;
}

int SearchService::Stop()
{
    {
        // Waiting changes are finished as TQ_MODIFY_NO_ANSWER, and FinishModifyLocked wakes any
        // blocked Modify. Their ids are gathered first because finishing an async result can erase
        // entries of modifyResults while the loop walks it.
        std::lock_guard lock(state_.mutex);
        if (!state_.running)
            return 0;
        state_.running = false;
        nonce_.ClearLocked();
        std::vector<uint64_t> waiting;
        for (const auto& [id, state] : state_.modifyResults) {
            if (state.result == TQ_MODIFY_WAITING)
                waiting.push_back(id);
        }
        for (uint64_t id : waiting)
            state_.FinishModifyLocked(id, TQ_MODIFY_NO_ANSWER);
    }
    asio::post(io_, [this] {
        asio::error_code ec;
        // The pending receive's handler carries the old generation, so it returns without
        // re-arming even if a later Start reopens the socket before it runs.
        ++rxGen_;
        socket_.close(ec);
        onvif_.Close();
        nonce_.CancelTimer();
    });
    return 0;
}

int SearchService::SendSearch()
{
    std::vector<udp::endpoint> to;
    std::vector<udp::endpoint> probeTo;
    {
        // SendSearch returns -1 when the search is stopped. A std::set merges a known camera's
        // address with a target that names the same endpoint, so each gets one datagram.
        std::lock_guard lock(state_.mutex);
        if (!state_.running)
            return -1;
        std::set<udp::endpoint> unique;
        if (searchNative_)
            unique.insert(state_.targets.begin(), state_.targets.end());
        // Cameras already known are asked directly too: one that moved to an address outside
        // the targets stays in the list.
        for (const Entry& e : state_.entries) {
            // Entries with an onvifEndpoint are ONVIF cameras; they are reached by the probes
            // below, not by the native search.
            if (e.onvifEndpoint.empty() && searchNative_)
                unique.insert(e.from);
        }
        to.assign(unique.begin(), unique.end());
        probeTo = onvif_.ProbeTargetsLocked();
    }
    // Both sends happen after the lock is released. SendTo only posts, and the probes go through
    // onvif_.
    if (!to.empty())
        SendTo(to, camproto::Encode(camproto::MsgType::Search, 0, "<SEARCH />"));
    if (!probeTo.empty())
        onvif_.SendProbes(std::move(probeTo));
    return 0;
}

void SearchService::SendTo(const std::vector<udp::endpoint>& to, std::string datagram)
{
    // The targets and the datagram are captured by value because the job runs later on the io
    // thread. If the socket has closed by then, the datagram is dropped. A send error to one
    // endpoint is ignored, so the remaining endpoints are still tried.
    asio::post(io_, [this, to, datagram = std::move(datagram)] {
        if (!socket_.is_open())
            return;
        for (const auto& ep : to) {
            asio::error_code ec;
            socket_.send_to(asio::buffer(datagram), ep, 0, ec);
        }
    });
}

void SearchService::Receive()
{
    // rx_ is 64 KiB, enough for any UDP datagram, and rxFrom_ is reused. Each handler re-arms the
    // next receive itself.
    socket_.async_receive_from(asio::buffer(rx_), rxFrom_,
                               [this, gen = rxGen_](const asio::error_code& ec, size_t size) {
                                   // A stale generation, a cancelled receive or a closed socket
                                   // ends the loop. Any other error skips only that datagram and
                                   // keeps receiving.
                                   if (gen != rxGen_ || ec == asio::error::operation_aborted || !socket_.is_open())
                                       return;
                                   if (!ec)
                                       OnDatagram(size);
                                   Receive();
                               });
}

void SearchService::SetProtocols(bool native, bool onvif)
{
    std::lock_guard lock(state_.mutex);
    searchNative_ = native;
    onvif_.SetSearchingLocked(onvif);
    // Native entries are those without an onvifEndpoint. The entries of a protocol that is
    // switched off are dropped at once, not at expiry.
    std::erase_if(state_.entries, [&](const Entry& e) { return e.onvifEndpoint.empty() ? !native : !onvif; });
}

bool SearchService::SetOnvifTargets(const std::string& targets)
{
    std::vector<udp::endpoint> parsed;
    // An empty text makes the probes follow the search targets again instead of a list of their
    // own.
    if (targets.empty()) {
        std::lock_guard lock(state_.mutex);
        onvif_.FollowSearchTargetsLocked();
        return true;
    }
    if (!ParseTargets(targets, parsed, onvif::kDiscoveryPort))
        return false;
    std::lock_guard lock(state_.mutex);
    onvif_.SetTargetsLocked(std::move(parsed));
    return true;
}

void SearchService::SetOnvifLogin(const std::string& user, const std::string& password)
{
    onvif_.SetLogin(user, password);
}

void SearchService::SetOnvifDevices(NamedDevices named)
{
    onvif_.SetDevices(std::move(named));
}

bool SearchService::Untouched(const std::string& ip, int port)
{
    std::lock_guard lock(state_.mutex);
    return std::any_of(state_.entries.begin(), state_.entries.end(), [&](const Entry& e) {
        // The match is on the IP text and the control port of untouched entries only.
        return e.info.untouched != 0 && ip == e.info.ipAddr && port == e.info.controlPort;
    });
}

bool SearchService::OnvifDevice(const std::string& ip, int port, onvifc::Url& device)
{
    std::lock_guard lock(state_.mutex);
    // onvifDevices outlives expiry, so this can succeed for a camera that is no longer in the
    // list.
    auto it = state_.onvifDevices.find(SearchState::EndpointKey(ip, port));
    if (it == state_.onvifDevices.end())
        return false;
    device = it->second;
    return true;
}

void SearchService::OnDatagram(size_t size)
{
    camproto::Header header;
    std::string payload;
    // Datagrams that do not decode are dropped silently. The bool passed to nonce_ tells a modify
    // answer (true) from a factory answer (false).
    if (!camproto::DecodeDatagram(rx_.data(), size, header, payload))
        return;
    switch (header.type) {
    case camproto::MsgType::SearchAnswer:
        OnSearchAnswer(payload);
        break;
    case camproto::MsgType::FactoryAnswer:
        nonce_.OnActionAnswer(false, header.code, payload);
        break;
    case camproto::MsgType::ModifyAnswer:
        nonce_.OnActionAnswer(true, header.code, payload);
        break;
    default:
        break;
    }
}

void SearchService::OnSearchAnswer(const std::string& payload)
{
    Entry fresh;
    // The XML is parsed outside the lock. An answer without a serial number is dropped because the
    // serial is the key FindLocked matches on.
    if (camrec::IpcInfoFromXml(fresh.info, fresh.nonce, payload) != 0)
        return;
    if (fresh.info.serialNo[0] == '\0')
        return;
    fresh.from = rxFrom_;
    fresh.seen = std::chrono::steady_clock::now();
    camrec::CopyText(fresh.info.protocol, sizeof fresh.info.protocol, "");
    std::lock_guard lock(state_.mutex);
    // Checking again under the lock drops answers that arrive after Stop, or after the native
    // search was switched off.
    if (!state_.running || !searchNative_)
        return;
    // A known serial is replaced whole, with its new nonce, source address and time. A new camera
    // is added only while the list holds fewer than 1024 entries.
    if (Entry* e = state_.FindLocked(fresh.info.serialNo)) {
        *e = std::move(fresh); // keeps its place in the list
    } else if (state_.entries.size() < 1024) {
        state_.entries.push_back(std::move(fresh));
    }
}

void SearchService::ExpireLocked()
{
    // With searchExpiryMs at 10000, an entry last seen 12 s ago is removed at the next Count or
    // Get. Get expires entries too, so an index taken from Count can go out of range and return
    // -1.
    auto limit = std::chrono::steady_clock::now() - std::chrono::milliseconds(timings_.searchExpiryMs);
    std::erase_if(state_.entries, [&](const Entry& e) { return e.seen < limit; });
}

int SearchService::Count()
{
    std::lock_guard lock(state_.mutex);
    ExpireLocked();
    return static_cast<int>(state_.entries.size());
}

int SearchService::Get(int index, IpcInfo& info)
{
    std::lock_guard lock(state_.mutex);
    ExpireLocked();
    if (index < 0 || index >= static_cast<int>(state_.entries.size()))
        return -1;
    info = state_.entries[index].info;
    return 0;
}

int SearchService::OpenFactory(const IpcInfo& info, const std::string& user, const std::string& password)
{
    std::string serial = SearchState::FieldText(info.serialNo, sizeof info.serialNo);
    std::lock_guard lock(state_.mutex);
    const Entry* e = state_.FindLocked(serial);
    if (!state_.running || e == nullptr)
        return -1;
    // An ONVIF camera gets 0 without any datagram being sent.
    if (!e->onvifEndpoint.empty())
        return 0; // nothing to open
    nonce_.OpenFactoryLocked(serial, user, password);
    return 0;
}

uint64_t SearchService::StartModifyLocked(const IpcInfo& info, const std::string& user, const std::string& password,
                                          bool async)
{
    std::string serial = SearchState::FieldText(info.serialNo, sizeof info.serialNo);
    const Entry* found = state_.FindLocked(serial);
    // Untouched devices, unlisted serials and a stopped search all give 0, which no request id
    // ever takes.
    if (!state_.running || found == nullptr || found->info.untouched != 0)
        return 0;
    if (!found->onvifEndpoint.empty()) {
        const uint64_t id = onvif_.StartModifyLocked(*found, info, user, password, async);
        if (id == 0)
            return 0;
        // The action timer gives the change up when its time is up, even if nobody waits.
        asio::post(io_, [this] {
            std::lock_guard lock(state_.mutex);
            nonce_.ArmActionTimerLocked();
        });
        return id;
    }
    return nonce_.StartModifyLocked(serial, info, user, password, async);
}

int SearchService::Modify(const IpcInfo& info, const std::string& user, const std::string& password)
{
    asio::error_code ec;
    // The new address must be dotted IPv4 before anything is queued.
    asio::ip::make_address_v4(SearchState::FieldText(info.ipAddr, sizeof info.ipAddr), ec);
    if (ec)
        return TQ_MODIFY_REFUSED;

    std::unique_lock lock(state_.mutex);
    const uint64_t id = StartModifyLocked(info, user, password, false);
    if (id == 0)
        return TQ_MODIFY_REFUSED;
    const auto deadline = state_.modifyResults[id].deadline;
    // wait_until releases the mutex while waiting, so the network thread can call
    // FinishModifyLocked and notify. The wait ends when a result arrives or the deadline passes.
    state_.answered.wait_until(lock, deadline, [&] { return state_.modifyResults[id].result != TQ_MODIFY_WAITING; });
    nonce_.GiveUpModifyLocked(id); // nothing when the answer came
    int result = state_.modifyResults[id].result;
    // A synchronous result is erased here; FinishModifyLocked leaves it in place for this read.
    state_.modifyResults.erase(id);
    return result;
}

int SearchService::ModifyAsync(const IpcInfo& info, const std::string& user, const std::string& password)
{
    asio::error_code ec;
    asio::ip::make_address_v4(SearchState::FieldText(info.ipAddr, sizeof info.ipAddr), ec);
    if (ec)
        return -1;

    std::lock_guard lock(state_.mutex);
    const uint64_t id = StartModifyLocked(info, user, password, true);
    if (id == 0)
        return -1;
    // The network thread arms its deadline when it takes the request.
    return static_cast<int>(id);
}

int SearchService::ModifyResult(int request)
{
    std::lock_guard lock(state_.mutex);
    // Zero and negative numbers are never ids, so they give TQ_MODIFY_UNKNOWN without a lookup. So
    // does the id of a synchronous Modify.
    auto it = request > 0 ? state_.modifyResults.find(static_cast<uint64_t>(request)) : state_.modifyResults.end();
    if (it == state_.modifyResults.end() || !it->second.async)
        return TQ_MODIFY_UNKNOWN;
    const int result = it->second.result;
    // A final result is handed out once: it is erased after reading, and a second call gets
    // TQ_MODIFY_UNKNOWN.
    if (result != TQ_MODIFY_WAITING)
        state_.modifyResults.erase(it);
    return result;
}

void SearchService::SetModifyListener(std::function<void(int, int, const std::string&)> listener)
{
    std::lock_guard lock(state_.mutex);
    state_.modifyListener = std::move(listener);
}
