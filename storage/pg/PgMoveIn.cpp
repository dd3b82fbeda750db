/*
 * Moves one ID type's local SQLite files into the shared store. MoveTypeIn runs the schema checks
 * on the files that exist and opens them together in one locked SQLite transaction through
 * OpenLocalFiles. It then streams the history, followed by the pool, through ReadInBatches into
 * PgPoolStore::InsertHistory and InsertPool. Each batch's per-row outcomes are tallied into the
 * PgMoveInReport, and set-aside history rows are kept with their outcome. The first error stops
 * the move and is returned in report.error, leaving in place what was already written, and a large
 * move ends with Analyze.
 */
#include "storage/pg/PgMoveIn.h"

#include "app/TextCodec.h"
#include "storage/CMyDataInfP2p.h"
#include "storage/DbAccess.h"
#include "storage/DbConnection.h"
#include "storage/DbStatement.h"
#include "storage/DbTime.h"

#include <sqlite3.h>

#include <ctime>

namespace {

// A NULL column reads as an empty string.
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

// Hands the rows of `sql` on in batches, read in the caller's transaction. "" or what failed.
template <class Row, class Read, class Flush>
std::string ReadInBatches(DbConnection& db, const std::string& path, const std::string& sql, Read read, Flush flush)
{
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
        // A batch is flushed when it reaches kMoveInBatch rows, or when the statement stops with
        // rows still pending. With 25,000 rows the flushes take 10,000, 10,000 and 5,000. A failed
        // step still flushes the rows read before it and only then reports the error.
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

// One connection on the type's history ("hist") and pool ("pool") files, in one transaction
// that holds both files' write locks until it ends: no station service commits to either
// while they are moved in, so an identity is read in the history or the pool, never in
// neither (a hand-out's two commits falling between two reads). "" or what failed.
std::string OpenLocalFiles(DbConnection& db, const std::string& historyPath, const std::string& poolPath)
{
    // Either path may be empty, so the message names the pool file when there is one, else the
    // history file.
    const std::string& shown = poolPath.empty() ? historyPath : poolPath;
    const std::string busy = "the station's local pool or history is being written (the station's ID services or "
                             "benchmate-idd run on " +
                             shown + "): stop them and run again";
    // An in-memory main database, so both files can be attached under their schema names and read
    // over one connection.
    if (db.Open(":memory:") != SQLITE_OK) {
        return "cannot open SQLite: " + db.ErrorText();
    }
    // A station's hand-out holds a file for milliseconds, an import longer.
    sqlite3_busy_timeout(db.Get(), 5000);
    for (const auto& [path, name] : {std::pair{historyPath, "hist"}, std::pair{poolPath, "pool"}}) {
        if (path.empty()) {
            continue;
        }
        DbStatement attach;
        int rc = attach.Prepare(db, std::string("ATTACH DATABASE ? AS ") + name);
        if (rc == SQLITE_OK) {
            // The path is converted with GbkToUtf8 before binding, as SQLite takes file names in
            // UTF-8.
            attach.BindText(1, GbkToUtf8(path));
            rc = attach.Step();
        }
        // A busy or locked file is reported with the message that tells the user to stop the
        // services writing it, not as a broken file.
        if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
            return busy;
        }
        if (rc != SQLITE_DONE) {
            return "cannot open " + path + ": " + db.ErrorText();
        }
    }
    std::string error;
    const int rc = db.Exec("BEGIN IMMEDIATE", &error);
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
        return busy;
    }
    if (rc != SQLITE_OK) {
        return "cannot lock " + shown + ": " + error;
    }
    return "";
}

std::string StoreError(const PgPoolStore& store, PgPoolStore::Outcome outcome)
{
    // Down is reported as the database going away and any other outcome as a refusal, each
    // followed by the store's LastError.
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
    // Both the path and the file must exist. A type with neither returns a report with hasFiles
    // false and no error.
    const bool hasPool = !poolPath.empty() && DbFileExists(poolPath);
    const bool hasHistory = !historyPath.empty() && DbFileExists(historyPath);
    report.hasFiles = hasPool || hasHistory;
    if (!report.hasFiles) {
        return report;
    }
    if (hasHistory) {
        files.CheckHistoryDB(historyPath);
    }
    if (hasPool) {
        files.CheckAvailableDB(poolPath);
    }
    DbConnection db; // its transaction ends as it closes
    // A missing file is passed as an empty path, which OpenLocalFiles skips, so only existing
    // files are attached.
    report.error = OpenLocalFiles(db, hasHistory ? historyPath : "", hasPool ? poolPath : "");
    if (!report.error.empty()) {
        return report;
    }

    if (hasHistory) {
        // In the order written: a camera's first record is the one the station answers with.
        report.error = ReadInBatches<PgHistoryRecord>(
            db, historyPath,
            "SELECT P2PID, SerialNo, UUID, DeviceType, P2PDATA, ImportTime, AllocTime, UploadTime FROM hist.history "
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
                // records counts every row read and recorded only the rows now in the shared
                // history. Through the fallthrough, a row taken from the shared pool counts in
                // both fromPool and recorded.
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
                        // Set-aside rows keep their outcome for the report and do not stop the
                        // move.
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
        // Ordered by ImportIndex with rowid breaking ties, so the batches follow a stable order
        // and a rerun reads the rows the same way.
        report.error = ReadInBatches<PgPoolEntry>(
            db, poolPath,
            "SELECT P2PID, P2PDATA, ImportTime FROM pool." + std::string("可用") + " ORDER BY ImportIndex, rowid",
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
                // Each outcome lands in exactly one counter: Inserted in pooled, InPool in inPool,
                // and any other value in handedOut.
                for (PgPoolMoveIn m : outcomes) {
                    ++(m == PgPoolMoveIn::Inserted ? report.pooled
                       : m == PgPoolMoveIn::InPool ? report.inPool
                                                   : report.handedOut);
                }
                return "";
            });
    }
    // Hand-outs plan by the table's statistics: fresh ones after a big move.
    if (report.error.empty() && report.pooled + report.recorded >= PgPoolStore::kAnalyzeAfterRows) {
        // Only rows newly written count toward the threshold, pooled plus recorded; rows already
        // there or set aside do not, and a move that failed skips Analyze.
        store.Analyze();
    }
    return report;
}
