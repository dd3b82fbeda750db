#pragma once

#include "idservice/CIdApplyService.h"
#include "idservice/RunList.h"

#include <array>
#include <functional>
#include <memory>
#include <string>

class IIdStore;

// The P2P ID service: hands each camera that asks on its port an identity of the P2P platform
// it names, the one it had before when there is one, else the next from that platform's pool.
// Everything here runs on the UI thread; only the receiving thread and the storage worker of
// the base run beside it.
class CP2pIdService : public CIdApplyService {
public:
    static constexpr uint16_t kDefaultPort = 3003;

    CP2pIdService(IPoster& poster, const StorageSite& site);
    // Logs the run's summary line.
    ~CP2pIdService() override;

    void InitStorage() override;

    // The hand-out: the reply for the camera, or empty when it gets nothing.
    std::string GetP2pidXMLbyCameraID(int type, const std::string& serial, const std::string& uuid,
                                      const std::string& deviceType);

    // The label of a type this service serves (storage/IdTypes.h; GBK), empty for any other code.
    static std::string TypeLabel(int type);
    // Refreshes the count of one type, or of every type for -1.
    void UpdateAvilableNum(int type);
    void RefreshAllCounts() override { UpdateAvilableNum(-1); }
    unsigned AvailableNum(int type) const;
    // New hand-outs of a type in this run.
    int NewHandOuts(int type) const;
    // The line logged when the service goes away.
    std::string SummaryLine() const;

    // Called with a type and its new count.
    std::function<void(int type, unsigned count)> onCount;

protected:
    int AcceptedType(const std::string& typeText) const override;
    void LogRequest(const char* address, int port, const IdApplyRequest& req, int type) override;
    void ReportDecisions(std::vector<ServiceRequest>& batch, std::vector<HandOutDecision>& decisions) override;
    void RefreshCounts() override;
    void PoolChanged(int type) override;

private:
    std::array<int, 100> counters_{};
    std::array<unsigned, 100> counts_{};
    std::array<bool, 100> countStale_{};
};
