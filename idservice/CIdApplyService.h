#pragma once

#include "idservice/FileChangeWatch.h"
#include "idservice/HandOutDecision.h"
#include "idservice/IdApplyProtocol.h"
#include "idservice/RunList.h"
#include "idservice/ServiceLogPane.h"
#include "idservice/ServiceReceiver.h"
#include "idservice/ServiceRequest.h"
#include "storage/StorageSite.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class IHandOutFilter;
class IIdStore;
class IPoster;
class ServiceSocket;
class WorkerThread;

// What the P2P ID and the MAC address services share: the receiving thread on their port, the
// request handling on the UI thread, the storage worker that makes the hand-outs durable, and
// the log pane. A subclass decides which TYPE values it serves and which identity a camera
// gets.
class CIdApplyService {
public:
    // className: the name the service's debug log lines carry ("CDialogP2PIDServer"); site:
    // the pools and histories it serves from, and the log its lines go to.
    CIdApplyService(IPoster& poster, const char* className, const StorageSite& site);
    virtual ~CIdApplyService();
    CIdApplyService(const CIdApplyService&) = delete;
    CIdApplyService& operator=(const CIdApplyService&) = delete;

    // Starts listening on the port (0: any free port). A port that cannot be used leaves the
    // service stopped and says so in the pane. 0 when running afterwards, -1 otherwise.
    int StartService(uint16_t port);
    // Waits for the receiving thread to end; counts left for a quiet second are done now.
    void StopService();
    bool IsRunning() const { return receiver_.IsRunning(); }
    uint16_t Port() const { return receiver_.Port(); }
    // Requests received and waiting for the UI thread.
    int QueuedRequests() const { return receiver_.Queued(); }
    // Requests handed over whose answers are not decided yet: waiting for the storage worker
    // or on it.
    bool AnswersPending() const { return batchRunning_ || !waiting_.empty(); }

    // One request, on the calling thread, storage included: parse, check, log, decide, answer
    // by unicast and then by broadcast at the sender's port. 0 when the second send
    // succeeded, else -1.
    int proc_camera_requst(const std::string& text, ServiceSocket& socket, const sockaddr_in& from);
    // Every request the receiving thread handed over since the last call: each is parsed,
    // checked and logged, and joins the requests waiting for the storage worker. Those become
    // one batch, decided together (the new hand-outs of a type share one synced commit, made
    // on the worker), then each is reported and answered in arrival order on the UI thread,
    // with the same lines and the same reply bytes as one after the other.
    void HandleDatagrams(const std::vector<ReceivedDatagram>& datagrams);

    // Makes the store on the site and the pool files, checks the history files that exist,
    // refreshes every count and follows the pools from then on. Done once, when the window is
    // first opened.
    virtual void InitStorage() = 0;
    bool HasStorage() const { return storage_ != nullptr; }
    IIdStore* Storage() { return storage_.get(); }
    // "host:port/database" of the shared pool the service hands out from; "" for the local files.
    std::string SharedPoolName() const;
    RunList& Runs() { return runList_; }

    ServiceLogPane& Pane() { return pane_; }
    const StorageSite& Site() const { return site_; }
    ILogSink& Log() const { return *site_.log; }
    void AppendLogPane(const std::string& text) { pane_.AppendLogPane(text); }

    // Counts every pool of the service again, now (the window is opened again).
    virtual void RefreshAllCounts() = 0;

    // Called after the service started or stopped (the window sets its buttons).
    std::function<void()> onStateChanged;
    // True while no identity may be handed out (the legacy migration is replacing the pool and
    // history files): requests are then left unanswered, and the camera asks again.
    std::function<bool()> handOutBlocked;

protected:
    // Type code for a TYPE value this service serves, else -1.
    virtual int AcceptedType(const std::string& typeText) const = 0;
    virtual void LogRequest(const char* address, int port, const IdApplyRequest& req, int type) = 0;
    // Decides every request of the batch on the calling thread and sets its reply (empty when
    // the camera gets nothing), writing each request's pane and log lines in order: the
    // decision, then ReportDecisions. The receiver's batches are decided through the storage
    // worker instead; this is the batch of one (GetP2pidXMLbyCameraID).
    void AnswerBatch(std::vector<ServiceRequest>& batch);
    // Writes the pane and log lines of each decided request and sets its reply.
    virtual void ReportDecisions(std::vector<ServiceRequest>& batch, std::vector<HandOutDecision>& decisions) = 0;
    // The local files' say on each pool entry (the MAC checks) for one batch, or nullptr. Made
    // on the UI thread with what it needs of the run list, so the storage worker may use it.
    // The shared pool needs none: its database keeps an entry handed out anywhere out of the
    // pool.
    virtual std::unique_ptr<IHandOutFilter> MakeHandOutFilter() const;
    // For a subclass's destructor, after StopService: waits for the batch on the storage
    // worker and reports it (its identities are recorded; the cameras are not answered).
    void FinishStoreBatch();

    // For a subclass's InitStorage: makes the store (MakeIdStore) and its worker; with the
    // shared pool the pane names the pool and hears its outages.
    void MakeStorage();
    bool SharedPool() const { return shared_; }
    // Counts the pools of the types and hands each count to `apply` on the UI thread: on the
    // storage worker for the shared pool; for the local files at once, or when the batch on
    // the worker ends (it holds the pool files).
    void CountPools(const std::vector<int>& types, std::function<void(int type, int count)> apply);

    // A pool count changed. Counting a pool of 100,000 entries takes tens of milliseconds,
    // more than a hand-out, so RefreshCounts runs when no request waits, at most four times a
    // second (after a burst, not after each of its hand-outs), every 2 seconds under a load
    // that never pauses, and otherwise after a second without requests.
    void CountsChanged();
    virtual void RefreshCounts() {}

    // Follows the pool files (type code and GBK path) from now on: a change by anyone, another
    // program included, makes the type's count stale (PoolChanged) and is counted as a
    // hand-out's is. For when the storage is set up.
    void WatchPoolFiles(const std::vector<std::pair<int, std::string>>& pools);
    // The pool of the type changed.
    virtual void PoolChanged(int /*type*/) {}

    std::unique_ptr<IIdStore> storage_;
    RunList runList_;

private:
    struct Incoming {
        const std::string* text;
        ServiceSocket* socket;
        const sockaddr_in* from;
        std::shared_ptr<ServiceSocket> owner; // keeps the socket for a later answer; may be empty
    };
    // A request waiting for the storage worker, with where its answer goes.
    struct Waiting {
        ServiceRequest request;
        std::shared_ptr<ServiceSocket> socket;
        sockaddr_in from{};
    };
    struct StoreBatch;
    struct CountLater {
        std::vector<int> types;
        std::function<void(int type, int count)> apply;
    };
    // Answers one request by unicast, then by broadcast at the sender's port; the second
    // send's result (0), or -1.
    static int SendReply(std::string& reply, ServiceSocket& socket, const sockaddr_in& from);
    // The next batch: the waiting requests, decided from the run list here, then from the
    // store (history, pool, synced records) on the worker while the UI thread goes on.
    // Requests that arrive meanwhile wait for the batch after it, so each is decided with
    // every earlier hand-out durable and in the run list.
    void StartStoreBatch();
    void StoreBatchDecided(StoreBatch& batch);
    // The batch of HandleDatagrams; returns the result of the last request's broadcast send
    // (0), or -1 when it was not answered.
    int Handle(const std::vector<Incoming>& incoming);
    void RefreshWhenIdle();
    void RefreshNow();

    IPoster& poster_;
    StorageSite site_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true); // read and written on the UI thread
    bool countsStale_ = false;
    std::chrono::steady_clock::time_point countedAt_{};
    bool refreshPosted_ = false;
    bool blockedNoticeShown_ = false;
    const char* className_;
    ServiceLogPane pane_;
    ServiceReceiver receiver_;
    std::vector<int> watchedTypes_; // type of each file of poolWatch_
    FileChangeWatch poolWatch_;

    // The storage worker. Declared after storage_, so the worker has ended before the store
    // goes.
    bool shared_ = false;
    std::unique_ptr<WorkerThread> worker_;
    // The store's part of a batch: the worker's and that of the batch of one, never both.
    std::mutex storeTurn_;
    std::deque<Waiting> waiting_;
    bool batchRunning_ = false;
    std::shared_ptr<StoreBatch> running_;
    std::vector<CountLater> countsLater_;
    int gatherTurns_ = 0;
    bool floodLogged_ = false;
};
