/*
 * Runs one station's TCP link to a camera on the fleet's network thread. Start sends a greeting
 * with a fresh per-link nonce and starts the read loop. Each read feeds the stream decoder, and
 * every whole message goes to OnMessage. OnMessage accepts only Login until a login succeeds, then
 * answers keep-alives, requests and controls. Answers queue in out_ and are written one at a time.
 * Each async handler holds a shared_ptr to the link, keeping it alive until its last handler has
 * run.
 */
#include "tools/camsim/SimConnection.h"

#include "camlib/netsdk/CamDigest.h"
#include "camlib/netsdk/XmlElementWriter.h"
#include "camlib/netsdk/XmlTopElement.h"
#include "tools/camsim/CamSimFleet.h"
#include "tools/camsim/SimCamera.h"

using camproto::MsgType;

SimConnection::SimConnection(CamSimFleet& fleet, SimCamera& camera, asio::ip::tcp::socket socket)
    : fleet_(fleet), camera_(camera), socket_(std::move(socket)), dropTimer_(socket_.get_executor())
{
}

void SimConnection::Start()
{
    asio::error_code ec;
    // Small answers leave at once instead of being held for coalescing; a failure to set the
    // option is ignored.
    socket_.set_option(asio::ip::tcp::no_delay(true), ec);
    // A silent camera sends no greeting and answers nothing, but its reads continue so the peer's
    // data is still drained.
    if (!camera_.Config().silent) {
        nonce_ = camdigest::NewNonce();
        Send(MsgType::Hello, 0,
             XmlElementWriter("HELLO").Attr("Serial", camera_.Config().serial).Attr("Nonce", nonce_).Str());
    }
    Read();
}

void SimConnection::Close()
{
    // Safe to call twice: handlers and the drop timer may reach it again after the link is already
    // closed.
    if (closed_)
        return;
    closed_ = true;
    asio::error_code ec;
    dropTimer_.cancel();
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    fleet_.Forget(camera_.Index(), this);
}

void SimConnection::Read()
{
    socket_.async_read_some(asio::buffer(rx_), [self = shared_from_this()](const asio::error_code& ec, size_t n) {
        if (self->closed_)
            return;
        if (ec) {
            self->Close();
            return;
        }
        self->decoder_.Feed(self->rx_.data(), n);
        camproto::Header header;
        std::string payload;
        for (;;) {
            auto status = self->decoder_.Next(header, payload);
            if (status == CamStreamDecoder::Status::NeedMore)
                break;
            if (status == CamStreamDecoder::Status::Error) {
                self->Close();
                return;
            }
            self->OnMessage(header, payload);
            // OnMessage may have closed the link, through a reboot, a full send queue or a decoder
            // error, so stop before decoding further.
            if (self->closed_)
                return;
        }
        self->Read();
    });
}

void SimConnection::OnMessage(const camproto::Header& header, const std::string& payload)
{
    if (camera_.Config().silent)
        return;
    if (!loggedIn_) {
        // Before login, everything but a Login message is ignored without an answer. A refused
        // login leaves the link open and nonce_ unchanged, so the station can try again.
        if (header.type != MsgType::Login)
            return;
        XmlTopElement login;
        bool ok = login.Parse(payload) && camera_.CheckLogin(nonce_, login.Text("User"), login.Text("Digest"));
        Send(MsgType::LoginAnswer, ok ? camproto::kResultOk : camproto::kResultRefused, {});
        fleet_.Log(camera_.Config().serial + (ok ? " login accepted" : " login refused"));
        if (!ok)
            return;
        loggedIn_ = true;
        for (const auto& [command, text] : camera_.AfterLoginAnswers())
            Send(MsgType::Response, command, text);
        // Closes the link that many milliseconds after login; Close cancels the timer, and the
        // cancelled wait gets an error and does nothing.
        if (int ms = camera_.Config().dropLinkAfterMs; ms > 0) {
            dropTimer_.expires_after(std::chrono::milliseconds(ms));
            dropTimer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
                if (!ec)
                    self->Close();
            });
        }
        return;
    }
    switch (header.type) {
    case MsgType::KeepAlive:
        Send(MsgType::KeepAlive, 0, {});
        break;
    case MsgType::Request: {
        // The low 24 bits carry the command, and the answer puts the result in the top 8 bits:
        // command 0x123 with result 2 goes back with code 0x02000123.
        uint32_t command = header.code & 0xFFFFFF;
        uint32_t result = 0;
        std::string answer = camera_.Answer(command, payload, result);
        Send(MsgType::Response, (result << 24) | command, answer);
        break;
    }
    case MsgType::Control:
        OnControl(header.code, payload);
        break;
    default:
        break;
    }
}

void SimConnection::OnControl(uint32_t op, const std::string& payload)
{
    XmlTopElement top;
    top.Parse(payload);
    const std::string& serial = camera_.Config().serial;
    switch (op) {
    case camproto::kControlReboot:
        camera_.LogControl("reboot");
        fleet_.Log(serial + " reboot");
        fleet_.Reboot(camera_.Index()); // closes this link too
        break;
    case camproto::kControlIFrame:
        camera_.LogControl("iframe channel=" + top.Text("Channel") + " stream=" + top.Text("Stream"));
        break;
    case camproto::kControlPtz: {
        std::string line =
            "ptz command=" + top.Text("Command") + " speed=" + top.Text("Speed1") + "," + top.Text("Speed2");
        camera_.LogControl(line);
        fleet_.Log(serial + " " + line);
        break;
    }
    case camproto::kControlPreset: {
        std::string line = "preset operation=" + top.Text("Operation") + " preset=" + top.Text("Preset");
        camera_.LogControl(line);
        fleet_.Log(serial + " " + line);
        break;
    }
    default:
        break;
    }
}

void SimConnection::Send(MsgType type, uint32_t code, std::string_view payload)
{
    if (closed_)
        return;
    // A station that stopped reading does not make the camera hoard memory.
    if (out_.size() > 1024) {
        Close();
        return;
    }
    out_.push_back(camproto::Encode(type, code, payload));
    Write();
}

void SimConnection::Write()
{
    // Only one async_write is in flight at a time. The front string stays in out_ until its write
    // completes, so the buffer it points to stays valid while later Send calls append; deque
    // appends keep existing elements in place.
    if (writing_ || out_.empty() || closed_)
        return;
    writing_ = true;
    asio::async_write(socket_, asio::buffer(out_.front()),
                      [self = shared_from_this()](const asio::error_code& ec, size_t) {
                          self->writing_ = false;
                          if (self->closed_)
                              return;
                          if (ec) {
                              self->Close();
                              return;
                          }
                          self->out_.pop_front();
                          self->Write();
                      });
}
