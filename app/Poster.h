#pragma once

#include <functional>

// Runs a task later on the UI thread. Receiver threads hand their data over through this and
// nothing else; the Qt application, the headless daemon and the tests each supply their own.
class IPoster {
public:
    virtual ~IPoster() = default;
    virtual void Post(std::function<void()> task) = 0;
};
