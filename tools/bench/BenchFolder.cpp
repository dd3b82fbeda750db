/*
 * Makes a fresh documents folder under the system temp directory for each benchmark, points
 * BENCHMATE_DOCUMENTS at it for the whole process and removes it on destruction. FillDb loads
 * fixture rows into a database file in one transaction.
 */
#include "tools/bench/BenchFolder.h"

#include "storage/DbConnection.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;

BenchFolder::BenchFolder()
{
    std::string pattern = (fs::temp_directory_path() / "bmbench-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, so pattern becomes the created folder's path.
    if (mkdtemp(pattern.data()) == nullptr) {
        std::abort();
    }
    path_ = pattern;
    setenv("BENCHMATE_DOCUMENTS", path_.c_str(), 1);
    fs::create_directories(path_ + "/crv/db");
}

StorageSite BenchFolder::Site() const
{
    return StorageSiteIn(path_ + "/crv", std::make_shared<NoLogSink>());
}

BenchFolder::~BenchFolder()
{
    std::error_code ec;
    fs::remove_all(path_, ec);
}

void FillDb(const std::string& path, const std::string& sql)
{
    DbConnection db;
    db.Open(path);
    db.Exec("PRAGMA synchronous=OFF; PRAGMA cache_size=-262144;");
    std::string error;
    if (db.Exec("BEGIN; " + sql + "; COMMIT;", &error) != 0) {
        std::fprintf(stderr, "fixture failed: %s\n", error.c_str());
        std::abort();
    }
}
