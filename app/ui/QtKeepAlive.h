#pragma once

#include <functional>

// Runs work that may wait on the network (the shared pool) on a thread of its own while the UI
// thread goes on: windows repaint and posted tasks run (the services answer cameras), user
// input waits until the work is done, as during an import's progress reports. Returns when the
// work has ended; an exception it threw is thrown here.
void RunKeepingUiAlive(const std::function<void()>& work);
