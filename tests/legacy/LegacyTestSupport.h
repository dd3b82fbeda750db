#pragma once

#include "tests/support/TempSite.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

// One SQLite cell: its storage class ("integer", "real", "text", "null", "blob") and its text.
struct Cell {
    std::string type;
    std::string text;
    bool operator==(const Cell&) const = default;
};
using Row = std::vector<Cell>;

// Runs a query on a database file (UTF-8 SQL) and returns every row.
std::vector<Row> Query(const std::string& dbPath, const std::string& sql);
// Runs statements; false with the error in *error on failure.
bool Exec(const std::string& dbPath, const std::string& sql, std::string* error = nullptr);

// The log the converter and the migration write to, and its lines in order (thread-safe).
std::shared_ptr<CapturingLogSink> CaptureLog();
std::vector<std::string> CapturedLog();
void ClearCapturedLog();
bool LogHas(const std::string& line);

std::string Fixture(const std::string& name);
// Copies a fixture into the folder under the given name; returns the new path.
std::string CopyFixture(const std::string& name, const std::string& folder, const std::string& as = "");

Cell Int(long long v);
Cell Real(const std::string& text);
Cell Text(const std::string& v);
Cell Null();
