/*
 * Sends the camera actions that must be signed with the camera's current nonce, opening factory
 * mode and changing the address, over UDP, one at a time per camera serial. Requests wait in a
 * per-serial queue. PumpLocked moves the front request in flight, SendLocked signs it and records
 * when its answer is due, OnActionAnswer settles it or retries once on a changed nonce, and the
 * action timer drives resends and gives up overdue address changes. Every method named Locked
 * expects state_.mutex to be held, and the pump after enqueueing and the timer handler both run on
 * io_'s thread.
 */
#include "camlib/netsdk/NonceRequests.h"

#include "camlib/netsdk/CamDigest.h"
#include "camlib/netsdk/CamProtocol.h"
#include "camlib/netsdk/XmlElementWriter.h"
#include "camlib/netsdk/XmlTopElement.h"

#include <algorithm>

using asio::ip::udp;

NonceRequests::NonceRequests(asio::io_context& io, const NetSdkTimings& timings, SearchState& state, SendFn send)
    : io_(io), timings_(timings), state_(state), send_(std::move(send)), actionTimer_(io)
{
}

void NonceRequests::OpenFactoryLocked(const std::string& serial, const std::string& user, const std::string& password)
{
    NonceRequest request;
    request.id = state_.NextIdLocked();
    request.user = user;
    request.password = password;
    EnqueueLocked(serial, std::move(request));
}

uint64_t NonceRequests::StartModifyLocked(const std::string& serial, const IpcInfo& info, const std::string& user,
                                          const std::string& password, bool async)
{
    NonceRequest request;
    request.id = state_.NextIdLocked();
    request.modify = true;
    request.user = user;
    request.password = password;
    request.ip = SearchState::FieldText(info.ipAddr, sizeof info.ipAddr);
    request.netmask = SearchState::FieldText(info.netmask, sizeof info.netmask);
    request.gateway = SearchState::FieldText(info.gateway, sizeof info.gateway);
    request.addrMode = info.addrMode;
    // A change gets two sends, the first and one resend after half its time. With modifyTimeoutMs
    // of 1500, the copies go out at about 0 and 750 ms.
    request.sendsLeft = 2;
    SearchState::ModifyState state;
    state.async = async;
    // The whole wait, including one for an earlier request of this camera, stays within the
    // address change's time.
    state.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timings_.modifyTimeoutMs);
    state.serial = serial;
    state.ip = request.ip;
    state.netmask = request.netmask;
    state.gateway = request.gateway;
    const uint64_t id = request.id;
    // The result entry is stored before the request is queued, so a caller asking for the result
    // right away finds an entry.
    state_.modifyResults[id] = std::move(state);
    EnqueueLocked(serial, std::move(request));
    return id;
}

void NonceRequests::OnActionAnswer(bool modify, uint32_t result, const std::string& payload)
{
    XmlTopElement top;
    if (!top.Parse(payload))
        return;
    std::string serial = top.Text("Serial");
    std::string nonce = top.Text("Nonce");
    std::lock_guard lock(state_.mutex);
    Entry* e = state_.FindLocked(serial);
    // The nonce is taken from any answer of a known camera, before the answer is matched to a
    // request, so the next signing uses the newest nonce.
    if (e && top.Has("Nonce"))
        e->nonce = nonce;
    // A successful factory answer marks the list entry open even when no request is in flight any
    // more.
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
        // sendsLeft is raised because SendLocked takes one off. staleRetried allows this only once
        // per request, so a refusal carrying yet another new nonce ends it.
        request.staleRetried = true;
        ++request.sendsLeft;
        SendLocked(*e, request);
        ArmActionTimerLocked();
        return;
    }
    // Any result other than OK counts as refused.
    if (modify)
        state_.FinishModifyLocked(request.id, result == camproto::kResultOk ? TQ_MODIFY_ACCEPTED : TQ_MODIFY_REFUSED);
    q->second.inFlight.reset();
    // The slot is now free, so the next waiting request for this camera goes out at once.
    PumpLocked(serial);
    ArmActionTimerLocked();
}

void NonceRequests::EnqueueLocked(const std::string& serial, NonceRequest request)
{
    nonceQueues_[serial].waiting.push_back(std::move(request));
    // The pump runs later on io_'s thread and takes the mutex itself, so the caller can keep
    // holding it. The serial is copied into the closure.
    asio::post(io_, [this, serial] {
        std::lock_guard lock(state_.mutex);
        PumpLocked(serial);
        ArmActionTimerLocked();
    });
}

void NonceRequests::PumpLocked(const std::string& serial)
{
    auto it = nonceQueues_.find(serial);
    if (it == nonceQueues_.end())
        return;
    NonceQueue& q = it->second;
    const auto now = std::chrono::steady_clock::now();
    if (q.inFlight) {
        // An in-flight request blocks the queue until its answer time passes.
        if (now < q.answerBy)
            return;
        Entry* e = state_.FindLocked(serial);
        if (e && q.inFlight->sendsLeft > 0) {
            SendLocked(*e, *q.inFlight); // lost on the way, or its answer was
            return;
        }
        // When the request is out of sends, or the camera is no longer listed, an address change
        // ends as unanswered and the slot is freed for the next request.
        if (q.inFlight->modify)
            state_.FinishModifyLocked(q.inFlight->id, TQ_MODIFY_NO_ANSWER);
        q.inFlight.reset();
    }
    while (!q.waiting.empty()) {
        NonceRequest request = std::move(q.waiting.front());
        q.waiting.pop_front();
        Entry* e = state_.FindLocked(serial);
        // A camera that left the list gets none of its queued requests, and each address change
        // among them is finished as unanswered.
        if (e == nullptr) {
            if (request.modify)
                state_.FinishModifyLocked(request.id, TQ_MODIFY_NO_ANSWER);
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
    // An empty queue is removed, so the timer no longer considers it and the next enqueue starts a
    // fresh one.
    nonceQueues_.erase(it);
}

void NonceRequests::SendLocked(const Entry& e, NonceRequest& request)
{
    const std::string serial = SearchState::FieldText(e.info.serialNo, sizeof e.info.serialNo);
    // The nonce used is remembered, so a refusal can be told apart from one caused by a nonce that
    // changed meanwhile.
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
    send_(ActionTargetsLocked(e), std::move(datagram));
}

void NonceRequests::GiveUpModifyLocked(uint64_t id)
{
    auto it = state_.modifyResults.find(id);
    // Only a change that is still waiting can be given up. A finished result is left as it is.
    if (it == state_.modifyResults.end() || it->second.result != TQ_MODIFY_WAITING)
        return;
    auto q = nonceQueues_.find(it->second.serial);
    if (q != nonceQueues_.end()) {
        std::erase_if(q->second.waiting, [&](const NonceRequest& r) { return r.id == id; });
        // The copy already sent cannot be recalled. With no sends left it is not resent, and it
        // frees its slot when its answer time passes.
        if (q->second.inFlight && q->second.inFlight->id == id)
            q->second.inFlight->sendsLeft = 0;
    }
    state_.FinishModifyLocked(id, TQ_MODIFY_NO_ANSWER);
}

void NonceRequests::GiveUpOverdueLocked()
{
    const auto now = std::chrono::steady_clock::now();
    // Ids are collected first and given up afterwards, so the walk over modifyResults does not
    // depend on what giving up changes in it.
    std::vector<uint64_t> overdue;
    for (const auto& [id, state] : state_.modifyResults) {
        if (state.result == TQ_MODIFY_WAITING && state.deadline <= now)
            overdue.push_back(id);
    }
    for (uint64_t id : overdue)
        GiveUpModifyLocked(id);
}

void NonceRequests::ArmActionTimerLocked()
{
    // The next wake-up is the earliest answer time of any in-flight request, or the deadline of a
    // waiting asynchronous change. With neither, the timer is cancelled.
    std::optional<std::chrono::steady_clock::time_point> next;
    for (const auto& [serial, q] : nonceQueues_) {
        if (q.inFlight && (!next || q.answerBy < *next))
            next = q.answerBy;
    }
    // An address change nobody waits for is still given up when its time is up.
    for (const auto& [id, state] : state_.modifyResults) {
        if (state.async && state.result == TQ_MODIFY_WAITING && (!next || state.deadline < *next))
            next = state.deadline;
    }
    if (!next) {
        actionTimer_.cancel();
        return;
    }
    // Setting a new expiry cancels the earlier wait, whose handler then sees an error code and
    // returns without pumping.
    actionTimer_.expires_at(*next);
    actionTimer_.async_wait([this](const asio::error_code& ec) {
        if (ec)
            return;
        std::lock_guard lock(state_.mutex);
        GiveUpOverdueLocked(); // first, so that a change whose time is up is not sent any more
        // Serials are copied first because PumpLocked can erase a queue from the map being walked.
        std::vector<std::string> serials;
        for (const auto& [serial, q] : nonceQueues_)
            serials.push_back(serial);
        for (const std::string& serial : serials)
            PumpLocked(serial);
        ArmActionTimerLocked();
    });
}

std::vector<udp::endpoint> NonceRequests::ActionTargetsLocked(const Entry& e) const
{
    // A camera on another subnet cannot be reached by unicast; a broadcast target reaches it.
    std::vector<udp::endpoint> to{e.from};
    for (const auto& t : state_.targets) {
        auto a = t.address();
        if (a.is_v4() && (a.to_v4().to_bytes()[3] == 255) && t != e.from)
            to.push_back(t);
    }
    return to;
}
