#include "camlib/netsdk/SearchService.h"

#include "camlib/netsdk/CamDigest.h"
#include "camlib/netsdk/CamProtocol.h"
#include "camlib/netsdk/CamRecords.h"
#include "camlib/netsdk/OnvifCamera.h"
#include "camlib/netsdk/XmlElementWriter.h"
#include "camlib/netsdk/XmlTopElement.h"
#include "camlib/onvif/WsDiscovery.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <sstream>

using asio::ip::udp;

namespace {

std::string FieldText(const char* field, size_t size)
{
    return std::string(field, strnlen(field, size));
}

// Results of ModifyAsync nobody has read are dropped beyond this, the oldest first.
constexpr size_t kMaxKeptResults = 1024;

// An ONVIF address change is several calls; each may take this share of the change's time.
constexpr int kOnvifModifyCalls = 4;

std::string EndpointKey(const std::string& ip, int port)
{
    return ip + ":" + std::to_string(port);
}

std::string MessageId()
{
    std::string id = onvif::NewUrnUuid();
    // Without random bytes the probe still goes out: answers are taken by their content.
    return id.empty() ? "urn:uuid:00000000-0000-4000-8000-000000000000" : id;
}

} // namespace

SearchService::SearchService(asio::io_context& io, const NetSdkTimings& timings)
    : io_(io), timings_(timings), socket_(io), actionTimer_(io), onvifSocket_(io), onvifUser_(TQ_DEFAULT_USER),
      onvifPassword_(TQ_DEFAULT_PASSWORD)
{
    onvifTargets_.emplace_back(asio::ip::make_address_v4(onvif::kDiscoveryGroup), onvif::kDiscoveryPort);
}

SearchService::~SearchService()
{
    workers_.Stop();
}

bool SearchService::ParseTargets(const std::string& targets, std::vector<udp::endpoint>& out,
                                 unsigned short defaultPort)
{
    std::vector<udp::endpoint> result;
    std::string s = targets;
    for (char& c : s) {
        if (c == ',' || c == ';')
            c = ' ';
    }
    std::istringstream in(s);
    std::string item;
    while (in >> item) {
        unsigned short port = defaultPort != 0 ? defaultPort : camproto::kDefaultSearchPort;
        auto colon = item.find(':');
        if (colon != std::string::npos) {
            int p = 0;
            std::string ps = item.substr(colon + 1);
            if (ps.empty() || ps.size() > 5 || ps.find_first_not_of("0123456789") != std::string::npos)
                return false;
            p = std::stoi(ps);
            if (p <= 0 || p > 65535)
                return false;
            port = static_cast<unsigned short>(p);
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
        for (int host = bytes[3]; host <= last; ++host) {
            bytes[3] = static_cast<unsigned char>(host);
            result.emplace_back(asio::ip::address_v4(bytes), port);
        }
    }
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
    std::lock_guard lock(mutex_);
    targets_ = std::move(parsed);
    if (!onvifTargetsSet_)
        FollowTargetsLocked();
    return true;
}

void SearchService::FollowTargetsLocked()
{
    // Probes follow the search's targets (a simulation on loopback never multicasts), the group
    // standing in for a broadcast.
    std::set<udp::endpoint> probe;
    for (const auto& t : targets_) {
        const bool broadcast = t.address().is_v4() && t.address().to_v4().to_bytes()[3] == 255;
        probe.emplace(broadcast ? asio::ip::make_address_v4(onvif::kDiscoveryGroup) : t.address(),
                      onvif::kDiscoveryPort);
    }
    if (targets_.empty())
        probe.emplace(asio::ip::make_address_v4(onvif::kDiscoveryGroup), onvif::kDiscoveryPort);
    onvifTargets_.assign(probe.begin(), probe.end());
}

int SearchService::Start(bool searchNow)
{
    {
        std::lock_guard lock(mutex_);
        entries_.clear();
        onvifRefused_.clear();
        if (running_)
            return 0;
        running_ = true;
    }
    asio::post(io_, [this, searchNow] {
        asio::error_code ec;
        if (!socket_.is_open()) {
            socket_.open(udp::v4(), ec);
            if (!ec)
                socket_.set_option(asio::socket_base::broadcast(true), ec);
            if (!ec)
                socket_.bind(udp::endpoint(udp::v4(), 0), ec);
            if (ec) {
                socket_.close(ec);
                return;
            }
            Receive();
        }
        if (!onvifSocket_.is_open()) {
            onvifSocket_.open(udp::v4(), ec);
            if (!ec)
                onvifSocket_.set_option(asio::ip::multicast::enable_loopback(true), ec);
            if (!ec)
                onvifSocket_.bind(udp::endpoint(udp::v4(), 0), ec);
            if (ec)
                onvifSocket_.close(ec); // native cameras are still found
            else
                ReceiveOnvif();
        }
        if (searchNow)
            SendSearch();
    });
    return 0;
}

int SearchService::Stop()
{
    {
        std::lock_guard lock(mutex_);
        if (!running_)
            return 0;
        running_ = false;
        nonceQueues_.clear();
        std::vector<uint64_t> waiting;
        for (const auto& [id, state] : modifyResults_) {
            if (state.result == TQ_MODIFY_WAITING)
                waiting.push_back(id);
        }
        for (uint64_t id : waiting)
            FinishModifyLocked(id, TQ_MODIFY_NO_ANSWER);
    }
    asio::post(io_, [this] {
        asio::error_code ec;
        ++rxGen_;
        socket_.close(ec);
        onvifSocket_.close(ec);
        actionTimer_.cancel();
    });
    return 0;
}

int SearchService::SendSearch()
{
    std::vector<udp::endpoint> to;
    std::vector<udp::endpoint> probeTo;
    {
        std::lock_guard lock(mutex_);
        if (!running_)
            return -1;
        std::set<udp::endpoint> unique;
        std::set<udp::endpoint> probe;
        if (searchNative_)
            unique.insert(targets_.begin(), targets_.end());
        if (searchOnvif_)
            probe.insert(onvifTargets_.begin(), onvifTargets_.end());
        // Cameras already known are asked directly too: one that moved to an address outside
        // the targets stays in the list.
        for (const Entry& e : entries_) {
            if (e.onvifEndpoint.empty() && searchNative_)
                unique.insert(e.from);
            else if (!e.onvifEndpoint.empty() && searchOnvif_)
                probe.insert(e.from);
        }
        to.assign(unique.begin(), unique.end());
        probeTo.assign(probe.begin(), probe.end());
    }
    if (!to.empty())
        SendTo(to, camproto::Encode(camproto::MsgType::Search, 0, "<SEARCH />"));
    if (!probeTo.empty()) {
        asio::post(io_, [this, probeTo, probe = onvif::BuildProbe(MessageId())] {
            if (!onvifSocket_.is_open())
                return;
            for (const auto& ep : probeTo) {
                asio::error_code ec;
                onvifSocket_.send_to(asio::buffer(probe), ep, 0, ec);
            }
        });
    }
    return 0;
}

void SearchService::SendTo(const std::vector<udp::endpoint>& to, std::string datagram)
{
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
    socket_.async_receive_from(asio::buffer(rx_), rxFrom_,
                               [this, gen = rxGen_](const asio::error_code& ec, size_t size) {
                                   if (gen != rxGen_ || ec == asio::error::operation_aborted || !socket_.is_open())
                                       return;
                                   if (!ec)
                                       OnDatagram(size);
                                   Receive();
                               });
}

void SearchService::ReceiveOnvif()
{
    onvifSocket_.async_receive_from(
        asio::buffer(onvifRx_), onvifRxFrom_, [this, gen = rxGen_](const asio::error_code& ec, size_t size) {
            if (gen != rxGen_ || ec == asio::error::operation_aborted || !onvifSocket_.is_open())
                return;
            if (!ec)
                OnProbeMatches(size, onvifRxFrom_);
            ReceiveOnvif();
        });
}

void SearchService::OnProbeMatches(size_t size, const udp::endpoint& from)
{
    auto matches =
        onvifc::CamerasInProbeMatches(std::string_view(reinterpret_cast<const char*>(onvifRx_.data()), size));
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    if (!running_ || !searchOnvif_)
        return;
    const std::string sender = from.address().to_string();
    for (onvifc::DiscoveredCamera& m : matches) {
        // Only a device that answers for itself: an answer naming another host would send the
        // search login there. Its own address may come anywhere in its list.
        const onvifc::Url* own = nullptr;
        for (const onvifc::Url& u : m.xaddrs) {
            if (u.host == sender && (own == nullptr || (u.https && !own->https)))
                own = &u;
        }
        if (own == nullptr)
            continue;
        m.xaddr = *own;
        if (Entry* e = FindOnvifLocked(m.endpoint)) {
            e->seen = now;
            e->from = from;
            continue;
        }
        if (entries_.size() >= 1024 || onvifReading_.count(m.endpoint) != 0)
            continue;
        // Another maker's device on the line network (the factory's own camera, a recorder), or
        // one that refused the login before: listed for the station to say so, sent nothing.
        if (!onvifNamed_.Names(sender, m.scopes)) {
            entries_.push_back(UntouchedOnvifEntry(m, from, TQ_UNTOUCHED_NOT_NAMED));
            continue;
        }
        if (onvifRefused_.count(m.endpoint) != 0) {
            entries_.push_back(UntouchedOnvifEntry(m, from, TQ_UNTOUCHED_LOGIN_REFUSED));
            continue;
        }
        onvifReading_.insert(m.endpoint);
        const std::string endpoint = m.endpoint;
        if (!workers_.Post([this, m = std::move(m), from](int cancelFd) { ListOnvifCamera(m, from, cancelFd); }))
            onvifReading_.erase(endpoint);
    }
}

void SearchService::ListOnvifCamera(const onvifc::DiscoveredCamera& match, const udp::endpoint& from, int cancelFd)
{
    std::string user;
    std::string password;
    {
        std::lock_guard lock(mutex_);
        user = onvifUser_;
        password = onvifPassword_;
    }
    onvifc::Client client(match.xaddr.host, timings_.connectTimeoutMs, cancelFd);
    client.SetLogin(user, password);
    onvifc::CameraFacts facts;
    const onvifc::CallResult r = onvifc::ReadFacts(client, match.xaddr, facts);

    std::lock_guard lock(mutex_);
    onvifReading_.erase(match.endpoint);
    // A camera that does not answer its device service is not listed; the next probe tries again.
    if (!running_ || r == onvifc::CallResult::Transport || FindOnvifLocked(match.endpoint) != nullptr ||
        entries_.size() >= 1024)
        return;
    // One that refuses the search's login is listed under the name it announces, so that the
    // station can say so, and asked nothing again until the next search: a wrong login tried
    // over and over locks many devices' accounts.
    if (r == onvifc::CallResult::Unauthorized) {
        onvifRefused_.insert(match.endpoint);
        entries_.push_back(UntouchedOnvifEntry(match, from, TQ_UNTOUCHED_LOGIN_REFUSED));
        return;
    }
    Entry e = UntouchedOnvifEntry(match, from, 0);
    IpcInfo& info = e.info;
    if (!facts.info.serial.empty())
        camrec::CopyText(info.serialNo, sizeof info.serialNo, facts.info.serial);
    if (!facts.info.model.empty())
        camrec::CopyText(info.deviceType, sizeof info.deviceType, facts.info.model);
    if (!facts.info.manufacturer.empty())
        camrec::CopyText(info.manufacturer, sizeof info.manufacturer, facts.info.manufacturer);
    camrec::CopyText(info.firmwareVersion, sizeof info.firmwareVersion, facts.info.firmware);
    if (facts.haveNet) {
        camrec::CopyText(info.mac, sizeof info.mac, facts.net.mac);
        camrec::CopyText(info.netmask, sizeof info.netmask, onvifc::NetmaskOf(facts.net.prefixLength));
        info.addrMode = facts.net.dhcp ? 1 : 0;
    }
    camrec::CopyText(info.gateway, sizeof info.gateway, facts.gateway);
    onvifDevices_[EndpointKey(match.xaddr.host, match.xaddr.port)] = match.xaddr;
    entries_.push_back(std::move(e));
}

SearchService::Entry SearchService::UntouchedOnvifEntry(const onvifc::DiscoveredCamera& match,
                                                        const udp::endpoint& from, uint8_t untouched)
{
    Entry e;
    IpcInfo& info = e.info;
    // Before a login, the name the device announces stands for its serial number and maker.
    std::string serial = match.endpoint;
    if (serial.rfind("urn:uuid:", 0) == 0)
        serial.erase(0, 9);
    camrec::CopyText(info.serialNo, sizeof info.serialNo, serial);
    camrec::CopyText(info.deviceType, sizeof info.deviceType, onvif::ScopeValue(match.scopes, "hardware"));
    camrec::CopyText(info.manufacturer, sizeof info.manufacturer, onvif::ScopeValue(match.scopes, "name"));
    camrec::CopyText(info.protocol, sizeof info.protocol, TQ_PROTOCOL_ONVIF);
    camrec::CopyText(info.ipAddr, sizeof info.ipAddr, match.xaddr.host);
    info.untouched = untouched;
    info.httpPort = static_cast<uint16_t>(match.xaddr.port);
    info.controlPort = static_cast<uint16_t>(match.xaddr.port);
    info.streamPort = 554; // the real one comes with the stream's URI after login
    info.factoryMode = 1;  // ONVIF has no factory mode to open
    e.from = from;
    e.seen = std::chrono::steady_clock::now();
    e.onvifEndpoint = match.endpoint;
    if (untouched == 0)
        e.onvifDevice = match.xaddr;
    return e;
}

void SearchService::ChangeOnvifAddress(uint64_t id, const onvifc::Url& device, int cancelFd)
{
    ModifyState state;
    std::string user;
    std::string password;
    {
        std::lock_guard lock(mutex_);
        auto it = modifyResults_.find(id);
        if (it == modifyResults_.end() || it->second.result != TQ_MODIFY_WAITING)
            return;
        state = it->second;
        user = onvifModifyLogins_[id].first;
        password = onvifModifyLogins_[id].second;
        onvifModifyLogins_.erase(id);
    }
    onvifc::Client client(device.host, std::max(100, timings_.modifyTimeoutMs), cancelFd);
    client.SetLogin(user, password);
    const onvifc::CallResult r = onvifc::ChangeAddress(client, device, state.ip, state.netmask, state.gateway);
    std::lock_guard lock(mutex_);
    FinishModifyLocked(id, r == onvifc::CallResult::Ok          ? TQ_MODIFY_ACCEPTED
                           : r == onvifc::CallResult::Transport ? TQ_MODIFY_NO_ANSWER
                                                                : TQ_MODIFY_REFUSED);
}

SearchService::Entry* SearchService::FindOnvifLocked(const std::string& endpoint)
{
    for (Entry& e : entries_) {
        if (e.onvifEndpoint == endpoint)
            return &e;
    }
    return nullptr;
}

void SearchService::SetProtocols(bool native, bool onvif)
{
    std::lock_guard lock(mutex_);
    searchNative_ = native;
    searchOnvif_ = onvif;
    std::erase_if(entries_, [&](const Entry& e) { return e.onvifEndpoint.empty() ? !native : !onvif; });
}

bool SearchService::SetOnvifTargets(const std::string& targets)
{
    std::vector<udp::endpoint> parsed;
    if (targets.empty()) {
        std::lock_guard lock(mutex_);
        onvifTargetsSet_ = false;
        FollowTargetsLocked();
        return true;
    }
    if (!ParseTargets(targets, parsed, onvif::kDiscoveryPort))
        return false;
    std::lock_guard lock(mutex_);
    onvifTargets_ = std::move(parsed);
    onvifTargetsSet_ = true;
    return true;
}

void SearchService::SetOnvifLogin(const std::string& user, const std::string& password)
{
    std::lock_guard lock(mutex_);
    if (user == onvifUser_ && password == onvifPassword_)
        return;
    onvifUser_ = user;
    onvifPassword_ = password;
    // The new login may be the right one for the devices that refused the old.
    onvifRefused_.clear();
    std::erase_if(entries_, [](const Entry& e) { return e.info.untouched == TQ_UNTOUCHED_LOGIN_REFUSED; });
}

void SearchService::SetOnvifDevices(NamedDevices named)
{
    std::lock_guard lock(mutex_);
    onvifNamed_ = std::move(named);
    // Listed devices are judged again by the next probe's answers.
    std::erase_if(entries_, [](const Entry& e) { return !e.onvifEndpoint.empty(); });
}

bool SearchService::Untouched(const std::string& ip, int port)
{
    std::lock_guard lock(mutex_);
    return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) {
        return e.info.untouched != 0 && ip == e.info.ipAddr && port == e.info.controlPort;
    });
}

bool SearchService::OnvifDevice(const std::string& ip, int port, onvifc::Url& device)
{
    std::lock_guard lock(mutex_);
    auto it = onvifDevices_.find(EndpointKey(ip, port));
    if (it == onvifDevices_.end())
        return false;
    device = it->second;
    return true;
}

void SearchService::OnDatagram(size_t size)
{
    camproto::Header header;
    std::string payload;
    if (!camproto::DecodeDatagram(rx_.data(), size, header, payload))
        return;
    switch (header.type) {
    case camproto::MsgType::SearchAnswer:
        OnSearchAnswer(payload);
        break;
    case camproto::MsgType::FactoryAnswer:
        OnActionAnswer(false, header.code, payload);
        break;
    case camproto::MsgType::ModifyAnswer:
        OnActionAnswer(true, header.code, payload);
        break;
    default:
        break;
    }
}

void SearchService::OnSearchAnswer(const std::string& payload)
{
    Entry fresh;
    if (camrec::IpcInfoFromXml(fresh.info, fresh.nonce, payload) != 0)
        return;
    if (fresh.info.serialNo[0] == '\0')
        return;
    fresh.from = rxFrom_;
    fresh.seen = std::chrono::steady_clock::now();
    camrec::CopyText(fresh.info.protocol, sizeof fresh.info.protocol, "");
    std::lock_guard lock(mutex_);
    if (!running_ || !searchNative_)
        return;
    if (Entry* e = FindLocked(fresh.info.serialNo)) {
        *e = std::move(fresh); // keeps its place in the list
    } else if (entries_.size() < 1024) {
        entries_.push_back(std::move(fresh));
    }
}

void SearchService::OnActionAnswer(bool modify, uint32_t result, const std::string& payload)
{
    XmlTopElement top;
    if (!top.Parse(payload))
        return;
    std::string serial = top.Text("Serial");
    std::string nonce = top.Text("Nonce");
    std::lock_guard lock(mutex_);
    Entry* e = FindLocked(serial);
    if (e && top.Has("Nonce"))
        e->nonce = nonce;
    if (!modify && e && result == camproto::kResultOk)
        e->info.factoryMode = 1;

    auto q = nonceQueues_.find(serial);
    // Answers to copies that went out twice (unicast and broadcast) find nothing in flight.
    if (q == nonceQueues_.end() || !q->second.inFlight || q->second.inFlight->modify != modify)
        return;
    NonceRequest& request = *q->second.inFlight;
    // The camera drew a new nonce after this request was signed (someone else's request was
    // accepted first): not a wrong password, so it is worth one more try with the new one.
    if (result == camproto::kResultRefused && e && top.Has("Nonce") && nonce != request.signedNonce &&
        !request.staleRetried) {
        request.staleRetried = true;
        ++request.sendsLeft;
        SendLocked(*e, request);
        ArmActionTimerLocked();
        return;
    }
    if (modify)
        FinishModifyLocked(request.id, result == camproto::kResultOk ? TQ_MODIFY_ACCEPTED : TQ_MODIFY_REFUSED);
    q->second.inFlight.reset();
    PumpLocked(serial);
    ArmActionTimerLocked();
}

void SearchService::EnqueueLocked(const std::string& serial, NonceRequest request)
{
    nonceQueues_[serial].waiting.push_back(std::move(request));
    asio::post(io_, [this, serial] {
        std::lock_guard lock(mutex_);
        PumpLocked(serial);
        ArmActionTimerLocked();
    });
}

void SearchService::PumpLocked(const std::string& serial)
{
    auto it = nonceQueues_.find(serial);
    if (it == nonceQueues_.end())
        return;
    NonceQueue& q = it->second;
    const auto now = std::chrono::steady_clock::now();
    if (q.inFlight) {
        if (now < q.answerBy)
            return;
        Entry* e = FindLocked(serial);
        if (e && q.inFlight->sendsLeft > 0) {
            SendLocked(*e, *q.inFlight); // lost on the way, or its answer was
            return;
        }
        if (q.inFlight->modify)
            FinishModifyLocked(q.inFlight->id, TQ_MODIFY_NO_ANSWER);
        q.inFlight.reset();
    }
    while (!q.waiting.empty()) {
        NonceRequest request = std::move(q.waiting.front());
        q.waiting.pop_front();
        Entry* e = FindLocked(serial);
        if (e == nullptr) {
            if (request.modify)
                FinishModifyLocked(request.id, TQ_MODIFY_NO_ANSWER);
            continue;
        }
        // The poll asks for factory mode again while the list still says closed; an earlier
        // request that opened it makes this one pointless.
        if (!request.modify && e->info.factoryMode == 1)
            continue;
        q.inFlight = std::move(request);
        SendLocked(*e, *q.inFlight);
        return;
    }
    nonceQueues_.erase(it);
}

void SearchService::SendLocked(const Entry& e, NonceRequest& request)
{
    const std::string serial = FieldText(e.info.serialNo, sizeof e.info.serialNo);
    request.signedNonce = e.nonce;
    --request.sendsLeft;
    std::string datagram;
    if (request.modify) {
        datagram = camproto::Encode(camproto::MsgType::Modify, 0,
                                    XmlElementWriter("MODIFY")
                                        .Attr("Serial", serial)
                                        .Attr("User", request.user)
                                        .Attr("Digest", camdigest::Make(e.nonce, "modify:" + serial + ":" + request.ip,
                                                                        request.user, request.password))
                                        .Attr("Ip", request.ip)
                                        .Attr("Netmask", request.netmask)
                                        .Attr("Gateway", request.gateway)
                                        .Attr("AddrMode", request.addrMode)
                                        .Str());
    } else {
        datagram = camproto::Encode(
            camproto::MsgType::FactoryOpen, 0,
            XmlElementWriter("FACTORY")
                .Attr("Serial", serial)
                .Attr("User", request.user)
                .Attr("Digest", camdigest::Make(e.nonce, "factory:" + serial, request.user, request.password))
                .Str());
    }
    // Half of the address change's wait, so that an unanswered one can go out once more.
    nonceQueues_[serial].answerBy =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timings_.modifyTimeoutMs / 2);
    SendTo(ActionTargetsLocked(e), std::move(datagram));
}

void SearchService::FinishModifyLocked(uint64_t id, int result)
{
    auto it = modifyResults_.find(id);
    // The first answer counts: a second copy of the request is refused for its used nonce.
    if (it == modifyResults_.end() || it->second.result != TQ_MODIFY_WAITING)
        return;
    ModifyState& state = it->second;
    state.result = result;
    if (result == TQ_MODIFY_ACCEPTED) {
        // The list follows the camera at once: its next request goes to the new address.
        if (Entry* moved = FindLocked(state.serial)) {
            camrec::CopyText(moved->info.ipAddr, sizeof moved->info.ipAddr, state.ip);
            camrec::CopyText(moved->info.netmask, sizeof moved->info.netmask, state.netmask);
            camrec::CopyText(moved->info.gateway, sizeof moved->info.gateway, state.gateway);
            asio::error_code ec;
            auto addr = asio::ip::make_address_v4(state.ip, ec);
            if (!ec)
                moved->from = udp::endpoint(addr, moved->from.port());
            if (!moved->onvifEndpoint.empty()) {
                moved->onvifDevice.host = state.ip;
                onvifDevices_[EndpointKey(state.ip, moved->onvifDevice.port)] = moved->onvifDevice;
            }
        }
    }
    answered_.notify_all();
    if (!state.async)
        return;
    if (modifyListener_) {
        modifyListener_(static_cast<int>(id), result,
                        XmlElementWriter("MODIFY")
                            .Attr("Request", static_cast<long long>(id))
                            .Attr("Serial", state.serial)
                            .Attr("Ip", state.ip)
                            .Attr("Result", result)
                            .Str());
    }
    size_t kept = 0;
    for (const auto& [rid, s] : modifyResults_)
        kept += s.async && s.result != TQ_MODIFY_WAITING;
    for (auto k = modifyResults_.begin(); kept > kMaxKeptResults && k != modifyResults_.end();) {
        if (k->second.async && k->second.result != TQ_MODIFY_WAITING) {
            k = modifyResults_.erase(k);
            --kept;
        } else {
            ++k;
        }
    }
}

void SearchService::GiveUpModifyLocked(uint64_t id)
{
    auto it = modifyResults_.find(id);
    if (it == modifyResults_.end() || it->second.result != TQ_MODIFY_WAITING)
        return;
    auto q = nonceQueues_.find(it->second.serial);
    if (q != nonceQueues_.end()) {
        std::erase_if(q->second.waiting, [&](const NonceRequest& r) { return r.id == id; });
        if (q->second.inFlight && q->second.inFlight->id == id)
            q->second.inFlight->sendsLeft = 0;
    }
    FinishModifyLocked(id, TQ_MODIFY_NO_ANSWER);
}

void SearchService::GiveUpOverdueLocked()
{
    const auto now = std::chrono::steady_clock::now();
    std::vector<uint64_t> overdue;
    for (const auto& [id, state] : modifyResults_) {
        if (state.result == TQ_MODIFY_WAITING && state.deadline <= now)
            overdue.push_back(id);
    }
    for (uint64_t id : overdue)
        GiveUpModifyLocked(id);
}

void SearchService::ArmActionTimerLocked()
{
    std::optional<std::chrono::steady_clock::time_point> next;
    for (const auto& [serial, q] : nonceQueues_) {
        if (q.inFlight && (!next || q.answerBy < *next))
            next = q.answerBy;
    }
    // An address change nobody waits for is still given up when its time is up.
    for (const auto& [id, state] : modifyResults_) {
        if (state.async && state.result == TQ_MODIFY_WAITING && (!next || state.deadline < *next))
            next = state.deadline;
    }
    if (!next) {
        actionTimer_.cancel();
        return;
    }
    actionTimer_.expires_at(*next);
    actionTimer_.async_wait([this](const asio::error_code& ec) {
        if (ec)
            return;
        std::lock_guard lock(mutex_);
        GiveUpOverdueLocked(); // first, so that a change whose time is up is not sent any more
        std::vector<std::string> serials;
        for (const auto& [serial, q] : nonceQueues_)
            serials.push_back(serial);
        for (const std::string& serial : serials)
            PumpLocked(serial);
        ArmActionTimerLocked();
    });
}

SearchService::Entry* SearchService::FindLocked(const std::string& serial)
{
    for (Entry& e : entries_) {
        if (serial == e.info.serialNo)
            return &e;
    }
    return nullptr;
}

void SearchService::ExpireLocked()
{
    auto limit = std::chrono::steady_clock::now() - std::chrono::milliseconds(timings_.searchExpiryMs);
    std::erase_if(entries_, [&](const Entry& e) { return e.seen < limit; });
}

int SearchService::Count()
{
    std::lock_guard lock(mutex_);
    ExpireLocked();
    return static_cast<int>(entries_.size());
}

int SearchService::Get(int index, IpcInfo& info)
{
    std::lock_guard lock(mutex_);
    ExpireLocked();
    if (index < 0 || index >= static_cast<int>(entries_.size()))
        return -1;
    info = entries_[index].info;
    return 0;
}

std::vector<udp::endpoint> SearchService::ActionTargetsLocked(const Entry& e) const
{
    // A camera on another subnet cannot be reached by unicast; a broadcast target reaches it.
    std::vector<udp::endpoint> to{e.from};
    for (const auto& t : targets_) {
        auto a = t.address();
        if (a.is_v4() && (a.to_v4().to_bytes()[3] == 255) && t != e.from)
            to.push_back(t);
    }
    return to;
}

int SearchService::OpenFactory(const IpcInfo& info, const std::string& user, const std::string& password)
{
    std::string serial = FieldText(info.serialNo, sizeof info.serialNo);
    std::lock_guard lock(mutex_);
    const Entry* e = FindLocked(serial);
    if (!running_ || e == nullptr)
        return -1;
    if (!e->onvifEndpoint.empty())
        return 0; // nothing to open
    NonceRequest request;
    request.id = NextIdLocked();
    request.user = user;
    request.password = password;
    EnqueueLocked(serial, std::move(request));
    return 0;
}

uint64_t SearchService::NextIdLocked()
{
    // Request numbers are handed out as positive ints.
    if (nextRequestId_ > static_cast<uint64_t>(INT32_MAX))
        nextRequestId_ = 1;
    return nextRequestId_++;
}

uint64_t SearchService::StartModifyLocked(const IpcInfo& info, const std::string& user, const std::string& password,
                                          bool async)
{
    std::string serial = FieldText(info.serialNo, sizeof info.serialNo);
    const Entry* found = FindLocked(serial);
    if (!running_ || found == nullptr || found->info.untouched != 0)
        return 0;
    if (!found->onvifEndpoint.empty()) {
        const uint64_t id = NextIdLocked();
        ModifyState state;
        state.async = async;
        state.deadline = std::chrono::steady_clock::now() +
                         std::chrono::milliseconds(timings_.modifyTimeoutMs * (kOnvifModifyCalls + 1));
        state.serial = serial;
        state.ip = FieldText(info.ipAddr, sizeof info.ipAddr);
        state.netmask = FieldText(info.netmask, sizeof info.netmask);
        state.gateway = FieldText(info.gateway, sizeof info.gateway);
        modifyResults_[id] = std::move(state);
        onvifModifyLogins_[id] = {user, password};
        if (!workers_.Post(
                [this, id, device = found->onvifDevice](int cancelFd) { ChangeOnvifAddress(id, device, cancelFd); })) {
            onvifModifyLogins_.erase(id);
            modifyResults_.erase(id);
            return 0;
        }
        asio::post(io_, [this] {
            std::lock_guard lock(mutex_);
            ArmActionTimerLocked();
        });
        return id;
    }
    NonceRequest request;
    request.id = NextIdLocked();
    request.modify = true;
    request.user = user;
    request.password = password;
    request.ip = FieldText(info.ipAddr, sizeof info.ipAddr);
    request.netmask = FieldText(info.netmask, sizeof info.netmask);
    request.gateway = FieldText(info.gateway, sizeof info.gateway);
    request.addrMode = info.addrMode;
    request.sendsLeft = 2;
    ModifyState state;
    state.async = async;
    // The whole wait, including one for an earlier request of this camera, stays within the
    // address change's time.
    state.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timings_.modifyTimeoutMs);
    state.serial = serial;
    state.ip = request.ip;
    state.netmask = request.netmask;
    state.gateway = request.gateway;
    const uint64_t id = request.id;
    modifyResults_[id] = std::move(state);
    EnqueueLocked(serial, std::move(request));
    return id;
}

int SearchService::Modify(const IpcInfo& info, const std::string& user, const std::string& password)
{
    asio::error_code ec;
    asio::ip::make_address_v4(FieldText(info.ipAddr, sizeof info.ipAddr), ec);
    if (ec)
        return TQ_MODIFY_REFUSED;

    std::unique_lock lock(mutex_);
    const uint64_t id = StartModifyLocked(info, user, password, false);
    if (id == 0)
        return TQ_MODIFY_REFUSED;
    const auto deadline = modifyResults_[id].deadline;
    answered_.wait_until(lock, deadline, [&] { return modifyResults_[id].result != TQ_MODIFY_WAITING; });
    GiveUpModifyLocked(id); // nothing when the answer came
    int result = modifyResults_[id].result;
    modifyResults_.erase(id);
    return result;
}

int SearchService::ModifyAsync(const IpcInfo& info, const std::string& user, const std::string& password)
{
    asio::error_code ec;
    asio::ip::make_address_v4(FieldText(info.ipAddr, sizeof info.ipAddr), ec);
    if (ec)
        return -1;

    std::lock_guard lock(mutex_);
    const uint64_t id = StartModifyLocked(info, user, password, true);
    if (id == 0)
        return -1;
    // The network thread arms its deadline when it takes the request.
    return static_cast<int>(id);
}

int SearchService::ModifyResult(int request)
{
    std::lock_guard lock(mutex_);
    auto it = request > 0 ? modifyResults_.find(static_cast<uint64_t>(request)) : modifyResults_.end();
    if (it == modifyResults_.end() || !it->second.async)
        return TQ_MODIFY_UNKNOWN;
    const int result = it->second.result;
    if (result != TQ_MODIFY_WAITING)
        modifyResults_.erase(it);
    return result;
}

void SearchService::SetModifyListener(std::function<void(int, int, const std::string&)> listener)
{
    std::lock_guard lock(mutex_);
    modifyListener_ = std::move(listener);
}
