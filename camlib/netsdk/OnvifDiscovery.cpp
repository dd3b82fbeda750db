#include "camlib/netsdk/OnvifDiscovery.h"

#include "camlib/netsdk/CamRecords.h"
#include "camlib/netsdk/OnvifCamera.h"
#include "camlib/onvif/WsDiscovery.h"

#include <algorithm>

using asio::ip::udp;

namespace {

// An ONVIF address change is several calls; each may take this share of the change's time.
constexpr int kOnvifModifyCalls = 4;

std::string MessageId()
{
    std::string id = onvif::NewUrnUuid();
    // Without random bytes the probe still goes out: answers are taken by their content.
    return id.empty() ? "urn:uuid:00000000-0000-4000-8000-000000000000" : id;
}

} // namespace

OnvifDiscovery::OnvifDiscovery(asio::io_context& io, const NetSdkTimings& timings, SearchState& state)
    : io_(io), timings_(timings), state_(state), onvifSocket_(io), onvifUser_(TQ_DEFAULT_USER),
      onvifPassword_(TQ_DEFAULT_PASSWORD)
{
    onvifTargets_.emplace_back(asio::ip::make_address_v4(onvif::kDiscoveryGroup), onvif::kDiscoveryPort);
}

OnvifDiscovery::~OnvifDiscovery()
{
    workers_.Stop();
}

void OnvifDiscovery::SearchTargetsChangedLocked()
{
    if (!onvifTargetsSet_)
        FollowTargetsLocked();
}

void OnvifDiscovery::FollowSearchTargetsLocked()
{
    onvifTargetsSet_ = false;
    FollowTargetsLocked();
}

void OnvifDiscovery::SetTargetsLocked(std::vector<udp::endpoint> targets)
{
    onvifTargets_ = std::move(targets);
    onvifTargetsSet_ = true;
}

void OnvifDiscovery::FollowTargetsLocked()
{
    // Probes follow the search's targets (a simulation on loopback never multicasts), the group
    // standing in for a broadcast.
    std::set<udp::endpoint> probe;
    for (const auto& t : state_.targets) {
        const bool broadcast = t.address().is_v4() && t.address().to_v4().to_bytes()[3] == 255;
        probe.emplace(broadcast ? asio::ip::make_address_v4(onvif::kDiscoveryGroup) : t.address(),
                      onvif::kDiscoveryPort);
    }
    if (state_.targets.empty())
        probe.emplace(asio::ip::make_address_v4(onvif::kDiscoveryGroup), onvif::kDiscoveryPort);
    onvifTargets_.assign(probe.begin(), probe.end());
}

void OnvifDiscovery::Open()
{
    asio::error_code ec;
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
}

void OnvifDiscovery::Close()
{
    asio::error_code ec;
    ++rxGen_;
    onvifSocket_.close(ec);
}

std::vector<udp::endpoint> OnvifDiscovery::ProbeTargetsLocked() const
{
    std::set<udp::endpoint> probe;
    if (!searchOnvif_)
        return {};
    probe.insert(onvifTargets_.begin(), onvifTargets_.end());
    // Cameras already known are asked directly too: one that moved to an address outside the
    // targets stays in the list.
    for (const Entry& e : state_.entries) {
        if (!e.onvifEndpoint.empty())
            probe.insert(e.from);
    }
    return {probe.begin(), probe.end()};
}

void OnvifDiscovery::SendProbes(std::vector<udp::endpoint> to)
{
    asio::post(io_, [this, probeTo = std::move(to), probe = onvif::BuildProbe(MessageId())] {
        if (!onvifSocket_.is_open())
            return;
        for (const auto& ep : probeTo) {
            asio::error_code ec;
            onvifSocket_.send_to(asio::buffer(probe), ep, 0, ec);
        }
    });
}

void OnvifDiscovery::ReceiveOnvif()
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

void OnvifDiscovery::OnProbeMatches(size_t size, const udp::endpoint& from)
{
    auto matches =
        onvifc::CamerasInProbeMatches(std::string_view(reinterpret_cast<const char*>(onvifRx_.data()), size));
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(state_.mutex);
    if (!state_.running || !searchOnvif_)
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
        if (Entry* e = state_.FindOnvifLocked(m.endpoint)) {
            e->seen = now;
            e->from = from;
            continue;
        }
        if (state_.entries.size() >= 1024 || onvifReading_.count(m.endpoint) != 0)
            continue;
        // Another maker's device on the line network (the factory's own camera, a recorder), or
        // one that refused the login before: listed for the station to say so, sent nothing.
        if (!onvifNamed_.Names(sender, m.scopes)) {
            state_.entries.push_back(UntouchedOnvifEntry(m, from, TQ_UNTOUCHED_NOT_NAMED));
            continue;
        }
        if (onvifRefused_.count(m.endpoint) != 0) {
            state_.entries.push_back(UntouchedOnvifEntry(m, from, TQ_UNTOUCHED_LOGIN_REFUSED));
            continue;
        }
        onvifReading_.insert(m.endpoint);
        const std::string endpoint = m.endpoint;
        if (!workers_.Post([this, m = std::move(m), from](int cancelFd) { ListOnvifCamera(m, from, cancelFd); }))
            onvifReading_.erase(endpoint);
    }
}

void OnvifDiscovery::ListOnvifCamera(const onvifc::DiscoveredCamera& match, const udp::endpoint& from, int cancelFd)
{
    std::string user;
    std::string password;
    {
        std::lock_guard lock(state_.mutex);
        user = onvifUser_;
        password = onvifPassword_;
    }
    onvifc::Client client(match.xaddr.host, timings_.connectTimeoutMs, cancelFd);
    client.SetLogin(user, password);
    onvifc::CameraFacts facts;
    const onvifc::CallResult r = onvifc::ReadFacts(client, match.xaddr, facts);

    std::lock_guard lock(state_.mutex);
    onvifReading_.erase(match.endpoint);
    // A camera that does not answer its device service is not listed; the next probe tries again.
    if (!state_.running || r == onvifc::CallResult::Transport || state_.FindOnvifLocked(match.endpoint) != nullptr ||
        state_.entries.size() >= 1024)
        return;
    // One that refuses the search's login is listed under the name it announces, so that the
    // station can say so, and asked nothing again until the next search: a wrong login tried
    // over and over locks many devices' accounts.
    if (r == onvifc::CallResult::Unauthorized) {
        onvifRefused_.insert(match.endpoint);
        state_.entries.push_back(UntouchedOnvifEntry(match, from, TQ_UNTOUCHED_LOGIN_REFUSED));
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
    state_.onvifDevices[SearchState::EndpointKey(match.xaddr.host, match.xaddr.port)] = match.xaddr;
    state_.entries.push_back(std::move(e));
}

OnvifDiscovery::Entry OnvifDiscovery::UntouchedOnvifEntry(const onvifc::DiscoveredCamera& match,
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

uint64_t OnvifDiscovery::StartModifyLocked(const Entry& found, const IpcInfo& info, const std::string& user,
                                           const std::string& password, bool async)
{
    const uint64_t id = state_.NextIdLocked();
    SearchState::ModifyState state;
    state.async = async;
    state.deadline = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(timings_.modifyTimeoutMs * (kOnvifModifyCalls + 1));
    state.serial = SearchState::FieldText(info.serialNo, sizeof info.serialNo);
    state.ip = SearchState::FieldText(info.ipAddr, sizeof info.ipAddr);
    state.netmask = SearchState::FieldText(info.netmask, sizeof info.netmask);
    state.gateway = SearchState::FieldText(info.gateway, sizeof info.gateway);
    state_.modifyResults[id] = std::move(state);
    onvifModifyLogins_[id] = {user, password};
    if (!workers_.Post(
            [this, id, device = found.onvifDevice](int cancelFd) { ChangeOnvifAddress(id, device, cancelFd); })) {
        onvifModifyLogins_.erase(id);
        state_.modifyResults.erase(id);
        return 0;
    }
    return id;
}

void OnvifDiscovery::ChangeOnvifAddress(uint64_t id, const onvifc::Url& device, int cancelFd)
{
    SearchState::ModifyState state;
    std::string user;
    std::string password;
    {
        std::lock_guard lock(state_.mutex);
        auto it = state_.modifyResults.find(id);
        if (it == state_.modifyResults.end() || it->second.result != TQ_MODIFY_WAITING)
            return;
        state = it->second;
        user = onvifModifyLogins_[id].first;
        password = onvifModifyLogins_[id].second;
        onvifModifyLogins_.erase(id);
    }
    onvifc::Client client(device.host, std::max(100, timings_.modifyTimeoutMs), cancelFd);
    client.SetLogin(user, password);
    const onvifc::CallResult r = onvifc::ChangeAddress(client, device, state.ip, state.netmask, state.gateway);
    std::lock_guard lock(state_.mutex);
    state_.FinishModifyLocked(id, r == onvifc::CallResult::Ok          ? TQ_MODIFY_ACCEPTED
                                  : r == onvifc::CallResult::Transport ? TQ_MODIFY_NO_ANSWER
                                                                       : TQ_MODIFY_REFUSED);
}

void OnvifDiscovery::SetLogin(const std::string& user, const std::string& password)
{
    std::lock_guard lock(state_.mutex);
    if (user == onvifUser_ && password == onvifPassword_)
        return;
    onvifUser_ = user;
    onvifPassword_ = password;
    // The new login may be the right one for the devices that refused the old.
    onvifRefused_.clear();
    std::erase_if(state_.entries, [](const Entry& e) { return e.info.untouched == TQ_UNTOUCHED_LOGIN_REFUSED; });
}

void OnvifDiscovery::SetDevices(NamedDevices named)
{
    std::lock_guard lock(state_.mutex);
    onvifNamed_ = std::move(named);
    // Listed devices are judged again by the next probe's answers.
    std::erase_if(state_.entries, [](const Entry& e) { return !e.onvifEndpoint.empty(); });
}
