#include "idservice/CIdApplyService.h"

#include "idservice/ServiceSocket.h"

#include "app/Poster.h"
#include "app/WorkerThread.h"
#include "storage/FormatText.h"
#include "storage/HandOutFilter.h"
#include "storage/IdStore.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Requests waiting for the storage worker beyond this are dropped (the cameras ask again), as
// the receiver drops a flood, instead of piling up in memory.
constexpr size_t kMaxWaiting = 1024;
// Other stations change the shared pool unseen: its counts are refreshed this often while the
// service is quiet.
constexpr auto kSharedRecount = std::chrono::seconds(5);
// Turns of the UI loop a batch waits at most for requests already received, and the batch
// that waits no more.
constexpr int kGatherTurns = 32;
constexpr size_t kGatherUpTo = 256;

} // namespace

// A batch on its way through the storage worker.
struct CIdApplyService::StoreBatch {
    std::vector<Waiting> waiting;
    std::vector<ServiceRequest> requests;
    std::vector<HandOutDecision> decisions;
    StoreWork work;
    std::unique_ptr<IHandOutFilter> filter;
    bool decided = false; // set on the worker; read on the UI thread after its answer or its end
};

CIdApplyService::CIdApplyService(IPoster& poster, const char* className, const StorageSite& site)
    : poster_(poster), site_(site), className_(className),
      receiver_(
          poster, [this](const std::vector<ReceivedDatagram>& datagrams) { HandleDatagrams(datagrams); },
          std::string(className) + "::ServiceRecvThread", site.log,
          [this] {
              if (SharedPool() && std::chrono::steady_clock::now() - countedAt_ >= kSharedRecount) {
                  for (int type : watchedTypes_) {
                      PoolChanged(type);
                  }
                  countsStale_ = true;
              }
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

std::string CIdApplyService::SharedPoolName() const
{
    return storage_ != nullptr ? storage_->SharedPoolName() : std::string();
}

void CIdApplyService::MakeStorage()
{
    storage_ = MakeIdStore(site_);
    // The synced commits (or, for the shared pool, the network) never hold the UI thread.
    worker_ = std::make_unique<WorkerThread>(poster_);
    shared_ = !storage_->SharedPoolName().empty();
    if (!shared_) {
        return;
    }
    pane_.AppendLogPane(
        FormatText("号池：共享号池%s，本站名称%s", storage_->SharedPoolName().c_str(), site_.poolStation.c_str()));
    // The store's link tells each outage and its end once, on a thread of its own.
    storage_->SetReachabilityListener([this, alive = alive_](bool, const std::string& line) {
        poster_.Post([this, alive, line] {
            if (*alive) {
                pane_.AppendLogPane(line);
            }
        });
    });
}

void CIdApplyService::CountPools(const std::vector<int>& types, std::function<void(int type, int count)> apply)
{
    if (!SharedPool()) {
        if (batchRunning_) {
            // Its hand-out holds the pool files until its syncs are done.
            countsLater_.push_back({types, std::move(apply)});
            return;
        }
        for (int type : types) {
            apply(type, storage_ != nullptr ? storage_->GetAvailableNum(type) : 0);
        }
        return;
    }
    if (worker_ == nullptr) {
        return; // the service is going away
    }
    auto counts = std::make_shared<std::vector<int>>(types.size(), 0);
    IIdStore* store = storage_.get();
    worker_->Submit(
        [store, types, counts] {
            for (size_t i = 0; i < types.size(); ++i) {
                (*counts)[i] = store->GetAvailableNum(types[i]);
            }
        },
        [types, counts, apply = std::move(apply)] {
            for (size_t i = 0; i < types.size(); ++i) {
                apply(types[i], (*counts)[i]);
            }
        });
}

std::unique_ptr<IHandOutFilter> CIdApplyService::MakeHandOutFilter() const
{
    return nullptr;
}

void CIdApplyService::AnswerBatch(std::vector<ServiceRequest>& batch)
{
    InitStorage();
    std::vector<HandOutDecision> decisions;
    {
        // A batch on the worker looks up and hands out first: the same camera in both would
        // otherwise take two identities.
        std::lock_guard<std::mutex> turn(storeTurn_);
        std::unique_ptr<IHandOutFilter> filter = SharedPool() ? nullptr : MakeHandOutFilter();
        DecideHandOuts(*storage_, runList_, batch, decisions, [&filter](int) { return filter.get(); });
    }
    ReportDecisions(batch, decisions);
}

void CIdApplyService::FinishStoreBatch()
{
    if (!batchRunning_ || running_ == nullptr) {
        return;
    }
    std::shared_ptr<StoreBatch> batch = std::move(running_);
    worker_.reset(); // waits for the batch under way; its answer no longer runs
    batchRunning_ = false;
    countsLater_.clear();
    if (batch->decided) {
        ReportDecisions(batch->requests, batch->decisions);
    }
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
    if (SharedPool()) {
        return; // no files: the counts are refreshed now and then instead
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
    return Handle({Incoming{&text, &socket, &from, nullptr}});
}

void CIdApplyService::HandleDatagrams(const std::vector<ReceivedDatagram>& datagrams)
{
    std::vector<Incoming> incoming;
    incoming.reserve(datagrams.size());
    for (const ReceivedDatagram& dg : datagrams) {
        incoming.push_back({&dg.text, dg.socket.get(), &dg.from, dg.socket});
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
    InitStorage();
    if (senders.front()->owner != nullptr) {
        for (size_t i = 0; i < batch.size(); ++i) {
            if (waiting_.size() >= kMaxWaiting) {
                if (!floodLogged_) {
                    floodLogged_ = true;
                    LogAt(Log(), className_, 5, "more than %zu requests wait for the %s: further ones dropped\n",
                          kMaxWaiting, SharedPool() ? "shared pool" : "pool files");
                }
                break;
            }
            waiting_.push_back({std::move(batch[i]), senders[i]->owner, *senders[i]->from});
        }
        StartStoreBatch();
        return -1; // answered when decided
    }
    AnswerBatch(batch);
    int sent = -1;
    for (size_t i = 0; i < batch.size(); ++i) {
        sent = SendReply(batch[i].reply, *senders[i]->socket, *senders[i]->from);
    }
    return sent;
}

int CIdApplyService::SendReply(std::string& reply, ServiceSocket& socket, const sockaddr_in& from)
{
    if (reply.empty()) {
        return -1;
    }
    // The text ends at its first zero byte, and the camera reads into a buffer of the same
    // size as ours.
    reply.resize(std::min(strlen(reply.c_str()), ServiceReceiver::kMaxText));
    socket.SendTo(reply.data(), reply.size(), from);
    sockaddr_in broadcast = from;
    broadcast.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    return socket.SendTo(reply.data(), reply.size(), broadcast) >= 0 ? 0 : -1;
}

void CIdApplyService::StartStoreBatch()
{
    if (batchRunning_ || waiting_.empty()) {
        return;
    }
    // Requests already received join this batch: the cameras answered by the last one ask
    // again at once, and a batch of a few that starts before them makes the rest wait a whole
    // batch more. A lone request starts at once; a load that never pauses waits a few turns
    // of the loop at most.
    if (receiver_.HasBacklog() && gatherTurns_ < kGatherTurns && waiting_.size() < kGatherUpTo) {
        ++gatherTurns_;
        poster_.Post([this, alive = alive_] {
            if (*alive) {
                StartStoreBatch();
            }
        });
        return;
    }
    gatherTurns_ = 0;
    auto batch = std::make_shared<StoreBatch>();
    batch->waiting.assign(std::make_move_iterator(waiting_.begin()), std::make_move_iterator(waiting_.end()));
    waiting_.clear();
    floodLogged_ = false;
    for (Waiting& w : batch->waiting) {
        batch->requests.push_back(std::move(w.request));
    }
    // The run list belongs to this thread: its part is decided here, before the worker's.
    DecideFromRunList(runList_, batch->requests, batch->decisions, batch->work);
    batchRunning_ = true;
    if (batch->work.types.empty()) {
        // Every camera is in the run list: nothing to look up or record.
        DecideRepeats(batch->decisions);
        batch->decided = true;
        StoreBatchDecided(*batch);
        return;
    }
    batch->filter = SharedPool() ? nullptr : MakeHandOutFilter();
    running_ = batch;
    IIdStore* store = storage_.get();
    std::mutex* turn = &storeTurn_;
    // The answer runs once the records are durable (HandOutBatchFromPool returns then).
    worker_->Submit(
        [store, turn, batch] {
            std::lock_guard<std::mutex> lock(*turn);
            IHandOutFilter* filter = batch->filter.get();
            DecideFromStore(*store, batch->requests, batch->work, batch->decisions, [filter](int) { return filter; });
            DecideRepeats(batch->decisions);
            batch->decided = true;
        },
        [this, batch] { StoreBatchDecided(*batch); });
}

void CIdApplyService::StoreBatchDecided(StoreBatch& batch)
{
    batchRunning_ = false;
    running_.reset();
    // A job that ended by an exception decided nothing: its cameras get nothing and ask again.
    if (batch.decided) {
        ReportDecisions(batch.requests, batch.decisions);
        for (size_t i = 0; i < batch.requests.size(); ++i) {
            SendReply(batch.requests[i].reply, *batch.waiting[i].socket, batch.waiting[i].from);
        }
    }
    std::vector<CountLater> later;
    later.swap(countsLater_);
    for (CountLater& c : later) {
        CountPools(c.types, std::move(c.apply));
    }
    StartStoreBatch();
}
