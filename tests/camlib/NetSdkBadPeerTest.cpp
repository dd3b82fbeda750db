// The library against peers that misbehave: a raw TCP server on loopback speaks for the camera.

#include "camlib/netsdk/CamProtocol.h"
#include "camlib/netsdk/XmlElementWriter.h"
#include "tests/camlib/NetSdkTestSupport.h"

#include <asio.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using asio::ip::tcp;
using camproto::MsgType;

// Accepts connections one after another and runs a script on each, on its own thread.
class ScriptedCamera {
public:
    using Script = std::function<void(tcp::socket&)>;

    ScriptedCamera(const std::string& ip, Script script)
        : acceptor_(io_, tcp::endpoint(asio::ip::make_address_v4(ip), 0)), script_(std::move(script))
    {
        thread_ = std::thread([this] {
            while (!stop_) {
                tcp::socket s(io_);
                asio::error_code ec;
                acceptor_.accept(s, ec);
                if (ec || stop_)
                    break;
                ++connections_;
                try {
                    script_(s);
                } catch (const std::exception&) {
                    // the library hung up; the next connection gets the script again
                }
            }
        });
    }

    ~ScriptedCamera()
    {
        stop_ = true;
        // Wakes the blocked accept (Linux), before the descriptor goes away.
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
        thread_.join();
        asio::error_code ec;
        acceptor_.close(ec);
    }

    int Port() const { return acceptor_.local_endpoint().port(); }
    int Connections() const { return connections_; }

    // Greets and accepts any login.
    static void Login(tcp::socket& s)
    {
        asio::write(s, asio::buffer(camproto::Encode(MsgType::Hello, 0, "<HELLO Nonce=\"00\" />")));
        std::array<char, 16> header{};
        asio::read(s, asio::buffer(header));
        uint32_t len = (uint8_t(header[12]) << 24) | (uint8_t(header[13]) << 16) | (uint8_t(header[14]) << 8) |
                       uint8_t(header[15]);
        std::string payload(len, '\0');
        asio::read(s, asio::buffer(payload));
        asio::write(s, asio::buffer(camproto::Encode(MsgType::LoginAnswer, 0, "")));
    }

    static void Drain(tcp::socket& s)
    {
        std::array<char, 4096> buf;
        asio::error_code ec;
        while (!ec)
            s.read_some(asio::buffer(buf), ec);
    }

private:
    asio::io_context io_;
    tcp::acceptor acceptor_;
    Script script_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

class BadPeerTest : public NetSdkTest {
protected:
    int LoginTo(ScriptedCamera& cam) { return TQ_NETSDK_IPC_Login((net_ + "50").c_str(), cam.Port(), "admin", "x", 0); }
};

TEST_F(BadPeerTest, BrokenStreamsAfterLoginAreReportedAsLossAndReconnected)
{
    struct Case {
        const char* name;
        ScriptedCamera::Script afterLogin;
    };
    const Case cases[] = {
        {"garbage", [](tcp::socket& s) { asio::write(s, asio::buffer(std::string(5000, '\x7f'))); }},
        {"closes mid-message",
         [](tcp::socket& s) {
             std::string m = camproto::Encode(MsgType::Response, 1012, std::string(1000, 'a'));
             asio::write(s, asio::buffer(m.substr(0, 500)));
         }},
        {"announces a 100 MB message",
         [](tcp::socket& s) {
             std::string m = camproto::Encode(MsgType::Response, 1012, "");
             m[12] = 0x06;
             m[13] = 0x40;
             asio::write(s, asio::buffer(m));
             ScriptedCamera::Drain(s);
         }},
    };
    for (const auto& c : cases) {
        ScriptedCamera cam(net_ + "50", [&](tcp::socket& s) {
            ScriptedCamera::Login(s);
            c.afterLogin(s);
        });
        int h = LoginTo(cam);
        EXPECT_TRUE(rec_.WaitEvent(h, TQ_EVENT_LOGGED_IN)) << c.name;
        EXPECT_TRUE(rec_.WaitEvent(h, TQ_EVENT_CONNECTION_LOST)) << c.name;
        EXPECT_TRUE(rec_.WaitEvent(h, TQ_EVENT_LOGGED_IN, 2)) << c.name << ": reconnected";
        TQ_NETSDK_IPC_Logout(h);
    }
}

TEST_F(BadPeerTest, ACameraThatNeverAnswersLosesItsLink)
{
    // Logs in, then reads but never says anything again: the keep-alive finds the link dead.
    ScriptedCamera mute(net_ + "50", [](tcp::socket& s) {
        ScriptedCamera::Login(s);
        ScriptedCamera::Drain(s);
    });
    int h = LoginTo(mute);
    ASSERT_TRUE(rec_.WaitEvent(h, TQ_EVENT_LOGGED_IN));
    EXPECT_TRUE(rec_.WaitEvent(h, TQ_EVENT_CONNECTION_LOST));

    // Never greets: the login times out and is tried again; no login was ever established, so
    // no loss is reported (as for a camera still coming up).
    ScriptedCamera silent(net_ + "50", [](tcp::socket& s) { ScriptedCamera::Drain(s); });
    int g = LoginTo(silent);
    EXPECT_TRUE(Eventually([&] { return silent.Connections() >= 2; }));
    EXPECT_EQ(rec_.CountEvents(g, TQ_EVENT_CONNECTION_LOST), 0);
    EXPECT_EQ(rec_.CountEvents(g, TQ_EVENT_LOGGED_IN), 0);
}

TEST_F(BadPeerTest, AFloodOfEventsIsBoundedAndRawEventsArePadded)
{
    std::atomic<bool> sent{false};
    ScriptedCamera flood(net_ + "50", [&](tcp::socket& s) {
        ScriptedCamera::Login(s);
        // A short raw event first: the station copies 536 bytes of an event 24.
        asio::write(s, asio::buffer(camproto::Encode(MsgType::Event, 24, "abc")));
        std::string burst;
        for (int i = 0; i < 20000; ++i)
            burst += camproto::Encode(MsgType::Event, 7, "alarm");
        asio::write(s, asio::buffer(burst));
        sent = true;
        ScriptedCamera::Drain(s);
    });
    // A slow receiver, so the queue fills.
    static std::atomic<int> delivered{0};
    delivered = 0;
    TQ_NETSDK_IPC_SetStatusEventCallBack(
        [](int, int type, const char* data, void*) {
            if (type == 24) {
                // Reads the fixed size; ASan would object if it were not there.
                volatile char sum = 0;
                for (int i = 0; i < 536; ++i)
                    sum = static_cast<char>(sum + data[i]);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            ++delivered;
            return 0;
        },
        nullptr);
    int h = LoginTo(flood);
    ASSERT_GT(h, 0);
    ASSERT_TRUE(Eventually([&] { return sent.load(); }));
    EXPECT_TRUE(Eventually([&] { return delivered.load() > 100; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_LT(delivered.load(), 20000) << "the queue dropped what it could not hold";
    EXPECT_EQ(TQ_NETSDK_IPC_Cleanup(), 0);
}

TEST_F(BadPeerTest, ARawEventIsPaddedForTheTypeItIsHandedOnAs)
{
    // The code's top bit does not reach the callback: this arrives as event 24, whose 536 bytes
    // the station copies, so the padding must follow that type too.
    ScriptedCamera cam(net_ + "50", [](tcp::socket& s) {
        ScriptedCamera::Login(s);
        asio::write(s, asio::buffer(camproto::Encode(MsgType::Event, 0x80000000u | 24u, std::string(100, 'a'))));
        ScriptedCamera::Drain(s);
    });
    static std::atomic<int> padded{-1};
    padded = -1;
    TQ_NETSDK_IPC_SetStatusEventCallBack(
        [](int, int type, const char* data, void*) {
            if (type == 24) {
                int zeros = 0;
                for (int i = 100; i < 536; ++i)
                    zeros += data[i] == '\0';
                padded = zeros == 436 ? 1 : 0;
            }
            return 0;
        },
        nullptr);
    ASSERT_GT(LoginTo(cam), 0);
    ASSERT_TRUE(Eventually([&] { return padded.load() != -1; }));
    EXPECT_EQ(padded.load(), 1);
    EXPECT_EQ(TQ_NETSDK_IPC_Cleanup(), 0);
}

} // namespace
