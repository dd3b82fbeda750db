/*
 * Runs a fleet of simulated cameras on one asio io_context. A single thread runs it; Start
 * launches that thread and Stop joins it, and all socket and timer work happens on it. Each
 * camera's CameraNet holds its up flag, a timer shared by listen retries, moves and reboots, a TCP
 * acceptor on controlPort, and its links. UDP search and WS-Discovery endpoints are keyed by
 * address and shared by every camera at that address. Changing an address or rebooting means
 * Detach, a timer wait, then Attach. Other threads see listening state only through
 * listeningSnapshot_ under stateMutex_.
 */
#include "tools/camsim/CamSimFleet.h"

#include "camlib/netsdk/CamProtocol.h"
#include "camlib/netsdk/XmlElementWriter.h"
#include "camlib/netsdk/XmlTopElement.h"
#include "camlib/onvif/WsDiscovery.h"
#include "tools/camsim/OnvifHttp.h"
#include "tools/camsim/OnvifService.h"
#include "tools/camsim/SimConnection.h"

using asio::ip::tcp;
using asio::ip::udp;

// onvif_ and http_ get a null entry for each camera without the ONVIF face, so every vector stays
// indexed by camera. httpRetry_ and the nets_ timers exist for every camera.
CamSimFleet::CamSimFleet(CamSimConfig config) : config_(std::move(config))
{
    for (size_t i = 0; i < config_.cameras.size(); ++i) {
        cameras_.push_back(std::make_unique<SimCamera>(config_.cameras[i], config_, static_cast<int>(i)));
    }
    nets_.resize(cameras_.size());
    listeningSnapshot_.assign(cameras_.size(), false);
    for (auto& n : nets_)
        n.timer = std::make_unique<asio::steady_timer>(io_);
    for (int i = 0; i < Count(); ++i) {
        httpRetry_.push_back(std::make_unique<asio::steady_timer>(io_));
        if (!config_.cameras[i].onvif) {
            onvif_.push_back(nullptr);
            http_.push_back(nullptr);
            continue;
        }
        OnvifService::Effects effects;
        // The ONVIF service's address change and reboot are routed back into the fleet with the
        // camera's index bound in.
        effects.move = [this, i](const std::string& ip, const std::string& netmask) { MoveAddress(i, ip, netmask); };
        effects.reboot = [this, i] { Reboot(i); };
        onvif_.push_back(std::make_unique<OnvifService>(*cameras_[i], config_, std::move(effects)));
        http_.push_back(std::make_unique<OnvifHttp>(*onvif_.back()));
    }
}

CamSimFleet::~CamSimFleet()
{
    // Stop returns at once when the thread never started.
    Stop();
}

void CamSimFleet::Start()
{
    // A second Start while the thread is running does nothing.
    if (thread_.joinable())
        return;
    // The work guard keeps io_.run() from returning while no handler is pending; Stop releases it.
    work_.emplace(asio::make_work_guard(io_));
    // Attaching is posted, so sockets are created on the io thread like every later change.
    asio::post(io_, [this] {
        for (int i = 0; i < Count(); ++i)
            Attach(i);
        OpenMulticast();
    });
    thread_ = std::thread([this] { io_.run(); });
}

void CamSimFleet::Stop()
{
    if (!thread_.joinable())
        return;
    // Teardown is posted and Stop then joins. Cancelling the timers, detaching every camera and
    // releasing the guard lets run() return once the aborted handlers have run.
    asio::post(io_, [this] {
        for (int i = 0; i < Count(); ++i) {
            nets_[i].timer->cancel();
            httpRetry_[i]->cancel();
            Detach(i);
        }
        if (multicast_) {
            asio::error_code ec;
            multicast_->socket.close(ec);
            // The endpoint lives on inside this posted handler until its aborted receive has
            // completed; that handler finds multicast_ empty and does not re-arm.
            asio::post(io_, [ep = std::shared_ptr<UdpEndpoint>(std::move(multicast_))] {});
        }
        work_.reset();
    });
    thread_.join();
}

// Callable from any thread; at() throws for an index outside the fleet.
bool CamSimFleet::Listening(int index)
{
    std::lock_guard lock(stateMutex_);
    return listeningSnapshot_.at(index);
}

void CamSimFleet::SetPresenceListener(std::function<void(int, const std::string&)> listener)
{
    std::lock_guard lock(listenerMutex_);
    presence_ = std::move(listener);
}

void CamSimFleet::SetLog(std::function<void(const std::string&)> log)
{
    std::lock_guard lock(listenerMutex_);
    log_ = std::move(log);
}

void CamSimFleet::Log(const std::string& line)
{
    std::lock_guard lock(listenerMutex_);
    if (log_)
        log_(line);
}

void CamSimFleet::Attach(int index)
{
    CameraNet& net = nets_[index];
    // A camera that is already up is left alone, so a second Attach registers nothing twice.
    if (net.up)
        return;
    net.up = true;
    std::string ip = cameras_[index]->Ip();
    if (config_.cameras[index].onvif)
        AttachOnvif(index);
    // A camera without the native face gets no search or control sockets; only its presence is
    // reported.
    if (!config_.cameras[index].native) {
        std::lock_guard lock(listenerMutex_);
        if (presence_)
            presence_(index, ip);
        return;
    }
    // The first camera at an address creates the shared search endpoint. If binding fails, the
    // endpoint stays in the map with no receive armed, so the camera still joins it but hears no
    // searches.
    auto& ep = udp_[ip];
    if (!ep) {
        ep = std::make_unique<UdpEndpoint>(io_);
        if (const asio::error_code ec = BindUdp(*ep, ip, config_.searchPort)) {
            Log("cannot open search port " + ip + ":" + std::to_string(config_.searchPort) + ": " + ec.message());
        } else {
            Receive(ip);
        }
    }
    ep->cameras.push_back(index);
    Listen(index);
    std::lock_guard lock(listenerMutex_);
    // presence_ gets the camera's address when it comes up and an empty string when Detach takes
    // it down.
    if (presence_)
        presence_(index, ip);
}

void CamSimFleet::Detach(int index)
{
    CameraNet& net = nets_[index];
    if (!net.up)
        return;
    net.up = false;
    std::string ip = cameras_[index]->Ip();
    if (config_.cameras[index].onvif)
        DetachOnvif(index);
    // A shared search endpoint is closed only when its last camera leaves.
    auto it = udp_.find(ip);
    if (it != udp_.end()) {
        std::erase(it->second->cameras, index);
        if (it->second->cameras.empty()) {
            asio::error_code ec;
            it->second->socket.close(ec);
            // The pending receive still refers to the endpoint: free it after its handler ran.
            asio::post(io_, [ep = std::shared_ptr<UdpEndpoint>(std::move(it->second))] {});
            udp_.erase(it);
        }
    }
    if (net.acceptor) {
        asio::error_code ec;
        net.acceptor->close(ec);
        // Closing aborts the pending accept. A posted handler keeps the acceptor alive until then,
        // and the Accept handler finds nets_[index].acceptor no longer matching.
        auto old = std::shared_ptr<tcp::acceptor>(std::move(net.acceptor));
        asio::post(io_, [old] {});
    }
    net.listening = false;
    {
        std::lock_guard lock(stateMutex_);
        listeningSnapshot_[index] = false;
    }
    CloseLinks(index);
    std::lock_guard lock(listenerMutex_);
    if (presence_)
        presence_(index, std::string());
}

void CamSimFleet::CloseLinks(int index)
{
    // Iterates a moved-out map, so a Forget reached while links close erases from the emptied
    // member map, not from the one being walked.
    auto links = std::move(nets_[index].links);
    nets_[index].links.clear();
    for (auto& [raw, link] : links)
        link->Close();
}

void CamSimFleet::Forget(int index, SimConnection* link)
{
    nets_[index].links.erase(link);
}

// Returns at once when the camera has gone down meanwhile, which also ends a pending retry after
// Detach.
void CamSimFleet::Listen(int index)
{
    CameraNet& net = nets_[index];
    if (!net.up)
        return;
    std::string ip = cameras_[index]->Ip();
    asio::error_code ec;
    auto addr = asio::ip::make_address_v4(ip, ec);
    auto acceptor = std::make_unique<tcp::acceptor>(io_);
    // Each step runs only while there is no error, so ec holds the first failure.
    if (!ec)
        acceptor->open(tcp::v4(), ec);
    if (!ec)
        acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec)
        acceptor->bind(tcp::endpoint(addr, config_.controlPort), ec);
    if (!ec)
        acceptor->listen(asio::socket_base::max_listen_connections, ec);
    // The retry uses the camera's shared timer. When ScheduleMove or Reboot later sets that timer,
    // the wait is cancelled and the handler returns without retrying.
    if (ec) {
        // Another camera holds this address (a shared factory address): try again later.
        net.timer->expires_after(std::chrono::seconds(1));
        net.timer->async_wait([this, index](const asio::error_code& e) {
            if (!e)
                Listen(index);
        });
        return;
    }
    net.acceptor = std::move(acceptor);
    // net.listening serves the io thread, and the snapshot serves other threads.
    net.listening = true;
    {
        std::lock_guard lock(stateMutex_);
        listeningSnapshot_[index] = true;
    }
    Accept(index);
}

void CamSimFleet::Accept(int index)
{
    tcp::acceptor* acceptor = nets_[index].acceptor.get();
    acceptor->async_accept([this, index, acceptor](const asio::error_code& ec, tcp::socket socket) {
        // Returns for a cancelled accept and for an acceptor closed or replaced since; any other
        // error keeps accepting.
        if (ec == asio::error::operation_aborted || nets_[index].acceptor.get() != acceptor)
            return;
        if (!ec) {
            // Each link is held in links, keyed by its raw pointer, until CloseLinks or Forget
            // drops it.
            auto link = std::make_shared<SimConnection>(*this, *cameras_[index], std::move(socket));
            nets_[index].links[link.get()] = link;
            link->Start();
        }
        Accept(index);
    });
}

void CamSimFleet::Receive(const std::string& ip)
{
    UdpEndpoint* ep = udp_[ip].get();
    // The handler looks the endpoint up again by address, because it may have been removed or
    // replaced at that address before the completion arrives.
    ep->socket.async_receive_from(asio::buffer(ep->rx), ep->from, [this, ip, ep](const asio::error_code& ec, size_t n) {
        auto it = udp_.find(ip);
        if (ec == asio::error::operation_aborted || it == udp_.end() || it->second.get() != ep)
            return;
        if (!ec)
            OnDatagram(*ep, n);
        if (udp_.count(ip) && udp_[ip].get() == ep)
            Receive(ip);
    });
}

void CamSimFleet::OnDatagram(UdpEndpoint& ep, size_t size)
{
    camproto::Header header;
    std::string payload;
    // A datagram that does not decode is dropped without an answer.
    if (!camproto::DecodeDatagram(ep.rx.data(), size, header, payload))
        return;
    udp::endpoint from = ep.from;
    // Replies go synchronously to the sender from this endpoint's socket; send errors are ignored.
    auto reply = [&](camproto::MsgType type, uint32_t code, const std::string& text) {
        asio::error_code ec;
        ep.socket.send_to(asio::buffer(camproto::Encode(type, code, text)), from, 0, ec);
    };
    std::vector<int> here = ep.cameras; // an answer below may move a camera
    // A search is answered by every camera at this address, one datagram each: three cameras
    // sharing a factory address send three answers.
    if (header.type == camproto::MsgType::Search) {
        for (int i : here)
            reply(camproto::MsgType::SearchAnswer, 0, cameras_[i]->SearchAnswer());
        return;
    }
    XmlTopElement top;
    if (!top.Parse(payload))
        return;
    // Other requests go only to the camera whose serial matches; a mute camera logs the request
    // and ignores it.
    std::string serial = top.Text("Serial");
    for (int i : here) {
        SimCamera& cam = *cameras_[i];
        if (cam.Config().serial != serial)
            continue;
        if (cam.Config().mute) {
            Log(serial + " is mute: request ignored");
            continue;
        }
        if (header.type == camproto::MsgType::FactoryOpen) {
            uint32_t result = cam.OpenFactory(top.Text("User"), top.Text("Digest"));
            Log(serial + (result == 0 ? " factory mode open" : " factory mode refused"));
            reply(camproto::MsgType::FactoryAnswer, result,
                  XmlElementWriter("FACTORY").Attr("Serial", serial).Attr("Nonce", cam.Nonce()).Str());
        } else if (header.type == camproto::MsgType::Modify) {
            std::string ip = top.Text("Ip");
            uint32_t result = cam.CheckModify(ip, top.Text("User"), top.Text("Digest"));
            Log(serial + (result == 0 ? " address change to " + ip : std::string(" address change refused")));
            reply(camproto::MsgType::ModifyAnswer, result,
                  XmlElementWriter("MODIFY").Attr("Serial", serial).Attr("Nonce", cam.Nonce()).Str());
            // The answer goes out first. The move follows applyAddressMs later (200 ms by default)
            // and only if the address actually changes.
            if (result == 0 && ip != cam.Ip())
                ScheduleMove(i, ip, top.Text("Netmask"), top.Text("Gateway"));
        }
    }
}

void CamSimFleet::ScheduleMove(int index, std::string ip, std::string netmask, std::string gateway)
{
    CameraNet& net = nets_[index];
    // Setting the shared timer cancels any wait pending on it, such as a listen retry or an
    // earlier move, so the latest move wins.
    net.timer->expires_after(std::chrono::milliseconds(config_.applyAddressMs));
    net.timer->async_wait([this, index, ip, netmask, gateway](const asio::error_code& ec) {
        if (ec)
            return;
        // The camera leaves its old address before SetAddress and joins the new one afterwards, so
        // shared endpoints are released and looked up under the right address.
        Detach(index);
        cameras_[index]->SetAddress(ip, netmask, gateway);
        Attach(index);
    });
}

void CamSimFleet::Reboot(int index)
{
    // Posted onto the io thread; the camera stays down for rebootMs before Attach.
    asio::post(io_, [this, index] {
        Detach(index);
        CameraNet& net = nets_[index];
        net.timer->expires_after(std::chrono::milliseconds(config_.rebootMs));
        net.timer->async_wait([this, index](const asio::error_code& ec) {
            if (!ec)
                Attach(index);
        });
    });
}

void CamSimFleet::DropLinks(int index)
{
    // Closes the camera's open links but leaves its acceptor listening for new ones.
    asio::post(io_, [this, index] { CloseLinks(index); });
}

void CamSimFleet::MoveAddress(int index, const std::string& ip, const std::string& netmask)
{
    asio::post(io_, [this, index, ip, netmask] {
        // The address is compared on the io thread. An ONVIF move carries no gateway, so an empty
        // one is passed.
        if (ip != cameras_[index]->Ip())
            ScheduleMove(index, ip, netmask, std::string());
    });
}

// Several cameras may share an address (the factory address), so the port is shared too.
asio::error_code CamSimFleet::BindUdp(UdpEndpoint& ep, const std::string& ip, unsigned short port)
{
    // Returns the error of the first step that failed, or none.
    asio::error_code ec;
    auto addr = asio::ip::make_address_v4(ip, ec);
    if (!ec)
        ep.socket.open(udp::v4(), ec);
    if (!ec)
        ep.socket.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec)
        ep.socket.bind(udp::endpoint(addr, port), ec);
    return ec;
}

OnvifService* CamSimFleet::Onvif(int index)
{
    // Null for a camera without the ONVIF face; at() throws for an index outside the fleet.
    return onvif_.at(index).get();
}

void CamSimFleet::AttachOnvif(int index)
{
    std::string ip = cameras_[index]->Ip();
    // Discovery endpoints are shared per address like the search endpoints. Only ONVIF cameras
    // join them, so every camera listed there has an OnvifService.
    auto& ep = discovery_[ip];
    if (!ep) {
        ep = std::make_unique<UdpEndpoint>(io_);
        if (const asio::error_code ec = BindUdp(*ep, ip, config_.discoveryPort)) {
            Log("cannot open discovery port " + ip + ":" + std::to_string(config_.discoveryPort) + ": " + ec.message());
        } else {
            ReceiveProbe(ep.get(), ip);
        }
    }
    ep->cameras.push_back(index);
    std::string error;
    if (http_[index]->Start(ip, OnvifPortOf(config_, index), error)) {
        // For an ONVIF-only camera, the HTTP server counts as listening, since that camera has no
        // control acceptor.
        if (!config_.cameras[index].native) {
            std::lock_guard lock(stateMutex_);
            listeningSnapshot_[index] = true;
        }
        return;
    }
    Log(cameras_[index]->Config().serial + " ONVIF: " + error);
    // A failed start is retried once, after one second. The retry is skipped when it is cancelled,
    // when the camera has gone down, or when HTTP is already running.
    httpRetry_[index]->expires_after(std::chrono::seconds(1));
    httpRetry_[index]->async_wait([this, index](const asio::error_code& e) {
        if (e || !nets_[index].up || http_[index]->Running())
            return;
        std::string again;
        if (http_[index]->Start(cameras_[index]->Ip(), OnvifPortOf(config_, index), again) &&
            !config_.cameras[index].native) {
            std::lock_guard lock(stateMutex_);
            listeningSnapshot_[index] = true;
        }
    });
}

void CamSimFleet::DetachOnvif(int index)
{
    // The listening snapshot is not cleared here; Detach clears it after DetachOnvif returns.
    httpRetry_[index]->cancel();
    http_[index]->Stop();
    auto it = discovery_.find(cameras_[index]->Ip());
    if (it == discovery_.end())
        return;
    std::erase(it->second->cameras, index);
    if (it->second->cameras.empty()) {
        asio::error_code ec;
        it->second->socket.close(ec);
        asio::post(io_, [ep = std::shared_ptr<UdpEndpoint>(std::move(it->second))] {});
        discovery_.erase(it);
    }
}

void CamSimFleet::OpenMulticast()
{
    // A multicast socket is opened only when some camera has the ONVIF face and discoveryMulticast
    // is set.
    bool any = false;
    for (const auto& c : config_.cameras)
        any = any || c.onvif;
    if (!any || !config_.discoveryMulticast)
        return;
    auto ep = std::make_unique<UdpEndpoint>(io_);
    asio::error_code ec;
    auto group = asio::ip::make_address_v4(onvif::kDiscoveryGroup);
    ep->socket.open(udp::v4(), ec);
    if (!ec)
        ep->socket.set_option(asio::socket_base::reuse_address(true), ec);
    // Bound to the group's address: only datagrams sent to the group arrive here.
    if (!ec)
        ep->socket.bind(udp::endpoint(group, config_.discoveryPort), ec);
    if (!ec)
        ep->socket.set_option(asio::ip::multicast::join_group(group), ec);
    // On failure, probes are answered only at the cameras' own addresses.
    if (ec) {
        Log(std::string("WS-Discovery multicast not available: ") + ec.message());
        return;
    }
    multicast_ = std::move(ep);
    ReceiveProbe(multicast_.get(), std::string());
}

void CamSimFleet::ReceiveProbe(UdpEndpoint* ep, const std::string& ip)
{
    // An empty ip marks the multicast endpoint. Liveness is checked against multicast_ for it and
    // against discovery_ for the others, both before and after handling.
    bool multicast = ip.empty();
    ep->socket.async_receive_from(
        asio::buffer(ep->rx), ep->from, [this, ep, ip, multicast](const asio::error_code& ec, size_t n) {
            bool alive = multicast ? multicast_.get() == ep : (discovery_.count(ip) && discovery_[ip].get() == ep);
            if (ec == asio::error::operation_aborted || !alive)
                return;
            if (!ec)
                OnProbe(*ep, n, multicast);
            bool still = multicast ? multicast_.get() == ep : (discovery_.count(ip) && discovery_[ip].get() == ep);
            if (still)
                ReceiveProbe(ep, ip);
        });
}

void CamSimFleet::OnProbe(UdpEndpoint& ep, size_t size, bool multicast)
{
    onvif::Probe probe;
    // A probe that doesn't parse or doesn't ask for a video device gets no answer.
    if (!onvif::ParseProbe(std::string_view(reinterpret_cast<const char*>(ep.rx.data()), size), probe) ||
        !onvif::ProbeWantsVideoDevice(probe))
        return;
    udp::endpoint from = ep.from;
    std::vector<int> answering;
    // A multicast probe is answered by every ONVIF camera that is up; a unicast probe is answered
    // by the cameras on the endpoint that received it.
    if (multicast) {
        for (int i = 0; i < Count(); ++i)
            if (onvif_[i] && nets_[i].up)
                answering.push_back(i);
    } else {
        answering = ep.cameras;
    }
    for (int i : answering) {
        OnvifService& service = *onvif_[i];
        onvif::ProbeMatch match;
        match.endpoint = service.EndpointUrn();
        match.types = "dn:NetworkVideoTransmitter tds:Device";
        match.scopes = service.Scopes();
        match.xaddrs = {service.DeviceUrl()};
        // Each answer carries a new message id and relates to the probe's messageId.
        std::string answer = onvif::BuildProbeMatches(probe.messageId, onvif::NewUrnUuid(), match);
        // Answer from the camera's own address where it has a socket there.
        auto own = discovery_.find(cameras_[i]->Ip());
        // Falls back to the receiving socket, such as the multicast one, when the camera's address
        // has no discovery endpoint.
        udp::socket& socket = own != discovery_.end() ? own->second->socket : ep.socket;
        asio::error_code ec;
        socket.send_to(asio::buffer(answer), from, 0, ec);
        if (ec)
            Log(cameras_[i]->Config().serial + " probe answer to " + from.address().to_string() + ": " + ec.message());
    }
}
