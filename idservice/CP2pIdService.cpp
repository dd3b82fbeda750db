/*
 * Serves P2P identities for every type in kP2pTypeCodes, each type with its own pool file. Three
 * arrays of 100 entries, indexed by type code, hold each type's available count, this run's new
 * hand-outs and a stale flag; the static_assert makes sure every code fits them. A pool-file
 * change or a fresh hand-out marks a type stale, and RefreshCounts recounts only the stale types.
 * ReportDecisions logs each decision, counts fresh pool hand-outs and builds replies; the
 * destructor finishes the last batch before logging SummaryLine, so that batch's hand-outs are
 * included.
 */
#include "idservice/CP2pIdService.h"

#include "idservice/HandOutDecision.h"
#include "storage/FormatText.h"
#include "storage/IdStore.h"
#include "storage/IdTypes.h"

#include <ctime>

namespace {

constexpr const char* kClass = "CDialogP2PIDServer";

// The counters are indexed by type code.
static_assert(
    [] {
        for (int code : kP2pTypeCodes) {
            if (code < 0 || code >= 100) {
                return false;
            }
        }
        return true;
    }(),
    "every P2P type code indexes the counters");

// False both for codes without type info and for types of another service such as MAC, so those
// codes never reach the per-type arrays through this check.
bool IsServedType(int type)
{
    const IdTypeInfo* info = FindIdType(type);
    return info != nullptr && info->service == IdService::P2p;
}

} // namespace

CP2pIdService::CP2pIdService(IPoster& poster, const StorageSite& site) : CIdApplyService(poster, kClass, site) {}

CP2pIdService::~CP2pIdService()
{
    StopService();
    FinishStoreBatch(); // its hand-outs count in the summary
    Log().Write(SummaryLine());
}

std::string CP2pIdService::TypeLabel(int type)
{
    return IsServedType(type) ? IdTypeLabel(type) : std::string();
}

void CP2pIdService::InitStorage()
{
    if (storage_ != nullptr) {
        return;
    }
    MakeStorage();
    std::vector<std::pair<int, std::string>> pools;
    for (int type : kP2pTypeCodes) {
        storage_->PrepareTypeFiles(type);
        pools.emplace_back(type, storage_->PoolFileToWatch(type));
    }
    WatchPoolFiles(pools); // first: a change while counting is then counted again
    // -1 counts every served type.
    UpdateAvilableNum(-1);
}

void CP2pIdService::UpdateAvilableNum(int type)
{
    std::vector<int> types;
    for (int t : kP2pTypeCodes) {
        // -1 selects every code; a code not in kP2pTypeCodes selects none.
        if (type == -1 || t == type) {
            types.push_back(t);
        }
    }
    CountPools(types, [this](int t, int n) {
        // t comes from kP2pTypeCodes, which the static_assert keeps below 100.
        counts_[static_cast<size_t>(t)] = static_cast<unsigned>(n);
        if (onCount) {
            onCount(t, static_cast<unsigned>(n));
        }
        LogAt(Log(), "CDialogP2PIDServer::UpdateAvilableNum", 203, "type=%d, available num=%d\n", t, n);
    });
}

void CP2pIdService::RefreshCounts()
{
    for (int t : kP2pTypeCodes) {
        if (countStale_[static_cast<size_t>(t)]) {
            // The flag is cleared before the recount is asked for, so a change reported after this
            // point sets it again and is picked up by the next refresh.
            countStale_[static_cast<size_t>(t)] = false;
            UpdateAvilableNum(t);
        }
    }
}

void CP2pIdService::PoolChanged(int type)
{
    // Changes to files of other types are ignored; the recount itself waits for RefreshCounts.
    if (IsServedType(type)) {
        countStale_[static_cast<size_t>(type)] = true;
    }
}

unsigned CP2pIdService::AvailableNum(int type) const
{
    return IsServedType(type) ? counts_[static_cast<size_t>(type)] : 0;
}

int CP2pIdService::NewHandOuts(int type) const
{
    // Checks the range only, not the service: any code from 0 to 99 reads its counter, and codes
    // outside that range give 0.
    return type >= 0 && type < 100 ? counters_[static_cast<size_t>(type)] : 0;
}

std::string CP2pIdService::SummaryLine() const
{
    // Names a fixed set of eight type codes; hand-outs of any other served type are counted but
    // not shown here.
    return FormatText("...退出运行,本次运行新分配P2PID: 涂鸦摄像机%d, 涂鸦NVR %d KX20Plus摄像机%d, KX20Plus NVR %d, "
                      "KX20Pro摄像机%d, KX20Pro4G定向卡%d,KX20Pro NVR %d，TencentIOT ipc %d",
                      counters_[kTuyaTypeCode], counters_[kTuyaNvrTypeCode], counters_[kKx20PlusConsumeTypeCode],
                      counters_[kKx20PlusNvrTypeCode], counters_[kKx20ProConsumeTypeCode],
                      counters_[kKx20ProCmcc4gTypeCode], counters_[kKx20ProNvrTypeCode],
                      counters_[kTencentIotIpcTypeCode]);
}

int CP2pIdService::AcceptedType(const std::string& typeText) const
{
    const int type = TypeCodeFromWireName(typeText);
    return IsServedType(type) ? type : -1;
}

void CP2pIdService::LogRequest(const char* address, int port, const IdApplyRequest& req, int type)
{
    LogAt(Log(), "CDialogP2PIDServer::proc_camera_requst", 829,
          "got message from %s:%d, Camera=%s, UUID=%s szType=%s, type=%d\n", address, port, req.serial.c_str(),
          req.uuid.c_str(), req.type.c_str(), type);
}

std::string CP2pIdService::GetP2pidXMLbyCameraID(int type, const std::string& serial, const std::string& uuid,
                                                 const std::string& deviceType)
{
    // An unserved type gets an empty reply without a batch being run.
    if (TypeLabel(type).empty()) {
        return {};
    }
    std::vector<ServiceRequest> batch(1);
    batch[0].req = IdApplyRequest{deviceType, serial, uuid, WireNameOfType(type)};
    batch[0].type = type;
    AnswerBatch(batch);
    return batch[0].reply;
}

void CP2pIdService::ReportDecisions(std::vector<ServiceRequest>& batch, std::vector<HandOutDecision>& decisions)
{
    ILogSink& log = Log();

    for (size_t i = 0; i < batch.size(); ++i) {
        ServiceRequest& r = batch[i];
        HandOutDecision& d = decisions[i];
        const std::string label = TypeLabel(r.type);
        const std::string& serial = r.req.serial;
        P2pHistoryInfo& record = d.record;
        // A type with no label is neither logged nor answered, so its reply stays unset.
        if (label.empty()) {
            continue;
        }
        if (d.status == StoreCode::kFailed) {
            // Nothing handed out: an entry stays first in the pool, and a camera whose history
            // could not be read may have had an identity (none rather than a second one).
            // An outage of the shared pool is told once, not for each camera.
            if (d.Quiet()) {
                continue;
            }
            const std::string text = FailedHandOutText(d, serial);
            AppendLogPane(text);
            LogAt(log, "CDialogP2PIDServer::GetP2pidXMLbyCameraID", 590, "%s", text.c_str());
            continue;
        }
        if (d.source == HandOutDecision::Source::History) {
            // Handed out in an earlier run: the same identity again, nothing written.
            record.Type = r.type;
            SetField(record.SerialNo, serial.c_str());
            SetField(record.DeviceType, r.req.deviceType.c_str());
            record.AllocTime = time(nullptr);
            const std::string text = FormatText("%s:从历史记录中重复分配给 %s-->%s UUID %s", label.c_str(),
                                                record.P2PID, serial.c_str(), r.req.uuid.c_str());
            AppendLogPane(text);
            log.Write(text);
            runList_.PushRunList(record, serial);
        } else if (d.source == HandOutDecision::Source::Pool) {
            // A pool decision that is not kDone means the pool had nothing for this type: the
            // warning is logged and shown, and no reply is made.
            if (d.status != StoreCode::kDone) {
                LogLine(log, "%s: %s: 警告！！！没有可用的P2PID，请导入文件！！！", label.c_str(), serial.c_str());
                AppendLogPane(label + ": 警告！！！没有可用的P2PID，请导入文件！！！");
                continue;
            }
            LogLine(log, "%s: %s-->%s UUID %s", label.c_str(), record.P2PID, serial.c_str(), r.req.uuid.c_str());
            // Only fresh pool hand-outs are counted and mark the type stale; history and run-list
            // repeats change neither.
            ++counters_[static_cast<size_t>(r.type)];
            countStale_[static_cast<size_t>(r.type)] = true;
            CountsChanged();
            runList_.PushRunList(record, serial);
        }
        // A run-list source matches neither branch above, yet it still reaches this point and is
        // answered with the stored record's type.
        AppendLogPane(label + ":  " + record.P2PID + "-" + serial);
        r.reply = PrintIdApplyReply(serial, record.P2PDATA, record.Type);
    }
}
