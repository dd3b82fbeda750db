/*
 * Helpers shared by the storage tests. RawDb holds one raw sqlite3 connection and converts every
 * path and SQL text from GBK to UTF-8 before SQLite sees it; Value is built on Column, and Plan
 * prepares its own EXPLAIN QUERY PLAN statement. MakeEntry, MakeRecord and MakeBatch build zeroed
 * storage structs with a fixed import time, for use as fixtures.
 */
#include "tests/storage/StorageTest.h"

#include "app/TextCodec.h"

#include <sqlite3.h>

#include <cstring>

const char* const kPoolTableGbk = "可用";

RawDb::RawDb(const std::string& path)
{
    sqlite3_open(GbkToUtf8(path).c_str(), &db_);
}

RawDb::~RawDb()
{
    // The _v2 close lets SQLite finish closing once any statements still open are finalized.
    sqlite3_close_v2(db_);
}

int RawDb::Exec(const std::string& sql)
{
    // Returns SQLite's result code. With no callback, any rows the statement returns are dropped.
    return sqlite3_exec(db_, GbkToUtf8(sql).c_str(), nullptr, nullptr, nullptr);
}

std::vector<std::string> RawDb::Column(const std::string& sql, const std::vector<std::string>& values)
{
    std::vector<std::string> out;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, GbkToUtf8(sql).c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << "prepare failed: " << sqlite3_errmsg(db_) << " in " << sql;
        return out;
    }
    for (size_t i = 0; i < values.size(); ++i) {
        // Values bind to parameters 1..n in order and are passed as given, without GBK conversion.
        // SQLITE_TRANSIENT makes SQLite take its own copy.
        sqlite3_bind_text(stmt, static_cast<int>(i + 1), values[i].data(), static_cast<int>(values[i].size()),
                          SQLITE_TRANSIENT);
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        // The length comes from column_bytes, so text with embedded NUL bytes is kept whole.
        out.push_back(text == nullptr ? "<null>"
                                      : std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt, 0))));
    }
    sqlite3_finalize(stmt);
    return out;
}

std::string RawDb::Value(const std::string& sql, const std::vector<std::string>& values)
{
    auto rows = Column(sql, values);
    return rows.empty() ? "<none>" : rows.front();
}

std::string RawDb::Plan(const std::string& sql)
{
    std::string plan;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, GbkToUtf8("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        return std::string("prepare failed: ") + sqlite3_errmsg(db_);
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        if (!plan.empty()) {
            plan += " | ";
        }
        // Column 3 of each EXPLAIN QUERY PLAN row is its detail text.
        plan += reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3));
    }
    sqlite3_finalize(stmt);
    return plan;
}

P2pAvailInfo MakeEntry(const std::string& p2pid, const std::string& data)
{
    P2pAvailInfo e;
    // Zeroing the whole struct first leaves every field not set below at 0.
    std::memset(&e, 0, sizeof e);
    SetField(e.P2PID, p2pid.c_str());
    SetField(e.P2PDATA, data.c_str());
    e.ImportTime = 1700000000;
    return e;
}

P2pHistoryInfo MakeRecord(const std::string& p2pid, const std::string& serial, const std::string& uuid,
                          const std::string& deviceType)
{
    P2pHistoryInfo r;
    std::memset(&r, 0, sizeof r);
    SetField(r.P2PID, p2pid.c_str());
    SetField(r.P2PDATA, ("DATA-" + p2pid).c_str());
    r.ImportTime = 1700000000;
    SetField(r.SerialNo, serial.c_str());
    SetField(r.UUID, uuid.c_str());
    SetField(r.DeviceType, deviceType.c_str());
    return r;
}

P2pImportBatch MakeBatch(const std::vector<std::string>& ids)
{
    P2pImportBatch batch;
    uint32_t seq = 0;
    for (const auto& id : ids) {
        // Keys run 1, 2, 3… in the order of `ids`, and each data value is "DATA-" followed by the
        // id, the same form MakeRecord uses.
        batch.emplace(++seq, MakeEntry(id, "DATA-" + id));
    }
    return batch;
}
