#include "storage/pg/PgMoveIn.h"

#include "storage/CMyDataInfP2p.h"
#include "storage/DbAccess.h"
#include "storage/DbConnection.h"
#include "storage/DbStatement.h"
#include "storage/DbTime.h"

#include <sqlite3.h>

#include <ctime>

namespace {

std::string Column(const DbStatement& stmt, int column)
{
    const char* text = stmt.ColumnText(column);
    return text != nullptr ? text : "";
}

// An empty time reads as now, as the station reads its files; an empty upload time stays 0.
int64_t TimeColumn(const DbStatement& stmt, int column, bool nowWhenEmpty = true)
{
    const char* text = stmt.ColumnText(column);
    if (text == nullptr || *text == '\0') {
        return nowWhenEmpty ? static_cast<int64_t>(std::time(nullptr)) : 0;
    }
    return ParseDbTime(text);
}

// Reads the rows of `sql` in one read transaction (a consistent picture while the station's
// services may still write), handing them on in batches. "" or what failed.
template <class Row, class Read, class Flush>
std::string ReadInBatches(const std::string& path, const std::string& sql, Read read, Flush flush)
{
    DbConnection db;
    if (db.Open(path) != SQLITE_OK) {
        return "cannot open " + path + ": " + db.ErrorText();
    }
    sqlite3_busy_timeout(db.Get(), 3000);
    std::string error;
    if (db.Exec("BEGIN", &error) != SQLITE_OK) {
        return path + ": " + error;
    }
    DbStatement stmt;
    if (stmt.Prepare(db, sql) != SQLITE_OK) {
        return path + ": " + db.ErrorText();
    }
    std::vector<Row> rows;
    for (;;) {
        const int rc = stmt.Step();
        if (rc == SQLITE_ROW) {
            rows.push_back(read(stmt));
        }
        if ((rc != SQLITE_ROW || rows.size() >= kMoveInBatch) && !rows.empty()) {
            if (std::string e = flush(rows); !e.empty()) {
                return e;
            }
            rows.clear();
        }
        if (rc == SQLITE_DONE) {
            return "";
        }
        if (rc != SQLITE_ROW) {
            return path + ": " + db.ErrorText();
        }
    }
}

std::string StoreError(const PgPoolStore& store, PgPoolStore::Outcome outcome)
{
    return std::string(outcome == PgPoolStore::Outcome::Down ? "the shared database went away: "
                                                             : "the shared database refused: ") +
           store.LastError();
}

} // namespace

PgMoveInReport MoveTypeIn(PgPoolStore& store, CMyDataInfP2p& files, int type)
{
    PgMoveInReport report;
    const std::string poolPath = files.GetAvailableDbPath(type);
    const std::string historyPath = files.GetHistoryDbPath(type);
    const bool hasPool = !poolPath.empty() && DbFileExists(poolPath);
    const bool hasHistory = !historyPath.empty() && DbFileExists(historyPath);
    report.hasFiles = hasPool || hasHistory;

    if (hasHistory) {
        files.CheckHistoryDB(historyPath);
        // In the order written: a camera's first record is the one the station answers with.
        report.error = ReadInBatches<PgHistoryRecord>(
            historyPath,
            "SELECT P2PID, SerialNo, UUID, DeviceType, P2PDATA, ImportTime, AllocTime, UploadTime FROM history "
            "ORDER BY rowid",
            [&](const DbStatement& s) {
                PgHistoryRecord h;
                h.type = type;
                h.p2pid = Column(s, 0);
                h.serialNo = Column(s, 1);
                h.uuid = Column(s, 2);
                h.deviceType = Column(s, 3);
                h.p2pdata = Column(s, 4);
                h.importTime = TimeColumn(s, 5);
                h.allocTime = TimeColumn(s, 6);
                h.uploadTime = TimeColumn(s, 7, false);
                return h;
            },
            [&](const std::vector<PgHistoryRecord>& rows) -> std::string {
                std::vector<PgMoveIn> outcomes;
                const PgPoolStore::Outcome o = store.InsertHistory(type, rows, outcomes);
                if (o != PgPoolStore::Outcome::Ok) {
                    return StoreError(store, o);
                }
                report.records += static_cast<int64_t>(rows.size());
                for (size_t i = 0; i < rows.size(); ++i) {
                    switch (outcomes[i]) {
                    case PgMoveIn::InsertedFromPool:
                        ++report.fromPool;
                        [[fallthrough]];
                    case PgMoveIn::Inserted:
                        ++report.recorded;
                        break;
                    case PgMoveIn::AlreadyThere:
                        ++report.alreadyThere;
                        break;
                    case PgMoveIn::IdentityTaken:
                    case PgMoveIn::CameraTaken:
                        report.setAside.emplace_back(rows[i], outcomes[i]);
                        break;
                    }
                }
                return "";
            });
        if (!report.error.empty()) {
            return report;
        }
    }
    if (hasPool) {
        files.CheckAvailableDB(poolPath);
        report.error = ReadInBatches<PgPoolEntry>(
            poolPath, "SELECT P2PID, P2PDATA, ImportTime FROM " + std::string("可用") + " ORDER BY ImportIndex, rowid",
            [&](const DbStatement& s) {
                PgPoolEntry e;
                e.p2pid = Column(s, 0);
                e.p2pdata = Column(s, 1);
                e.importTime = TimeColumn(s, 2);
                return e;
            },
            [&](const std::vector<PgPoolEntry>& rows) -> std::string {
                std::vector<PgPoolMoveIn> outcomes;
                const PgPoolStore::Outcome o = store.InsertPool(type, rows, outcomes);
                if (o != PgPoolStore::Outcome::Ok) {
                    return StoreError(store, o);
                }
                report.entries += static_cast<int64_t>(rows.size());
                for (PgPoolMoveIn m : outcomes) {
                    ++(m == PgPoolMoveIn::Inserted ? report.pooled
                       : m == PgPoolMoveIn::InPool ? report.inPool
                                                   : report.handedOut);
                }
                return "";
            });
    }
    return report;
}
