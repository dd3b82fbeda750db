#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct pg_conn;
struct pg_result;

// One result of libpq, freed with it. Rows come in binary format: bytea and text columns are
// their bytes as stored (P2P IDs and data are GBK bytes and are never re-encoded), integers and
// times are decoded here.
class PgResult {
public:
    PgResult() = default;
    explicit PgResult(pg_result* r) : r_(r) {}
    ~PgResult();
    PgResult(PgResult&& other) noexcept : r_(other.r_) { other.r_ = nullptr; }
    PgResult& operator=(PgResult&& other) noexcept;
    PgResult(const PgResult&) = delete;
    PgResult& operator=(const PgResult&) = delete;

    // The command or query succeeded (rows or not).
    bool Ok() const;
    // SQLSTATE of a failure ("40P01"), "" when none was given (a lost connection).
    std::string SqlState() const;
    // The server's or libpq's message, one line.
    std::string Message() const;
    int Rows() const;
    bool IsNull(int row, int col) const;
    std::string_view Bytes(int row, int col) const;
    std::string String(int row, int col) const { return std::string(Bytes(row, col)); }
    // int2, int4, int8 or bool as a number.
    int64_t Int(int row, int col) const;
    // timestamptz as seconds since 1970 UTC; 0 for NULL.
    int64_t Time(int row, int col) const;
    // The command tag ("COMMIT", "INSERT 0 5").
    std::string Tag() const;
    // Rows a command touched (INSERT, DELETE, COPY).
    int64_t Affected() const;

private:
    pg_result* r_ = nullptr;
};

// Parameters of one statement. Bytes go as binary bytea (or text for text columns), never
// spliced into the SQL.
class PgParams {
public:
    PgParams& Bytes(std::string_view v);                              // bytea
    PgParams& Text(std::string_view v);                               // text, in the connection's client encoding
    PgParams& Int(int64_t v);                                         // int8
    PgParams& Int4(int32_t v);                                        // int4
    PgParams& ByteaArray(const std::vector<std::string_view>& items); // bytea[]
    PgParams& IntArray(const std::vector<int64_t>& items);            // int8[]
    PgParams& TimeArray(const std::vector<int64_t>& seconds);         // timestamptz[]

    int Count() const { return static_cast<int>(values_.size()); }
    const unsigned int* Types() const { return types_.data(); }
    const int* Lengths() const { return lengths_.data(); }
    const int* Formats() const { return formats_.data(); }
    const char* const* Values();

private:
    void Add(unsigned int type, std::string bytes, int format);
    std::vector<std::string> values_;
    std::vector<unsigned int> types_;
    std::vector<int> lengths_;
    std::vector<int> formats_;
    std::vector<const char*> pointers_;
};

// Rows for COPY ... FROM STDIN (FORMAT binary), built in memory and sent in one go.
class PgCopyRows {
public:
    PgCopyRows();
    // Starts a row of `fields` columns; one call per column follows.
    void Row(int16_t fields);
    void Bytes(std::string_view v); // bytea or text
    void Int4(int32_t v);
    void Time(int64_t seconds); // timestamptz
    void Null();
    // The whole stream with its trailer.
    const std::string& Finish();

private:
    std::string data_;
    bool finished_ = false;
};

// One libpq connection. Opened from a connection URI whose password, if any, libpq reads from
// its own password or service files; the URI itself is never logged or shown (Describe shows
// host, port and database only).
class PgConnection {
public:
    ~PgConnection();
    PgConnection(const PgConnection&) = delete;
    PgConnection& operator=(const PgConnection&) = delete;

    // nullptr with *error set when the server cannot be reached or refuses, is read-only
    // (kReadOnly), or the URI holds a password (kPasswordInUri). The session speaks
    // GBK (client_encoding), so text parameters, text columns and the server's messages are in
    // the station's text.
    // libpq is asked for a read-write server (target_session_attrs, which the URI may set), so
    // of several hosts the primary is taken. The session's rules are then set in one round trip
    // (below), so none comes from the server's or the database's defaults.
    // A connection attempt gives up after kConnectTimeoutMs, or as soon as *cancel is set.
    static std::unique_ptr<PgConnection> Open(const std::string& uri, std::string* error,
                                              const std::atomic<bool>* cancel = nullptr);
    static constexpr int kConnectTimeoutMs = 10000;
    // Every statement's limit unless its transaction sets another (SET LOCAL): a hand-out's
    // statements take milliseconds; a lock wait longer than this is an answer the camera
    // should not wait for.
    static constexpr int kStatementTimeoutMs = 3000;
    // A station cut off inside a transaction releases its row locks after this instead of when
    // the server's TCP notices (hours); well above any pause of the station's own inside one.
    static constexpr int kIdleInTransactionTimeoutMs = 10000;
    // The error of a standby, a server in recovery or a read-only database: writes would fail,
    // so it is refused as an unreachable one is, whatever target_session_attrs the URI says.
    static constexpr const char* kReadOnly =
        "the server is read-only (a standby, or in recovery): the shared pool needs its primary";
    // The error of a URI that holds a password: refused, whatever the server would say.
    static constexpr const char* kPasswordInUri =
        "the connection URI holds a password: put it in libpq's password file (~/.pgpass) or a service file";
    // "host:port/database" of a URI, without user or password; "" when it cannot be read.
    static std::string Describe(const std::string& uri);

    PgResult Exec(const std::string& sql);
    PgResult Exec(const std::string& sql, PgParams& params);
    // Several statements without parameters (schema scripts); the last result.
    PgResult Script(const std::string& sql);
    // Runs a COPY ... FROM STDIN (FORMAT binary) with the rows; the COPY's result.
    PgResult CopyIn(const std::string& copySql, PgCopyRows& rows);

    // Statements sent together and answered in one round trip (libpq's pipeline mode), each
    // with its own result, in order. After a failure the later statements are not run: their
    // results are empty (not Ok, no SQLSTATE); FirstFailure finds the one to report.
    struct Statement {
        std::string sql;
        PgParams* params = nullptr;
    };
    std::vector<PgResult> Pipeline(const std::vector<Statement>& statements);
    // The index of the first result that is not Ok (an empty one only when no failure came
    // before it: the connection broke), or -1.
    static int FirstFailure(const std::vector<PgResult>& results);

    // The connection has broken (the server went away, a network failure).
    bool IsBroken() const;
    // The connection is encrypted (TLS).
    bool Encrypted() const;
    std::string ErrorMessage() const;

private:
    explicit PgConnection(pg_conn* c) : c_(c) {}
    // Sets the session's rules and checks that the server takes writes: "" when done, kReadOnly,
    // or the failure's message.
    std::string PinSession();
    pg_conn* c_;
    bool outOfStep_ = false; // a pipeline's answers did not come as sent: the connection is dropped
};

// Transaction of one operation on a connection: rolled back unless committed.
class PgTransaction {
public:
    explicit PgTransaction(PgConnection& db) : db_(db) {}
    ~PgTransaction();
    PgTransaction(const PgTransaction&) = delete;
    PgTransaction& operator=(const PgTransaction&) = delete;

    PgResult Begin();
    // BEGIN and the transaction's settings ("SET LOCAL ...") in one round trip.
    PgResult Begin(const std::string& settings);
    // true once the server has committed (false also for a transaction that had failed).
    bool Commit(PgResult* result = nullptr);
    void Rollback();
    // BEGIN and COMMIT sent in a pipeline: the transaction is open, or has ended.
    void Begun() { open_ = true; }
    void Ended() { open_ = false; }

private:
    PgConnection& db_;
    bool open_ = false;
};
