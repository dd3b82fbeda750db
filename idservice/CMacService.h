#pragma once

#include "idservice/CIdApplyService.h"
#include "idservice/RunList.h"

#include <functional>
#include <memory>
#include <string>

class IIdStore;

// The MAC address service: as the P2P ID service, with the one MAC pool, and an entry taken
// from the pool is checked against this run's and earlier hand-outs before it goes out, so an
// address imported twice never reaches a second camera.
class CMacService : public CIdApplyService {
public:
    static constexpr uint16_t kDefaultPort = 3004;

    CMacService(IPoster& poster, const StorageSite& site);
    ~CMacService() override;

    // The pool's label (GBK), as the import messages name it.
    static std::string Label();

    void InitStorage() override;

    std::string GetP2pidXMLbyCameraID(const std::string& serial, const std::string& uuid,
                                      const std::string& deviceType);
    void UpdateAvilableNum();
    void RefreshAllCounts() override { UpdateAvilableNum(); }
    unsigned AvailableNum() const { return count_; }

    std::function<void(unsigned count)> onCount;

protected:
    int AcceptedType(const std::string& typeText) const override;
    void LogRequest(const char* address, int port, const IdApplyRequest& req, int type) override;
    void ReportDecisions(std::vector<ServiceRequest>& batch, std::vector<HandOutDecision>& decisions) override;
    std::unique_ptr<IHandOutFilter> MakeHandOutFilter() const override;
    void RefreshCounts() override { UpdateAvilableNum(); }

private:
    unsigned count_ = 0;
};
