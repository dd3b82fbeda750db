#pragma once

#include "storage/LogSink.h"
#include "storage/StorageSite.h"
#include "tests/support/TempDir.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Keeps every line written to it, in order, for the test to read (any thread may write).
class CapturingLogSink final : public ILogSink {
public:
    void Write(const std::string& line) override;

    std::vector<std::string> Lines() const;
    // The lines written since the last call.
    std::vector<std::string> Take();
    // Every line, each ending in "\n", for searching the whole log at once.
    std::string Text() const;
    bool Has(const std::string& line) const;
    void Clear();

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    size_t taken_ = 0;
};

// A temporary documents folder and the storage site in its working folder
// (<documents>/crv/db, not created: the storage creates it as it would the station's), with
// the log captured. What the station would take from its application object, a test takes
// from here.
class TempSite {
public:
    TempSite();

    const TempDir& Dir() const { return dir_; }
    // The documents folder.
    const std::string& Path() const { return dir_.Path(); }
    std::string operator/(const std::string& name) const { return dir_ / name; }
    std::string WorkingFolder() const { return dir_.Path() + "/crv"; }
    // The database folder as the file system names it (the temporary path is ASCII, so it is
    // also Site().dbFolder).
    std::string DbFolder() const { return WorkingFolder() + "/db"; }
    const StorageSite& Site() const { return site_; }
    CapturingLogSink& Log() const { return *log_; }

private:
    TempDir dir_;
    std::shared_ptr<CapturingLogSink> log_;
    StorageSite site_;
};

// How many of `lines` start "[<name>:<number>] <text>".
int CountLogLines(const std::vector<std::string>& lines, const std::string& name, const std::string& text);
