/*
 * Runs one camera login over TCP on an asio io_context: connect, wait for Hello, answer with a
 * digest Login, then exchange responses, events and keep-alives. Socket handlers hold the session
 * through shared_from_this and compare gen_, which CloseSocket bumps, so completions of an older
 * socket are ignored. One timer, interpreted by state_, serves the phase deadlines, the keep-alive
 * and link checks, and the reconnect delay. Fail chooses between the terminal Failed state and
 * Waiting, which reconnects.
 */
#include "camlib/netsdk/LoginSession.h"

#include "camlib/netsdk/CamDigest.h"
#include "camlib/netsdk/XmlElementWriter.h"
#include "camlib/netsdk/XmlTopElement.h"
#include "sdk/TqNetSdk.h"
#include "sdk/TqNetSdkCodes.h"

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

LoginSession::LoginSession(asio::io_context& io, ILoginHost& host, int handle, tcp::endpoint camera, std::string user,
                           std::string password)
    : io_(io), host_(host), handle_(handle), camera_(std::move(camera)), user_(std::move(user)),
      password_(std::move(password)), socket_(io), timer_(io)
{
}

// The connect runs on io_ rather than on the caller's thread.
void LoginSession::Start()
{
    asio::post(io_, [self = shared_from_this()] { self->Connect(); });
}

void LoginSession::Stop()
{
    asio::post(io_, [self = shared_from_this()] {
        // Connect, Fail, OnTimer and every socket handler check for Stopped, so no later handler
        // reconnects or reports.
        self->state_ = State::Stopped;
        self->CloseSocket();
        asio::error_code ec;
        self->timer_.cancel();
    });
}

bool LoginSession::Send(camproto::MsgType type, uint32_t code, std::string_view payload)
{
    // This check runs on the caller's thread, which the atomic state_ and queuedBytes_ allow; the
    // posted handler checks again because the login may be lost in between.
    if (state_.load() != State::LoggedIn)
        return false;
    std::string message = camproto::Encode(type, code, payload);
    // fetch_add returns the earlier total: with 100 bytes queued and a 60-byte message, the sum
    // checked is 160. On refusal the reservation is taken back.
    if (queuedBytes_.fetch_add(message.size()) + message.size() > kMaxQueuedBytes) {
        queuedBytes_ -= message.size();
        return false;
    }
    asio::post(io_, [self = shared_from_this(), message = std::move(message)]() mutable {
        size_t size = message.size();
        // The reserved bytes are returned when the message is dropped, which keeps queuedBytes_
        // balanced.
        if (self->state_.load() != State::LoggedIn) {
            self->queuedBytes_ -= size;
            return;
        }
        self->out_.push_back(std::move(message));
        self->Write();
    });
    return true;
}

void LoginSession::CloseSocket()
{
    // Bumping gen_ makes every pending handler of the closed socket return on completion.
    ++gen_;
    asio::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    // Unsent messages are discarded and their bytes removed from queuedBytes_, so the limit in
    // Send starts over.
    for (const auto& m : out_)
        queuedBytes_ -= m.size();
    out_.clear();
    writing_ = false;
    decoder_.Reset();
}

void LoginSession::Connect()
{
    if (state_ == State::Stopped)
        return;
    CloseSocket();
    state_ = State::Connecting;
    // The timer is armed for the connect phase only; a successful connect moves phaseDeadline_
    // without rearming the timer, and OnTimer handles the difference.
    phaseDeadline_ = Clock::now() + std::chrono::milliseconds(host_.Timings().connectTimeoutMs);
    ArmTimer(host_.Timings().connectTimeoutMs);
    socket_.async_connect(camera_, [self = shared_from_this(), gen = gen_](const asio::error_code& ec) {
        if (gen != self->gen_ || self->state_ == State::Stopped)
            return;
        if (ec) {
            self->Fail(Failure::Io);
            return;
        }
        asio::error_code ignored;
        self->socket_.set_option(tcp::no_delay(true), ignored);
        self->state_ = State::Authenticating;
        self->phaseDeadline_ = Clock::now() + std::chrono::milliseconds(self->host_.Timings().loginTimeoutMs);
        self->lastRx_ = Clock::now();
        self->Read();
    });
}

void LoginSession::Read()
{
    socket_.async_read_some(asio::buffer(rx_),
                            [self = shared_from_this(), gen = gen_](const asio::error_code& ec, size_t size) {
                                if (gen != self->gen_ || self->state_ == State::Stopped)
                                    return;
                                if (ec) {
                                    self->Fail(Failure::Io);
                                    return;
                                }
                                self->lastRx_ = Clock::now();
                                self->decoder_.Feed(self->rx_.data(), size);
                                camproto::Header header;
                                std::string payload;
                                for (;;) {
                                    auto status = self->decoder_.Next(header, payload);
                                    if (status == CamStreamDecoder::Status::NeedMore)
                                        break;
                                    if (status == CamStreamDecoder::Status::Error) {
                                        self->Fail(Failure::Io);
                                        return;
                                    }
                                    self->OnMessage(header, payload);
                                    // OnMessage may have called Fail, which closes the socket and
                                    // bumps gen_; in that case decoding and reading must stop.
                                    if (gen != self->gen_ || self->state_ == State::Stopped)
                                        return;
                                }
                                self->Read();
                            });
}

void LoginSession::OnMessage(const camproto::Header& header, std::string& payload)
{
    using camproto::MsgType;
    if (state_ == State::Authenticating) {
        if (header.type == MsgType::Hello) {
            XmlTopElement hello;
            if (!hello.Parse(payload) || hello.Text("Nonce").empty()) {
                Fail(Failure::Io);
                return;
            }
            // The digest uses the scope "login" and the camera's fresh nonce; the Login payload
            // carries only the user and the digest.
            std::string digest = camdigest::Make(hello.Text("Nonce"), "login", user_, password_);
            // Queued directly rather than through Send, which accepts only LoggedIn; its size is
            // still added to queuedBytes_ because Write and CloseSocket subtract it.
            out_.push_back(camproto::Encode(
                MsgType::Login, 0, XmlElementWriter("LOGIN").Attr("User", user_).Attr("Digest", digest).Str()));
            queuedBytes_ += out_.back().size();
            Write();
        } else if (header.type == MsgType::LoginAnswer) {
            if (header.code != camproto::kResultOk) {
                Fail(Failure::Refused);
                return;
            }
            state_ = State::LoggedIn;
            lossReported_ = false;
            lastTx_ = Clock::now();
            // expires_after cancels the pending phase wait, so from here the timer runs the
            // keep-alive cycle.
            ArmTimer(host_.Timings().keepAliveMs);
            host_.OnStatusEvent(handle_, TQ_EVENT_LOGGED_IN, std::string());
        }
        return; // nothing else is accepted before the login
    }
    if (state_ != State::LoggedIn)
        return;
    switch (header.type) {
    case MsgType::Response:
        host_.OnResponse(handle_, header.code, std::move(payload));
        break;
    case MsgType::Event: {
        // Raw events are padded so the receiver may always copy its fixed size: the size of the
        // type the receiver is handed.
        const int type = static_cast<int>(header.code & 0x7fffffff);
        const int raw = TqRawEventSize(type);
        if (payload.size() < static_cast<size_t>(raw))
            payload.resize(static_cast<size_t>(raw), '\0');
        host_.OnStatusEvent(handle_, type, std::move(payload));
        break;
    }
    default:
        break; // keep-alive answers only refresh lastRx_
    }
}

void LoginSession::Write()
{
    if (writing_ || out_.empty())
        return;
    writing_ = true;
    // Only one write runs at a time. out_.front() must stay in the deque until the handler runs,
    // since the buffer points into it; push_back on a deque leaves existing elements in place.
    asio::async_write(socket_, asio::buffer(out_.front()),
                      [self = shared_from_this(), gen = gen_](const asio::error_code& ec, size_t) {
                          if (gen != self->gen_ || self->state_ == State::Stopped)
                              return;
                          self->writing_ = false;
                          if (ec) {
                              self->Fail(Failure::Io);
                              return;
                          }
                          self->queuedBytes_ -= self->out_.front().size();
                          self->out_.pop_front();
                          self->lastTx_ = Clock::now();
                          self->Write();
                      });
}

void LoginSession::ArmTimer(int ms)
{
    timer_.expires_after(std::chrono::milliseconds(ms));
    timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
        if (ec == asio::error::operation_aborted)
            return;
        self->OnTimer();
    });
}

void LoginSession::OnTimer()
{
    const NetSdkTimings& t = host_.Timings();
    auto now = Clock::now();
    switch (state_.load()) {
    case State::Connecting:
    case State::Authenticating:
        // With a 3000 ms connect timeout and a 5000 ms login timeout, a connect done at 1000 ms
        // sets the deadline to 6000 ms. The timer still fires at 3000 ms and is rearmed for 3001
        // ms, the +1 covering the truncation by duration_cast.
        if (now >= phaseDeadline_) {
            Fail(Failure::Io);
        } else {
            ArmTimer(
                static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(phaseDeadline_ - now).count()) +
                1);
        }
        break;
    case State::LoggedIn:
        // If no bytes have come from the camera within linkTimeoutMs, the link counts as lost,
        // whatever keep-alives were sent.
        if (now - lastRx_ > std::chrono::milliseconds(t.linkTimeoutMs)) {
            Fail(Failure::Io);
            break;
        }
        // A keep-alive is queued only when nothing is waiting to be written.
        if (out_.empty()) {
            out_.push_back(camproto::Encode(camproto::MsgType::KeepAlive, 0, {}));
            queuedBytes_ += out_.back().size();
            Write();
        }
        ArmTimer(t.keepAliveMs);
        break;
    case State::Waiting:
        Connect();
        break;
    default:
        break;
    }
}

void LoginSession::Fail(Failure why)
{
    // Repeated calls after a terminal failure or a stop do nothing.
    if (state_ == State::Stopped || state_ == State::Failed)
        return;
    bool wasLoggedIn = state_ == State::LoggedIn;
    CloseSocket();
    asio::error_code ec;
    timer_.cancel();
    // A refused login ends in Failed regardless of AutoReconnect.
    if (why == Failure::Refused) {
        state_ = State::Failed;
        host_.OnStatusEvent(handle_, TQ_EVENT_LOGIN_FAILED, std::string());
        return;
    }
    if (!host_.AutoReconnect()) {
        state_ = State::Failed;
        host_.OnStatusEvent(handle_, wasLoggedIn ? TQ_EVENT_CONNECTION_LOST : TQ_EVENT_LOGIN_FAILED, std::string());
        return;
    }
    // One loss event per loss of an established login, however many attempts it takes to come
    // back; a camera still coming up (just moved, rebooting before its first login) is waited
    // for without one: the station would show a fault that is not there.
    if (wasLoggedIn && !lossReported_) {
        lossReported_ = true;
        host_.OnStatusEvent(handle_, TQ_EVENT_CONNECTION_LOST, std::string());
    }
    // In Waiting, the next OnTimer call runs Connect after reconnectMs.
    state_ = State::Waiting;
    ArmTimer(host_.Timings().reconnectMs);
}
