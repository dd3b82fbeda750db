/*
 * Stores camera test records as rows of benchmate_test_records and reads them back. Write and
 * Select both hold mutex_ and go through Connect, which opens the connection on first use,
 * switches it to UTF-8 and checks once per connection that the tables are at PgSchema::kVersion. A
 * connection found broken is dropped, and the next call opens a new one. Write stores a batch in
 * one transaction, while Search, SearchDates, Read and Export all query through Select. The column
 * orders of kHeadColumns, FactColumns, BindRecord and ReadRow must match one another.
 */
#include "storage/pg/PgTestRecords.h"

#include "storage/pg/PgConnection.h"
#include "storage/pg/PgSchema.h"

#include <cctype>
#include <utility>

namespace {

// These are the twelve head columns, in the order BindRecord binds them and ReadRow reads them;
// the 12 in Write's insert counts them.
constexpr const char* kHeadColumns =
    "station,station_address,operator,window_no,serial,model,p2pid,isolation_id,address,start_ms,end_ms,ended";

// Each name carries its own leading comma, so the list appends straight after kHeadColumns.
std::string FactColumns()
{
    std::string list;
    for (const TestFactColumn& f : kTestFactColumns) {
        list += ",";
        list += f.column;
    }
    return list;
}

// id comes first because ReadRow reads it at column 0; lines, the long text, is fetched only when
// asked for.
std::string SelectColumns(bool withLines)
{
    return std::string("id,") + kHeadColumns + FactColumns() + (withLines ? ",lines" : "");
}

// Binds 12 head values, then one per fact, then lines; Write appends id after these for the
// update's last placeholder.
void BindRecord(PgParams& p, const TestRecord& r)
{
    const TestRecordHead& h = r.head;
    p.Text(h.station).Text(h.stationAddress).Text(h.operatorName).Int4(h.window).Text(h.serial).Text(h.model);
    p.Text(h.p2pId).Text(h.isolationId).Text(h.address).Int(h.startMs).Int(r.endMs).Text(r.ended);
    for (const std::string& f : r.facts) {
        p.Text(f);
    }
    p.Text(r.lines);
}

// c walks the columns in SelectColumns order; the caller's record is reused, so lines is cleared
// when it was not fetched.
void ReadRow(const PgResult& res, int row, bool withLines, TestRecord& r)
{
    int c = 0;
    r.id = res.Int(row, c++);
    TestRecordHead& h = r.head;
    h.station = res.String(row, c++);
    h.stationAddress = res.String(row, c++);
    h.operatorName = res.String(row, c++);
    h.window = static_cast<int>(res.Int(row, c++));
    h.serial = res.String(row, c++);
    h.model = res.String(row, c++);
    h.p2pId = res.String(row, c++);
    h.isolationId = res.String(row, c++);
    h.address = res.String(row, c++);
    h.startMs = res.Int(row, c++);
    r.endMs = res.Int(row, c++);
    r.ended = res.String(row, c++);
    for (std::string& f : r.facts) {
        f = res.String(row, c++);
    }
    r.lines = withLines ? res.String(row, c) : std::string();
}

} // namespace

const char* PgTestRecords::CreateTableSql()
{
    // Built once and kept for the whole program, so the returned pointer stays valid; the mac
    // index, like Search, needs one fact column named mac.
    static const std::string sql = [] {
        std::string s = "CREATE TABLE IF NOT EXISTS benchmate_test_records("
                        "id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
                        "station text NOT NULL,station_address text NOT NULL,operator text NOT NULL,"
                        "window_no integer NOT NULL,serial text NOT NULL,model text NOT NULL,p2pid text NOT NULL,"
                        "isolation_id text NOT NULL,address text NOT NULL,start_ms bigint NOT NULL,"
                        "end_ms bigint NOT NULL,ended text NOT NULL";
        for (const TestFactColumn& f : kTestFactColumns) {
            s += ",";
            s += f.column;
            s += " text NOT NULL";
        }
        s += ",lines text NOT NULL);"
             "CREATE INDEX IF NOT EXISTS benchmate_test_records_serial ON benchmate_test_records(lower(serial));"
             "CREATE INDEX IF NOT EXISTS benchmate_test_records_p2pid ON benchmate_test_records(lower(p2pid));"
             "CREATE INDEX IF NOT EXISTS benchmate_test_records_mac ON benchmate_test_records(lower(mac));"
             "CREATE INDEX IF NOT EXISTS benchmate_test_records_start ON benchmate_test_records(start_ms);";
        return s;
    }();
    return sql.c_str();
}

PgTestRecords::PgTestRecords(std::string uri) : uri_(std::move(uri)) {}

PgTestRecords::~PgTestRecords() = default;

std::string PgTestRecords::Describe() const
{
    return "benchmate_test_records@" + PgConnection::Describe(uri_);
}

// Forgets the version check with the connection, so the next Connect checks the tables again.
void PgTestRecords::Drop()
{
    db_.reset();
    tableReady_ = false;
}

bool PgTestRecords::Connect(std::string& why)
{
    // A connection that broke in an earlier call is replaced, not reused.
    if (db_ != nullptr && db_->IsBroken()) {
        Drop();
    }
    if (db_ == nullptr) {
        db_ = PgConnection::Open(uri_, &why);
        if (db_ == nullptr) {
            return false;
        }
        // Texts then go and come as UTF-8 whatever the server's default encoding is.
        PgResult r = db_->Exec("SET client_encoding TO 'UTF8'");
        if (!r.Ok()) {
            why = r.Message();
            Drop();
            return false;
        }
    }
    if (!tableReady_) {
        // The table is one of the versioned ones (benchmate-pool pg-init makes it).
        std::string error;
        const int version = PgSchema::Version(*db_, &error);
        // Any other version, older or newer, is refused; -1 passes on the read error, and 0 reads
        // as "version 0".
        if (version != PgSchema::kVersion) {
            why = version < 0
                      ? error
                      : "the database's tables are version " + std::to_string(version) + ", this program needs " +
                            std::to_string(PgSchema::kVersion) + " (benchmate-pool pg-init)";
            Drop();
            return false;
        }
        tableReady_ = true;
    }
    return true;
}

bool PgTestRecords::Write(const std::vector<TestRecord*>& records, std::string& why)
{
    std::lock_guard lock(mutex_);
    if (!Connect(why)) {
        return false;
    }
    // The placeholders are 12 head values plus kTestFactCount facts plus lines: with 3 facts, $1
    // to $16.
    static const std::string insert = [] {
        std::string marks;
        const int n = 12 + static_cast<int>(kTestFactCount) + 1;
        for (int i = 1; i <= n; ++i) {
            marks += (i == 1 ? "$" : ",$") + std::to_string(i);
        }
        return std::string("INSERT INTO benchmate_test_records(") + kHeadColumns + FactColumns() + ",lines) VALUES(" +
               marks + ") RETURNING id";
    }();
    // Splits the same column list on its commas into col=$i, numbered in bind order: with 3 facts,
    // SET station=$1,...,lines=$16 WHERE id=$17.
    static const std::string update = [] {
        std::string sets;
        int i = 1;
        std::string columns = std::string(kHeadColumns) + FactColumns() + ",lines";
        size_t from = 0;
        while (from <= columns.size()) {
            const size_t comma = columns.find(',', from);
            const std::string c = columns.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
            sets += (sets.empty() ? "" : ",") + c + "=$" + std::to_string(i++);
            if (comma == std::string::npos) {
                break;
            }
            from = comma + 1;
        }
        return "UPDATE benchmate_test_records SET " + sets + " WHERE id=$" + std::to_string(i);
    }();
    // New ids are kept aside until the commit, so after a rollback every record's id is still 0
    // and a retry inserts them again.
    std::vector<std::pair<TestRecord*, int64_t>> inserted;
    PgTransaction tx(*db_);
    // The timeout holds only inside this transaction.
    PgResult r = tx.Begin("SET LOCAL statement_timeout = 10000");
    bool ok = r.Ok();
    // The loop stops at the first failed statement; the rest of the batch is not sent.
    for (size_t i = 0; ok && i < records.size(); ++i) {
        TestRecord& t = *records[i];
        PgParams p;
        BindRecord(p, t);
        // id 0 marks a record that has never been stored.
        if (t.id == 0) {
            r = db_->Exec(insert, p);
            ok = r.Ok() && r.Rows() == 1;
            if (ok) {
                inserted.emplace_back(&t, r.Int(0, 0));
            }
        } else {
            p.Int(t.id);
            r = db_->Exec(update, p);
            ok = r.Ok();
        }
    }
    ok = ok && tx.Commit(&r);
    if (!ok) {
        // Takes the connection's own message when the failed result carries none.
        why = r.Message().empty() ? db_->ErrorMessage() : r.Message();
        tx.Rollback();
        if (db_->IsBroken()) {
            Drop();
        }
        return false;
    }
    for (auto& [t, id] : inserted) {
        t->id = id;
    }
    return true;
}

// where is pasted into the SQL text, so values must come in through params; limit 0 means no
// limit, and the callback returns false to stop reading rows.
bool PgTestRecords::Select(const std::string& where, PgParams& params, bool withLines, size_t limit,
                           const std::function<bool(const TestRecord&)>& row, std::string& why)
{
    std::lock_guard lock(mutex_);
    if (!Connect(why)) {
        return false;
    }
    std::string sql =
        "SELECT " + SelectColumns(withLines) + " FROM benchmate_test_records WHERE " + where + " ORDER BY start_ms,id";
    if (limit > 0) {
        sql += " LIMIT " + std::to_string(limit);
    }
    PgResult r = db_->Exec(sql, params);
    if (!r.Ok()) {
        why = r.Message();
        if (db_->IsBroken()) {
            Drop();
        }
        return false;
    }
    // One record is reused for every row, so a callback copies whatever it keeps.
    TestRecord t;
    for (int i = 0; i < r.Rows(); ++i) {
        ReadRow(r, i, withLines, t);
        if (!row(t)) {
            break;
        }
    }
    return true;
}

bool PgTestRecords::Search(const std::string& key, size_t limit, std::vector<TestRecord>& out, std::string& why)
{
    // The exact search runs first, and the slower prefix search runs only when it finds nothing.
    const std::string first = TestRecordSearchKey(key);
    auto collect = [&](const TestRecord& t) {
        out.push_back(t);
        return true;
    };
    PgParams exact;
    exact.Text(first);
    const size_t before = out.size();
    if (!Select("lower(serial)=lower($1) OR lower(p2pid)=lower($1) OR lower(mac)=lower($1)", exact, false, limit,
                collect, why)) {
        return false;
    }
    // An empty key stops here, because the pattern "%" would match every row.
    if (out.size() > before || first.empty()) {
        return true;
    }
    // No test has the whole key: the tests it begins (a scan; the exact key above is indexed).
    std::string pattern;
    // Escapes LIKE's wildcards with its default backslash and lowercases to match lower(...);
    // "AB_1" becomes "ab\_1%".
    for (const char c : first) {
        if (c == '%' || c == '_' || c == '\\') {
            pattern += '\\';
        }
        pattern += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    PgParams prefix;
    prefix.Text(pattern + "%");
    return Select("lower(serial) LIKE $1 OR lower(p2pid) LIKE $1 OR lower(mac) LIKE $1", prefix, false, limit, collect,
                  why);
}

bool PgTestRecords::SearchDates(int64_t fromMs, int64_t toMs, size_t limit, std::vector<TestRecord>& out,
                                std::string& why)
{
    PgParams p;
    p.Int(fromMs).Int(toMs);
    // The range is half-open: start_ms from fromMs up to, but not including, toMs.
    return Select(
        "start_ms>=$1 AND start_ms<$2", p, false, limit,
        [&](const TestRecord& t) {
            out.push_back(t);
            return true;
        },
        why);
}

bool PgTestRecords::Read(int64_t id, TestRecord& out, std::string& why)
{
    PgParams p;
    p.Int(id);
    bool found = false;
    // Stops after the first row. A missing id returns false without touching why.
    const bool ok = Select(
        "id=$1", p, true, 1,
        [&](const TestRecord& t) {
            out = t;
            found = true;
            return false;
        },
        why);
    return ok && found;
}

bool PgTestRecords::Export(int64_t fromMs, int64_t toMs, const std::function<bool(const TestRecord&)>& row,
                           std::string& why)
{
    // Day by day: a year's export never holds more than a day of tests in memory.
    constexpr int64_t kDayMs = 86400000LL;
    // From 0 to a day and a half there are two queries, [0,86400000) and [86400000,129600000);
    // when fromMs is not below toMs, nothing runs and the call returns true.
    for (int64_t from = fromMs; from < toMs; from += kDayMs) {
        PgParams p;
        p.Int(from).Int(std::min(from + kDayMs, toMs));
        bool go = true;
        if (!Select(
                "start_ms>=$1 AND start_ms<$2", p, true, 0,
                [&](const TestRecord& t) {
                    go = row(t);
                    return go;
                },
                why)) {
            return false;
        }
        // A callback that returns false ends the whole export, which still counts as success.
        if (!go) {
            break;
        }
    }
    return true;
}
