/*
 * Keeps the camera test records in one SQLite table and answers the searches and exports run on
 * it. A TestRecordFile holds two connections that are opened lazily and never shared: a writer
 * that creates or checks the schema and prepares one insert and one update, and a read-only reader
 * that every query goes through. The column order is set once by kHeadColumns and
 * kTestFactColumns, followed by lines. ColumnList, CreateStatements, BindRecord, ReadRecord and
 * the prepared statements all rely on that order, so a column added to one of them must be added
 * to all. Paths arrive in GBK and are converted to UTF-8 only where SQLite or the file system
 * receives them.
 */
#include "storage/TestRecordFile.h"

#include "app/Folders.h"
#include "app/TextCodec.h"

#include <sqlite3.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <utility>

namespace {

// The head's columns, then the facts' (TestRecord.h), then the lines.
constexpr const char* kHeadColumns[] = {"station", "station_address", "operator", "window_no", "serial", "model",
                                        "p2pid",   "isolation_id",    "address",  "start_ms",  "end_ms", "ended"};
// Twelve head columns; the bind indexes below use this count: the facts start at 13, lines follows
// them, and the update's id is the next index.
constexpr int kHeadCount = static_cast<int>(std::size(kHeadColumns));

// "id,station,…,ended,<each fact column>", without lines, which callers append when they need it;
// Write's insert drops the leading "id," with substr(3).
std::string ColumnList()
{
    std::string list = "id";
    for (const char* c : kHeadColumns) {
        list += std::string(",") + c;
    }
    for (const TestFactColumn& f : kTestFactColumns) {
        list += ",";
        list += f.column;
    }
    return list;
}

// Schema of version 1, run only on a file whose user_version is still 0, in one transaction with
// setting the version, so a half-created table is never left behind.
std::string CreateStatements()
{
    std::string sql = "CREATE TABLE test_records(id INTEGER PRIMARY KEY,"
                      "station TEXT NOT NULL,station_address TEXT NOT NULL,operator TEXT NOT NULL,"
                      "window_no INTEGER NOT NULL,serial TEXT NOT NULL COLLATE NOCASE,model TEXT NOT NULL,"
                      "p2pid TEXT NOT NULL COLLATE NOCASE,isolation_id TEXT NOT NULL,address TEXT NOT NULL,"
                      "start_ms INTEGER NOT NULL,end_ms INTEGER NOT NULL,ended TEXT NOT NULL";
    for (const TestFactColumn& f : kTestFactColumns) {
        sql += ",";
        sql += f.column;
        // mac takes NOCASE like serial and p2pid, so the equality and range tests in Search ignore
        // ASCII case and can use the indexes created below.
        sql += f.column == "mac" ? " TEXT NOT NULL COLLATE NOCASE" : " TEXT NOT NULL";
    }
    sql += ",lines TEXT NOT NULL);"
           "CREATE INDEX test_records_serial ON test_records(serial);"
           "CREATE INDEX test_records_p2pid ON test_records(p2pid);"
           "CREATE INDEX test_records_mac ON test_records(mac);"
           "CREATE INDEX test_records_start ON test_records(start_ms);"
           "PRAGMA user_version=1;";
    return sql;
}

// With a null handle, sqlite3_open_v2 could not allocate a connection, so there is no handle to
// ask for a message.
std::string Message(sqlite3* db)
{
    return db != nullptr ? sqlite3_errmsg(db) : "out of memory";
}

struct Finalize {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, Finalize>;

// SQLITE_STATIC: SQLite does not copy the text, so the string must stay alive until the step;
// Write steps before the record can change and then clears the bindings.
void BindText(sqlite3_stmt* s, int index, const std::string& text)
{
    sqlite3_bind_text(s, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

// Binds every column but the id, from index 1.
void BindRecord(sqlite3_stmt* s, const TestRecord& r)
{
    const TestRecordHead& h = r.head;
    int i = 1;
    BindText(s, i++, h.station);
    BindText(s, i++, h.stationAddress);
    BindText(s, i++, h.operatorName);
    sqlite3_bind_int(s, i++, h.window);
    BindText(s, i++, h.serial);
    BindText(s, i++, h.model);
    BindText(s, i++, h.p2pId);
    BindText(s, i++, h.isolationId);
    BindText(s, i++, h.address);
    sqlite3_bind_int64(s, i++, h.startMs);
    sqlite3_bind_int64(s, i++, r.endMs);
    BindText(s, i++, r.ended);
    // The facts are bound in the order of kTestFactColumns, the same order ColumnList and
    // CreateStatements use.
    for (const std::string& f : r.facts) {
        BindText(s, i++, f);
    }
    // i is now kHeadCount + kTestFactCount + 1, the last placeholder of both the insert and the
    // update.
    BindText(s, i, r.lines);
}

// A NULL column reads as an empty string; the length comes from sqlite3_column_bytes, so the text
// is not cut at an embedded NUL.
std::string Text(sqlite3_stmt* s, int column)
{
    const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(s, column));
    return t == nullptr ? std::string() : std::string(t, static_cast<size_t>(sqlite3_column_bytes(s, column)));
}

// Reads the columns in ColumnList's order, with id at 0; the record r is reused across the rows of
// one Select, so every field is overwritten, and lines is cleared when it was not selected.
void ReadRecord(sqlite3_stmt* s, bool withLines, TestRecord& r)
{
    r.id = sqlite3_column_int64(s, 0);
    TestRecordHead& h = r.head;
    int i = 1;
    h.station = Text(s, i++);
    h.stationAddress = Text(s, i++);
    h.operatorName = Text(s, i++);
    h.window = sqlite3_column_int(s, i++);
    h.serial = Text(s, i++);
    h.model = Text(s, i++);
    h.p2pId = Text(s, i++);
    h.isolationId = Text(s, i++);
    h.address = Text(s, i++);
    h.startMs = sqlite3_column_int64(s, i++);
    r.endMs = sqlite3_column_int64(s, i++);
    r.ended = Text(s, i++);
    for (std::string& f : r.facts) {
        f = Text(s, i++);
    }
    if (withLines) {
        r.lines = Text(s, i);
    } else {
        r.lines.clear();
    }
}

} // namespace

// Each entry is "<ms>\x1f<text>\x1e": 1700000000123 and "ok" append "1700000000123\x1fok\x1e".
// Separator bytes in the text become spaces, so every entry splits back at the same places.
void AppendTestLine(std::string& packed, int64_t timeMs, std::string_view text)
{
    packed += std::to_string(timeMs);
    packed += '\x1f';
    const size_t from = packed.size();
    packed.append(text);
    for (size_t i = from; i < packed.size(); ++i) {
        if (packed[i] == '\x1e' || packed[i] == '\x1f') {
            packed[i] = ' ';
        }
    }
    packed += '\x1e';
}

// Formats ms as local "YYYY-MM-DD HH:MM:SS"; zero or a negative value (no time) gives an empty
// string.
std::string FormatRecordTime(int64_t ms)
{
    if (ms <= 0) {
        return {};
    }
    const auto t = static_cast<std::time_t>(ms / 1000);
    // Exports format two times per test, in time order: the local time of a quarter hour (every
    // zone's offset and daylight saving change is a multiple of it) is kept for the next call.
    thread_local std::time_t quarter = -1;
    thread_local std::tm base{};
    // localtime_r runs only when the second falls in a different quarter hour than the previous
    // call on this thread.
    if (t / 900 != quarter) {
        quarter = t / 900;
        const std::time_t start = quarter * 900;
        localtime_r(&start, &base);
    }
    // Seconds past the quarter's start, 0 to 899: at 10:45:00 local and within 754, the minute is
    // 45 + 12 = 57 and the second is 34.
    const int within = static_cast<int>(t - quarter * 900);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", base.tm_year + 1900, base.tm_mon + 1, base.tm_mday,
                  base.tm_hour, base.tm_min + within / 60, within % 60);
    return buf;
}

// Accepts exactly "YYYY-MM-DD" from 1970 on and gives local midnight of that day in ms; anything
// else returns false and leaves ms unchanged.
bool ParseRecordDate(const std::string& text, int64_t& ms)
{
    int y = 0;
    int m = 0;
    int d = 0;
    char tail = 0;
    // A fourth conversion (trailing text) makes sscanf return 4, and the size test rejects forms
    // such as "2024-1-5".
    if (text.size() != 10 || std::sscanf(text.c_str(), "%4d-%2d-%2d%c", &y, &m, &d, &tail) != 3 || text[4] != '-' ||
        text[7] != '-' || y < 1970 || m < 1 || m > 12 || d < 1 || d > 31) {
        return false;
    }
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = m - 1;
    tm.tm_mday = d;
    // -1 lets mktime decide whether daylight saving is in force at that midnight.
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    // mktime normalises an out-of-range day into the next month, so a changed day or month shows
    // the date did not exist.
    if (t == static_cast<std::time_t>(-1) || tm.tm_mday != d || tm.tm_mon != m - 1) {
        return false; // 2024-02-30 and the like
    }
    ms = static_cast<int64_t>(t) * 1000;
    return true;
}

std::string TestRecordFilePath(const std::string& dbFolder)
{
    return dbFolder + "/testrecords.db";
}

TestRecordFile::TestRecordFile(std::string path) : path_(std::move(path)) {}

// The writer's statements are finalized before its connection closes; sqlite3_close_v2 accepts a
// null reader.
TestRecordFile::~TestRecordFile()
{
    CloseWriter();
    sqlite3_close_v2(reader_);
}

std::string TestRecordFile::Describe() const
{
    return GbkToUtf8(path_);
}

// Finalizing first lets the connection really close; it can be called repeatedly, and each failure
// path of OpenForWriting and Write calls it so the next call starts with a fresh open.
void TestRecordFile::CloseWriter()
{
    sqlite3_finalize(insert_);
    sqlite3_finalize(update_);
    insert_ = nullptr;
    update_ = nullptr;
    sqlite3_close_v2(writer_);
    writer_ = nullptr;
}

// Opens once and keeps the connection; later calls return at once. On any failure, why is set and
// the writer is left fully closed.
bool TestRecordFile::OpenForWriting(std::string& why)
{
    if (writer_ != nullptr) {
        return true;
    }
    // The station's service windows make db/ too, but the records may be the first to write.
    if (const size_t slash = path_.rfind('/'); slash != std::string::npos && slash > 0) {
        CreateFolderPath(GbkToUtf8(path_.substr(0, slash)));
    }
    if (sqlite3_open_v2(GbkToUtf8(path_).c_str(), &writer_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
        why = Message(writer_);
        CloseWriter();
        return false;
    }
    // A reader holding a lock makes the writer retry for up to 2000 ms before it fails with busy.
    sqlite3_busy_timeout(writer_, 2000);
    sqlite3_stmt* s = nullptr;
    // -1 means the version could not be read; it stays -1 when the prepare or the step fails.
    int version = -1;
    if (sqlite3_prepare_v2(writer_, "PRAGMA user_version", -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW) {
        version = sqlite3_column_int(s, 0);
    }
    sqlite3_finalize(s);
    if (version < 0) {
        why = Message(writer_);
        CloseWriter();
        return false;
    }
    // A newer schema is refused before anything is written to the file.
    if (version > kTestRecordVersion) {
        why = "the file was written by a newer program (version " + std::to_string(version) + ")";
        CloseWriter();
        return false;
    }
    // WAL: a commit is one append and one sync, and the query and the CLI read beside the
    // writer without waiting. FULL: the WAL is synced at every commit, which the one commit a
    // second makes cheap, so a power cut loses at most the last second.
    // A new file takes 16 KiB pages (before WAL mode fixes the size): a test with its lines (about
    // 4 KiB) fits in one page instead of a chain of overflow pages, which an export reads.
    const std::string setup =
        std::string(version == 0 ? "PRAGMA page_size=16384;" : "") + "PRAGMA journal_mode=WAL;PRAGMA synchronous=FULL;";
    // A file with version 0 is new or empty and gets the table; after the COMMIT its version is 1.
    std::string create = version == 0 ? "BEGIN IMMEDIATE;" + CreateStatements() + "COMMIT;" : std::string();
    char* error = nullptr;
    if (sqlite3_exec(writer_, (setup + create).c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        why = error != nullptr ? error : Message(writer_);
        sqlite3_free(error);
        // The ROLLBACK ends an open BEGIN IMMEDIATE when the CREATE failed partway; when nothing
        // is open it fails, and that is ignored.
        sqlite3_exec(writer_, "ROLLBACK", nullptr, nullptr, nullptr);
        CloseWriter();
        return false;
    }
    const std::string columns = ColumnList();
    std::string marks;
    std::string sets;
    // One placeholder per inserted column: 12 head columns, then the facts, then lines.
    for (size_t i = 0, n = kHeadCount + kTestFactCount + 1; i < n; ++i) {
        marks += i == 0 ? "?" : ",?";
    }
    {
        // sets numbers its placeholders explicitly ("station=?1,…,lines=?N"), so BindRecord's
        // indexes serve the update too, and the id takes ?N+1.
        size_t i = 1;
        auto add = [&](std::string_view c) {
            sets += (sets.empty() ? "" : ",") + std::string(c) + "=?" + std::to_string(i++);
        };
        for (const char* c : kHeadColumns) {
            add(c);
        }
        for (const TestFactColumn& f : kTestFactColumns) {
            add(f.column);
        }
        add("lines");
    }
    const std::string insert = "INSERT INTO test_records(" + columns.substr(3) + ",lines) VALUES(" + marks + ")";
    const std::string update =
        "UPDATE test_records SET " + sets + " WHERE id=?" + std::to_string(kHeadCount + kTestFactCount + 2);
    if (sqlite3_prepare_v2(writer_, insert.c_str(), -1, &insert_, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(writer_, update.c_str(), -1, &update_, nullptr) != SQLITE_OK) {
        why = Message(writer_);
        CloseWriter();
        return false;
    }
    return true;
}

// Insert or update each record in one transaction. Every id assigned here is undone when any step
// or the commit fails, so the caller's ids match the file.
bool TestRecordFile::Write(const std::vector<TestRecord*>& records, std::string& why)
{
    if (!OpenForWriting(why)) {
        return false;
    }
    std::vector<TestRecord*> inserted;
    bool ok = sqlite3_exec(writer_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    for (size_t i = 0; ok && i < records.size(); ++i) {
        TestRecord& r = *records[i];
        // Id 0 means the row was never written; any other id is rewritten whole by the update.
        sqlite3_stmt* s = r.id == 0 ? insert_ : update_;
        BindRecord(s, r);
        if (r.id != 0) {
            sqlite3_bind_int64(s, kHeadCount + static_cast<int>(kTestFactCount) + 2, r.id);
        }
        ok = sqlite3_step(s) == SQLITE_DONE;
        // Reset and clear leave the shared statement reusable and drop the pointers into r's
        // strings, whether the step succeeded or failed.
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
        if (ok && r.id == 0) {
            r.id = sqlite3_last_insert_rowid(writer_);
            inserted.push_back(&r);
        }
    }
    ok = ok && sqlite3_exec(writer_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    if (ok) {
        return true;
    }
    why = Message(writer_);
    sqlite3_exec(writer_, "ROLLBACK", nullptr, nullptr, nullptr);
    // The rows went with the rollback, so their records return to id 0 and the next Write inserts
    // them again.
    for (TestRecord* r : inserted) {
        r->id = 0;
    }
    // A full disk or a damaged file: the next write starts from a fresh connection.
    CloseWriter();
    return false;
}

// Opens the read-only connection once. A missing file returns 0 without creating the file, because
// the open does not use SQLITE_OPEN_CREATE; a failure of any other kind returns -1.
int TestRecordFile::OpenForReading(std::string& why)
{
    if (reader_ != nullptr) {
        return 1;
    }
    if (sqlite3_open_v2(GbkToUtf8(path_).c_str(), &reader_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        const int code = sqlite3_errcode(reader_);
        why = Message(reader_);
        sqlite3_close_v2(reader_);
        reader_ = nullptr;
        // The handle was closed, so the next call tries to open again; a file that appears later
        // is picked up.
        return code == SQLITE_CANTOPEN ? 0 : -1;
    }
    sqlite3_busy_timeout(reader_, 2000);
    // An export reads hundreds of megabytes: mapped pages are not copied into the cache first.
    sqlite3_exec(reader_, "PRAGMA mmap_size=1073741824", nullptr, nullptr, nullptr);
    return 1;
}

// Runs one query over the reader for every public read: where and bind supply the condition, rows
// arrive oldest first, with id breaking ties, and row returns false to stop. A missing file or
// table counts as success with no rows.
bool TestRecordFile::Select(const std::string& where, const std::function<void(sqlite3_stmt*)>& bind, bool withLines,
                            size_t limit, const std::function<bool(const TestRecord&)>& row, std::string& why)
{
    const int open = OpenForReading(why);
    if (open <= 0) {
        return open == 0; // no file: no tests yet
    }
    std::string sql = "SELECT " + ColumnList() + (withLines ? ",lines" : "") + " FROM test_records WHERE " + where +
                      " ORDER BY start_ms,id";
    // A limit of 0 means every row (Export).
    if (limit > 0) {
        sql += " LIMIT " + std::to_string(limit);
    }
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(reader_, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
        why = Message(reader_);
        sqlite3_finalize(raw);
        // a file without the table (being created right now): nothing to find
        return why.find("no such table") != std::string::npos;
    }
    // Statement finalizes raw on every return below, an early stop by row included.
    Statement s(raw);
    bind(raw);
    TestRecord r;
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
        ReadRecord(raw, withLines, r);
        // A stop asked for by the callback is success, not an error.
        if (!row(r)) {
            return true;
        }
    }
    if (rc != SQLITE_DONE) {
        why = Message(reader_);
        return false;
    }
    return true;
}

// Strips an "@digits" suffix, but only when something comes before the "@" and at least one digit
// follows it: "ABC@001" gives "ABC", while "ABC@", "@001" and "ABC@x1" stay as they are.
std::string TestRecordSearchKey(const std::string& key)
{
    const size_t at = key.rfind('@');
    if (at != std::string::npos && at > 0 && at + 1 < key.size() &&
        key.find_first_not_of("0123456789", at + 1) == std::string::npos) {
        return key.substr(0, at);
    }
    return key;
}

// First an exact match on any of the three indexed columns; only when that finds nothing, and the
// key is not empty, a prefix match. Both append to out, after whatever the caller already had
// there.
bool TestRecordFile::Search(const std::string& key, size_t limit, std::vector<TestRecord>& out, std::string& why)
{
    // A prefix as a range of each column's index (NOCASE): no text sorts between the key and the
    // key followed by 0xFF, which no UTF-8 text holds, but the texts that begin with the key.
    const std::string first = TestRecordSearchKey(key);
    const std::string past = first + '\xFF';
    auto collect = [&](const TestRecord& r) {
        out.push_back(r);
        return true;
    };
    const size_t before = out.size();
    if (!Select(
            "serial=?1 OR p2pid=?1 OR mac=?1", [&](sqlite3_stmt* s) { BindText(s, 1, first); }, false, limit, collect,
            why)) {
        return false;
    }
    // before lets the test look only at rows this search added; an empty key would make the range
    // match every row, so it stops here.
    if (out.size() > before || first.empty()) {
        return true;
    }
    return Select(
        "(serial>=?1 AND serial<?2) OR (p2pid>=?1 AND p2pid<?2) OR (mac>=?1 AND mac<?2)",
        [&](sqlite3_stmt* s) {
            BindText(s, 1, first);
            BindText(s, 2, past);
        },
        false, limit, collect, why);
}

bool TestRecordFile::SearchDates(int64_t fromMs, int64_t toMs, size_t limit, std::vector<TestRecord>& out,
                                 std::string& why)
{
    return Select(
        "start_ms>=?1 AND start_ms<?2",
        [&](sqlite3_stmt* s) {
            sqlite3_bind_int64(s, 1, fromMs);
            sqlite3_bind_int64(s, 2, toMs);
        },
        false, limit,
        [&](const TestRecord& r) {
            out.push_back(r);
            return true;
        },
        why);
}

// One row by id, lines included; the callback copies it and returns false to end the query.
bool TestRecordFile::Read(int64_t id, TestRecord& out, std::string& why)
{
    bool found = false;
    const bool ok = Select(
        "id=?1", [&](sqlite3_stmt* s) { sqlite3_bind_int64(s, 1, id); }, true, 1,
        [&](const TestRecord& r) {
            out = r;
            found = true;
            return false;
        },
        why);
    // A missing row is false with why untouched, just as a failed query is false with why set.
    return ok && found;
}

// Same range as SearchDates, but with lines and no limit, streaming each row to the caller instead
// of collecting them.
bool TestRecordFile::Export(int64_t fromMs, int64_t toMs, const std::function<bool(const TestRecord&)>& row,
                            std::string& why)
{
    return Select(
        "start_ms>=?1 AND start_ms<?2",
        [&](sqlite3_stmt* s) {
            sqlite3_bind_int64(s, 1, fromMs);
            sqlite3_bind_int64(s, 2, toMs);
        },
        true, 0, row, why);
}
