#pragma once

// What the parts of PgPoolStore share: one try of an operation, when to try again, when the
// link is lost, and the history's columns. Included by PgPoolStore*.cpp only.

#include "storage/pg/PgConnection.h"
#include "storage/pg/PgLink.h"
#include "storage/pg/PgPoolStore.h"

#include <string>
#include <utility>

struct PgPoolStore::Attempt {
    bool done = false;
    bool again = false; // changed by another station between our look-up and our write
    PgResult failed;

    static Attempt Done()
    {
        Attempt a;
        a.done = true;
        return a;
    }
    static Attempt Fail(PgResult r)
    {
        Attempt a;
        a.failed = std::move(r);
        return a;
    }
    static Attempt Again()
    {
        Attempt a;
        a.again = true;
        return a;
    }
};

namespace pgpool {

// Deadlock, serialization failure, and a unique key another station took while we wrote (a
// camera recorded, an identity added): the next try sees what it wrote.
inline bool Retryable(const std::string& state)
{
    return state == "40P01" || state == "40001" || state == "23505";
}

// The connection is gone or going: a lost link (class 08), a server shutting down or
// restarting (57P01-57P05), a server that has become read-only (25006: a standby after a
// failover), or a failure of libpq's own without a server's answer (a send into a closed
// socket leaves the connection looking good until the next read).
inline bool LinkLost(const PgConnection& db, const std::string& state)
{
    return db.IsBroken() || state.empty() || state.rfind("08", 0) == 0 || state.rfind("57P", 0) == 0 ||
           state == "25006";
}

// A transaction of a long operation (imports, duplicate checks, moving in): its isolation
// stated, its own statement time-out.
inline PgResult BeginLong(PgTransaction& tx)
{
    return tx.Begin("SET TRANSACTION ISOLATION LEVEL READ COMMITTED; SET LOCAL statement_timeout = " +
                    std::to_string(PgPoolStore::kLongTimeoutMs));
}

// BeginLong, then the operation's rows copied into the temporary table `create` makes (named
// `table`, dropped at the end of the transaction), analysed when the queries on it join.
inline PgResult BeginWithRows(PgTransaction& tx, PgConnection& db, const char* create, const std::string& table,
                              PgCopyRows& rows, bool analyze)
{
    PgResult r = BeginLong(tx);
    if (r.Ok()) {
        r = db.Exec(create);
    }
    if (r.Ok()) {
        r = db.CopyIn("COPY " + table + " FROM STDIN (FORMAT binary)", rows);
    }
    if (r.Ok() && analyze) {
        r = db.Exec("ANALYZE " + table);
    }
    return r;
}

inline constexpr const char* kHistoryColumns =
    "serial_no, p2pid, p2pdata, uuid, device_type, import_time, alloc_time, upload_time, station";

// A row of kHistoryColumns from column `first` on.
inline PgHistoryRecord ReadHistory(const PgResult& r, int row, int type, int first = 0)
{
    PgHistoryRecord h;
    h.type = type;
    h.serialNo = r.String(row, first + 0);
    h.p2pid = r.String(row, first + 1);
    h.p2pdata = r.String(row, first + 2);
    h.uuid = r.String(row, first + 3);
    h.deviceType = r.String(row, first + 4);
    h.importTime = r.Time(row, first + 5);
    h.allocTime = r.Time(row, first + 6);
    h.uploadTime = r.Time(row, first + 7);
    h.station = r.String(row, first + 8);
    return h;
}

} // namespace pgpool

template <class Body> PgPoolStore::Outcome PgPoolStore::Run(const char* what, Body&& body)
{
    PgLink::Session session = link_.Acquire();
    if (!session) {
        lastError_ = std::string(what) + ": not connected to " + link_.Describe();
        return Outcome::Down;
    }
    for (int attempt = 1;; ++attempt) {
        Attempt a = body(*session);
        if (a.done) {
            return Outcome::Ok;
        }
        if (!a.again && pgpool::LinkLost(*session, a.failed.SqlState())) {
            lastError_ = std::string(what) + ": " + a.failed.Message();
            session.Failed(lastError_);
            return Outcome::Down;
        }
        if ((a.again || pgpool::Retryable(a.failed.SqlState())) && attempt < kAttempts) {
            continue;
        }
        lastError_ =
            std::string(what) + ": " + (a.again ? "changed by another station in every attempt" : a.failed.Message());
        return Outcome::Failed;
    }
}
