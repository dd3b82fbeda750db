#include "storage/pg/PgPoolStore.h"

#include "storage/IdTypes.h"
#include "storage/pg/PgConnection.h"
#include "storage/pg/PgPoolStoreRun.h"

#include <optional>

// Imports, the import's duplicate check and clears.

namespace {

// Stored "MAC=<address>," entries also match by their address (mac_fold).
bool ComparesMacAddresses(int type)
{
    const IdTypeInfo* info = FindIdType(type);
    return info != nullptr && info->duplicateKey == DuplicateKeyRule::MacAddress;
}

// The smallest text above every text that starts with `fold` (folds are ASCII, 0x01-0x7F), or
// none when no text above `fold` fails to start with it.
std::optional<std::string> FoldUpperBound(std::string fold)
{
    while (!fold.empty() && static_cast<unsigned char>(fold.back()) == 0x7F) {
        fold.pop_back();
    }
    if (fold.empty()) {
        return std::nullopt;
    }
    fold.back() = static_cast<char>(fold.back() + 1);
    return fold;
}

const char* const kCreateKeys =
    "CREATE TEMP TABLE benchmate_keys (ord int4, fold text COLLATE \"C\", upper text COLLATE \"C\") ON COMMIT DROP";

// Both bounds of a range must be index conditions, or a key that matches nothing scans the rest
// of the index: keys without an upper bound are a case of their own. Every row counts: pool
// entries, hand-outs and identities set aside.
const char* const kFindDuplicates =
    "SELECT k.ord FROM benchmate_keys k WHERE "
    "(k.upper IS NOT NULL AND EXISTS (SELECT 1 FROM benchmate_identity t WHERE t.id_type = $1 "
    "   AND t.p2pid_fold >= k.fold AND t.p2pid_fold < k.upper)) "
    "OR (k.upper IS NULL AND EXISTS (SELECT 1 FROM benchmate_identity t WHERE t.id_type = $1 "
    "   AND t.p2pid_fold >= k.fold)) "
    "OR ($2 = 1 AND EXISTS (SELECT 1 FROM benchmate_identity t WHERE t.id_type = $1 AND t.mac_fold = k.fold))";

const char* const kCreateImport =
    "CREATE TEMP TABLE benchmate_import (ord int4, p2pid bytea, p2pdata bytea) ON COMMIT DROP";

// In file order, so import_index keeps it. An identity key already stored (in the pool, handed
// out or set aside; by any station, also one whose import commits while this one waits) or
// twice in the file goes in once: the primary key decides.
const char* const kImport = "INSERT INTO benchmate_identity (id_type, state, p2pid, p2pdata) "
                            "SELECT $1, 'pool', i.p2pid, i.p2pdata FROM benchmate_import i "
                            "ORDER BY i.ord ON CONFLICT (id_type, identity_key) DO NOTHING";

// Entries another station is handing out this very moment stay.
const char* const kClear =
    "WITH gone AS (DELETE FROM benchmate_identity WHERE id_type = $1 AND state = 'pool' AND import_index IN "
    "  (SELECT import_index FROM benchmate_identity WHERE id_type = $1 AND state = 'pool' FOR UPDATE SKIP LOCKED) "
    "  RETURNING 1) "
    "INSERT INTO benchmate_pool_clears (id_type, station, removed) SELECT $1, $2, count(*) FROM gone "
    "RETURNING removed";

const char* const kClears = "SELECT id_type, station, login, cleared_at, removed FROM benchmate_pool_clears "
                            "ORDER BY clear_id DESC LIMIT $1";

} // namespace

PgPoolStore::Outcome PgPoolStore::FindDuplicates(int type, const std::vector<std::string>& ids,
                                                 std::vector<bool>& found)
{
    found.assign(ids.size(), false);
    if (ids.empty()) {
        return Outcome::Ok;
    }
    // Folds and their prefix bounds are made here (Fold is benchmate_fold), so the query is
    // two index ranges per key.
    PgCopyRows keys;
    for (size_t i = 0; i < ids.size(); ++i) {
        const std::string fold = Fold(DuplicateKeyOf(type, ids[i]));
        const std::optional<std::string> upper = FoldUpperBound(fold);
        keys.Row(3);
        keys.Int4(static_cast<int32_t>(i));
        keys.Bytes(fold);
        if (upper) {
            keys.Bytes(*upper);
        } else {
            keys.Null();
        }
    }
    return Run("FindDuplicates", [&](PgConnection& db) {
        PgTransaction tx(db);
        PgResult r = pgpool::BeginWithRows(tx, db, kCreateKeys, "benchmate_keys", keys, true);
        if (!r.Ok()) {
            return Attempt::Fail(std::move(r));
        }
        PgParams p;
        p.Int4(type).Int4(ComparesMacAddresses(type) ? 1 : 0);
        r = db.Exec(kFindDuplicates, p);
        if (!r.Ok()) {
            return Attempt::Fail(std::move(r));
        }
        for (int row = 0; row < r.Rows(); ++row) {
            found[static_cast<size_t>(r.Int(row, 0))] = true;
        }
        return Attempt::Done(); // read only: the rollback drops the keys
    });
}

PgPoolStore::Outcome PgPoolStore::Import(int type, const std::vector<PgImportEntry>& entries,
                                         const std::vector<bool>* leaveOut, int64_t& stored)
{
    stored = 0;
    PgCopyRows rows;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (leaveOut != nullptr && i < leaveOut->size() && (*leaveOut)[i]) {
            continue;
        }
        rows.Row(3);
        rows.Int4(static_cast<int32_t>(i));
        rows.Bytes(entries[i].p2pid);
        rows.Bytes(entries[i].p2pdata);
    }
    const Outcome outcome = Run("Import", [&](PgConnection& db) {
        PgTransaction tx(db);
        PgResult r = pgpool::BeginWithRows(tx, db, kCreateImport, "benchmate_import", rows, true);
        if (r.Ok()) {
            r = db.Exec("SET LOCAL work_mem = '64MB'"); // sorts and hashes of 100,000 rows in memory
        }
        if (!r.Ok()) {
            return Attempt::Fail(std::move(r));
        }
        PgParams p;
        p.Int4(type);
        r = db.Exec(kImport, p);
        if (!r.Ok()) {
            return Attempt::Fail(std::move(r));
        }
        const int64_t n = r.Affected();
        PgResult c;
        if (!tx.Commit(&c)) {
            return Attempt::Fail(std::move(c));
        }
        stored = n;
        return Attempt::Done();
    });
    if (outcome == Outcome::Ok && stored >= kAnalyzeAfterRows) {
        Analyze(); // a failure leaves the server's own analyse to come
    }
    return outcome;
}

PgPoolStore::Outcome PgPoolStore::Analyze()
{
    return Run("Analyze", [&](PgConnection& db) {
        PgResult r = db.Exec("SET statement_timeout = " + std::to_string(kLongTimeoutMs));
        if (r.Ok()) {
            r = db.Exec("SELECT benchmate_analyze()");
        }
        db.Exec("SET statement_timeout = " + std::to_string(PgConnection::kStatementTimeoutMs));
        return r.Ok() ? Attempt::Done() : Attempt::Fail(std::move(r));
    });
}

PgPoolStore::Outcome PgPoolStore::Clear(int type, int64_t& removed)
{
    removed = 0;
    return Run("Clear", [&](PgConnection& db) {
        PgParams p;
        p.Int4(type).Text(station_);
        PgResult r = db.Exec(kClear, p);
        if (!r.Ok()) {
            return Attempt::Fail(std::move(r));
        }
        removed = r.Int(0, 0);
        return Attempt::Done();
    });
}

PgPoolStore::Outcome PgPoolStore::Clears(int maxRows, std::vector<PgClearRecord>& rows)
{
    rows.clear();
    return Run("Clears", [&](PgConnection& db) {
        rows.clear();
        PgParams p;
        p.Int(maxRows);
        PgResult r = db.Exec(kClears, p);
        if (!r.Ok()) {
            return Attempt::Fail(std::move(r));
        }
        for (int row = 0; row < r.Rows(); ++row) {
            rows.push_back(
                {static_cast<int>(r.Int(row, 0)), r.String(row, 1), r.String(row, 2), r.Time(row, 3), r.Int(row, 4)});
        }
        return Attempt::Done();
    });
}

namespace {

const char* const kIdentityStates =
    "SELECT r.ord, i.state, i.serial_no FROM unnest($2::bytea[]) WITH ORDINALITY AS r(p2pid, ord) "
    "JOIN benchmate_identity i ON i.id_type = $1 AND i.identity_key = benchmate_identity_key($1, r.p2pid)";

// The row leaves the pool before its record goes in: the set-aside trigger checks at commit.
const char* const kKeepOut =
    "WITH x AS (SELECT * FROM unnest($2::bytea[], $3::bytea[]) AS x(p2pid, serial_no)), "
    "moved AS (UPDATE benchmate_identity i SET state = 'set_aside' FROM x "
    "  WHERE i.id_type = $1 AND i.state = 'pool' AND i.identity_key = benchmate_identity_key($1, x.p2pid) "
    "  RETURNING i.p2pid, i.p2pdata, i.import_time, x.serial_no) "
    "INSERT INTO benchmate_set_aside (id_type, serial_no, p2pid, p2pdata, import_time, alloc_time, station, reason) "
    "SELECT $1, serial_no, p2pid, p2pdata, import_time, now(), $4, 'after_restore' FROM moved "
    "ON CONFLICT DO NOTHING";

} // namespace

PgPoolStore::Outcome PgPoolStore::IdentityStates(int type, const std::vector<std::string>& ids,
                                                 std::vector<PgIdentityState>& states)
{
    states.assign(ids.size(), PgIdentityState{});
    return Run("IdentityStates", [&](PgConnection& db) {
        states.assign(ids.size(), PgIdentityState{});
        PgParams p;
        p.Int4(type).ByteaArray(std::vector<std::string_view>(ids.begin(), ids.end()));
        PgResult r = db.Exec(kIdentityStates, p);
        if (!r.Ok()) {
            return Attempt::Fail(std::move(r));
        }
        for (int row = 0; row < r.Rows(); ++row) {
            PgIdentityState& s = states[static_cast<size_t>(r.Int(row, 0) - 1)];
            const std::string_view state = r.Bytes(row, 1);
            s.state = state == "pool"         ? PgIdentityState::State::Pool
                      : state == "handed_out" ? PgIdentityState::State::HandedOut
                                              : PgIdentityState::State::SetAside;
            s.serialNo = r.IsNull(row, 2) ? std::string() : r.String(row, 2);
        }
        return Attempt::Done();
    });
}

PgPoolStore::Outcome PgPoolStore::KeepOut(int type, const std::vector<std::pair<std::string, std::string>>& handOuts,
                                          int64_t& kept)
{
    kept = 0;
    std::vector<std::string_view> ids;
    std::vector<std::string_view> serials;
    for (const auto& [id, serial] : handOuts) {
        ids.push_back(id);
        serials.push_back(serial);
    }
    return Run("KeepOut", [&](PgConnection& db) {
        PgParams p;
        p.Int4(type).ByteaArray(ids).ByteaArray(serials).Text(station_);
        PgResult r = db.Exec(kKeepOut, p);
        if (!r.Ok()) {
            return Attempt::Fail(std::move(r));
        }
        kept = r.Affected();
        return Attempt::Done();
    });
}
