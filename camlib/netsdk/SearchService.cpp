#include "camlib/netsdk/SearchService.h"

#include "camlib/netsdk/CamDigest.h"
#include "camlib/netsdk/CamProtocol.h"
#include "camlib/netsdk/CamRecords.h"
#include "camlib/netsdk/XmlElementWriter.h"
#include "camlib/netsdk/XmlTopElement.h"

#include <cstring>
#include <set>
#include <sstream>

using asio::ip::udp;

namespace {

std::string FieldText(const char* field, size_t size)
{
    return std::string(field, strnlen(field, size));
}

}  // namespace

SearchService::SearchService(asio::io_context& io, const NetSdkTimings& timings)
    : io_(io), timings_(timings), socket_(io)
{
}

SearchService::~SearchService() = default;

bool SearchService::ParseTargets(const std::string& spec, std::vector<udp::endpoint>& out)
{
    std::vector<udp::endpoint> result;
    std::string s = spec;
    for (char& c : s) {
        if (c == ',' || c == ';') c = ' ';
    }
    std::istringstream in(s);
    std::string item;
    while (in >> item) {
        unsigned short port = camproto::kDefaultSearchPort;
        auto colon = item.find(':');
        if (colon != std::string::npos) {
            int p = 0;
            std::string ps = item.substr(colon + 1);
            if (ps.empty() || ps.size() > 5 || ps.find_first_not_of("0123456789") != std::string::npos) return false;
            p = std::stoi(ps);
            if (p <= 0 || p > 65535) return false;
            port = static_cast<unsigned short>(p);
            item.resize(colon);
        }
        int last = -1;
        auto dash = item.find('-');
        if (dash != std::string::npos) {
            std::string ls = item.substr(dash + 1);
            if (ls.empty() || ls.size() > 3 || ls.find_first_not_of("0123456789") != std::string::npos) return false;
            last = std::stoi(ls);
            item.resize(dash);
        }
        asio::error_code ec;
        auto addr = asio::ip::make_address_v4(item, ec);
        if (ec) return false;
        if (last < 0) {
            result.emplace_back(addr, port);
            continue;
        }
        auto bytes = addr.to_bytes();
        if (last > 255 || last < bytes[3]) return false;
        for (int host = bytes[3]; host <= last; ++host) {
            bytes[3] = static_cast<unsigned char>(host);
            result.emplace_back(asio::ip::address_v4(bytes), port);
        }
    }
    if (result.empty()) return false;
    out = std::move(result);
    return true;
}

bool SearchService::SetTargets(const std::string& spec)
{
    std::vector<udp::endpoint> parsed;
    if (!ParseTargets(spec, parsed)) return false;
    std::lock_guard lock(mutex_);
    targets_ = std::move(parsed);
    return true;
}

int SearchService::Start(bool searchNow)
{
    {
        std::lock_guard lock(mutex_);
        entries_.clear();
        if (running_) return 0;
        running_ = true;
    }
    asio::post(io_, [this, searchNow] {
        asio::error_code ec;
        if (!socket_.is_open()) {
            socket_.open(udp::v4(), ec);
            if (!ec) socket_.set_option(asio::socket_base::broadcast(true), ec);
            if (!ec) socket_.bind(udp::endpoint(udp::v4(), 0), ec);
            if (ec) {
                socket_.close(ec);
                return;
            }
            Receive();
        }
        if (searchNow) SendSearch();
    });
    return 0;
}

int SearchService::Stop()
{
    {
        std::lock_guard lock(mutex_);
        if (!running_) return 0;
        running_ = false;
    }
    asio::post(io_, [this] {
        asio::error_code ec;
        ++rxGen_;
        socket_.close(ec);
    });
    return 0;
}

int SearchService::SendSearch()
{
    std::vector<udp::endpoint> to;
    {
        std::lock_guard lock(mutex_);
        if (!running_) return -1;
        std::set<udp::endpoint> unique(targets_.begin(), targets_.end());
        // Cameras already known are asked directly too: one that moved to an address outside
        // the targets stays in the list.
        for (const Entry& e : entries_) unique.insert(e.from);
        to.assign(unique.begin(), unique.end());
    }
    SendTo(to, camproto::Encode(camproto::MsgType::Search, 0, "<SEARCH />"));
    return 0;
}

void SearchService::SendTo(const std::vector<udp::endpoint>& to, std::string datagram)
{
    asio::post(io_, [this, to, datagram = std::move(datagram)] {
        if (!socket_.is_open()) return;
        for (const auto& ep : to) {
            asio::error_code ec;
            socket_.send_to(asio::buffer(datagram), ep, 0, ec);
        }
    });
}

void SearchService::Receive()
{
    socket_.async_receive_from(asio::buffer(rx_), rxFrom_, [this, gen = rxGen_](const asio::error_code& ec, size_t size) {
        if (gen != rxGen_ || ec == asio::error::operation_aborted || !socket_.is_open()) return;
        if (!ec) OnDatagram(size);
        Receive();
    });
}

void SearchService::OnDatagram(size_t size)
{
    camproto::Header header;
    std::string payload;
    if (!camproto::DecodeDatagram(rx_.data(), size, header, payload)) return;
    switch (header.type) {
    case camproto::MsgType::SearchAnswer: OnSearchAnswer(payload); break;
    case camproto::MsgType::FactoryAnswer: OnActionAnswer(false, header.code, payload); break;
    case camproto::MsgType::ModifyAnswer: OnActionAnswer(true, header.code, payload); break;
    default: break;
    }
}

void SearchService::OnSearchAnswer(const std::string& payload)
{
    Entry fresh;
    if (camrec::IpcInfoFromXml(fresh.info, fresh.nonce, payload) != 0) return;
    if (fresh.info.serialNo[0] == '\0') return;
    fresh.from = rxFrom_;
    fresh.seen = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    if (!running_) return;
    if (Entry* e = FindLocked(fresh.info.serialNo)) {
        *e = std::move(fresh);  // keeps its place in the list
    } else if (entries_.size() < 1024) {
        entries_.push_back(std::move(fresh));
    }
}

void SearchService::OnActionAnswer(bool modify, uint32_t result, const std::string& payload)
{
    XmlTopElement top;
    if (!top.Parse(payload)) return;
    std::string serial = top.Text("Serial");
    std::lock_guard lock(mutex_);
    Entry* e = FindLocked(serial);
    if (e && top.Has("Nonce")) e->nonce = top.Text("Nonce");
    if (modify) {
        if (modifyResults_.count(serial)) {
            modifyResults_[serial] = result == camproto::kResultOk ? 0 : -1;
            answered_.notify_all();
        }
    } else if (e && result == camproto::kResultOk) {
        e->info.factoryMode = 1;
    }
}

SearchService::Entry* SearchService::FindLocked(const std::string& serial)
{
    for (Entry& e : entries_) {
        if (serial == e.info.serialNo) return &e;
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
    if (index < 0 || index >= static_cast<int>(entries_.size())) return -1;
    info = entries_[index].info;
    return 0;
}

std::vector<udp::endpoint> SearchService::ActionTargetsLocked(const Entry& e) const
{
    // A camera on another subnet cannot be reached by unicast; a broadcast target reaches it.
    std::vector<udp::endpoint> to{e.from};
    for (const auto& t : targets_) {
        auto a = t.address();
        if (a.is_v4() && (a.to_v4().to_bytes()[3] == 255) && t != e.from) to.push_back(t);
    }
    return to;
}

int SearchService::OpenFactory(const IpcInfo& info, const std::string& user, const std::string& password)
{
    std::string serial = FieldText(info.serialNo, sizeof info.serialNo);
    std::vector<udp::endpoint> to;
    std::string payload;
    {
        std::lock_guard lock(mutex_);
        Entry* e = FindLocked(serial);
        if (!running_ || e == nullptr) return -1;
        to = ActionTargetsLocked(*e);
        payload = XmlElementWriter("FACTORY")
                      .Attr("Serial", serial)
                      .Attr("User", user)
                      .Attr("Digest", camdigest::Make(e->nonce, "factory:" + serial, user, password))
                      .Str();
    }
    SendTo(to, camproto::Encode(camproto::MsgType::FactoryOpen, 0, payload));
    return 0;
}

int SearchService::Modify(const IpcInfo& info, const std::string& user, const std::string& password)
{
    std::string serial = FieldText(info.serialNo, sizeof info.serialNo);
    std::string ip = FieldText(info.ipAddr, sizeof info.ipAddr);
    asio::error_code ec;
    auto newAddr = asio::ip::make_address_v4(ip, ec);
    if (ec) return -1;

    std::unique_lock lock(mutex_);
    Entry* e = FindLocked(serial);
    if (!running_ || e == nullptr) return -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timings_.modifyTimeoutMs);
    modifyResults_[serial] = 1;  // waiting
    int result = -2;
    for (int attempt = 0; attempt < 2 && result == -2; ++attempt) {
        e = FindLocked(serial);
        if (e == nullptr) break;
        std::string payload = XmlElementWriter("MODIFY")
                                  .Attr("Serial", serial)
                                  .Attr("User", user)
                                  .Attr("Digest", camdigest::Make(e->nonce, "modify:" + serial + ":" + ip, user, password))
                                  .Attr("Ip", ip)
                                  .Attr("Netmask", FieldText(info.netmask, sizeof info.netmask))
                                  .Attr("Gateway", FieldText(info.gateway, sizeof info.gateway))
                                  .Attr("AddrMode", info.addrMode)
                                  .Str();
        SendTo(ActionTargetsLocked(*e), camproto::Encode(camproto::MsgType::Modify, 0, payload));
        // The second try waits out the rest of the time; a lost datagram costs half of it.
        auto until = attempt == 0 ? std::chrono::steady_clock::now() +
                                        std::chrono::milliseconds(timings_.modifyTimeoutMs / 2)
                                  : deadline;
        answered_.wait_until(lock, until, [&] { return modifyResults_[serial] != 1; });
        if (modifyResults_[serial] != 1) result = modifyResults_[serial];
    }
    modifyResults_.erase(serial);
    if (result == 0) {
        if (Entry* moved = FindLocked(serial)) {
            camrec::CopyText(moved->info.ipAddr, sizeof moved->info.ipAddr, ip);
            std::memcpy(moved->info.netmask, info.netmask, sizeof info.netmask);
            std::memcpy(moved->info.gateway, info.gateway, sizeof info.gateway);
            moved->info.netmask[sizeof info.netmask - 1] = '\0';
            moved->info.gateway[sizeof info.gateway - 1] = '\0';
            moved->from = udp::endpoint(newAddr, moved->from.port());
        }
    }
    return result;
}
