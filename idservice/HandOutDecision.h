#pragma once

#include "idservice/ServiceRequest.h"
#include "storage/HandOutBatch.h"
#include "storage/P2pRecords.h"

#include <functional>
#include <string>
#include <vector>

class IIdStore;
class IHandOutFilter;
class RunList;

// How one request of a batch is answered.
struct HandOutDecision {
    enum class Source { RunList, History, Pool };
    Source source = Source::Pool;
    // Pool: HandOutResult::status (1, 0, -1, -99); 1 for the run list; for the history 1, or
    // -1 when the history could not be read (nothing handed out: the camera may have had an
    // identity).
    int status = 0;
    HandOutFailure failure = HandOutFailure::None; // Pool, -1: which step failed
    // The earlier request of the batch with the same type and serial number: answered from
    // the run list once that one has an identity, else it fails as that one did.
    int repeatOf = -1;
    P2pHistoryInfo record{};
};

// Decides a batch of requests as one request after the other would be decided: the run list,
// then the history, then the pool; one history look-up and one hand-out per type, in the
// order of the requests. `filterFor` gives the filter of a type's hand-out (may return
// nullptr). Writes nothing but what the hand-outs record; the caller reports each request.
void DecideHandOuts(IIdStore& storage, const RunList& runs, const std::vector<ServiceRequest>& batch,
                    std::vector<HandOutDecision>& decisions, const std::function<IHandOutFilter*(int type)>& filterFor);

// The warning of a request that gave the camera nothing (status -1): the text names the step
// that failed, the entry (record.P2PID) and the serial number it was meant for; for the
// history look-up by serial number only the serial number.
std::string FailedHandOutText(const HandOutDecision& decision, const std::string& serial);
