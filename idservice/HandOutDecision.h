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
    // -1 while the shared pool could not be reached: the outage is reported once, by the
    // store's listener, not by each request that fails in it.
    bool unreachable = false;

    // Unanswered without a line of its own: an outage (told once), or a shared pool whose last
    // entries other stations are handing out (not empty: the camera asks again).
    bool Quiet() const { return unreachable || failure == HandOutFailure::Busy; }
};

// The requests of a batch that the run list leaves to the store: per type, in the order the
// types first appear, the requests in their order.
struct StoreWork {
    std::vector<int> types;
    std::vector<std::vector<size_t>> requests; // of types[i]
};

// Decides a batch of requests as one request after the other would be decided: the run list,
// then the history, then the pool; one history look-up and one hand-out per type, in the
// order of the requests. `filterFor` gives the filter of a type's hand-out (may return
// nullptr). Writes nothing but what the hand-outs record; the caller reports each request.
void DecideHandOuts(IIdStore& storage, const RunList& runs, const std::vector<ServiceRequest>& batch,
                    std::vector<HandOutDecision>& decisions, const std::function<IHandOutFilter*(int type)>& filterFor);

// DecideHandOuts in its three steps, for a store whose calls run on a worker: the run list's
// part (on the UI thread, which owns the run list), the store's part (where the store may be
// called) and the repeats.
void DecideFromRunList(const RunList& runs, const std::vector<ServiceRequest>& batch,
                       std::vector<HandOutDecision>& decisions, StoreWork& work);
void DecideFromStore(IIdStore& storage, const std::vector<ServiceRequest>& batch, const StoreWork& work,
                     std::vector<HandOutDecision>& decisions,
                     const std::function<IHandOutFilter*(int type)>& filterFor);
void DecideRepeats(std::vector<HandOutDecision>& decisions);

// The warning of a request that gave the camera nothing (status -1): the text names the step
// that failed, the entry (record.P2PID) and the serial number it was meant for; for the
// history look-up by serial number only the serial number.
std::string FailedHandOutText(const HandOutDecision& decision, const std::string& serial);
