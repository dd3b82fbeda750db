#pragma once

#include "idservice/IdApplyProtocol.h"

#include <string>

// One camera request of a batch, from its datagram to its answer.
struct ServiceRequest {
    IdApplyRequest req;
    int type = -1;     // the type code its TYPE selects
    std::string reply; // empty: the camera gets nothing
};
