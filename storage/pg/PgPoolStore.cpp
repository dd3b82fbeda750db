/*
 * Builds the queries for counts, history reads, the keyword search and the batch hand-out on the
 * shared PostgreSQL tables. Each method passes Run a lambda that executes its statement on a
 * connection and returns Attempt::Done or Attempt::Fail. Each method resets its output before Run,
 * and where it fills a container it resets it again inside the lambda, so a lambda run more than
 * once starts from empty each time. HandOutBatch sends only the first request per serial number to
 * the server function and then copies those results to the repeats. Fold gives a lower-cased,
 * escaped form of an ID.
 */
#include "storage/pg/PgPoolStore.h"

#include "storage/HandOutBatch.h"
#include "storage/pg/PgConnection.h"
#include "storage/pg/PgLink.h"
#include "storage/pg/PgPoolStoreRun.h"
#include "storage/pg/PgSchema.h"

#include <unordered_map>

// Reads, counts and the hand-out. Imports, checks and clears are in PgPoolStoreImport.cpp,
// moving a station's files in is in PgPoolStoreMoveIn.cpp.

using pgpool::kHistoryColumns;
using pgpool::ReadHistory;

namespace {

// A join with the cameras, not "serial_no = ANY($2)": one index probe per camera, whatever
// the statistics of a table that was all pool when last analysed say.
const std::string kHistoriesOfCameras = "SELECT h.serial_no, h.p2pid, h.p2pdata, h.uuid, h.device_type, "
                                        "h.import_time, h.alloc_time, h.upload_time, h.station "
                                        "FROM unnest($2::bytea[]) AS r(serial_no) JOIN benchmate_identity h "
                                        "ON h.id_type = $1 AND h.serial_no = r.serial_no";

// The folded comparison narrows the rows and the exact comparison keeps only the ID byte for byte,
// so IDs that differ only in letter case do not match.
const std::string kHistoryOfId = std::string("SELECT ") + kHistoryColumns +
                                 " FROM benchmate_identity WHERE id_type = $1 AND state = 'handed_out' "
                                 "AND p2pid_fold = benchmate_fold($2) AND p2pid = $2";

// A case-folded substring match on the ID, the serial number or the UUID of handed-out rows,
// ordered by record_id and cut at $3 rows.
const std::string kSearchHistory = std::string("SELECT ") + kHistoryColumns +
                                   " FROM benchmate_identity WHERE id_type = $1 AND state = 'handed_out' AND ("
                                   "position(benchmate_fold_bytes($2) IN benchmate_fold_bytes(p2pid)) > 0 OR "
                                   "position(benchmate_fold_bytes($2) IN benchmate_fold_bytes(serial_no)) > 0 OR "
                                   "position(benchmate_fold_bytes($2) IN benchmate_fold_bytes(uuid)) > 0) "
                                   "ORDER BY record_id LIMIT $3";

// Counts one type's pool rows directly, unlike AvailableCounts, which reads the summed deltas.
const char* const kCountOne = "SELECT count(*) FROM benchmate_identity WHERE id_type = $1 AND state = 'pool'";

// The differences gathered since the last fold, folded into one row per type. Two stations
// folding at once fold disjoint rows (a row one deletes the other skips), and the sums stay.
const char* const kFoldCounts = "WITH gone AS (DELETE FROM benchmate_pool_counts RETURNING id_type, delta) "
                                "INSERT INTO benchmate_pool_counts (id_type, delta) "
                                "SELECT id_type, sum(delta) FROM gone GROUP BY id_type";

// Read after the fold, in a statement of its own: it sees every station's rows.
const char* const kReadCounts = "SELECT id_type, sum(delta)::bigint FROM benchmate_pool_counts GROUP BY id_type";

const char* const kHandOut =
    "SELECT outcome, serial_no, p2pid, p2pdata, uuid, device_type, import_time, alloc_time, upload_time, station "
    "FROM benchmate_hand_out($1, $2, $3, $4, $5)";

} // namespace

PgPoolStore::PgPoolStore(PgLink& link, std::string station) : link_(link), station_(std::move(station)) {}

bool PgPoolStore::CheckSchema(PgConnection& db, std::string* error)
{
    const int version = PgSchema::Version(db, error);
    if (version == PgSchema::kVersion) {
        return true;
    }
    // 0 and any other positive version get a message here; a negative result leaves *error as
    // PgSchema::Version left it.
    if (version == 0) {
        *error = "the database has no pool tables (benchmate-pool pg-init creates them)";
    } else if (version > 0) {
        *error = "the database's pool tables are version " + std::to_string(version) + ", this program reads " +
                 std::to_string(PgSchema::kVersion);
    }
    return false;
}

// Reports only whether the link is up now; it neither checks the schema nor queries the server.
bool PgPoolStore::Ready() const
{
    return link_.IsUp();
}

std::string PgPoolStore::Fold(std::string_view id)
{
    std::string out;
    out.reserve(id.size());
    for (char ch : id) {
        const auto b = static_cast<unsigned char>(ch);
        // Byte 0 and bytes 0x80 and above become a backslash and three octal digits, a backslash
        // is doubled, A to Z become lower case, and everything else is kept. Byte 0xC3 gives 195
        // >> 6 = 3, (195 >> 3) & 7 = 0 and 195 & 7 = 3, that is \303; "Ab\" gives "ab\\".
        if (b == 0 || b >= 0x80) {
            out += '\\';
            out += static_cast<char>('0' + (b >> 6));
            out += static_cast<char>('0' + ((b >> 3) & 7));
            out += static_cast<char>('0' + (b & 7));
        } else if (b == '\\') {
            out += "\\\\";
        } else if (b >= 'A' && b <= 'Z') {
            out += static_cast<char>(b - 'A' + 'a');
        } else {
            out += ch;
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------

PgPoolStore::Outcome PgPoolStore::AvailableCount(int type, int64_t& count)
{
    // count stays 0 when the query fails.
    count = 0;
    return Run("AvailableCount", [&](PgConnection& db) {
        PgParams p;
        p.Int4(type);
        PgResult r = db.Exec(kCountOne, p);
        if (!r.Ok()) {
            return Attempt::Fail(std::move(r));
        }
        count = r.Int(0, 0);
        return Attempt::Done();
    });
}

PgPoolStore::Outcome PgPoolStore::AvailableCounts(std::vector<std::pair<int, int64_t>>& counts)
{
    counts.clear();
    return Run("AvailableCounts", [&](PgConnection& db) {
        counts.clear();
        // If the fold fails the read is skipped, and the failing result is the one passed to
        // Attempt::Fail.
        PgResult r = db.Exec(kFoldCounts);
        if (r.Ok()) {
            r = db.Exec(kReadCounts);
        }
        if (!r.Ok()) {
            return Attempt::Fail(std::move(r));
        }
        for (int row = 0; row < r.Rows(); ++row) {
            // Only types that have rows in the counts table appear.
            counts.emplace_back(static_cast<int>(r.Int(row, 0)), r.Int(row, 1));
        }
        return Attempt::Done();
    });
}

PgPoolStore::Outcome PgPoolStore::HistoriesBySerial(int type, const std::vector<std::string>& serialNos,
                                                    std::vector<PgHistoryRecord>& records, std::vector<bool>& found)
{
    // records and found are sized to serialNos up front, so an index with no history keeps an
    // empty record and false.
    records.assign(serialNos.size(), PgHistoryRecord{});
    found.assign(serialNos.size(), false);
    return Run("HistoriesBySerial", [&](PgConnection& db) {
        std::vector<std::string_view> keys(serialNos.begin(), serialNos.end());
        PgParams p;
        p.Int4(type).ByteaArray(keys);
        PgResult r = db.Exec(kHistoriesOfCameras, p);
        if (!r.Ok()) {
            return Attempt::Fail(std::move(r));
        }
        std::unordered_map<std::string_view, int> rowOf;
        for (int row = 0; row < r.Rows(); ++row) {
            // emplace keeps the first row when a serial comes back more than once, and a serial
            // asked for twice finds that same row.
            rowOf.emplace(r.Bytes(row, 0), row);
        }
        for (size_t i = 0; i < serialNos.size(); ++i) {
            auto it = rowOf.find(serialNos[i]);
            if (it != rowOf.end()) {
                records[i] = ReadHistory(r, it->second, type);
                found[i] = true;
            }
        }
        return Attempt::Done();
    });
}

PgPoolStore::Outcome PgPoolStore::HistoryByP2pid(int type, const std::string& p2pid, PgHistoryRecord& record,
                                                 bool& found)
{
    found = false;
    return Run("HistoryByP2pid", [&](PgConnection& db) {
        PgParams p;
        p.Int4(type).Bytes(p2pid);
        PgResult r = db.Exec(kHistoryOfId, p);
        if (!r.Ok()) {
            return Attempt::Fail(std::move(r));
        }
        // Only the first row is read if more than one matches.
        if (r.Rows() > 0) {
            record = ReadHistory(r, 0, type);
            found = true;
        }
        return Attempt::Done();
    });
}

PgPoolStore::Outcome PgPoolStore::SearchHistory(int type, const std::string& keyword, int maxRows,
                                                std::vector<PgHistoryRecord>& rows)
{
    rows.clear();
    return Run("SearchHistory", [&](PgConnection& db) {
        rows.clear();
        PgParams p;
        p.Int4(type).Bytes(keyword).Int(maxRows);
        PgResult r = db.Exec(kSearchHistory, p);
        if (!r.Ok()) {
            return Attempt::Fail(std::move(r));
        }
        for (int row = 0; row < r.Rows(); ++row) {
            rows.push_back(ReadHistory(r, row, type));
        }
        return Attempt::Done();
    });
}

// ---------------------------------------------------------------------------------------

PgPoolStore::Outcome PgPoolStore::HandOutBatch(int type, const std::vector<PgHandOutRequest>& requests,
                                               std::vector<PgHandOutResult>& results)
{
    using Status = PgHandOutResult::Status;
    results.assign(requests.size(), PgHandOutResult{});
    // FirstRequestPerSerial picks the index of each serial's first request. Only those requests go
    // to the server, and requestOf maps the serial back to that index.
    const std::vector<size_t> firsts = FirstRequestPerSerial(requests, results);
    std::vector<std::string_view> serials;
    std::vector<std::string_view> uuids;
    std::vector<std::string_view> models;
    std::unordered_map<std::string_view, size_t> requestOf;
    for (size_t i : firsts) {
        serials.push_back(requests[i].serialNo);
        uuids.push_back(requests[i].uuid);
        models.push_back(requests[i].deviceType);
        requestOf.emplace(requests[i].serialNo, i);
    }
    // clear marks every result Failed with an empty record, so a result that none of the server's
    // rows names stays Failed.
    auto clear = [&] {
        for (PgHandOutResult& r : results) {
            r.status = Status::Failed;
            r.record = PgHistoryRecord{};
        }
    };
    const Outcome outcome = Run("HandOutBatch", [&](PgConnection& db) {
        clear();
        PgParams p;
        p.Int4(type).ByteaArray(serials).ByteaArray(uuids).ByteaArray(models).Text(station_);
        PgResult r = db.Exec(kHandOut, p);
        if (!r.Ok()) {
            return Attempt::Fail(std::move(r));
        }
        for (int row = 0; row < r.Rows(); ++row) {
            // Column 1 is the serial number; rows for a serial that was not asked for are ignored.
            auto it = requestOf.find(r.Bytes(row, 1));
            if (it == requestOf.end()) {
                continue;
            }
            PgHandOutResult& res = results[it->second];
            const std::string_view what = r.Bytes(row, 0);
            // known and new carry a record read from column 1 on, with new becoming HandedOut and
            // known becoming Known. busy becomes Busy and every other outcome Empty.
            if (what == "known" || what == "new") {
                res.status = what == "new" ? Status::HandedOut : Status::Known;
                res.record = ReadHistory(r, row, type, 1);
            } else {
                res.status = what == "busy" ? Status::Busy : Status::Empty;
            }
        }
        return Attempt::Done();
    });
    // On failure every result is reset again, so no partial row reaches the caller.
    if (outcome != Outcome::Ok) {
        clear();
        return outcome;
    }
    // Repeats of a serial get the results of its first request, and only after a successful run.
    ShareResultsWithRepeats(results);
    return outcome;
}
