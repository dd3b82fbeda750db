#include "storage/pg/PgSchema.h"

#include "storage/pg/PgConnection.h"

#include <iterator>
#include <string>

namespace {

// Version 1. SQL functions in the classic form (no "RETURN" body) so that servers before 14
// read them too; the generated columns need 12.
//
// benchmate_fold: ASCII letters folded, every other byte kept, as SQLite's NOCASE compares.
// The escape encoding writes a high or zero byte as "\ooo" and a backslash as "\\", so the
// text is pure ASCII (and never holds a zero byte); lower() under "C" folds A-Z only. The
// encoding is a prefix code: one ID starts with another exactly when their folds do.
// benchmate_fold_bytes is the same fold as bytes, for substring searches (a substring of the
// escaped text could start inside a "\ooo").
// benchmate_mac_fold: the folded address of a "...MAC=<address>,..." entry, the bytes between
// the first "MAC=" and the first "," after it; NULL for other entries.
const char* const kVersion1 = R"SQL(
CREATE TABLE benchmate_schema (
    one_row boolean PRIMARY KEY DEFAULT true CHECK (one_row),
    version integer NOT NULL
);

CREATE FUNCTION benchmate_fold(p bytea) RETURNS text
    LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE
    AS $$ SELECT lower(encode(p, 'escape') COLLATE "C") $$;

CREATE FUNCTION benchmate_fold_bytes(p bytea) RETURNS bytea
    LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE
    AS $$ SELECT decode(lower(encode(p, 'escape') COLLATE "C"), 'escape') $$;

CREATE FUNCTION benchmate_mac_fold(p bytea) RETURNS text
    LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE
    AS $$
    SELECT CASE WHEN position(decode('4d41433d', 'hex') IN p) = 0 THEN NULL
           ELSE benchmate_fold(substr(substr(p, position(decode('4d41433d', 'hex') IN p) + 4), 1,
                NULLIF(position(decode('2c', 'hex') IN substr(p, position(decode('4d41433d', 'hex') IN p) + 4)), 0) - 1))
           END
    $$;

CREATE TABLE benchmate_pool (
    id_type integer NOT NULL,
    import_index bigint GENERATED ALWAYS AS IDENTITY,
    p2pid bytea NOT NULL,
    p2pdata bytea NOT NULL,
    import_time timestamptz NOT NULL DEFAULT now(),
    p2pid_fold text COLLATE "C" GENERATED ALWAYS AS (benchmate_fold(p2pid)) STORED,
    mac_fold text COLLATE "C" GENERATED ALWAYS AS (CASE WHEN id_type = 4607 THEN benchmate_mac_fold(p2pid) END) STORED,
    PRIMARY KEY (id_type, import_index),
    CONSTRAINT benchmate_pool_identity UNIQUE (id_type, p2pid_fold)
);
CREATE INDEX benchmate_pool_mac ON benchmate_pool (id_type, mac_fold) WHERE mac_fold IS NOT NULL;

CREATE TABLE benchmate_history (
    record_id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    id_type integer NOT NULL,
    serial_no bytea NOT NULL,
    p2pid bytea NOT NULL,
    p2pdata bytea NOT NULL,
    uuid bytea NOT NULL DEFAULT ''::bytea,
    device_type bytea NOT NULL DEFAULT ''::bytea,
    import_time timestamptz NOT NULL,
    alloc_time timestamptz NOT NULL DEFAULT now(),
    upload_time timestamptz,
    station text NOT NULL,
    p2pid_fold text COLLATE "C" GENERATED ALWAYS AS (benchmate_fold(p2pid)) STORED,
    mac_fold text COLLATE "C" GENERATED ALWAYS AS (CASE WHEN id_type = 4607 THEN benchmate_mac_fold(p2pid) END) STORED,
    CONSTRAINT benchmate_history_identity UNIQUE (id_type, p2pid_fold),
    CONSTRAINT benchmate_history_camera UNIQUE (id_type, serial_no)
);
CREATE INDEX benchmate_history_mac ON benchmate_history (id_type, mac_fold) WHERE mac_fold IS NOT NULL;

-- An identity is in the pool or in the history, never both. Checked once per statement over
-- the statement's new rows, so an import of 100,000 rows costs one join, not 100,000 probes.
CREATE FUNCTION benchmate_pool_not_handed_out() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    IF EXISTS (SELECT 1 FROM benchmate_new n JOIN benchmate_history h
               ON h.id_type = n.id_type AND h.p2pid_fold = n.p2pid_fold) THEN
        RAISE EXCEPTION 'benchmate: an identity added to the pool is already in the history'
            USING ERRCODE = 'BM001';
    END IF;
    RETURN NULL;
END $$;

CREATE FUNCTION benchmate_history_not_in_pool() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    IF EXISTS (SELECT 1 FROM benchmate_new n JOIN benchmate_pool p
               ON p.id_type = n.id_type AND p.p2pid_fold = n.p2pid_fold) THEN
        RAISE EXCEPTION 'benchmate: an identity recorded in the history is still in the pool'
            USING ERRCODE = 'BM001';
    END IF;
    RETURN NULL;
END $$;

CREATE TRIGGER benchmate_pool_insert AFTER INSERT ON benchmate_pool
    REFERENCING NEW TABLE AS benchmate_new FOR EACH STATEMENT
    EXECUTE FUNCTION benchmate_pool_not_handed_out();
CREATE TRIGGER benchmate_pool_update AFTER UPDATE ON benchmate_pool
    REFERENCING NEW TABLE AS benchmate_new FOR EACH STATEMENT
    EXECUTE FUNCTION benchmate_pool_not_handed_out();
CREATE TRIGGER benchmate_history_insert AFTER INSERT ON benchmate_history
    REFERENCING NEW TABLE AS benchmate_new FOR EACH STATEMENT
    EXECUTE FUNCTION benchmate_history_not_in_pool();
CREATE TRIGGER benchmate_history_update AFTER UPDATE ON benchmate_history
    REFERENCING NEW TABLE AS benchmate_new FOR EACH STATEMENT
    EXECUTE FUNCTION benchmate_history_not_in_pool();
)SQL";

// Version 2: records moved in from a station's local history that the shared history cannot
// take (the camera has another identity there, or the identity is another camera's). They are
// kept, never handed out again: an identity set aside is out of the pool (triggers both ways)
// and the import's duplicate check finds it, so a vendor file imported again cannot bring it
// back. One row per (type, identity, camera).
const char* const kVersion2 = R"SQL(
CREATE TABLE benchmate_set_aside (
    record_id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    id_type integer NOT NULL,
    serial_no bytea NOT NULL,
    p2pid bytea NOT NULL,
    p2pdata bytea NOT NULL,
    uuid bytea NOT NULL DEFAULT ''::bytea,
    device_type bytea NOT NULL DEFAULT ''::bytea,
    import_time timestamptz NOT NULL,
    alloc_time timestamptz NOT NULL,
    upload_time timestamptz,
    station text NOT NULL,
    reason text NOT NULL CHECK (reason IN ('camera_taken', 'identity_taken')),
    set_aside_time timestamptz NOT NULL DEFAULT now(),
    p2pid_fold text COLLATE "C" GENERATED ALWAYS AS (benchmate_fold(p2pid)) STORED,
    mac_fold text COLLATE "C" GENERATED ALWAYS AS (CASE WHEN id_type = 4607 THEN benchmate_mac_fold(p2pid) END) STORED,
    CONSTRAINT benchmate_set_aside_record UNIQUE (id_type, p2pid_fold, serial_no)
);
CREATE INDEX benchmate_set_aside_mac ON benchmate_set_aside (id_type, mac_fold) WHERE mac_fold IS NOT NULL;

CREATE OR REPLACE FUNCTION benchmate_pool_not_handed_out() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    IF EXISTS (SELECT 1 FROM benchmate_new n JOIN benchmate_history h
               ON h.id_type = n.id_type AND h.p2pid_fold = n.p2pid_fold)
       OR EXISTS (SELECT 1 FROM benchmate_new n JOIN benchmate_set_aside a
               ON a.id_type = n.id_type AND a.p2pid_fold = n.p2pid_fold) THEN
        RAISE EXCEPTION 'benchmate: an identity added to the pool is already handed out'
            USING ERRCODE = 'BM001';
    END IF;
    RETURN NULL;
END $$;

CREATE TRIGGER benchmate_set_aside_insert AFTER INSERT ON benchmate_set_aside
    REFERENCING NEW TABLE AS benchmate_new FOR EACH STATEMENT
    EXECUTE FUNCTION benchmate_history_not_in_pool();
CREATE TRIGGER benchmate_set_aside_update AFTER UPDATE ON benchmate_set_aside
    REFERENCING NEW TABLE AS benchmate_new FOR EACH STATEMENT
    EXECUTE FUNCTION benchmate_history_not_in_pool();
)SQL";

} // namespace

int PgSchema::Version(PgConnection& db, std::string* error)
{
    PgResult exists = db.Exec("SELECT to_regclass('benchmate_schema') IS NOT NULL");
    if (!exists.Ok() || exists.Rows() != 1) {
        if (error != nullptr) {
            *error = exists.Message();
        }
        return -1;
    }
    if (exists.Int(0, 0) == 0) {
        return 0;
    }
    PgResult v = db.Exec("SELECT version FROM benchmate_schema");
    if (!v.Ok() || v.Rows() != 1) {
        if (error != nullptr) {
            *error = v.Ok() ? "benchmate_schema has no version row" : v.Message();
        }
        return -1;
    }
    return static_cast<int>(v.Int(0, 0));
}

PgSchema::Outcome PgSchema::Init(PgConnection& db, int* found, std::string* error, int target)
{
    *found = -1;
    if (target < 1 || target > kVersion) {
        *error = "no schema version " + std::to_string(target);
        return Outcome::Failed;
    }
    PgTransaction tx(db);
    PgResult r = tx.Begin();
    if (r.Ok()) {
        PgParams key;
        key.Int(kSchemaLockKey);
        r = db.Exec("SELECT pg_advisory_xact_lock($1)", key);
    }
    if (!r.Ok()) {
        *error = r.Message();
        return Outcome::Failed;
    }
    const int version = Version(db, error);
    *found = version;
    if (version < 0) {
        return Outcome::Failed;
    }
    if (version == target) {
        return Outcome::Current;
    }
    if (version > target) {
        *error =
            "the database holds version " + std::to_string(version) + ", this program knows " + std::to_string(target);
        return Outcome::Newer;
    }
    // One step per version, all in this transaction.
    const char* const steps[] = {kVersion1, kVersion2};
    static_assert(std::size(steps) == kVersion);
    for (int step = version + 1; step <= target; ++step) {
        r = db.Script(steps[step - 1]);
        if (!r.Ok()) {
            break;
        }
    }
    if (r.Ok()) {
        PgParams v;
        v.Int4(target);
        r = db.Exec("INSERT INTO benchmate_schema (version) VALUES ($1) "
                    "ON CONFLICT (one_row) DO UPDATE SET version = excluded.version",
                    v);
    }
    if (!r.Ok()) {
        *error = r.Message();
        return Outcome::Failed;
    }
    if (!tx.Commit(&r)) {
        *error = r.Message();
        return Outcome::Failed;
    }
    return version == 0 ? Outcome::Created : Outcome::Upgraded;
}
