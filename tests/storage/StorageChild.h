#pragma once

#include "app/ChildProcess.h"

#include <string>
#include <vector>

// Starts the storage tests' second process (tools/storagechild) with args, its standard input
// and output piped to the test and its errors on the test's own.
bool StartStorageChild(CChildProcess& child, const std::vector<std::string>& args);
