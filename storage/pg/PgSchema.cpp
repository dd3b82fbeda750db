/*
 * Keeps the database layout as three SQL scripts, one per schema version, and applies the missing
 * ones in order. Version reads the single row of benchmate_schema. Init serialises stations with a
 * transaction-scoped advisory lock under a lock time-out, reads the version, and refuses a newer
 * database or foreign tables of our names. It then runs every step from the found version up to
 * the target in that one transaction, writes the target into benchmate_schema and commits. The
 * version 3 text is built at run time: KeyRules fills @KEYRULES@ from kIdTypes, and Replaced puts
 * the quoted current schema in place of @S@. Grant gives an existing login what a station needs,
 * in one scripted transaction.
 */
#include "storage/pg/PgSchema.h"

#include "storage/IdTypes.h"
#include "storage/pg/PgConnection.h"
#include "storage/pg/PgTestRecords.h"

#include <iterator>
#include <string>
#include <vector>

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

// Version 3: one row per identity. Pool entries, hand-outs and identities set aside are rows
// of one table, told apart by `state`, and its primary key is the identity key of the type
// (what the import's duplicate check compares: the uid of a Tuya line, the address of a MAC
// line, else the whole ID; ASCII case folded). So no interleaving of writers, no isolation
// level and no client can put one identity in two rows, or in the pool and the history at
// once: the unique index decides, not a check in a trigger. benchmate_pool and
// benchmate_history are views of it. Every name in a function body carries its schema (@S@,
// the schema the tables are made in), so a restore with an empty search_path computes the
// generated columns as the server did. benchmate_set_aside keeps records and lines that cannot
// be rows of their own.
const char* const kVersion3 = R"SQL(
CREATE OR REPLACE FUNCTION @S@.benchmate_fold(p bytea) RETURNS text
    LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE
    AS $$ SELECT lower(encode(p, 'escape') COLLATE "C") $$;

CREATE OR REPLACE FUNCTION @S@.benchmate_fold_bytes(p bytea) RETURNS bytea
    LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE
    AS $$ SELECT decode(lower(encode(p, 'escape') COLLATE "C"), 'escape') $$;

-- The helpers below are not STRICT, so that the planner inlines them into the generated columns
-- (a STRICT function whose body is a CASE is called row by row); NULL gives NULL all the same.

-- The bytes between the first "MAC=" and the first "," after it; NULL when there are none.
CREATE FUNCTION @S@.benchmate_mac_address(p bytea) RETURNS bytea
    LANGUAGE sql IMMUTABLE PARALLEL SAFE
    AS $$
    SELECT CASE WHEN position(decode('4d41433d', 'hex') IN p) = 0 THEN NULL
           ELSE substr(substr(p, position(decode('4d41433d', 'hex') IN p) + 4), 1,
                NULLIF(position(decode('2c', 'hex') IN substr(p, position(decode('4d41433d', 'hex') IN p) + 4)), 0) - 1)
           END
    $$;

CREATE OR REPLACE FUNCTION @S@.benchmate_mac_fold(p bytea) RETURNS text
    LANGUAGE sql IMMUTABLE PARALLEL SAFE
    AS $$ SELECT @S@.benchmate_fold(@S@.benchmate_mac_address(p)) $$;

-- The bytes before the first ":", or all of them.
CREATE FUNCTION @S@.benchmate_before_colon(p bytea) RETURNS bytea
    LANGUAGE sql IMMUTABLE PARALLEL SAFE
    AS $$ SELECT CASE WHEN position(decode('3a', 'hex') IN p) = 0 THEN p
                      ELSE substr(p, 1, position(decode('3a', 'hex') IN p) - 1) END $$;

-- The identity key of an ID of a type; the type-to-rule choice is written from the ID-type table.
CREATE FUNCTION @S@.benchmate_identity_key(t integer, p bytea) RETURNS text
    LANGUAGE sql IMMUTABLE PARALLEL SAFE
    AS $$ SELECT @S@.benchmate_fold(CASE @KEYRULES@ ELSE p END) $$;

CREATE SEQUENCE @S@.benchmate_record_seq;

CREATE TABLE @S@.benchmate_identity (
    id_type integer NOT NULL,
    state text NOT NULL CHECK (state IN ('pool', 'handed_out', 'set_aside')),
    import_index bigint GENERATED BY DEFAULT AS IDENTITY,
    p2pid bytea NOT NULL,
    p2pdata bytea NOT NULL,
    import_time timestamptz NOT NULL DEFAULT now(),
    record_id bigint,
    serial_no bytea,
    uuid bytea,
    device_type bytea,
    alloc_time timestamptz,
    upload_time timestamptz,
    station text,
    identity_key text COLLATE "C" GENERATED ALWAYS AS (@S@.benchmate_identity_key(id_type, p2pid)) STORED,
    p2pid_fold text COLLATE "C" GENERATED ALWAYS AS (@S@.benchmate_fold(p2pid)) STORED,
    mac_fold text COLLATE "C" GENERATED ALWAYS AS (CASE WHEN id_type = 4607 THEN @S@.benchmate_mac_fold(p2pid) END) STORED,
    PRIMARY KEY (id_type, identity_key),
    -- A hand-out has its camera and its record; nothing else has.
    CONSTRAINT benchmate_identity_record CHECK (
        (state = 'handed_out') = (serial_no IS NOT NULL)
        AND (state = 'handed_out') = (record_id IS NOT NULL)
        AND (state <> 'handed_out' OR (uuid IS NOT NULL AND device_type IS NOT NULL AND alloc_time IS NOT NULL
                                       AND station IS NOT NULL)))
);
CREATE UNIQUE INDEX benchmate_identity_camera ON @S@.benchmate_identity (id_type, serial_no) WHERE serial_no IS NOT NULL;
CREATE UNIQUE INDEX benchmate_identity_records ON @S@.benchmate_identity (id_type, record_id) WHERE record_id IS NOT NULL;
CREATE INDEX benchmate_identity_queue ON @S@.benchmate_identity (id_type, import_index) WHERE state = 'pool';
CREATE INDEX benchmate_identity_fold ON @S@.benchmate_identity (id_type, p2pid_fold);
CREATE INDEX benchmate_identity_mac ON @S@.benchmate_identity (id_type, mac_fold) WHERE mac_fold IS NOT NULL;

-- Hand-outs first: where a pool line and a record share an identity key, the record stands.
-- Their import_index values lie above every pool entry's, so the pool keeps its order.
INSERT INTO @S@.benchmate_identity (id_type, state, import_index, p2pid, p2pdata, import_time, record_id, serial_no,
                                    uuid, device_type, alloc_time, upload_time, station)
SELECT id_type, 'handed_out', (SELECT coalesce(max(import_index), 0) FROM @S@.benchmate_pool) + record_id, p2pid,
       p2pdata, import_time, record_id, serial_no, uuid, device_type, alloc_time, upload_time, station
FROM @S@.benchmate_history ORDER BY record_id
ON CONFLICT DO NOTHING;

ALTER TABLE @S@.benchmate_set_aside DROP CONSTRAINT benchmate_set_aside_reason_check;
ALTER TABLE @S@.benchmate_set_aside ADD CONSTRAINT benchmate_set_aside_reason_check
    CHECK (reason IN ('camera_taken', 'identity_taken', 'pool_duplicate', 'after_restore'));
ALTER TABLE @S@.benchmate_set_aside
    ADD COLUMN identity_key text COLLATE "C" GENERATED ALWAYS AS (@S@.benchmate_identity_key(id_type, p2pid)) STORED;
DROP TRIGGER benchmate_set_aside_insert ON @S@.benchmate_set_aside;
DROP TRIGGER benchmate_set_aside_update ON @S@.benchmate_set_aside;

-- A record whose identity key another record holds.
INSERT INTO @S@.benchmate_set_aside (id_type, serial_no, p2pid, p2pdata, uuid, device_type, import_time, alloc_time,
                                     upload_time, station, reason)
SELECT h.id_type, h.serial_no, h.p2pid, h.p2pdata, h.uuid, h.device_type, h.import_time, h.alloc_time, h.upload_time,
       h.station, 'identity_taken'
FROM @S@.benchmate_history h
WHERE NOT EXISTS (SELECT 1 FROM @S@.benchmate_identity i WHERE i.id_type = h.id_type AND i.record_id = h.record_id)
ON CONFLICT DO NOTHING;

INSERT INTO @S@.benchmate_identity (id_type, state, p2pid, p2pdata, import_time)
SELECT DISTINCT ON (id_type, identity_key) id_type, 'set_aside', p2pid, p2pdata, import_time
FROM @S@.benchmate_set_aside ORDER BY id_type, identity_key, record_id
ON CONFLICT DO NOTHING;

INSERT INTO @S@.benchmate_identity (id_type, state, import_index, p2pid, p2pdata, import_time)
SELECT id_type, 'pool', import_index, p2pid, p2pdata, import_time FROM @S@.benchmate_pool ORDER BY import_index
ON CONFLICT DO NOTHING;

-- A pool line whose identity is handed out, set aside or an earlier line's: kept, never handed out.
INSERT INTO @S@.benchmate_set_aside (id_type, serial_no, p2pid, p2pdata, import_time, alloc_time, station, reason)
SELECT p.id_type, ''::bytea, p.p2pid, p.p2pdata, p.import_time, p.import_time, '', 'pool_duplicate'
FROM @S@.benchmate_pool p
WHERE NOT EXISTS (SELECT 1 FROM @S@.benchmate_identity i
                  WHERE i.id_type = p.id_type AND i.state = 'pool' AND i.import_index = p.import_index)
ON CONFLICT DO NOTHING;

SELECT setval(pg_get_serial_sequence('@S@.benchmate_identity', 'import_index'),
              (SELECT coalesce(max(import_index), 0) + 1 FROM @S@.benchmate_identity), false);
SELECT setval('@S@.benchmate_record_seq',
              (SELECT coalesce(max(record_id), 0) + 1 FROM @S@.benchmate_identity), false);

DROP TABLE @S@.benchmate_pool, @S@.benchmate_history;
DROP FUNCTION @S@.benchmate_pool_not_handed_out(), @S@.benchmate_history_not_in_pool();

-- The identity of a set-aside record is a row that is not in the pool: never handed out. (A pool
-- line kept aside as a copy of another names an identity that stays in the pool once.)
CREATE FUNCTION @S@.benchmate_set_aside_check() RETURNS trigger
    LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    IF NEW.reason <> 'pool_duplicate' AND NOT EXISTS (
        SELECT 1 FROM @S@.benchmate_identity i
        WHERE i.id_type = NEW.id_type AND i.identity_key = NEW.identity_key AND i.state <> 'pool') THEN
        RAISE EXCEPTION 'benchmate: a record set aside needs its identity out of the pool' USING ERRCODE = 'BM001';
    END IF;
    RETURN NULL;
END $$;
CREATE CONSTRAINT TRIGGER benchmate_set_aside_identity AFTER INSERT OR UPDATE ON @S@.benchmate_set_aside
    DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION @S@.benchmate_set_aside_check();

CREATE VIEW @S@.benchmate_pool AS
    SELECT id_type, import_index, p2pid, p2pdata, import_time, identity_key, p2pid_fold, mac_fold, state
    FROM @S@.benchmate_identity WHERE state = 'pool' WITH CHECK OPTION;
ALTER VIEW @S@.benchmate_pool ALTER COLUMN state SET DEFAULT 'pool';

CREATE VIEW @S@.benchmate_history AS
    SELECT record_id, id_type, serial_no, p2pid, p2pdata, uuid, device_type, import_time, alloc_time, upload_time,
           station, identity_key, p2pid_fold, mac_fold, state
    FROM @S@.benchmate_identity WHERE state = 'handed_out' WITH CHECK OPTION;
ALTER VIEW @S@.benchmate_history ALTER COLUMN state SET DEFAULT 'handed_out';
ALTER VIEW @S@.benchmate_history ALTER COLUMN record_id SET DEFAULT nextval('@S@.benchmate_record_seq');
ALTER VIEW @S@.benchmate_history ALTER COLUMN uuid SET DEFAULT ''::bytea;
ALTER VIEW @S@.benchmate_history ALTER COLUMN device_type SET DEFAULT ''::bytea;
ALTER VIEW @S@.benchmate_history ALTER COLUMN alloc_time SET DEFAULT now();

-- Who emptied which pool, when, and how much: a clear empties it for every station.
CREATE TABLE @S@.benchmate_pool_clears (
    clear_id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    id_type integer NOT NULL,
    station text NOT NULL,
    login text NOT NULL DEFAULT session_user,
    cleared_at timestamptz NOT NULL DEFAULT now(),
    removed bigint NOT NULL
);

-- Pool counts without counting: each statement that changes the pool adds its difference,
-- and a reader folds the differences into one row per type.
CREATE TABLE @S@.benchmate_pool_counts (
    id_type integer NOT NULL,
    delta bigint NOT NULL
);
INSERT INTO @S@.benchmate_pool_counts (id_type, delta)
    SELECT id_type, count(*) FROM @S@.benchmate_identity WHERE state = 'pool' GROUP BY id_type;

CREATE FUNCTION @S@.benchmate_count_insert() RETURNS trigger
    LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    INSERT INTO @S@.benchmate_pool_counts (id_type, delta)
        SELECT id_type, count(*) FROM benchmate_new WHERE state = 'pool' GROUP BY id_type;
    RETURN NULL;
END $$;
CREATE FUNCTION @S@.benchmate_count_delete() RETURNS trigger
    LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    INSERT INTO @S@.benchmate_pool_counts (id_type, delta)
        SELECT id_type, -count(*) FROM benchmate_old WHERE state = 'pool' GROUP BY id_type;
    RETURN NULL;
END $$;
CREATE FUNCTION @S@.benchmate_count_update() RETURNS trigger
    LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    INSERT INTO @S@.benchmate_pool_counts (id_type, delta)
        SELECT id_type, sum(d) FROM (
            SELECT id_type, 1 AS d FROM benchmate_new WHERE state = 'pool'
            UNION ALL SELECT id_type, -1 FROM benchmate_old WHERE state = 'pool') x
        GROUP BY id_type HAVING sum(d) <> 0;
    RETURN NULL;
END $$;
CREATE TRIGGER benchmate_count_insert AFTER INSERT ON @S@.benchmate_identity
    REFERENCING NEW TABLE AS benchmate_new FOR EACH STATEMENT EXECUTE FUNCTION @S@.benchmate_count_insert();
CREATE TRIGGER benchmate_count_delete AFTER DELETE ON @S@.benchmate_identity
    REFERENCING OLD TABLE AS benchmate_old FOR EACH STATEMENT EXECUTE FUNCTION @S@.benchmate_count_delete();
CREATE TRIGGER benchmate_count_update AFTER UPDATE ON @S@.benchmate_identity
    REFERENCING OLD TABLE AS benchmate_old NEW TABLE AS benchmate_new FOR EACH STATEMENT
    EXECUTE FUNCTION @S@.benchmate_count_update();

-- One hand-out batch in one call: cameras without a record take pool entries in import order,
-- skipping entries another station holds ("new"); cameras recorded (by any station, also
-- while this ran) get their record ("known"); a camera left without either hears "busy" while
-- entries remain that others hold, else "empty". A camera that another station records while
-- this writes undoes the write (unique_violation) and it goes again without that camera.
CREATE FUNCTION @S@.benchmate_hand_out(p_type integer, p_serials bytea[], p_uuids bytea[], p_models bytea[],
                                       p_station text)
    RETURNS TABLE (outcome text, serial_no bytea, p2pid bytea, p2pdata bytea, uuid bytea, device_type bytea,
                   import_time timestamptz, alloc_time timestamptz, upload_time timestamptz, station text)
    LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    wanted bigint;
    mine bigint[] := '{}';
    answered bigint;
    left_over boolean;
BEGIN
    FOR attempt IN 1..5 LOOP
        SELECT count(*) INTO wanted FROM unnest(p_serials) AS r(serial_no)
        WHERE NOT EXISTS (SELECT 1 FROM @S@.benchmate_identity h
                          WHERE h.id_type = p_type AND h.serial_no = r.serial_no);
        EXIT WHEN wanted = 0;
        BEGIN
            WITH a AS (SELECT r.serial_no, r.uuid, r.device_type, row_number() OVER (ORDER BY r.ord) AS k
                       FROM unnest(p_serials, p_uuids, p_models) WITH ORDINALITY AS r(serial_no, uuid, device_type, ord)
                       WHERE NOT EXISTS (SELECT 1 FROM @S@.benchmate_identity h
                                         WHERE h.id_type = p_type AND h.serial_no = r.serial_no)),
            e AS (SELECT s.import_index, row_number() OVER (ORDER BY s.import_index) AS k
                  FROM (SELECT i.import_index FROM @S@.benchmate_identity i
                        WHERE i.id_type = p_type AND i.state = 'pool'
                        ORDER BY i.import_index LIMIT wanted FOR UPDATE SKIP LOCKED) s),
            taken AS (
                UPDATE @S@.benchmate_identity t
                SET state = 'handed_out', serial_no = a.serial_no, uuid = a.uuid, device_type = a.device_type,
                    record_id = nextval('@S@.benchmate_record_seq'), alloc_time = now(), station = p_station
                FROM a JOIN e USING (k)
                WHERE t.id_type = p_type AND t.state = 'pool' AND t.import_index = e.import_index
                RETURNING t.record_id)
            SELECT coalesce(array_agg(taken.record_id), '{}') INTO mine FROM taken;
            EXIT;
        EXCEPTION WHEN unique_violation THEN
            mine := '{}';
        END;
    END LOOP;
    -- A join, not "serial_no = ANY(...)": one index probe per camera whatever the statistics say.
    RETURN QUERY
        SELECT CASE WHEN h.record_id = ANY(mine) THEN 'new' ELSE 'known' END, h.serial_no, h.p2pid, h.p2pdata,
               h.uuid, h.device_type, h.import_time, h.alloc_time, h.upload_time, h.station
        FROM unnest(p_serials) AS r(serial_no)
        JOIN @S@.benchmate_identity h ON h.id_type = p_type AND h.serial_no = r.serial_no;
    GET DIAGNOSTICS answered = ROW_COUNT;
    IF answered < cardinality(p_serials) THEN
        -- In queue order: the partial index answers at once, however stale the statistics.
        left_over := (SELECT i.import_index FROM @S@.benchmate_identity i WHERE i.id_type = p_type
                      AND i.state = 'pool' ORDER BY i.import_index LIMIT 1) IS NOT NULL;
        RETURN QUERY
            SELECT CASE WHEN left_over THEN 'busy' ELSE 'empty' END,
                   r.serial_no, NULL::bytea, NULL::bytea, NULL::bytea, NULL::bytea, NULL::timestamptz,
                   NULL::timestamptz, NULL::timestamptz, NULL::text
            FROM unnest(p_serials) AS r(serial_no)
            WHERE NOT EXISTS (SELECT 1 FROM @S@.benchmate_identity h
                              WHERE h.id_type = p_type AND h.serial_no = r.serial_no);
    END IF;
END $$;

-- Fresh statistics after a big import or move (the hand-out's plan reads them), for a station
-- that does not own the table.
CREATE FUNCTION @S@.benchmate_analyze() RETURNS void
    LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    ANALYZE @S@.benchmate_identity;
END $$;
REVOKE EXECUTE ON FUNCTION @S@.benchmate_analyze() FROM PUBLIC;
ANALYZE @S@.benchmate_identity;

-- A station's login (PgSchema::Grant) may add pool entries and records, take pool entries and
-- clear the pool; it can never change or remove a hand-out or an identity set aside. The owner
-- (pg-init) is not bound by these policies.
ALTER TABLE @S@.benchmate_identity ENABLE ROW LEVEL SECURITY;
CREATE POLICY benchmate_read ON @S@.benchmate_identity FOR SELECT USING (true);
CREATE POLICY benchmate_add ON @S@.benchmate_identity FOR INSERT WITH CHECK (true);
CREATE POLICY benchmate_take ON @S@.benchmate_identity FOR UPDATE USING (state = 'pool') WITH CHECK (true);
CREATE POLICY benchmate_clear ON @S@.benchmate_identity FOR DELETE USING (state = 'pool');
)SQL";

// Replaces every occurrence of `from` in `text` and returns the changed copy, e.g. ("x@S@.f(@S@)",
// "@S@", "s") gives "xs.f(s)".
std::string Replaced(std::string text, const std::string& from, const std::string& to)
{
    // The next search starts just past the inserted text, at at + to.size(). So a `to` that itself
    // contains `from` is not scanned again, and each original occurrence is replaced exactly once.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// The CASE branches of benchmate_identity_key, from the ID-type table.
std::string KeyRules(const std::string& schema)
{
    // Collects one " WHEN t IN (...) THEN expr" branch per rule that at least one ID type uses.
    // Types with any other rule are not listed, so they fall to the "ELSE p" of
    // benchmate_identity_key and are keyed by their whole ID.
    std::string out;
    // Only these two rules get a branch. The MAC rule wraps its helper in coalesce so that an ID
    // without an address is keyed by the whole ID instead of by NULL; identity_key is part of the
    // primary key and can never be NULL.
    for (const auto& [rule, expr] :
         {std::pair{DuplicateKeyRule::BeforeColon, "@S@.benchmate_before_colon(p)"},
          std::pair{DuplicateKeyRule::MacAddress, "coalesce(@S@.benchmate_mac_address(p), p)"}}) {
        std::string codes;
        // Walks the ID-type table in its own order, so the codes in the IN list follow that order
        // and the generated SQL is the same on every run.
        for (const IdTypeInfo& t : kIdTypes) {
            if (t.duplicateKey == rule) {
                // The first code gets no separator. Types coded 10 and 11 sharing a rule give "10,
                // 11".
                codes += (codes.empty() ? "" : ", ") + std::to_string(t.code);
            }
        }
        // A rule that no type uses writes no branch, so no "t IN ()" ever appears, which would not
        // parse.
        if (!codes.empty()) {
            // The schema is substituted here already. For a schema s and types 10 and 11 keyed
            // before the colon, this appends " WHEN t IN (10, 11) THEN
            // s.benchmate_before_colon(p)".
            out += " WHEN t IN (" + codes + ") THEN " + Replaced(expr, "@S@", schema);
        }
    }
    // A CASE needs at least one WHEN. With no types under either rule, "WHEN false THEN p" keeps
    // "CASE ... ELSE p END" valid, and every type is keyed by its whole ID.
    return out.empty() ? "WHEN false THEN p" : out;
}

// Builds the version 3 script for one schema. The schema must already be quoted (Init passes
// quote_ident's answer), because it is pasted into SQL as it stands.
std::string VersionThree(const std::string& schema)
{
    // @KEYRULES@ is filled first. The branches it brings hold the schema already, and the outer
    // pass then replaces every @S@ left in the script body.
    std::string sql = Replaced(Replaced(kVersion3, "@KEYRULES@", KeyRules(schema)), "@S@", schema);
    // The test records join the versioned tables (a station no longer creates them).
    return sql + PgTestRecords::CreateTableSql();
}

} // namespace

// Returns the stored schema version, 0 when benchmate_schema does not exist, or -1 on any failure.
// On failure the message goes into `*error` when the caller gives one.
int PgSchema::Version(PgConnection& db, std::string* error)
{
    // to_regclass answers NULL for a missing relation instead of raising an error, so the test
    // works on an empty database. The name is looked up through the session's search_path, like
    // the unqualified names of versions 1 and 2.
    PgResult exists = db.Exec("SELECT to_regclass('benchmate_schema') IS NOT NULL");
    if (!exists.Ok() || exists.Rows() != 1) {
        if (error != nullptr) {
            *error = exists.Message();
        }
        return -1;
    }
    // No benchmate_schema means no version is installed yet; Init reads 0 as "create from version
    // 1".
    if (exists.Int(0, 0) == 0) {
        return 0;
    }
    PgResult v = db.Exec("SELECT version FROM benchmate_schema");
    // The table's boolean primary key, fixed at true by its CHECK, allows at most one row. Zero
    // rows (a table made but never stamped) is reported as an error, not taken as version 0.
    if (!v.Ok() || v.Rows() != 1) {
        if (error != nullptr) {
            *error = v.Ok() ? "benchmate_schema has no version row" : v.Message();
        }
        return -1;
    }
    return static_cast<int>(v.Int(0, 0));
}

// Brings the schema to `target`, which must lie in 1..kVersion. `*found` is always written: -1
// until the version is read, then the version seen under the lock, so the caller can report what
// it met. Every failure path fills `*error`.
PgSchema::Outcome PgSchema::Init(PgConnection& db, int* found, std::string* error, int target)
{
    *found = -1;
    // Checked before anything touches the database. Target 0 or kVersion + 1 is rejected here, so
    // the steps[step - 1] lookup below stays inside the array.
    if (target < 1 || target > kVersion) {
        *error = "no schema version " + std::to_string(target);
        return Outcome::Failed;
    }
    // Creation or upgrade is all in one transaction: a failing step leaves nothing half-made, and
    // the version row is written only with the tables it describes.
    PgTransaction tx(db);
    // A station's long transaction must not hold the upgrade's locks (and every station
    // behind them) for long: give up and say so.
    PgResult r = tx.Begin("SET LOCAL lock_timeout = " + std::to_string(kLockTimeoutMs) +
                          "; SET LOCAL statement_timeout = 0; SET LOCAL client_min_messages = warning");
    // The advisory lock is taken only after the transaction has begun. It is transaction-scoped
    // and so ends at commit or rollback with no unlock call.
    if (r.Ok()) {
        PgParams key;
        key.Int(kSchemaLockKey);
        // Stations starting together queue here, so only one runs the scripts. The ones behind it
        // read the version after the first has committed and get Current instead of repeating the
        // upgrade.
        r = db.Exec("SELECT pg_advisory_xact_lock($1)", key);
    }
    if (!r.Ok()) {
        *error = r.Message();
        return Outcome::Failed;
    }
    // Read under the lock, so no other station can change the version between this read and the
    // commit below.
    const int version = Version(db, error);
    *found = version;
    if (version < 0) {
        return Outcome::Failed;
    }
    // Nothing to do. The return happens before any step or any write to benchmate_schema.
    if (version == target) {
        return Outcome::Current;
    }
    // A database ahead of this program is never downgraded; Newer tells the caller to stop rather
    // than run against tables it does not know.
    if (version > target) {
        *error =
            "the database holds version " + std::to_string(version) + ", this program knows " + std::to_string(target);
        return Outcome::Newer;
    }
    // Only a fresh database is checked for clashes. At version 1 or 2 the benchmate_ tables are
    // our own, and the steps that follow expect them.
    if (version == 0) {
        // Tables of our names without our version row are another program's, or a broken
        // copy: not touched.
        PgResult clash =
            db.Exec("SELECT string_agg(c.relname, ', ' ORDER BY c.relname) FROM pg_class c "
                    "WHERE c.relnamespace = current_schema()::regnamespace "
                    "AND c.relname LIKE 'benchmate\\_%' AND c.relname NOT LIKE 'benchmate\\_test\\_records%'");
        // The LIKE patterns escape "_" so that it matches itself and not any single character. The
        // test-record tables are left out of the clash list; version 3 creates one of them.
        if (!clash.Ok()) {
            *error = clash.Message();
            return Outcome::Failed;
        }
        // string_agg over no rows gives NULL. So NULL means the schema holds no other benchmate_
        // relation, and creation may go ahead.
        if (!clash.IsNull(0, 0)) {
            *error = "the database has " + clash.String(0, 0) +
                     " but no benchmate_schema: not this program's tables, left untouched";
            return Outcome::Failed;
        }
    }
    // current_schema() is where the unqualified CREATEs of versions 1 and 2 land. quote_ident
    // makes the name fit to paste into the @S@ places of version 3.
    PgResult schema = db.Exec("SELECT quote_ident(current_schema())");
    // current_schema() is NULL when no schema named in search_path exists. Then there is nowhere
    // to create the tables, and the run stops before any script.
    if (!schema.Ok() || schema.IsNull(0, 0)) {
        *error = schema.Ok() ? "no schema to create the tables in (search_path)" : schema.Message();
        return Outcome::Failed;
    }
    // One step per version, all in this transaction.
    const std::string steps[] = {kVersion1, kVersion2, VersionThree(schema.String(0, 0))};
    // Ties the list to kVersion. A new version constant without its step, or a step without the
    // constant, fails to compile.
    static_assert(std::size(steps) == kVersion);
    // Runs only the missing steps, oldest first, since each script builds on the tables of the one
    // before. Found 1 with target 3 runs steps[1] and then steps[2].
    for (int step = version + 1; step <= target; ++step) {
        // The first failing script stops the loop. `r` then holds its error, and both the version
        // write and the commit are skipped.
        r = db.Script(steps[step - 1]);
        if (!r.Ok()) {
            break;
        }
    }
    // A fresh database gets its row inserted; an upgraded one has its only row updated through the
    // conflict on one_row.
    if (r.Ok()) {
        PgParams v;
        v.Int4(target);
        r = db.Exec("INSERT INTO benchmate_schema (version) VALUES ($1) "
                    "ON CONFLICT (one_row) DO UPDATE SET version = excluded.version",
                    v);
    }
    // Covers both a failed step and a failed version write, with one message for the caller.
    if (!r.Ok()) {
        *error = r.Message();
        return Outcome::Failed;
    }
    // The commit can fail on its own, for instance through a deferred constraint trigger such as
    // benchmate_set_aside_identity of version 3. Its error is reported like any other.
    if (!tx.Commit(&r)) {
        *error = r.Message();
        return Outcome::Failed;
    }
    // Tells the caller whether the schema was made from nothing or moved up from an earlier
    // version.
    return version == 0 ? Outcome::Created : Outcome::Upgraded;
}

// Gives the login `role` a station's rights on the current schema's tables, views, sequences and
// analyse function. Returns false with `*error` set when the role does not exist or a grant fails.
bool PgSchema::Grant(PgConnection& db, const std::string& role, std::string* error)
{
    PgParams p;
    p.Text(role);
    // One round trip quotes the role and the schema for pasting into GRANT statements, and checks
    // that the role exists. The existence test compares the name unquoted, as given.
    PgResult names = db.Exec("SELECT quote_ident($1), quote_ident(current_schema()), "
                             "EXISTS (SELECT 1 FROM pg_roles WHERE rolname = $1)",
                             p);
    if (!names.Ok()) {
        *error = names.Message();
        return false;
    }
    // A missing role is reported before any GRANT runs, so nothing is half-granted.
    if (names.Int(0, 2) == 0) {
        *error = "no role " + role + " (CREATE ROLE ... LOGIN first)";
        return false;
    }
    // Both names come quoted from the server, so they can be appended to the statements as they
    // stand.
    const std::string grantee = names.String(0, 0);
    const std::string schema = names.String(0, 1);
    // "%" is the schema, quoted. A station takes pool rows, so it may change what a hand-out
    // writes into one (row-level security keeps it to pool rows).
    const std::string updatable = "state, record_id, serial_no, uuid, device_type, alloc_time, upload_time, station, "
                                  "p2pid, p2pdata, import_time";
    // The identity sequences carry the names PostgreSQL gives them by default (table, column,
    // "seq"). The hand-out view's record_id default takes nextval of benchmate_record_seq, so a
    // station inserting there needs it too.
    const std::string sequences = "%.benchmate_record_seq, %.benchmate_identity_import_index_seq, "
                                  "%.benchmate_set_aside_record_id_seq, %.benchmate_pool_clears_clear_id_seq, "
                                  "%.benchmate_test_records_id_seq";
    // Each entry is a statement without its grantee; the loop below adds the grantee and ";".
    // Stations get no UPDATE on benchmate_set_aside and no UPDATE on benchmate_pool_counts, only
    // INSERT and DELETE, which are what folding the deltas needs.
    const std::vector<std::string> grants = {
        "GRANT USAGE ON SCHEMA % TO ",
        "GRANT SELECT ON %.benchmate_schema, %.benchmate_pool, %.benchmate_history TO ",
        "GRANT SELECT, INSERT, DELETE ON %.benchmate_identity TO ",
        "GRANT UPDATE (" + updatable + ") ON %.benchmate_identity TO ",
        "GRANT SELECT, INSERT ON %.benchmate_set_aside TO ",
        // Who cleared is the login itself: its column keeps its default.
        "GRANT SELECT, INSERT (id_type, station, removed) ON %.benchmate_pool_clears TO ",
        "GRANT SELECT, INSERT, DELETE ON %.benchmate_pool_counts TO ",
        "GRANT SELECT, INSERT, UPDATE ON %.benchmate_test_records TO ",
        "GRANT USAGE ON SEQUENCE " + sequences + " TO ",
        "GRANT EXECUTE ON FUNCTION %.benchmate_analyze() TO ",
    };
    // All grants run in one transaction, so a failure in one leaves none of them in place.
    std::string script = "BEGIN;";
    for (const std::string& grant : grants) {
        // The substitution works character by character: a "%" inside the schema's own name is
        // copied as it is and never replaced again.
        for (char c : grant) {
            script += c == '%' ? schema : std::string(1, c);
        }
        script += grantee + ";";
    }
    script += "COMMIT;";
    // Script sends the whole text at once. If a statement fails, the server aborts the transaction
    // and does not run the COMMIT at the end.
    PgResult g = db.Script(script);
    if (!g.Ok()) {
        *error = g.Message();
        // The explicit ROLLBACK ends that aborted transaction; without it every later statement on
        // this connection would be refused until the transaction ended. Its result is not needed,
        // because the first error is already in `*error`.
        db.Exec("ROLLBACK");
        return false;
    }
    // Every grant was committed. Running Grant again for the same role only repeats rights it
    // already holds.
    return true;
}
