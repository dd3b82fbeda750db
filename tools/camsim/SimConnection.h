/*
 * Declares one station link to a simulated camera. It is held through shared_ptr so its pending
 * async handlers keep it alive; it reads into a fixed buffer and queues encoded frames for
 * sending.
 */
#pragma once

#include "camlib/netsdk/CamStreamDecoder.h"

#include <asio.hpp>

#include <deque>
#include <memory>
#include <string>

class CamSimFleet;
class SimCamera;

// One station link to a simulated camera: greeting, login check, requests, keep-alive.
// Runs on the fleet's network thread.
class SimConnection : public std::enable_shared_from_this<SimConnection> {
public:
    SimConnection(CamSimFleet& fleet, SimCamera& camera, asio::ip::tcp::socket socket);

    void Start();
    void Close();

private:
    void Read();
    void OnMessage(const camproto::Header& header, const std::string& payload);
    void OnControl(uint32_t op, const std::string& payload);
    void Send(camproto::MsgType type, uint32_t code, std::string_view payload);
    void Write();

    CamSimFleet& fleet_;
    SimCamera& camera_;
    asio::ip::tcp::socket socket_;
    asio::steady_timer dropTimer_;
    CamStreamDecoder decoder_;
    std::array<char, 16384> rx_{};
    std::deque<std::string> out_;
    bool writing_ = false;
    bool loggedIn_ = false;
    bool closed_ = false;
    // The nonce this link sent in its greeting; every login on this link is checked against it,
    // not against the camera's search nonce.
    std::string nonce_;
};
