/*
 * Answers camera requests for MAC addresses from the one MAC pool. For each batch, the base class
 * builds a MacEntryCheck through MakeHandOutFilter and later passes the decisions back to
 * ReportDecisions, which logs them and builds the replies. The filter holds a copy of the run
 * list's P2PID-to-serial map, so any pool entry already given out in this run, or recorded in an
 * earlier history, is refused and not sent again. UpdateAvilableNum stores the pool count in
 * count_ and passes it on through onCount.
 */
#include "idservice/CMacService.h"

#include "idservice/HandOutDecision.h"
#include "storage/FormatText.h"
#include "storage/HandOutFilter.h"
#include "storage/IdStore.h"
#include "storage/IdTypes.h"

#include <ctime>
#include <unordered_map>

namespace {

// An address already handed out, in this run or an earlier one, is consumed and never goes
// to a second camera. This run's hand-outs are a copy of the run list, taken when the batch
// starts (no earlier batch is still undecided then), since the check runs on the worker.
class MacEntryCheck : public IHandOutFilter {
public:
    MacEntryCheck(std::unordered_map<std::string, std::string> runSerials, ILogSink& log)
        : runSerials_(std::move(runSerials)), log_(log)
    {
    }

    // Returning false refuses the entry. The run-list copy is checked first, so an address handed
    // out in this run is reported with the serial that got it; otherwise any earlier history
    // record (a non-null `earlier`) refuses it too.
    bool AcceptPoolEntry(const P2pAvailInfo& entry, const P2pHistoryInfo* earlier,
                         const HandOutRequest& request) override
    {
        if (auto known = runSerials_.find(entry.P2PID); known != runSerials_.end()) {
            LogLine(log_, "错误%d:%s取到的MAC %s已经被分配给了%s,重新分配!", 292, request.serialNo.c_str(), entry.P2PID,
                    known->second.c_str());
            return false;
        }
        if (earlier != nullptr) {
            LogLine(log_, "错误%d:%s取到的MAC %s已经被分配给了%s,重新分配!", 299, request.serialNo.c_str(), entry.P2PID,
                    earlier->SerialNo);
            return false;
        }
        return true;
    }

private:
    // Fixed when the filter is built, so addresses added to the run list while this batch is
    // reported are not seen until the next batch's filter.
    const std::unordered_map<std::string, std::string> runSerials_; // P2PID -> serial
    // Held by reference: the filter must not outlive the service whose log it writes to.
    ILogSink& log_;
};

} // namespace

std::string CMacService::Label()
{
    return IdTypeLabel(kMacTypeCode);
}

CMacService::CMacService(IPoster& poster, const StorageSite& site) : CIdApplyService(poster, "CDialogMacServer", site)
{
}

CMacService::~CMacService()
{
    // The service is stopped before the store batch is finished, the same order the P2P service's
    // destructor uses.
    StopService();
    FinishStoreBatch();
}

std::unique_ptr<IHandOutFilter> CMacService::MakeHandOutFilter() const
{
    return std::make_unique<MacEntryCheck>(runList_.SerialsByP2pid(), Log());
}

void CMacService::InitStorage()
{
    // A second call does nothing, so the pool files are prepared, watched and counted only once.
    if (storage_ != nullptr) {
        return;
    }
    MakeStorage();
    storage_->PrepareTypeFiles(kMacTypeCode);
    // Watching starts before the first count, as in the P2P service.
    WatchPoolFiles({{kMacTypeCode, storage_->PoolFileToWatch(kMacTypeCode)}});
    UpdateAvilableNum();
}

void CMacService::UpdateAvilableNum()
{
    // The type argument is ignored because only the MAC pool is counted.
    CountPools({kMacTypeCode}, [this](int, int n) {
        count_ = static_cast<unsigned>(n);
        if (onCount) {
            onCount(count_);
        }
        LogAt(Log(), "CDialogMacServer::UpdateAvilableNum", 58, "available num=%d\n", n);
    });
}

int CMacService::AcceptedType(const std::string& typeText) const
{
    const IdTypeInfo* type = FindIdTypeByWireName(typeText);
    // Gives the MAC type code only for a wire name whose type belongs to the MAC service; unknown
    // names and other services' types give -1.
    return type != nullptr && type->service == IdService::Mac ? type->code : -1;
}

void CMacService::LogRequest(const char* address, int port, const IdApplyRequest& req, int type)
{
    LogAt(Log(), "CDialogMacServer::proc_camera_requst", 489,
          "got message from %s:%d, szType=%s, type=%d, SN=%s, UUID=%s\n", address, port, req.type.c_str(), type,
          req.serial.c_str(), req.uuid.c_str());
}

// Wraps a single request as a batch of one of the MAC type, with the wire name taken from
// kMacTypeCode whatever the camera asked. The reply is left unset when ReportDecisions skips the
// request: a failure, or an empty pool.
std::string CMacService::GetP2pidXMLbyCameraID(const std::string& serial, const std::string& uuid,
                                               const std::string& deviceType)
{
    std::vector<ServiceRequest> batch(1);
    batch[0].req = IdApplyRequest{deviceType, serial, uuid, WireNameOfType(kMacTypeCode)};
    batch[0].type = kMacTypeCode;
    AnswerBatch(batch);
    return batch[0].reply;
}

// Unlike the P2P service, a run-list source is logged here. For example, if serial S asks twice in
// one batch and the first request gets address M, the repeat is marked RunList and logs its own
// repeat line; both requests are answered with M.
void CMacService::ReportDecisions(std::vector<ServiceRequest>& batch, std::vector<HandOutDecision>& decisions)
{
    ILogSink& log = Log();

    for (size_t i = 0; i < batch.size(); ++i) {
        ServiceRequest& r = batch[i];
        HandOutDecision& d = decisions[i];
        const std::string& serial = r.req.serial;
        P2pHistoryInfo& record = d.record;
        if (d.status == StoreCode::kFailed) {
            // As in the P2P service: nothing handed out, an outage told once.
            if (d.Quiet()) {
                // A quiet failure is one whose store outage is already told by another decision,
                // so nothing is written for it.
                continue;
            }
            const std::string text = FailedHandOutText(d, serial);
            AppendLogPane(text);
            LogAt(log, "CDialogMacServer::GetP2pidXMLbyCameraID", 285, "%s", text.c_str());
            continue;
        }
        if (d.source == HandOutDecision::Source::RunList) {
            const std::string text = FormatText("MAC:从本次历史记录中重复分配给 %s-->%s", record.P2PID, serial.c_str());
            AppendLogPane(text);
            log.Write(text);
        } else if (d.source == HandOutDecision::Source::History) {
            // A record from history is restamped with this camera's serial, UUID, device type and
            // time before it goes on the run list, so later batches of this run find it there.
            record.Type = kMacTypeCode;
            SetField(record.SerialNo, serial.c_str());
            SetField(record.UUID, r.req.uuid.c_str());
            SetField(record.DeviceType, r.req.deviceType.c_str());
            record.AllocTime = time(nullptr);
            const std::string text = FormatText("MAC:从历史记录中重复分配给 %s-->%s UUID %s", record.P2PID,
                                                serial.c_str(), r.req.uuid.c_str());
            AppendLogPane(text);
            log.Write(text);
            runList_.PushRunList(record, serial);
        } else {
            // Any status other than kDone from the pool means no address was taken: a warning, no
            // reply, and nothing pushed to the run list.
            if (d.status != StoreCode::kDone) {
                AppendLogPane(Label() + ": 警告！！！没有可用的MAC地址，请导入文件！！！");
                continue;
            }
            LogLine(log, "MAC: %s-->%s UUID %s", record.P2PID, serial.c_str(), r.req.uuid.c_str());
            // Only a fresh pool hand-out changes the pool counts; repeats from history or from the
            // run list leave them as they are.
            CountsChanged();
            runList_.PushRunList(record, serial);
        }
        // Reached for run-list, history and successful pool decisions, all of which get a reply;
        // the reply always carries the MAC type code, not record.Type.
        AppendLogPane(Label() + ":  " + record.P2PID + "-" + serial);
        r.reply = PrintIdApplyReply(serial, record.P2PDATA, kMacTypeCode);
    }
}
