/*
 * Helpers for the legacy tests: reading and writing SQLite files directly, one log sink shared by
 * every test, and copying the Access fixtures into a test folder. Query returns each cell as its
 * storage class plus its text, and Int, Real, Text and Null build cells of the same shape, so
 * whole rows can be compared with a single EXPECT_EQ.
 */
#include "tests/legacy/LegacyTestSupport.h"

#include <sqlite3.h>

#include <filesystem>

std::vector<Row> Query(const std::string& dbPath, const std::string& sql)
{
    std::vector<Row> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        // SQLite hands back a connection object even when opening fails, so it is closed here too;
        // the caller then gets no rows, the same as for an empty result.
        sqlite3_close(db);
        return rows;
    }
    sqlite3_stmt* stmt = nullptr;
    // A statement that does not prepare is not reported: the caller gets whatever rows were
    // gathered, which is none.
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            Row row;
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                // sqlite3_column_type returns 1 to 5 for integer, float, text, blob and null, so
                // index 0 is never used.
                static const char* kTypes[] = {"", "integer", "real", "text", "blob", "null"};
                Cell c;
                c.type = kTypes[sqlite3_column_type(stmt, i)];
                const unsigned char* t = sqlite3_column_text(stmt, i);
                c.text =
                    t != nullptr ? std::string(reinterpret_cast<const char*>(t), sqlite3_column_bytes(stmt, i)) : "";
                row.push_back(c);
            }
            rows.push_back(row);
        }
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
}

bool Exec(const std::string& dbPath, const std::string& sql, std::string* error)
{
    sqlite3* db = nullptr;
    // sqlite3_open creates the file if it is missing, which the tests rely on to build a target
    // database from nothing.
    bool ok = sqlite3_open(dbPath.c_str(), &db) == SQLITE_OK;
    char* msg = nullptr;
    ok = ok && sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) == SQLITE_OK;
    if (error != nullptr) {
        *error = msg != nullptr ? msg : "";
    }
    sqlite3_free(msg);
    sqlite3_close(db);
    return ok;
}

std::shared_ptr<CapturingLogSink> CaptureLog()
{
    // A single sink lives for the whole test program, so every test sees the lines of the tests
    // before it unless it clears the log first.
    static const auto log = std::make_shared<CapturingLogSink>();
    return log;
}

std::vector<std::string> CapturedLog()
{
    return CaptureLog()->Lines();
}

void ClearCapturedLog()
{
    CaptureLog()->Clear();
}

bool LogHas(const std::string& line)
{
    return CaptureLog()->Has(line);
}

std::string Fixture(const std::string& name)
{
    return std::string(BM_LEGACY_FIXTURES) + "/" + name;
}

std::string CopyFixture(const std::string& name, const std::string& folder, const std::string& as)
{
    // Without a new name the fixture's own file name is used, so a fixture in a subfolder such as
    // access-made/ lands directly in the folder.
    std::string to = folder + "/" + (as.empty() ? std::filesystem::path(name).filename().string() : as);
    std::filesystem::copy_file(Fixture(name), to, std::filesystem::copy_options::overwrite_existing);
    // Owner read and write are set so the copy can be written over, moved and removed even when
    // the fixture itself is read-only.
    std::filesystem::permissions(to, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    return to;
}

Cell Int(long long v)
{
    // Query gives integers back as their decimal text, so Int(-1) matches a stored -1.
    return {"integer", std::to_string(v)};
}
Cell Real(const std::string& text)
{
    // Takes text, because a real is compared by the text SQLite renders for it, e.g. "1234.5678".
    return {"real", text};
}
Cell Text(const std::string& v)
{
    return {"text", v};
}
Cell Null()
{
    return {"null", ""};
}
