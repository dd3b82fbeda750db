#pragma once

#include <functional>

// Runs one task handed to the UI thread by a poster: the station's QtPoster, the daemon's loop
// and the tests' QueuePoster all run their tasks through this. An exception that escapes the
// task is written to the debug log with its type and text and goes no further, so the loop
// goes on with the next task (why: docs/conventions.md, "Posted tasks").
void RunPostedTask(const std::function<void()>& task) noexcept;
