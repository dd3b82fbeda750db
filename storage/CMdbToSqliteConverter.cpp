/*
 * Converts one legacy file into an SQLite file by building the result in a temporary file beside
 * the target and renaming it over the target at the end. Table definitions come from the reader
 * program. The temporary file starts as a copy of any existing target; tables are then created,
 * each one either emptied or prepared for a merge through the mergeKeyOf hook, and the rows are
 * inserted in one transaction. Record counts are then checked against the legacy file, the
 * beforeReplace hook runs, and ReplaceTarget swaps the file in.
 */
#include "storage/CMdbToSqliteConverter.h"

#include "app/TextCodec.h"
#include "storage/CMdbReader.h"
#include "storage/DbConnection.h"
#include "storage/DbStatement.h"
#include "storage/DbTransaction.h"
#include "storage/SinkLog.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Paths are the station's GBK text; the file system and SQLite see their UTF-8 form.
std::string OnDisk(const std::string& path)
{
    return GbkToUtf8(path);
}

bool Exists(const std::string& path)
{
    std::error_code ec;
    // symlink_status counts a dangling link as present, so a copy is attempted and fails rather
    // than the link being renamed over.
    return fs::exists(fs::symlink_status(OnDisk(path), ec));
}

void RemoveQuietly(const std::string& path)
{
    std::error_code ec;
    // Errors are ignored, so a file that is not there is no failure.
    fs::remove(OnDisk(path), ec);
}

// Makes a finished rename survive a power cut.
void SyncFolderOf(const std::string& path)
{
    std::string folder = fs::path(OnDisk(path)).parent_path().string();
    // A bare file name has no parent folder, so the current folder is synced instead. An open
    // failure skips the sync silently.
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// First column of the first row as text, empty when there is none.
std::string QueryText(const DbConnection& db, const std::string& sql)
{
    DbStatement stmt;
    if (stmt.Prepare(db, sql) != SQLITE_OK || stmt.Step() != SQLITE_ROW) {
        return {};
    }
    const char* text = stmt.ColumnText(0);
    return text != nullptr ? text : "";
}

void BindValue(DbStatement& stmt, int index, const DaoValue& v)
{
    switch (v.kind) {
    case DaoValue::Kind::Null:
        sqlite3_bind_null(stmt.Get(), index);
        break;
    case DaoValue::Kind::Integer:
        stmt.BindInt64(index, v.integer);
        break;
    case DaoValue::Kind::Real:
        sqlite3_bind_double(stmt.Get(), index, v.real);
        break;
    case DaoValue::Kind::Date:
    case DaoValue::Kind::Other:
        // Dates and variant strings come from the reader as GBK and are stored in UTF-8.
        stmt.BindText(index, GbkToUtf8(v.text).c_str());
        break;
    case DaoValue::Kind::String:
        // The station's own 8-bit text, stored as it is.
        stmt.BindText(index, v.text.c_str());
        break;
    }
}

// Table and column names compare as SQLite compares identifiers: ASCII letters in any case.
bool SameName(const std::string& a, const std::string& b)
{
    // Only ASCII letters are folded, so "ID" matches "id", while GBK bytes must match exactly.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// The keys a merged table held before the conversion, in the connection's temporary schema.
std::string MergeKeysTable(size_t table)
{
    // The table's index in the list keeps the name unique per connection, for example
    // merge_keys_3.
    return "merge_keys_" + std::to_string(table);
}

} // namespace

CMdbToSqliteConverter::CMdbToSqliteConverter(std::shared_ptr<ILogSink> log, std::string readerProgram)
    : m_log(std::move(log)),
      m_readerProgram(readerProgram.empty() ? CMdbReader::DefaultProgram() : std::move(readerProgram))
{
}

CMdbToSqliteConverter::~CMdbToSqliteConverter() = default;

void CMdbToSqliteConverter::Log(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    SinkLogV(m_log.get(), format, args);
    va_end(args);
}

const char* CMdbToSqliteConverter::DaoTypeToSqliteType(int daoType)
{
    // The mapping relies on the DAO codes lying in ranges: Boolean through Long is INTEGER,
    // Currency through Double is REAL, Date is DATETIME, and any other code is TEXT.
    if (daoType >= kDaoBoolean && daoType <= kDaoLong) {
        return "INTEGER";
    }
    if (daoType >= kDaoCurrency && daoType <= kDaoDouble) {
        return "REAL";
    }
    if (daoType == kDaoDate) {
        return "DATETIME";
    }
    return "TEXT";
}

std::string CMdbToSqliteConverter::FormatMdbError(const MdbReaderError& error)
{
    char text[1024];
    // The fixed buffer cuts off a description too long for it.
    std::snprintf(text, sizeof text, "出错信息：CMdbReader  -  %s  (%d)\n\n", error.description.c_str(), error.code);
    return text;
}

std::string CMdbToSqliteConverter::QuoteIdentifier(const std::string& name)
{
    // Each double quote inside the name is doubled, so a"b becomes "a""b".
    std::string quoted = "\"";
    for (char c : name) {
        quoted += c;
        if (c == '"') {
            quoted += '"';
        }
    }
    quoted += '"';
    return quoted;
}

bool CMdbToSqliteConverter::ConvertMdbToSqlite(const std::string& mdbPath, const std::string& dbPath,
                                               MdbConvertResult& r)
{
    // The result is reset, so counts from an earlier call never carry over.
    r = MdbConvertResult();
    auto started = std::chrono::steady_clock::now();
    Log("Start converting MDB to SQLite3: %s -> %s", mdbPath.c_str(), dbPath.c_str());

    std::error_code ec;
    if (!fs::is_regular_file(OnDisk(mdbPath), ec)) {
        r.error = "MDB file not found";
        Log("Error: %s", r.error.c_str());
        return false;
    }
    std::vector<MdbTableInfo> tables;
    if (!ReadMdbTableStructures(mdbPath, tables)) {
        r.error = "Failed to read MDB table structures";
        Log("Error: %s", r.error.c_str());
        return false;
    }
    r.totalTables = static_cast<int32_t>(tables.size());

    // A temporary file left by an earlier failed run, or its journal, must not leak into this one.
    const std::string tempPath = dbPath + ".tmp";
    // Journal, WAL and shared-memory files are removed along with the temporary file, because
    // SQLite would otherwise take an old journal for this file's own.
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
        RemoveQuietly(tempPath + suffix);
    }
    // Without an existing target the temporary file starts empty, and SQLite creates it on open.
    if (Exists(dbPath) && !CopyDatabase(dbPath, tempPath)) {
        RemoveQuietly(tempPath);
        r.error = "Failed to copy existing SQLite3 database to temp file";
        Log("Error: %s", r.error.c_str());
        return false;
    }

    std::vector<TableCopy> copies;
    {
        // The connection and transaction are confined to this block; verification and the replace
        // open their own connections afterwards.
        DbConnection db;
        if (db.Open(tempPath) != SQLITE_OK) {
            r.error = db.ErrorText();
            Log("Error: Failed to open SQLite3 temp database: %s", r.error.c_str());
            return false;
        }
        DbTransaction transaction(db);
        std::string error;
        if (transaction.Begin("BEGIN TRANSACTION", &error) != SQLITE_OK) {
            Log("Error: Failed to execute SQL: %s, SQL: %s", error.c_str(), "BEGIN TRANSACTION");
            r.error = "Failed to start transaction";
            Log("Error: %s", r.error.c_str());
            return false;
        }
        if (!CreateSqliteTables(db, tables)) {
            r.error = "Failed to create SQLite3 tables";
            Log("Error: %s", r.error.c_str());
            return false; // the transaction rolls back as it goes
        }
        if (!PrepareTargetTables(db, dbPath, tables, copies)) {
            r.error = "Failed to prepare SQLite3 tables";
            Log("Error: %s", r.error.c_str());
            return false;
        }
        if (!ImportMdbData(mdbPath, db, tables, copies, r)) {
            r.error = "Failed to import data";
            Log("Error: %s", r.error.c_str());
            return false;
        }
        if (transaction.Commit("COMMIT TRANSACTION", &error) != SQLITE_OK) {
            Log("Error: Failed to execute SQL: %s, SQL: %s", error.c_str(), "COMMIT TRANSACTION");
            r.error = "Failed to commit transaction";
            Log("Error: %s", r.error.c_str());
            return false;
        }
    }

    // A count mismatch is only logged as a warning, and the replace still goes ahead. r.error
    // keeps the message even though r.success becomes true.
    if (!VerifyRecordCounts(mdbPath, tempPath, tables, copies)) {
        r.error = "Data integrity verification failed";
        Log("Warning: %s", r.error.c_str());
    }

    // The hook gets both paths while the temporary file is finished but not yet in place.
    if (beforeReplace) {
        beforeReplace(tempPath, dbPath);
    }
    if (!ReplaceTarget(tempPath, dbPath)) {
        r.error = "Failed to rename temp file to target file";
        Log("Error: %s", r.error.c_str());
        return false;
    }
    r.success = true;
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    Log("%s: converted: %d tables( total %d tables), %d records, time elapsed: %u mseconds\n", mdbPath.c_str(),
        r.convertedTables, r.totalTables, r.records, static_cast<unsigned>(elapsed.count()));
    return true;
}

bool CMdbToSqliteConverter::ReadMdbTableStructures(const std::string& mdbPath, std::vector<MdbTableInfo>& tables)
{
    tables.clear();
    // Each reader call starts its own child process, so a crash while reading definitions fails
    // only this step.
    CMdbReader reader(m_readerProgram);
    std::vector<MdbTableDesc> descs;
    if (!reader.Open(mdbPath) || !reader.ReadTables(descs)) {
        Log("Error: Failed to read MDB table structures: %s", FormatMdbError(reader.LastError()).c_str());
        return false;
    }
    for (const MdbTableDesc& d : descs) {
        MdbTableInfo info;
        info.tableName = d.name;
        for (const MdbColumnDesc& c : d.columns) {
            info.columnNames.push_back(c.name);
            info.columnTypes.push_back(DaoTypeToSqliteType(c.daoType));
        }
        tables.push_back(std::move(info));
    }
    return true;
}

bool CMdbToSqliteConverter::CreateSqliteTables(DbConnection& db, const std::vector<MdbTableInfo>& tables)
{
    for (const MdbTableInfo& t : tables) {
        // IF NOT EXISTS keeps a table already in the copied target with its own columns and types.
        std::string sql = "CREATE TABLE IF NOT EXISTS " + QuoteIdentifier(t.tableName) + " (";
        for (size_t i = 0; i < t.columnNames.size(); ++i) {
            sql += (i == 0 ? "" : ", ") + QuoteIdentifier(t.columnNames[i]) + " " + t.columnTypes[i];
        }
        sql += ")";
        if (!ExecSqlLogged(db, sql)) {
            return false;
        }
    }
    return true;
}

// The legacy rows either replace the target's rows of a table or, merged, join them: a legacy
// row whose key value the target held before this conversion is left out, so nothing the
// target recorded is lost or overwritten. The keys are taken once, before any row is added,
// so rows the legacy table repeats are copied as they are, as into a fresh target.
bool CMdbToSqliteConverter::PrepareTargetTables(DbConnection& db, const std::string& dbPath,
                                                const std::vector<MdbTableInfo>& tables, std::vector<TableCopy>& copies)
{
    // copies is aligned index for index with tables, and the later steps rely on that.
    copies.assign(tables.size(), TableCopy{});
    for (size_t n = 0; n < tables.size(); ++n) {
        const MdbTableInfo& t = tables[n];
        TableCopy& copy = copies[n];
        // Without a hook, or when the hook returns empty, the table is emptied and its legacy rows
        // replace what the target held.
        copy.mergeKey = mergeKeyOf ? mergeKeyOf(dbPath, t.tableName) : std::string();
        if (copy.mergeKey.empty()) {
            ExecSqlLogged(db, "DELETE FROM " + QuoteIdentifier(t.tableName));
            continue;
        }
        // The column count serves as the not-found mark. On several matches, the last matching
        // column wins.
        copy.keyIndex = t.columnNames.size();
        for (size_t i = 0; i < t.columnNames.size(); ++i) {
            if (SameName(t.columnNames[i], copy.mergeKey)) {
                copy.keyIndex = i;
            }
        }
        if (copy.keyIndex == t.columnNames.size()) {
            Log("Error: Table %s has no column %s to merge by", t.tableName.c_str(), copy.mergeKey.c_str());
            return false;
        }
        const std::string keys = QuoteIdentifier(MergeKeysTable(n));
        // The keys are snapshotted into a temp table with an index, so each legacy row's lookup is
        // one indexed query and the rows inserted afterwards never count as already there.
        if (!ExecSqlLogged(db, "CREATE TEMP TABLE " + keys + " AS SELECT " + QuoteIdentifier(copy.mergeKey) +
                                   " AS k FROM main." + QuoteIdentifier(t.tableName)) ||
            !ExecSqlLogged(db,
                           "CREATE INDEX temp." + QuoteIdentifier(MergeKeysTable(n) + "_k") + " ON " + keys + " (k)")) {
            return false;
        }
        DbStatement count;
        if (count.Prepare(db, "SELECT COUNT(*) FROM main." + QuoteIdentifier(t.tableName)) != SQLITE_OK ||
            count.Step() != SQLITE_ROW) {
            Log("Error: Failed to count the rows of %s: %s", t.tableName.c_str(), db.ErrorText().c_str());
            return false;
        }
        // Kept so the verification can expect the target's rows plus the added ones.
        copy.targetRows = count.ColumnInt64(0);
        DbStatement info;
        if (info.Prepare(db, "PRAGMA main.table_info(" + QuoteIdentifier(t.tableName) + ")") != SQLITE_OK) {
            Log("Error: Failed to prepare SQL statement: %s", db.ErrorText().c_str());
            return false;
        }
        while (info.Step() == SQLITE_ROW) {
            const std::string name = Utf8ToGbk(info.ColumnText(1) != nullptr ? info.ColumnText(1) : "");
            // table_info's notnull, dflt_value and pk columns are read: a NOT NULL column with no
            // default that is not part of the primary key cannot be left out of an insert.
            const bool required = info.ColumnInt64(3) != 0 && info.ColumnText(4) == nullptr && info.ColumnInt64(5) == 0;
            if (required && std::none_of(t.columnNames.begin(), t.columnNames.end(),
                                         [&](const std::string& c) { return SameName(c, name); })) {
                // Such a column, unknown to the legacy table, gets an empty string in every
                // inserted row. Example: a target column Station declared NOT NULL with no default
                // receives ''.
                copy.filledColumns.push_back(name);
            }
        }
    }
    return true;
}

bool CMdbToSqliteConverter::ImportMdbData(const std::string& mdbPath, DbConnection& db,
                                          const std::vector<MdbTableInfo>& tables, std::vector<TableCopy>& copies,
                                          MdbConvertResult& r)
{
    for (size_t n = 0; n < tables.size(); ++n) {
        const MdbTableInfo& t = tables[n];
        TableCopy& copy = copies[n];
        // Each table gets a fresh reader, because every ReadRows call runs its own child.
        CMdbReader reader(m_readerProgram);
        if (!reader.Open(mdbPath)) {
            Log("%s:%s failed: %s", mdbPath.c_str(), t.tableName.c_str(), FormatMdbError(reader.LastError()).c_str());
            return false;
        }
        std::string sql = "INSERT INTO " + QuoteIdentifier(t.tableName) + " (";
        std::string marks;
        for (size_t i = 0; i < t.columnNames.size(); ++i) {
            sql += (i == 0 ? "" : ", ") + QuoteIdentifier(t.columnNames[i]);
            marks += i == 0 ? "?" : ", ?";
        }
        for (const std::string& column : copy.filledColumns) {
            sql += ", " + QuoteIdentifier(column);
            marks += ", ''";
        }
        // Example: a table T with legacy columns a and b and a filled column c gives INSERT INTO
        // "T" ("a", "b", "c") VALUES (?, ?, '').
        sql += ") VALUES (" + marks + ")";
        DbStatement stmt;
        if (stmt.Prepare(db, sql) != SQLITE_OK) {
            Log("Error: Failed to prepare INSERT statement: %s", db.ErrorText().c_str());
            return false;
        }
        const bool merge = !copy.mergeKey.empty();
        DbStatement known;
        if (merge && known.Prepare(db, "SELECT 1 FROM temp." + QuoteIdentifier(MergeKeysTable(n)) + " WHERE k = ?") !=
                         SQLITE_OK) {
            Log("Error: Failed to prepare SQL statement: %s", db.ErrorText().c_str());
            return false;
        }
        bool insertFailed = false;
        int read = reader.ReadRows(t.tableName, [&](const std::vector<DaoValue>& values) {
            // A row too short to hold the key skips the lookup and is inserted.
            if (merge && copy.keyIndex < values.size()) {
                BindValue(known, 1, values[copy.keyIndex]);
                const int rc = known.Step();
                known.Reset();
                if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
                    Log("Error: Failed to look up a key: %s", db.ErrorText().c_str());
                    insertFailed = true;
                    return false;
                }
                if (rc == SQLITE_ROW) {
                    // Found among the keys taken before the import: the row is counted as already
                    // there and left out.
                    ++copy.alreadyThere;
                    ++r.alreadyThere;
                    return true;
                }
            }
            // Binding is bounded by both sizes, so a value beyond the definition's columns is
            // ignored.
            for (size_t i = 0; i < values.size() && i < t.columnNames.size(); ++i) {
                BindValue(stmt, static_cast<int>(i) + 1, values[i]);
            }
            if (stmt.Step() != SQLITE_DONE) {
                Log("Error: Failed to execute INSERT: %s", db.ErrorText().c_str());
                insertFailed = true;
                return false;
            }
            stmt.Reset();
            ++copy.added;
            ++r.records;
            return true;
        });
        // This flag is checked first, because when onRow returns false, ReadRows returns 0, not an
        // error.
        if (insertFailed) {
            return false;
        }
        if (read < 0) {
            Log("%s:%s failed: %s", mdbPath.c_str(), t.tableName.c_str(), FormatMdbError(reader.LastError()).c_str());
            return false;
        }
        ++r.convertedTables;
        if (merge) {
            Log("%s:%s merge completed, %d records added, %d already in the target", mdbPath.c_str(),
                t.tableName.c_str(), static_cast<int>(copy.added), static_cast<int>(copy.alreadyThere));
        } else {
            Log("%s:%s import completed, %d records", mdbPath.c_str(), t.tableName.c_str(),
                static_cast<int>(copy.added));
        }
    }
    return true;
}

// Every legacy row is either in the target or was left out as already there; the target holds
// the rows it kept plus the ones added.
bool CMdbToSqliteConverter::VerifyRecordCounts(const std::string& mdbPath, const std::string& dbPath,
                                               const std::vector<MdbTableInfo>& tables,
                                               const std::vector<TableCopy>& copies)
{
    // dbPath here is the committed temporary file, so the check reads exactly what the replace
    // would put in place.
    DbConnection db;
    if (db.Open(dbPath) != SQLITE_OK) {
        Log("Error: Failed to open SQLite3 database: %s", db.ErrorText().c_str());
        return false;
    }
    CMdbReader reader(m_readerProgram);
    if (!reader.Open(mdbPath)) {
        Log("Error: Failed to read MDB record count: %s", FormatMdbError(reader.LastError()).c_str());
        return false;
    }
    for (size_t n = 0; n < tables.size(); ++n) {
        const MdbTableInfo& t = tables[n];
        const TableCopy& copy = copies[n];
        int64_t mdbCount = 0;
        // The engine's count comes from the table definition, the same count ReadRows checks a
        // full scan against.
        if (!reader.CountRows(t.tableName, mdbCount)) {
            Log("Error: Failed to read MDB record count: %s", FormatMdbError(reader.LastError()).c_str());
            return false;
        }
        DbStatement stmt;
        if (stmt.Prepare(db, "SELECT COUNT(*) FROM " + QuoteIdentifier(t.tableName)) != SQLITE_OK) {
            Log("Error: Failed to prepare SQL statement: %s", db.ErrorText().c_str());
            return false;
        }
        int64_t dbCount = stmt.Step() == SQLITE_ROW ? stmt.ColumnInt64(0) : 0;
        // Example: with 10 legacy rows, 3 already there and 7 added, a target that held 50 rows
        // must now hold 57.
        if (copy.added + copy.alreadyThere != mdbCount || copy.targetRows + copy.added != dbCount) {
            Log("Warning: Table %s record count mismatch: MDB=%d, SQLite3=%d", t.tableName.c_str(),
                static_cast<int>(mdbCount), static_cast<int>(dbCount));
            if (!copy.mergeKey.empty()) {
                Log("Warning: Table %s kept %d records, added %d, left out %d", t.tableName.c_str(),
                    static_cast<int>(copy.targetRows), static_cast<int>(copy.added),
                    static_cast<int>(copy.alreadyThere));
            }
            return false;
        }
    }
    return true;
}

bool CMdbToSqliteConverter::ExecSqlLogged(DbConnection& db, const std::string& sql)
{
    std::string error;
    if (db.Exec(sql, &error) != SQLITE_OK) {
        Log("Error: Failed to execute SQL: %s, SQL: %s", error.c_str(), sql.c_str());
        return false;
    }
    return true;
}

// SQLite's own copy, so content still in a write-ahead log comes along and a file that is
// being written is not copied half-way.
bool CMdbToSqliteConverter::CopyDatabase(const std::string& from, const std::string& to)
{
    DbConnection src;
    DbConnection dst;
    if (src.Open(from) != SQLITE_OK || dst.Open(to) != SQLITE_OK) {
        return false;
    }
    // The backup reads through SQLite, so pages still waiting in the source's write-ahead log are
    // included.
    sqlite3_backup* backup = sqlite3_backup_init(dst.Get(), "main", src.Get(), "main");
    if (backup == nullptr) {
        return false;
    }
    // -1 copies every page in one step. Anything but SQLITE_DONE, such as a busy source, fails the
    // copy.
    int rc = sqlite3_backup_step(backup, -1);
    sqlite3_backup_finish(backup);
    return rc == SQLITE_DONE;
}

// One rename over the target: there is never a moment without it. The target is held under
// an exclusive lock meanwhile, so a connection that is writing to it makes the replace fail
// instead of writing into a file that is no longer there.
bool CMdbToSqliteConverter::ReplaceTarget(const std::string& tempPath, const std::string& dbPath)
{
    const std::string from = OnDisk(tempPath);
    const std::string to = OnDisk(dbPath);
    struct stat st {};
    // With no file at the target, a plain rename is enough and there is nothing to lock.
    if (::stat(to.c_str(), &st) != 0) {
        if (::rename(from.c_str(), to.c_str()) != 0) {
            return false;
        }
        SyncFolderOf(dbPath);
        return true;
    }
    if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
        return false; // marked read-only: not ours to replace
    }
    DbConnection target;
    if (target.Open(dbPath) != SQLITE_OK) {
        return false;
    }
    // A write-ahead log beside the old file would be played into the new one, and closing
    // this connection would delete the new file's log by name: leave WAL mode first (which
    // also needs every other connection gone).
    if (QueryText(target, "PRAGMA journal_mode") == "wal" &&
        QueryText(target, "PRAGMA journal_mode=DELETE") != "delete") {
        return false;
    }
    DbTransaction exclusive(target);
    // BEGIN EXCLUSIVE fails while another connection holds a lock on the target, so the rename
    // happens only while no one else is using the old file.
    if (exclusive.Begin("BEGIN EXCLUSIVE") != SQLITE_OK) {
        return false;
    }
    bool renamed = ::rename(from.c_str(), to.c_str()) == 0;
    if (renamed) {
        SyncFolderOf(dbPath);
    }
    return renamed;
}
