#pragma once

#include "storage/StorageSite.h"

#include <string>

// A documents folder of its own for one benchmark ($BENCHMATE_DOCUMENTS points at it, for the
// station, with crv/db made), removed at the end.
class BenchFolder {
public:
    BenchFolder();
    ~BenchFolder();
    BenchFolder(const BenchFolder&) = delete;
    BenchFolder& operator=(const BenchFolder&) = delete;

    const std::string& Path() const { return path_; }
    std::string Db(const std::string& name) const { return path_ + "/crv/db/" + name; }
    // The storage site of crv/db; its lines go nowhere.
    StorageSite Site() const;

private:
    std::string path_;
};

// Bulk rows for fixtures only: one transaction, no syncing (not what is measured). Aborts on
// failure.
void FillDb(const std::string& path, const std::string& sql);
