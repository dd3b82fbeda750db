/*
 * Moves a station's local history and pool into the shared identity table. InsertHistory and
 * InsertPool each judge repeats within the batch by the folded identity key. Each then copies the
 * batch into a temp table that is dropped at commit, classifies every row against
 * benchmate_identity in one query, and writes each class by passing its ords as an array. A write
 * that touches a different number of rows than were classified returns Attempt::Again to Run,
 * because another station changed those rows between the read and the write. Each attempt commits
 * as one transaction or not at all.
 */
#include "storage/pg/PgPoolStore.h"

#include "storage/IdTypes.h"

#include "storage/pg/PgConnection.h"
#include "storage/pg/PgPoolStoreRun.h"

#include <algorithm>
#include <optional>
#include <unordered_map>

// Moving a station's local history and pool into the shared tables.

namespace {

// The columns follow InsertHistory's copy order; identity_key and record_id are copied as nulls
// and filled inside the transaction by kKeyMoving and kNumberRecords.
const char* const kCreateMoving =
    "CREATE TEMP TABLE benchmate_moving (ord int4, serial_no bytea, p2pid bytea, p2pdata bytea, uuid bytea, "
    "device_type bytea, import_time timestamptz, alloc_time timestamptz, upload_time timestamptz, station text, "
    "identity_key text COLLATE \"C\", record_id bigint) ON COMMIT DROP";

// Record numbers in the local history's order, whether a record takes a pool row or a new one.
const char* const kNumberRecords =
    "UPDATE benchmate_moving m SET record_id = s.rid FROM "
    "(SELECT ord, nextval('benchmate_record_seq') AS rid FROM "
    "  (SELECT ord FROM benchmate_moving WHERE ord = ANY($2) ORDER BY ord) o) s WHERE m.ord = s.ord";

// The key comes from the database's own function, so the classification join and the writes match
// the rows by exactly the key the table is unique on.
const char* const kKeyMoving = "UPDATE benchmate_moving SET identity_key = benchmate_identity_key($1, p2pid)";

// Per record: the row of its identity (state, whose), and whether its camera is recorded.
const char* const kClassifyRecords =
    "SELECT m.ord, i.state, i.serial_no = m.serial_no, "
    "  EXISTS (SELECT 1 FROM benchmate_identity c WHERE c.id_type = $1 AND c.serial_no = m.serial_no) "
    "FROM benchmate_moving m LEFT JOIN benchmate_identity i ON i.id_type = $1 AND i.identity_key = m.identity_key";

// A record whose identity waits in the shared pool takes that row.
const char* const kRecordFromPool =
    "UPDATE benchmate_identity t SET state = 'handed_out', record_id = m.record_id, "
    "  serial_no = m.serial_no, p2pid = m.p2pid, p2pdata = m.p2pdata, uuid = m.uuid, device_type = m.device_type, "
    "  import_time = m.import_time, alloc_time = m.alloc_time, upload_time = m.upload_time, station = m.station "
    "FROM benchmate_moving m WHERE m.ord = ANY($2) AND t.id_type = $1 AND t.identity_key = m.identity_key "
    "AND t.state = 'pool'";

// ON CONFLICT DO NOTHING turns a row committed meanwhile by another station into a shortfall in
// the affected count, which InsertHistory answers with another try rather than an error.
const char* const kRecordNew =
    "INSERT INTO benchmate_identity (id_type, state, record_id, serial_no, p2pid, p2pdata, uuid, device_type, "
    "  import_time, alloc_time, upload_time, station) "
    "SELECT $1, 'handed_out', record_id, serial_no, p2pid, p2pdata, uuid, device_type, "
    "  import_time, alloc_time, upload_time, station FROM benchmate_moving WHERE ord = ANY($2) ORDER BY ord "
    "ON CONFLICT DO NOTHING";

// The identity of a record set aside leaves the pool, or gets a row of its own.
const char* const kAsideFromPool = "UPDATE benchmate_identity t SET state = 'set_aside' FROM benchmate_moving m "
                                   "WHERE m.ord = ANY($2) AND t.id_type = $1 AND t.identity_key = m.identity_key "
                                   "AND t.state = 'pool'";
// DISTINCT ON keeps one row per identity key, the lowest ord, since several set-aside records of a
// batch can share an ID: ords 2 and 5 with one ID for two cameras give one set_aside row, from ord
// 2.
const char* const kAsideNew = "INSERT INTO benchmate_identity (id_type, state, p2pid, p2pdata, import_time) "
                              "SELECT DISTINCT ON (identity_key) $1, 'set_aside', p2pid, p2pdata, import_time "
                              "FROM benchmate_moving WHERE ord = ANY($2) ORDER BY identity_key, ord "
                              "ON CONFLICT DO NOTHING";
// $3 is the reason; ON CONFLICT DO NOTHING leaves a record already set aside as it is when the
// same history is moved in again.
const char* const kAsideRecord =
    "INSERT INTO benchmate_set_aside (id_type, serial_no, p2pid, p2pdata, uuid, device_type, import_time, "
    "  alloc_time, upload_time, station, reason) "
    "SELECT $1, serial_no, p2pid, p2pdata, uuid, device_type, import_time, alloc_time, upload_time, station, $3 "
    "FROM benchmate_moving WHERE ord = ANY($2) ORDER BY ord ON CONFLICT DO NOTHING";

// There is no identity_key column here: kClassifyPool computes the key inside its join.
const char* const kCreateMovingPool = "CREATE TEMP TABLE benchmate_moving_pool (ord int4, p2pid bytea, p2pdata bytea, "
                                      "import_time timestamptz) ON COMMIT DROP";

// A null state from the LEFT JOIN means the identity has no row of the type yet.
const char* const kClassifyPool = "SELECT m.ord, t.state FROM benchmate_moving_pool m LEFT JOIN benchmate_identity t "
                                  "  ON t.id_type = $1 AND t.identity_key = benchmate_identity_key($1, m.p2pid)";

// ORDER BY ord inserts the entries in the local order, which the new rows' import order follows.
const char* const kPoolNew = "INSERT INTO benchmate_identity (id_type, state, p2pid, p2pdata, import_time) "
                             "SELECT $1, 'pool', p2pid, p2pdata, import_time FROM benchmate_moving_pool "
                             "WHERE ord = ANY($2) ORDER BY ord ON CONFLICT DO NOTHING";

// $1 is the type and $2 the ords as an int array; $3 is present only when text is given (the
// set-aside reason of kAsideRecord).
PgResult Write(PgConnection& db, const char* sql, int type, const std::vector<int64_t>& ords,
               const char* text = nullptr)
{
    PgParams w;
    w.Int4(type).IntArray(ords);
    if (text != nullptr) {
        w.Text(text);
    }
    return db.Exec(sql, w);
}

} // namespace

PgPoolStore::Outcome PgPoolStore::InsertHistory(int type, const std::vector<PgHistoryRecord>& records,
                                                std::vector<PgMoveIn>& outcomes)
{
    // Each entry is overwritten from the classification rows, which the LEFT JOIN yields for every
    // copied record.
    outcomes.assign(records.size(), PgMoveIn::AlreadyThere);
    // Within the batch the first record of an identity or a camera stands; a later one is
    // judged against it as against the database.
    std::vector<std::optional<PgMoveIn>> inBatch(records.size());
    {
        // Only the first record of each folded identity key and of each serial number is
        // registered, so later ones are judged against that first one alone.
        std::unordered_map<std::string, size_t> byIdentity;
        std::unordered_map<std::string, size_t> byCamera;
        for (size_t i = 0; i < records.size(); ++i) {
            const std::string key = Fold(DuplicateKeyOf(type, records[i].p2pid));
            auto id = byIdentity.find(key);
            auto cam = byCamera.find(records[i].serialNo);
            // For example, records 0 (ID A, camera S1), 1 (A, S1), 2 (A, S2) and 3 (B, S1) give: 0
            // unjudged, 1 AlreadyThere, 2 IdentityTaken, 3 CameraTaken.
            if (id != byIdentity.end()) {
                inBatch[i] = records[id->second].serialNo == records[i].serialNo ? PgMoveIn::AlreadyThere
                                                                                 : PgMoveIn::IdentityTaken;
            } else if (cam != byCamera.end()) {
                inBatch[i] = PgMoveIn::CameraTaken;
            } else {
                byIdentity.emplace(key, i);
                byCamera.emplace(records[i].serialNo, i);
            }
        }
    }
    PgCopyRows rows;
    // The ord copied is the record's index, so classification rows map straight back to records
    // and outcomes.
    for (size_t i = 0; i < records.size(); ++i) {
        const PgHistoryRecord& h = records[i];
        rows.Row(12);
        rows.Int4(static_cast<int32_t>(i));
        rows.Bytes(h.serialNo);
        rows.Bytes(h.p2pid);
        rows.Bytes(h.p2pdata);
        rows.Bytes(h.uuid);
        rows.Bytes(h.deviceType);
        rows.Time(h.importTime);
        rows.Time(h.allocTime);
        // An uploadTime of 0 means absent and is stored as null.
        if (h.uploadTime != 0) {
            rows.Time(h.uploadTime);
        } else {
            rows.Null();
        }
        rows.Bytes(h.station.empty() ? station_ : h.station);
        rows.Null();
        rows.Null();
    }

    // The ord lists are rebuilt on every attempt and each outcome is set again from the fresh
    // classification, so a retry judges against the database as it is then.
    return Run("InsertHistory", [&](PgConnection& db) {
        PgTransaction tx(db);
        PgResult r = pgpool::BeginWithRows(tx, db, kCreateMoving, "benchmate_moving", rows, false);
        PgParams p;
        p.Int4(type);
        if (r.Ok()) {
            r = db.Exec(kKeyMoving, p);
        }
        if (r.Ok()) {
            // Classification columns: 1 is the identity row's state (null when none), 2 whether
            // that row's serial number is this record's, and 3 whether the camera has any row of
            // the type.
            r = db.Exec(kClassifyRecords, p);
        }
        if (!r.Ok()) {
            return Attempt::Fail(std::move(r));
        }
        std::vector<int64_t> fromPool;
        std::vector<int64_t> fresh;
        std::vector<int64_t> cameraTaken;
        std::vector<int64_t> identityTaken;
        for (int row = 0; row < r.Rows(); ++row) {
            const auto i = static_cast<size_t>(r.Int(row, 0));
            const bool hasRow = !r.IsNull(row, 1);
            const std::string_view state = hasRow ? r.Bytes(row, 1) : std::string_view();
            // A verdict from within the batch wins over the database, so a later repeat is never
            // written even when the database knows neither record.
            if (inBatch[i]) {
                outcomes[i] = *inBatch[i];
            } else if (state == "handed_out") {
                outcomes[i] = r.Int(row, 2) != 0 ? PgMoveIn::AlreadyThere : PgMoveIn::IdentityTaken;
            } else if (state == "set_aside") {
                // Disputed already: kept aside too, for the reason that holds now.
                outcomes[i] = r.Int(row, 3) != 0 ? PgMoveIn::CameraTaken : PgMoveIn::IdentityTaken;
            } else if (r.Int(row, 3) != 0) {
                // The identity is free (in the pool or unknown), but the camera is recorded with
                // another identity.
                outcomes[i] = PgMoveIn::CameraTaken;
            } else {
                // Here hasRow can only mean a pool row, since handed-out and set-aside rows were
                // handled above.
                outcomes[i] = hasRow ? PgMoveIn::InsertedFromPool : PgMoveIn::Inserted;
            }
            const auto ord = static_cast<int64_t>(i);
            switch (outcomes[i]) {
            case PgMoveIn::InsertedFromPool:
                fromPool.push_back(ord);
                break;
            case PgMoveIn::Inserted:
                fresh.push_back(ord);
                break;
            case PgMoveIn::CameraTaken:
                cameraTaken.push_back(ord);
                break;
            case PgMoveIn::IdentityTaken:
                identityTaken.push_back(ord);
                break;
            case PgMoveIn::AlreadyThere:
                break;
            }
        }
        std::vector<int64_t> recorded = fromPool;
        recorded.insert(recorded.end(), fresh.begin(), fresh.end());
        if (!recorded.empty()) {
            // Record numbers are drawn before either write copies record_id from the moving table.
            PgResult w = Write(db, kNumberRecords, type, recorded);
            if (!w.Ok()) {
                return Attempt::Fail(std::move(w));
            }
        }
        // Each write must touch exactly the rows classified: otherwise a hand-out or another
        // station changed them meanwhile, and the next try looks again.
        if (!fromPool.empty()) {
            PgResult w = Write(db, kRecordFromPool, type, fromPool);
            if (!w.Ok()) {
                return Attempt::Fail(std::move(w));
            }
            // Fewer rows means one of these pool rows was handed out or cleared after the
            // classification.
            if (w.Affected() != static_cast<int64_t>(fromPool.size())) {
                return Attempt::Again();
            }
        }
        if (!fresh.empty()) {
            PgResult w = Write(db, kRecordNew, type, fresh);
            if (!w.Ok()) {
                return Attempt::Fail(std::move(w));
            }
            // Fewer rows means a new record conflicted with a row committed after the
            // classification.
            if (w.Affected() != static_cast<int64_t>(fresh.size())) {
                return Attempt::Again();
            }
        }
        // The records the history cannot take are kept aside, never handed out again.
        std::vector<int64_t> aside = cameraTaken;
        aside.insert(aside.end(), identityTaken.begin(), identityTaken.end());
        if (!aside.empty()) {
            // kAsideFromPool must run first: it turns pool rows into set_aside, so kAsideNew then
            // conflicts with them and adds rows only for identities that had none.
            for (const char* sql : {kAsideFromPool, kAsideNew}) {
                PgResult w = Write(db, sql, type, aside);
                if (!w.Ok()) {
                    return Attempt::Fail(std::move(w));
                }
            }
        }
        // Each reason gets its own insert, since $3 is one text for the whole statement.
        for (const auto& [ords, reason] :
             {std::pair{&cameraTaken, "camera_taken"}, {&identityTaken, "identity_taken"}}) {
            if (!ords->empty()) {
                PgResult w = Write(db, kAsideRecord, type, *ords, reason);
                if (!w.Ok()) {
                    return Attempt::Fail(std::move(w));
                }
            }
        }
        PgResult c;
        // A failed commit goes back to Run as a failure with the server's answer; nothing of the
        // attempt stays.
        if (!tx.Commit(&c)) {
            return Attempt::Fail(std::move(c));
        }
        return Attempt::Done();
    });
}

PgPoolStore::Outcome PgPoolStore::InsertPool(int type, const std::vector<PgPoolEntry>& entries,
                                             std::vector<PgPoolMoveIn>& outcomes)
{
    // Each entry is overwritten from its classification row.
    outcomes.assign(entries.size(), PgPoolMoveIn::InPool);
    // An identity twice in the batch goes in once.
    std::vector<bool> repeated(entries.size(), false);
    {
        std::unordered_map<std::string, size_t> seen;
        for (size_t i = 0; i < entries.size(); ++i) {
            // emplace fails for a key seen before, so only the first occurrence is left unmarked:
            // folded keys a, A, b give false, true, false.
            repeated[i] = !seen.emplace(Fold(DuplicateKeyOf(type, entries[i].p2pid)), i).second;
        }
    }
    PgCopyRows rows;
    for (size_t i = 0; i < entries.size(); ++i) {
        rows.Row(4);
        rows.Int4(static_cast<int32_t>(i));
        rows.Bytes(entries[i].p2pid);
        rows.Bytes(entries[i].p2pdata);
        rows.Time(entries[i].importTime);
    }
    return Run("InsertPool", [&](PgConnection& db) {
        PgTransaction tx(db);
        PgResult r = pgpool::BeginWithRows(tx, db, kCreateMovingPool, "benchmate_moving_pool", rows, false);
        PgParams p;
        p.Int4(type);
        if (r.Ok()) {
            r = db.Exec(kClassifyPool, p);
        }
        if (!r.Ok()) {
            return Attempt::Fail(std::move(r));
        }
        std::vector<int64_t> clean;
        for (int row = 0; row < r.Rows(); ++row) {
            const auto i = static_cast<size_t>(r.Int(row, 0));
            const std::string_view state = r.IsNull(row, 1) ? std::string_view() : r.Bytes(row, 1);
            // Set-aside identities count as handed out here, so they never go back into the pool.
            if (state == "handed_out" || state == "set_aside") {
                outcomes[i] = PgPoolMoveIn::HandedOut;
            } else if (state == "pool" || repeated[i]) {
                outcomes[i] = PgPoolMoveIn::InPool;
            } else {
                outcomes[i] = PgPoolMoveIn::Inserted;
                clean.push_back(static_cast<int64_t>(i));
            }
        }
        // The join promises no row order; sorting the ords restores the local order in which
        // kPoolNew inserts.
        std::sort(clean.begin(), clean.end()); // the local hand-out order
        if (!clean.empty()) {
            PgResult ins = Write(db, kPoolNew, type, clean);
            if (!ins.Ok()) {
                return Attempt::Fail(std::move(ins));
            }
            // A shortfall means another station stored one of these identities after the
            // classification.
            if (ins.Affected() != static_cast<int64_t>(clean.size())) {
                return Attempt::Again();
            }
        }
        PgResult c;
        if (!tx.Commit(&c)) {
            return Attempt::Fail(std::move(c));
        }
        return Attempt::Done();
    });
}
