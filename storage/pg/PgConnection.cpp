/*
 * Wraps libpq for the shared database, with every parameter and result in PostgreSQL's binary
 * format. PgParams and PgCopyRows encode values big-endian with PutBig, and PgResult decodes them
 * with GetBig, where timestamps count microseconds from 2000 while the callers pass seconds from
 * 1970. PgConnection::Open connects with a deadline and cancel polling and then pins the session's
 * settings. Exec and Pipeline run statements with binary results, and any step that leaves libpq
 * out of step marks the connection broken. PgTransaction ends whatever it began, rolling back
 * unless Commit ran.
 */
#include "storage/pg/PgConnection.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace {

// Type oids of the parameters (pg_type.dat).
constexpr Oid kBoolOid = 16;
constexpr Oid kByteaOid = 17;
constexpr Oid kInt8Oid = 20;
constexpr Oid kInt2Oid = 21;
constexpr Oid kInt4Oid = 23;
constexpr Oid kTextOid = 25;
constexpr Oid kTimestampTzOid = 1184;
constexpr Oid kByteaArrayOid = 1001;
constexpr Oid kInt8ArrayOid = 1016;
constexpr Oid kTimestampTzArrayOid = 1185;

// Seconds from 1970-01-01 to 2000-01-01, where binary timestamps count from.
constexpr int64_t kPgEpochSeconds = 946684800;

// Appends the low bytes of v, most significant first: 0x0102 with 4 bytes gives 00 00 01 02.
void PutBig(std::string& out, uint64_t v, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i) {
        out += static_cast<char>((v >> (8 * i)) & 0xFF);
    }
}

uint64_t GetBig(const char* p, int bytes)
{
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) {
        v = (v << 8) | static_cast<unsigned char>(p[i]);
    }
    return v;
}

// Trims trailing newlines and spaces from a libpq message and turns any newline inside it into a
// space, so the message fits on one log line.
std::string OneLine(const char* text)
{
    std::string s = text != nullptr ? text : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) {
        s.pop_back();
    }
    for (char& c : s) {
        if (c == '\n') {
            c = ' ';
        }
    }
    return s;
}

// Header of a one-dimensional binary array: dimensions, null flag and element oid; then length and
// lower bound 1 only when it is not empty. Three items give 1,0,oid,3,1; no items give 0,0,oid, an
// empty array.
std::string ArrayHeader(Oid element, size_t count)
{
    std::string out;
    PutBig(out, count == 0 ? 0 : 1, 4); // dimensions
    PutBig(out, 0, 4);                  // no NULLs
    PutBig(out, element, 4);
    if (count != 0) {
        PutBig(out, count, 4);
        PutBig(out, 1, 4); // lower bound
    }
    return out;
}

} // namespace

// ---------------------------------------------------------------------------------------

PgResult::~PgResult()
{
    PQclear(r_);
}

// Clears its own result before taking the other's, which is left empty.
PgResult& PgResult::operator=(PgResult&& other) noexcept
{
    if (this != &other) {
        PQclear(r_);
        r_ = other.r_;
        other.r_ = nullptr;
    }
    return *this;
}

// An empty result (never run, or aborted in a pipeline) counts as a failure.
bool PgResult::Ok() const
{
    if (r_ == nullptr) {
        return false;
    }
    ExecStatusType s = PQresultStatus(r_);
    return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK;
}

std::string PgResult::SqlState() const
{
    const char* s = r_ != nullptr ? PQresultErrorField(r_, PG_DIAG_SQLSTATE) : nullptr;
    return s != nullptr ? s : "";
}

std::string PgResult::Message() const
{
    return r_ != nullptr ? OneLine(PQresultErrorMessage(r_)) : "no result";
}

int PgResult::Rows() const
{
    return r_ != nullptr ? PQntuples(r_) : 0;
}

bool PgResult::IsNull(int row, int col) const
{
    return PQgetisnull(r_, row, col) != 0;
}

std::string_view PgResult::Bytes(int row, int col) const
{
    if (IsNull(row, col)) {
        return {};
    }
    return {PQgetvalue(r_, row, col), static_cast<size_t>(PQgetlength(r_, row, col))};
}

// A NULL reads as 0; bool, int2 and int4 are read at their own width with the sign kept, and any
// other type is read as 8 bytes.
int64_t PgResult::Int(int row, int col) const
{
    if (IsNull(row, col)) {
        return 0;
    }
    const char* p = PQgetvalue(r_, row, col);
    switch (PQftype(r_, col)) {
    case kBoolOid:
        return p[0] != 0 ? 1 : 0;
    case kInt2Oid:
        return static_cast<int16_t>(GetBig(p, 2));
    case kInt4Oid:
        return static_cast<int32_t>(GetBig(p, 4));
    default:
        return static_cast<int64_t>(GetBig(p, 8));
    }
}

// Seconds since 1970 from a binary timestamp. For example, -1500000 µs divides to -1 with a
// remainder of -500000, so seconds becomes -2, giving 946684798.
int64_t PgResult::Time(int row, int col) const
{
    if (IsNull(row, col)) {
        return 0;
    }
    const int64_t micros = static_cast<int64_t>(GetBig(PQgetvalue(r_, row, col), 8));
    // Floor division, so a time before 2000 is not a second late.
    int64_t seconds = micros / 1000000;
    if (micros % 1000000 < 0) {
        --seconds;
    }
    return seconds + kPgEpochSeconds;
}

std::string PgResult::Tag() const
{
    return r_ != nullptr ? PQcmdStatus(r_) : "";
}

// PQcmdTuples gives an empty string for commands that report no count; that is read as 0.
int64_t PgResult::Affected() const
{
    const char* n = r_ != nullptr ? PQcmdTuples(r_) : "";
    return *n != '\0' ? std::strtoll(n, nullptr, 10) : 0;
}

// ---------------------------------------------------------------------------------------

void PgParams::Add(unsigned int type, std::string bytes, int format)
{
    // All four arrays grow together, so index i of each describes parameter i+1.
    lengths_.push_back(static_cast<int>(bytes.size()));
    values_.push_back(std::move(bytes));
    types_.push_back(type);
    formats_.push_back(format);
}

PgParams& PgParams::Bytes(std::string_view v)
{
    Add(kByteaOid, std::string(v), 1);
    return *this;
}

// Text goes in binary format too, where the binary form of text is its raw bytes, in the session's
// GBK.
PgParams& PgParams::Text(std::string_view v)
{
    Add(kTextOid, std::string(v), 1);
    return *this;
}

PgParams& PgParams::Int(int64_t v)
{
    std::string b;
    PutBig(b, static_cast<uint64_t>(v), 8);
    Add(kInt8Oid, std::move(b), 1);
    return *this;
}

PgParams& PgParams::Int4(int32_t v)
{
    std::string b;
    PutBig(b, static_cast<uint32_t>(v), 4);
    Add(kInt4Oid, std::move(b), 1);
    return *this;
}

PgParams& PgParams::ByteaArray(const std::vector<std::string_view>& items)
{
    std::string b = ArrayHeader(kByteaOid, items.size());
    for (std::string_view item : items) {
        PutBig(b, item.size(), 4);
        b.append(item);
    }
    Add(kByteaArrayOid, std::move(b), 1);
    return *this;
}

PgParams& PgParams::IntArray(const std::vector<int64_t>& items)
{
    std::string b = ArrayHeader(kInt8Oid, items.size());
    for (int64_t item : items) {
        // Every element is its 4-byte length (8), then the value.
        PutBig(b, 8, 4);
        PutBig(b, static_cast<uint64_t>(item), 8);
    }
    Add(kInt8ArrayOid, std::move(b), 1);
    return *this;
}

PgParams& PgParams::TimeArray(const std::vector<int64_t>& seconds)
{
    std::string b = ArrayHeader(kTimestampTzOid, seconds.size());
    for (int64_t s : seconds) {
        PutBig(b, 8, 4);
        // Converted to microseconds since 2000, the form Time reads back.
        PutBig(b, static_cast<uint64_t>((s - kPgEpochSeconds) * 1000000), 8);
    }
    Add(kTimestampTzArrayOid, std::move(b), 1);
    return *this;
}

// The pointers are rebuilt on each call and stay valid until another Add moves the strings.
const char* const* PgParams::Values()
{
    pointers_.clear();
    for (const std::string& v : values_) {
        pointers_.push_back(v.data());
    }
    return pointers_.data();
}

// ---------------------------------------------------------------------------------------

PgCopyRows::PgCopyRows()
{
    // The 11-byte COPY BINARY signature, then a zero flags word and a zero header-extension
    // length.
    data_.append("PGCOPY\n\377\r\n\0", 11);
    PutBig(data_, 0, 4); // flags
    PutBig(data_, 0, 4); // header extension
}

// Each row starts with its field count; the fields that follow must match it in number and in the
// table's column order.
void PgCopyRows::Row(int16_t fields)
{
    PutBig(data_, static_cast<uint16_t>(fields), 2);
}

void PgCopyRows::Bytes(std::string_view v)
{
    PutBig(data_, v.size(), 4);
    data_.append(v);
}

void PgCopyRows::Int4(int32_t v)
{
    PutBig(data_, 4, 4);
    PutBig(data_, static_cast<uint32_t>(v), 4);
}

void PgCopyRows::Time(int64_t seconds)
{
    PutBig(data_, 8, 4);
    PutBig(data_, static_cast<uint64_t>((seconds - kPgEpochSeconds) * 1000000), 8);
}

// A length of -1 marks a NULL, with no bytes after it.
void PgCopyRows::Null()
{
    PutBig(data_, 0xFFFFFFFFu, 4);
}

// The -1 trailer is appended once, however often this is called.
const std::string& PgCopyRows::Finish()
{
    if (!finished_) {
        PutBig(data_, 0xFFFF, 2);
        finished_ = true;
    }
    return data_;
}

// ---------------------------------------------------------------------------------------

PgConnection::~PgConnection()
{
    PQfinish(c_);
}

namespace {

using Clock = std::chrono::steady_clock;

// One attempt, polled so that a stop does not wait for a host that does not answer.
pg_conn* Connect(const char* const* keys, const char* const* values, Clock::time_point deadline,
                 const std::atomic<bool>* cancel, std::string* error)
{
    // The 1 expands the dbname value as a URI, so the settings inside it override the earlier
    // keys, and the keys after dbname override the URI.
    pg_conn* c = PQconnectStartParams(keys, values, 1);
    auto fail = [&](const std::string& why) -> pg_conn* {
        *error = why;
        PQfinish(c);
        return nullptr;
    };
    if (c == nullptr) {
        return fail("out of memory");
    }
    if (PQstatus(c) == CONNECTION_BAD) {
        return fail(OneLine(PQerrorMessage(c)));
    }
    // A freshly started connection is polled as though the last answer had been
    // PGRES_POLLING_WRITING.
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    while (state != PGRES_POLLING_OK) {
        if (state == PGRES_POLLING_FAILED) {
            return fail(OneLine(PQerrorMessage(c)));
        }
        if (cancel != nullptr && cancel->load()) {
            return fail("cancelled");
        }
        if (Clock::now() >= deadline) {
            return fail("timeout expired");
        }
        pollfd p{PQsocket(c), static_cast<short>(state == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
        // Waits at most 100 ms, so cancel and the deadline are checked at least that often; EINTR
        // just polls again.
        const int ready = poll(&p, 1, 100);
        if (ready > 0) {
            state = PQconnectPoll(c);
        } else if (ready < 0 && errno != EINTR) {
            return fail("poll failed");
        }
    }
    return c;
}

} // namespace

// Connects within kConnectTimeoutMs, refuses a URI that holds a password, and returns a connection
// only after PinSession has found it writable; every failure returns null, with the reason in
// error if given.
std::unique_ptr<PgConnection> PgConnection::Open(const std::string& uri, std::string* error,
                                                 const std::atomic<bool>* cancel)
{
    // Defaults first, then the URI (which may override them), then what the station relies on:
    // every text it exchanges is GBK. A network that dies silently is noticed within about
    // 5 s: keepalive probes after 3 s at rest (the wait for an answer included), and
    // tcp_user_timeout for data sent and never acknowledged; a camera asks again meanwhile.
    const char* keys[] = {"target_session_attrs",
                          "keepalives_idle",
                          "keepalives_interval",
                          "keepalives_count",
                          "tcp_user_timeout",
                          "application_name",
                          "dbname",
                          "client_encoding",
                          nullptr,
                          nullptr};
    // The URI is passed as dbname so that it expands in place; slot 8 stays free for the retry and
    // slot 9 always ends the list.
    const char* values[] = {"read-write", "3", "1", "2", "5000", "benchmate", uri.c_str(), "GBK", nullptr, nullptr};
    auto fail = [&](const std::string& why) -> std::unique_ptr<PgConnection> {
        if (error != nullptr) {
            *error = why;
        }
        return nullptr;
    };
    // libpq's message about a URI it cannot read may quote part of it, a password included.
    char* parseError = nullptr;
    PQconninfoOption* parsed = PQconninfoParse(uri.c_str(), &parseError);
    PQfreemem(parseError);
    if (parsed == nullptr) {
        return fail("the connection URI cannot be read");
    }
    // wantsWritable stays true unless the URI asks for session attributes other than read-write or
    // primary; only then is the retry below worth making.
    bool password = false;
    bool wantsWritable = true;
    for (PQconninfoOption* o = parsed; o->keyword != nullptr; ++o) {
        const bool set = o->val != nullptr && *o->val != '\0';
        password = password || (std::strcmp(o->keyword, "password") == 0 && set);
        if (std::strcmp(o->keyword, "target_session_attrs") == 0 && set) {
            wantsWritable = std::strcmp(o->val, "read-write") == 0 || std::strcmp(o->val, "primary") == 0;
        }
    }
    PQconninfoFree(parsed);
    // A password belongs in libpq's password or service file, not in a setting that is
    // copied between stations and shown in editors.
    if (password) {
        return fail(kPasswordInUri);
    }
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kConnectTimeoutMs);
    std::string why;
    if (pg_conn* c = Connect(keys, values, deadline, cancel, &why)) {
        std::unique_ptr<PgConnection> db(new PgConnection(c));
        why = db->PinSession();
        return why.empty() ? std::move(db) : fail(why);
    }
    // libpq refuses a read-only server in words of its own, translated with the locale: a
    // second attempt that takes any server tells whether that was the reason, within the same
    // time.
    if (wantsWritable && !(cancel != nullptr && cancel->load()) && Clock::now() < deadline) {
        // The later entry overrides the first target_session_attrs, so this attempt accepts a
        // standby too.
        keys[8] = "target_session_attrs";
        values[8] = "any";
        std::string ignored;
        if (pg_conn* c = Connect(keys, values, deadline, cancel, &ignored)) {
            // The temporary connection is closed right after the check; only kReadOnly replaces
            // the first error message.
            if (PgConnection(c).PinSession() == kReadOnly) {
                why = kReadOnly;
            }
        }
    }
    return fail(why);
}

// Returns an empty string when the session is set up and writable, kReadOnly for a standby or a
// read-only default, and otherwise the server's error.
std::string PgConnection::PinSession()
{
    // One round trip; a failed SET ends the script, so the last result is then its error.
    const std::string sql = "SET default_transaction_isolation = 'read committed'; "
                            "SET synchronous_commit = on; "
                            "SET statement_timeout = " +
                            std::to_string(kStatementTimeoutMs) +
                            "; "
                            "SET idle_in_transaction_session_timeout = " +
                            std::to_string(kIdleInTransactionTimeoutMs) +
                            "; "
                            "SELECT pg_is_in_recovery(), current_setting('transaction_read_only')";
    PgResult r = Script(sql);
    if (!r.Ok() || r.Rows() != 1) {
        return "the session's settings were refused: " + r.Message();
    }
    // Text results of a simple query.
    if (r.Bytes(0, 0) != "f" || r.Bytes(0, 1) != "off") {
        return kReadOnly;
    }
    return "";
}

// Gives "host[:port]/db" for messages, leaving out user and password; a URI that cannot be parsed
// gives an empty string.
std::string PgConnection::Describe(const std::string& uri)
{
    char* err = nullptr;
    PQconninfoOption* opts = PQconninfoParse(uri.c_str(), &err);
    // The parser's message may quote part of the URI, a password included: never shown.
    PQfreemem(err);
    if (opts == nullptr) {
        return "";
    }
    std::string host;
    std::string port;
    std::string db;
    std::string user;
    for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
        if (o->val == nullptr) {
            continue;
        }
        if (std::strcmp(o->keyword, "host") == 0) {
            host = o->val;
        } else if (std::strcmp(o->keyword, "port") == 0) {
            port = o->val;
        } else if (std::strcmp(o->keyword, "dbname") == 0) {
            db = o->val;
        } else if (std::strcmp(o->keyword, "user") == 0) {
            user = o->val;
        }
    }
    PQconninfoFree(opts);
    if (host.empty()) {
        host = "localhost";
    }
    if (db.empty()) {
        db = user; // libpq's own default
    }
    return host + (port.empty() ? "" : ":" + port) + "/" + db;
}

PgResult PgConnection::Exec(const std::string& sql)
{
    // Extended protocol even without parameters, so rows come in binary.
    return PgResult(PQexecParams(c_, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 1));
}

PgResult PgConnection::Exec(const std::string& sql, PgParams& params)
{
    return PgResult(PQexecParams(c_, sql.c_str(), params.Count(), params.Types(), params.Values(), params.Lengths(),
                                 params.Formats(), 1));
}

// The simple protocol: several statements in one string, text results, and only the last result is
// returned.
PgResult PgConnection::Script(const std::string& sql)
{
    return PgResult(PQexec(c_, sql.c_str()));
}

// A COPY statement that does not enter copy mode returns its own result; otherwise the data is
// sent and the last result of the COPY is returned.
PgResult PgConnection::CopyIn(const std::string& copySql, PgCopyRows& rows)
{
    pg_result* start = PQexec(c_, copySql.c_str());
    if (PQresultStatus(start) != PGRES_COPY_IN) {
        return PgResult(start);
    }
    PQclear(start);
    const std::string& data = rows.Finish();
    // Sent in pieces: libpq buffers each call whole.
    constexpr size_t kPiece = 1 << 20;
    bool sent = true;
    for (size_t at = 0; at < data.size() && sent; at += kPiece) {
        const size_t n = std::min(kPiece, data.size() - at);
        sent = PQputCopyData(c_, data.data() + at, static_cast<int>(n)) == 1;
    }
    // A failed send ends the copy with an error, so the server discards all of it and the last
    // result reports the failure.
    PQputCopyEnd(c_, sent ? nullptr : "copy aborted");
    PgResult last;
    while (pg_result* r = PQgetResult(c_)) {
        last = PgResult(r);
    }
    return last;
}

// Sends every statement before reading any answer, all in one round trip. results has one entry
// per statement; statements that were never sent or that were skipped after an earlier error keep
// an empty result, which FirstFailure reports.
std::vector<PgResult> PgConnection::Pipeline(const std::vector<Statement>& statements)
{
    std::vector<PgResult> results(statements.size());
    auto send = [&](const Statement& st) {
        return st.params != nullptr
                   ? PQsendQueryParams(c_, st.sql.c_str(), st.params->Count(), st.params->Types(), st.params->Values(),
                                       st.params->Lengths(), st.params->Formats(), 1)
                   : PQsendQueryParams(c_, st.sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 1);
    };
    if (PQenterPipelineMode(c_) != 1) {
        outOfStep_ = true;
        return results;
    }
    size_t sent = 0;
    // Sending stops at the first statement libpq refuses; the rest keep empty results.
    while (sent < statements.size() && send(statements[sent]) == 1) {
        ++sent;
    }
    if (PQpipelineSync(c_) != 1) {
        // outOfStep_ makes IsBroken true, so the caller drops this connection.
        outOfStep_ = true; // nothing more can be read in step: the connection goes
        return results;
    }
    for (size_t i = 0; i < sent; ++i) {
        pg_result* r = PQgetResult(c_);
        if (r == nullptr) {
            outOfStep_ = true;
            return results;
        }
        if (PQresultStatus(r) == PGRES_PIPELINE_ABORTED) {
            PQclear(r);
        } else {
            results[i] = PgResult(r);
        }
        // Each statement's results end with an empty one.
        while (pg_result* extra = PQgetResult(c_)) {
            PQclear(extra);
        }
    }
    pg_result* sync = PQgetResult(c_);
    if (sync == nullptr || PQresultStatus(sync) != PGRES_PIPELINE_SYNC) {
        outOfStep_ = true;
    }
    PQclear(sync);
    if (PQexitPipelineMode(c_) != 1) {
        outOfStep_ = true;
    }
    return results;
}

// Index of the first result that is not Ok, or -1 when every result is Ok.
int PgConnection::FirstFailure(const std::vector<PgResult>& results)
{
    for (size_t i = 0; i < results.size(); ++i) {
        if (!results[i].Ok()) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

bool PgConnection::IsBroken() const
{
    return outOfStep_ || PQstatus(c_) == CONNECTION_BAD;
}

bool PgConnection::Encrypted() const
{
    return PQsslInUse(c_) == 1;
}

std::string PgConnection::ErrorMessage() const
{
    return OneLine(PQerrorMessage(c_));
}

// ---------------------------------------------------------------------------------------

PgTransaction::~PgTransaction()
{
    Rollback();
}

PgResult PgTransaction::Begin()
{
    PgResult r = db_.Exec("BEGIN");
    open_ = r.Ok();
    return r;
}

// settings are sent in the same string as BEGIN; the transaction counts as open unless the
// connection itself broke, so the destructor rolls back a failed start.
PgResult PgTransaction::Begin(const std::string& settings)
{
    // One simple query: a failed setting leaves the transaction open (and failed), so it is
    // rolled back like any other.
    PgResult r = db_.Script("BEGIN; " + settings);
    open_ = !db_.IsBroken();
    return r;
}

bool PgTransaction::Commit(PgResult* result)
{
    // Cleared first: whatever COMMIT answers, the transaction is over and the destructor must not
    // send ROLLBACK.
    open_ = false;
    PgResult r = db_.Exec("COMMIT");
    // COMMIT of a transaction that failed answers ROLLBACK, successfully.
    const bool committed = r.Ok() && r.Tag() == "COMMIT";
    if (result != nullptr) {
        *result = std::move(r);
    }
    return committed;
}

// Sends ROLLBACK only when a transaction is open and the connection still works, so it can be
// called repeatedly and ends up in the destructor.
void PgTransaction::Rollback()
{
    if (open_) {
        open_ = false;
        if (!db_.IsBroken()) {
            db_.Exec("ROLLBACK");
        }
    }
}
