#include "idservice/CIdApplyService.h"

#include "idservice/ServiceSocket.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

CIdApplyService::CIdApplyService(IPoster& poster, const char* className, const StorageSite& site)
    : poster_(poster), site_(site), className_(className),
      receiver_(
          poster, [this](const std::vector<ReceivedDatagram>& datagrams) { HandleDatagrams(datagrams); },
          std::string(className) + "::ServiceRecvThread", site.log,
          [this] {
              if (countsStale_) {
                  RefreshNow();
              }
          }),
      poolWatch_(poster, [this](const std::vector<size_t>& changed) {
          for (size_t i : changed) {
              PoolChanged(watchedTypes_[i]);
          }
          CountsChanged();
      })
{
}

CIdApplyService::~CIdApplyService()
{
    *alive_ = false;
    receiver_.Stop();
    poolWatch_.Stop();
}

void CIdApplyService::WatchPoolFiles(const std::vector<std::pair<int, std::string>>& pools)
{
    if (poolWatch_.IsRunning()) {
        return;
    }
    std::vector<std::string> paths;
    watchedTypes_.clear();
    for (const auto& [type, path] : pools) {
        watchedTypes_.push_back(type);
        paths.push_back(path);
    }
    if (!poolWatch_.Start(paths)) {
        // The counts still follow this program's own hand-outs and imports.
        LogAt(Log(), className_, 4, "cannot watch the pool files: %s\n", strerror(errno));
    }
}

void CIdApplyService::CountsChanged()
{
    countsStale_ = true;
    RefreshWhenIdle();
}

void CIdApplyService::RefreshWhenIdle()
{
    if (refreshPosted_) {
        return;
    }
    refreshPosted_ = true;
    poster_.Post([this, alive = alive_] {
        if (!*alive) {
            return;
        }
        refreshPosted_ = false;
        // Not now: the next request handled asks again, and a quiet second ends it anyway.
        // A stopped service has no quiet second to wait for (and no load to spare).
        const auto since = std::chrono::steady_clock::now() - countedAt_;
        if (countsStale_ &&
            (!receiver_.IsRunning() || (!receiver_.HasBacklog() && since >= std::chrono::milliseconds(250)) ||
             since >= std::chrono::seconds(2))) {
            RefreshNow();
        }
    });
}

void CIdApplyService::RefreshNow()
{
    countsStale_ = false;
    countedAt_ = std::chrono::steady_clock::now();
    RefreshCounts();
}

int CIdApplyService::StartService(uint16_t port)
{
    if (IsRunning()) {
        return 0;
    }
    int error = 0;
    if (receiver_.Start(port, &error) != 0) {
        char text[256];
        if (error == EADDRINUSE) {
            snprintf(text, sizeof(text), "警告！！！启动服务失败：UDP端口%u已被其他程序占用，服务没有运行！", port);
        } else {
            snprintf(text, sizeof(text), "警告！！！启动服务失败：无法在UDP端口%u上接收（错误%d），服务没有运行！",
                     port, error);
        }
        AppendLogPane(text);
        LogAt(Log(), className_, 3, "cannot listen on UDP port %u: %s\n", port, strerror(error));
    }
    if (onStateChanged) {
        onStateChanged();
    }
    return IsRunning() ? 0 : -1;
}

void CIdApplyService::StopService()
{
    receiver_.Stop();
    // The quiet second that would have counted the last hand-outs never comes now.
    if (countsStale_) {
        RefreshNow();
    }
    if (onStateChanged) {
        onStateChanged();
    }
}

int CIdApplyService::proc_camera_requst(const std::string& text, ServiceSocket& socket, const sockaddr_in& from)
{
    return Handle({Incoming{&text, &socket, &from}});
}

void CIdApplyService::HandleDatagrams(const std::vector<ReceivedDatagram>& datagrams)
{
    std::vector<Incoming> incoming;
    incoming.reserve(datagrams.size());
    for (const ReceivedDatagram& dg : datagrams) {
        incoming.push_back({&dg.text, dg.socket.get(), &dg.from});
    }
    Handle(incoming);
}

int CIdApplyService::Handle(const std::vector<Incoming>& incoming)
{
    if (countsStale_) {
        RefreshWhenIdle();
    }
    std::vector<ServiceRequest> batch;
    std::vector<const Incoming*> senders;
    batch.reserve(incoming.size());
    for (const Incoming& in : incoming) {
        const auto* b = reinterpret_cast<const unsigned char*>(&in.from->sin_addr.s_addr);
        char address[32];
        snprintf(address, sizeof(address), "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
        ServiceRequest r;
        if (ParseIdApplyRequest(in.text->c_str(), r.req) != 0) {
            continue;
        }
        r.type = AcceptedType(r.req.type);
        if (r.type < 0) {
            continue;
        }
        LogRequest(address, ntohs(in.from->sin_port), r.req, r.type);
        batch.push_back(std::move(r));
        senders.push_back(&in);
    }
    if (batch.empty()) {
        return -1;
    }
    if (handOutBlocked && handOutBlocked()) {
        if (!blockedNoticeShown_) {
            blockedNoticeShown_ = true;
            pane_.AppendLogPane("正在迁移旧版本数据库，迁移完成后才分配ID");
        }
        return -1;
    }
    blockedNoticeShown_ = false;
    AnswerBatch(batch);
    int sent = -1;
    for (size_t i = 0; i < batch.size(); ++i) {
        std::string& reply = batch[i].reply;
        sent = -1;
        if (reply.empty()) {
            continue;
        }
        // The text ends at its first zero byte, and the camera reads into a buffer of the same
        // size as ours.
        reply.resize(std::min(strlen(reply.c_str()), ServiceReceiver::kMaxText));
        const Incoming& to = *senders[i];
        to.socket->SendTo(reply.data(), reply.size(), *to.from);
        sockaddr_in broadcast = *to.from;
        broadcast.sin_addr.s_addr = htonl(INADDR_BROADCAST);
        sent = to.socket->SendTo(reply.data(), reply.size(), broadcast) >= 0 ? 0 : -1;
    }
    return sent;
}
