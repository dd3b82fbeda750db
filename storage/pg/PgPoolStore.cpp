#include "storage/pg/PgPoolStore.h"

#include "storage/IdTypes.h"
#include "storage/pg/PgConnection.h"
#include "storage/pg/PgLink.h"
#include "storage/pg/PgSchema.h"

#include <algorithm>
#include <map>
#include <numeric>
#include <optional>
#include <unordered_map>

namespace {

// One try of an operation: done, failed with the server's answer, or to be tried again (a
// camera served by another station between our look-up and our insert).
struct Attempt {
    bool done = false;
    bool again = false;
    PgResult failed;
};

Attempt Done()
{
    Attempt a;
    a.done = true;
    return a;
}

Attempt Fail(PgResult r)
{
    Attempt a;
    a.failed = std::move(r);
    return a;
}

Attempt Again()
{
    Attempt a;
    a.again = true;
    return a;
}

bool Retryable(const std::string& state)
{
    return state == "40P01" || state == "40001"; // deadlock, serialization failure
}

// The connection is gone or going: a lost link (class 08), a server shutting down or
// restarting (57P01-57P05), or a failure of libpq's own without a server's answer (a send
// into a closed socket leaves the connection looking good until the next read).
bool LinkLost(const PgConnection& db, const std::string& state)
{
    return db.IsBroken() || state.empty() || state.rfind("08", 0) == 0 || state.rfind("57P", 0) == 0;
}

const char* const kHistoryColumns =
    "serial_no, p2pid, p2pdata, uuid, device_type, import_time, alloc_time, upload_time, station";

PgHistoryRecord ReadHistory(const PgResult& r, int row, int type)
{
    PgHistoryRecord h;
    h.type = type;
    h.serialNo = r.String(row, 0);
    h.p2pid = r.String(row, 1);
    h.p2pdata = r.String(row, 2);
    h.uuid = r.String(row, 3);
    h.deviceType = r.String(row, 4);
    h.importTime = r.Time(row, 5);
    h.allocTime = r.Time(row, 6);
    h.uploadTime = r.Time(row, 7);
    h.station = r.String(row, 8);
    return h;
}

// BEGIN and the statement time-out of the transaction.
PgResult BeginWithTimeout(PgTransaction& tx, PgConnection& /*db*/, int timeoutMs)
{
    return tx.Begin("SET LOCAL statement_timeout = " + std::to_string(timeoutMs));
}

PgResult LockWriters(PgConnection& db, int type)
{
    PgParams p;
    p.Int4(PgSchema::kWriterLockSpace).Int4(type);
    return db.Exec("SELECT pg_advisory_xact_lock($1, $2)", p);
}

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

// One try of a hand-out batch, step by step inside the caller's transaction.
class HandOutTry {
public:
    HandOutTry(PgConnection& db, int type, const std::string& station, const std::vector<PgHandOutRequest>& requests,
               std::vector<PgHandOutResult>& results, const PgEntryFilter& filter)
        : db_(db), type_(type), station_(station), requests_(requests), results_(results), filter_(filter)
    {
    }

    // Cameras recorded already, by this station or another (also since the caller looked),
    // get that record; the others wait for an entry, in request order.
    bool AnswerKnown(const std::vector<size_t>& firsts)
    {
        std::vector<std::string_view> serials;
        serials.reserve(firsts.size());
        for (size_t i : firsts) {
            serials.push_back(requests_[i].serialNo);
        }
        PgResult r = HistoriesOf(serials);
        if (!r.Ok()) {
            return Failed(std::move(r));
        }
        std::unordered_map<std::string, int> rowOf;
        for (int row = 0; row < r.Rows(); ++row) {
            rowOf.emplace(r.String(row, 0), row);
        }
        for (size_t i : firsts) {
            auto it = rowOf.find(requests_[i].serialNo);
            if (it != rowOf.end()) {
                Known(i, r, it->second);
            } else {
                need_.push_back(i);
            }
        }
        return true;
    }

    // Pool entries in import order, in chunks of what is still needed; entries another
    // station holds are skipped, not waited for. The filter has its say on each.
    bool TakeEntries()
    {
        int64_t after = -1;
        while (accepted_.size() < need_.size()) {
            PgParams chunk;
            chunk.Int4(type_).Int(after).Int(static_cast<int64_t>(need_.size() - accepted_.size()));
            PgResult rows = db_.Exec("SELECT import_index, p2pid, p2pdata, import_time FROM benchmate_pool "
                                     "WHERE id_type = $1 AND import_index > $2 ORDER BY import_index LIMIT $3 "
                                     "FOR UPDATE SKIP LOCKED",
                                     chunk);
            if (!rows.Ok()) {
                return Failed(std::move(rows));
            }
            if (rows.Rows() == 0) {
                break;
            }
            for (int row = 0; row < rows.Rows(); ++row) {
                PgPoolEntry e;
                e.importIndex = rows.Int(row, 0);
                e.p2pid = rows.String(row, 1);
                e.p2pdata = rows.String(row, 2);
                e.importTime = rows.Time(row, 3);
                after = e.importIndex;
                if (filter_ && !filter_(e, requests_[need_[accepted_.size()]])) {
                    consumed_.push_back(e.importIndex);
                } else {
                    accepted_.push_back(std::move(e));
                }
            }
        }
        return true;
    }

    // Something to delete or record.
    bool Takes() const { return !consumed_.empty() || (!need_.empty() && !accepted_.empty()); }

    // One statement deletes the taken entries and inserts the records, so the exclusivity
    // triggers see both changes at once. *lost: cameras another station recorded meanwhile
    // (none inserted then: the caller rolls back to the savepoint).
    bool Record(std::vector<std::string>* lost)
    {
        lost->clear();
        std::vector<std::pair<size_t, const PgPoolEntry*>> given; // request, entry
        for (size_t k = 0; k < need_.size() && k < accepted_.size(); ++k) {
            given.emplace_back(need_[k], &accepted_[k]);
        }
        // In serial number order, so two stations never wait on each other's unique index
        // entries in opposite orders.
        std::sort(given.begin(), given.end(), [&](const auto& a, const auto& b) {
            return requests_[a.first].serialNo < requests_[b.first].serialNo;
        });
        std::vector<int64_t> removed = consumed_;
        std::vector<int64_t> indexes;
        std::vector<std::string_view> serialNos;
        std::vector<std::string_view> uuids;
        std::vector<std::string_view> models;
        for (const auto& [req, e] : given) {
            removed.push_back(e->importIndex);
            indexes.push_back(e->importIndex);
            serialNos.push_back(requests_[req].serialNo);
            uuids.push_back(requests_[req].uuid);
            models.push_back(requests_[req].deviceType);
        }
        PgParams w;
        w.Int4(type_)
            .IntArray(removed)
            .IntArray(indexes)
            .ByteaArray(serialNos)
            .ByteaArray(uuids)
            .ByteaArray(models)
            .Text(station_);
        PgResult ins =
            db_.Exec("WITH gone AS (DELETE FROM benchmate_pool WHERE id_type = $1 AND import_index = ANY($2) "
                     "  RETURNING import_index, p2pid, p2pdata, import_time), "
                     "ins AS (INSERT INTO benchmate_history "
                     "  (id_type, serial_no, p2pid, p2pdata, uuid, device_type, import_time, station) "
                     "  SELECT $1, x.serial_no, g.p2pid, g.p2pdata, x.uuid, x.device_type, g.import_time, $7 "
                     "  FROM unnest($3::bigint[], $4::bytea[], $5::bytea[], $6::bytea[]) WITH ORDINALITY "
                     "    AS x(import_index, serial_no, uuid, device_type, ord) "
                     "  JOIN gone g USING (import_index) ORDER BY x.ord "
                     "  ON CONFLICT (id_type, serial_no) DO NOTHING RETURNING serial_no, alloc_time) "
                     "SELECT serial_no, alloc_time FROM ins",
                     w);
        if (!ins.Ok()) {
            return Failed(std::move(ins));
        }
        std::unordered_map<std::string_view, int64_t> allocOf;
        for (int row = 0; row < ins.Rows(); ++row) {
            allocOf.emplace(ins.Bytes(row, 0), ins.Time(row, 1));
        }
        for (const auto& [req, e] : given) {
            if (allocOf.count(requests_[req].serialNo) == 0) {
                lost->push_back(requests_[req].serialNo);
            }
        }
        if (lost->empty()) {
            for (const auto& [req, e] : given) {
                HandedOut(req, *e, allocOf[requests_[req].serialNo]);
            }
        }
        return true;
    }

    // The records of the lost cameras (committed: our insert waited for them) answer those
    // cameras. *answered false when none was found.
    bool AnswerLost(const std::vector<std::string>& lost, bool* answered)
    {
        PgResult r = HistoriesOf(std::vector<std::string_view>(lost.begin(), lost.end()));
        if (!r.Ok()) {
            return Failed(std::move(r));
        }
        *answered = r.Rows() > 0;
        for (int row = 0; row < r.Rows(); ++row) {
            const std::string serial = r.String(row, 0);
            auto it =
                std::find_if(need_.begin(), need_.end(), [&](size_t i) { return requests_[i].serialNo == serial; });
            if (it != need_.end()) {
                Known(*it, r, row);
                need_.erase(it);
            }
        }
        return true;
    }

    // The requests the pool had no entry for.
    void MarkEmpty()
    {
        for (size_t k = accepted_.size(); k < need_.size(); ++k) {
            results_[need_[k]].status = PgHandOutResult::Status::Empty;
        }
    }

    // The answer of the step that returned false.
    PgResult TakeFailure() { return std::move(failed_); }

private:
    bool Failed(PgResult r)
    {
        failed_ = std::move(r);
        return false;
    }

    PgResult HistoriesOf(const std::vector<std::string_view>& serials)
    {
        PgParams p;
        p.Int4(type_).ByteaArray(serials);
        return db_.Exec(std::string("SELECT ") + kHistoryColumns +
                            " FROM benchmate_history WHERE id_type = $1 AND serial_no = ANY($2)",
                        p);
    }

    void Known(size_t req, const PgResult& r, int row)
    {
        results_[req].status = PgHandOutResult::Status::Known;
        results_[req].record = ReadHistory(r, row, type_);
    }

    void HandedOut(size_t req, const PgPoolEntry& e, int64_t allocTime)
    {
        PgHistoryRecord& h = results_[req].record;
        h.type = type_;
        h.p2pid = e.p2pid;
        h.p2pdata = e.p2pdata;
        h.serialNo = requests_[req].serialNo;
        h.uuid = requests_[req].uuid;
        h.deviceType = requests_[req].deviceType;
        h.importTime = e.importTime;
        h.allocTime = allocTime;
        h.station = station_;
        results_[req].status = PgHandOutResult::Status::HandedOut;
    }

    PgConnection& db_;
    const int type_;
    const std::string& station_;
    const std::vector<PgHandOutRequest>& requests_;
    std::vector<PgHandOutResult>& results_;
    const PgEntryFilter& filter_;
    std::vector<size_t> need_;          // requests waiting for an entry, in request order
    std::vector<PgPoolEntry> accepted_; // entries for them, in import order
    std::vector<int64_t> consumed_;     // rejected by the filter: removed, not recorded
    PgResult failed_;
};

// A hand-out without a filter in two round trips: BEGIN, the cameras' records and the pool's
// next entries (locked, skipping those of other stations) in one; the records written, the
// taken entries removed and COMMIT in the other. The records go in first and only the
// entries recorded leave the pool, so a camera that another station recorded meanwhile (our
// insert waited for its commit) leaves its entry in the pool, and the commit can follow
// unseen; that camera then gets the other record.
Attempt HandOutInTwoTrips(PgConnection& db, int type, const std::string& station,
                          const std::vector<PgHandOutRequest>& requests, const std::vector<size_t>& firsts,
                          std::vector<PgHandOutResult>& results)
{
    using Status = PgHandOutResult::Status;
    PgTransaction tx(db);
    std::vector<std::string_view> serials;
    serials.reserve(firsts.size());
    for (size_t i : firsts) {
        serials.push_back(requests[i].serialNo);
    }
    PgParams known;
    known.Int4(type).ByteaArray(serials);
    PgParams take;
    take.Int4(type).Int(static_cast<int64_t>(firsts.size()));
    std::vector<PgResult> first =
        db.Pipeline({{"BEGIN"},
                     {"SET LOCAL statement_timeout = " + std::to_string(PgPoolStore::kShortTimeoutMs)},
                     {std::string("SELECT ") + kHistoryColumns +
                          " FROM benchmate_history WHERE id_type = $1 AND serial_no = ANY($2)",
                      &known},
                     // Entries for the known cameras too: one trip fewer for a few entries locked a moment.
                     {"SELECT import_index, p2pid, p2pdata, import_time FROM benchmate_pool WHERE id_type = $1 "
                      "ORDER BY import_index LIMIT $2 FOR UPDATE SKIP LOCKED",
                      &take}});
    if (first[0].Ok()) {
        tx.Begun();
    }
    if (const int bad = PgConnection::FirstFailure(first); bad >= 0) {
        return Fail(std::move(first[static_cast<size_t>(bad)]));
    }
    const PgResult& records = first[2];
    const PgResult& entries = first[3];
    std::unordered_map<std::string_view, int> recordOf;
    for (int row = 0; row < records.Rows(); ++row) {
        recordOf.emplace(records.Bytes(row, 0), row);
    }
    std::vector<size_t> need; // requests without a record, in request order
    for (size_t i : firsts) {
        auto it = recordOf.find(requests[i].serialNo);
        if (it != recordOf.end()) {
            results[i].status = Status::Known;
            results[i].record = ReadHistory(records, it->second, type);
        } else {
            need.push_back(i);
        }
    }
    // In serial number order, so two stations never wait on each other's unique index entries
    // in opposite orders.
    std::vector<std::pair<size_t, int>> given; // request, entry row
    for (size_t k = 0; k < need.size() && static_cast<int>(k) < entries.Rows(); ++k) {
        given.emplace_back(need[k], static_cast<int>(k));
    }
    for (size_t k = given.size(); k < need.size(); ++k) {
        results[need[k]].status = Status::Empty;
    }
    std::sort(given.begin(), given.end(),
              [&](const auto& a, const auto& b) { return requests[a.first].serialNo < requests[b.first].serialNo; });
    std::vector<int64_t> indexes;
    std::vector<std::string_view> serialNos;
    std::vector<std::string_view> uuids;
    std::vector<std::string_view> models;
    for (const auto& [req, row] : given) {
        indexes.push_back(entries.Int(row, 0));
        serialNos.push_back(requests[req].serialNo);
        uuids.push_back(requests[req].uuid);
        models.push_back(requests[req].deviceType);
    }
    PgParams w;
    w.Int4(type).IntArray(indexes).ByteaArray(serialNos).ByteaArray(uuids).ByteaArray(models).Text(station);
    std::vector<PgResult> second = db.Pipeline(
        {{"WITH x AS (SELECT * FROM unnest($2::bigint[], $3::bytea[], $4::bytea[], $5::bytea[]) WITH ORDINALITY "
          "  AS x(import_index, serial_no, uuid, device_type, ord)), "
          "ins AS (INSERT INTO benchmate_history "
          "  (id_type, serial_no, p2pid, p2pdata, uuid, device_type, import_time, station) "
          "  SELECT $1, x.serial_no, p.p2pid, p.p2pdata, x.uuid, x.device_type, p.import_time, $6 "
          "  FROM x JOIN benchmate_pool p ON p.id_type = $1 AND p.import_index = x.import_index ORDER BY x.ord "
          "  ON CONFLICT (id_type, serial_no) DO NOTHING RETURNING serial_no, p2pid_fold, alloc_time), "
          "gone AS (DELETE FROM benchmate_pool p USING ins WHERE p.id_type = $1 AND p.p2pid_fold = ins.p2pid_fold) "
          "SELECT serial_no, alloc_time FROM ins",
          &w},
         {"COMMIT"}});
    if (const int bad = PgConnection::FirstFailure(second); bad >= 0) {
        return Fail(std::move(second[static_cast<size_t>(bad)]));
    }
    if (second[1].Tag() != "COMMIT") {
        return Fail(std::move(second[1]));
    }
    tx.Ended();
    std::unordered_map<std::string_view, int64_t> allocOf;
    for (int row = 0; row < second[0].Rows(); ++row) {
        allocOf.emplace(second[0].Bytes(row, 0), second[0].Time(row, 1));
    }
    std::vector<std::string_view> lost;
    for (const auto& [req, row] : given) {
        auto it = allocOf.find(requests[req].serialNo);
        if (it == allocOf.end()) {
            lost.push_back(requests[req].serialNo);
            continue;
        }
        PgHistoryRecord& h = results[req].record;
        h.type = type;
        h.p2pid = entries.String(row, 1);
        h.p2pdata = entries.String(row, 2);
        h.importTime = entries.Time(row, 3);
        h.serialNo = requests[req].serialNo;
        h.uuid = requests[req].uuid;
        h.deviceType = requests[req].deviceType;
        h.allocTime = it->second;
        h.station = station;
        results[req].status = Status::HandedOut;
    }
    if (!lost.empty()) {
        // Committed by the other station before our insert went on: its record answers.
        PgParams p;
        p.Int4(type).ByteaArray(lost);
        PgResult other = db.Exec(std::string("SELECT ") + kHistoryColumns +
                                     " FROM benchmate_history WHERE id_type = $1 AND serial_no = ANY($2)",
                                 p);
        if (!other.Ok()) {
            // Ours is committed; the batch goes unanswered as a whole (one line for an outage,
            // not one per camera), and the cameras' next asks find what was recorded.
            return Fail(std::move(other));
        }
        for (int row = 0; row < other.Rows(); ++row) {
            for (size_t i : firsts) {
                if (requests[i].serialNo == other.Bytes(row, 0)) {
                    results[i].status = Status::Known;
                    results[i].record = ReadHistory(other, row, type);
                }
            }
        }
        // One without it stays Failed: the camera asks again.
    }
    return Done();
}

} // namespace

PgPoolStore::PgPoolStore(PgLink& link, std::string station) : link_(link), station_(std::move(station)) {}

bool PgPoolStore::CheckSchema(PgConnection& db, std::string* error)
{
    const int version = PgSchema::Version(db, error);
    if (version == PgSchema::kVersion) {
        return true;
    }
    if (version == 0) {
        *error = "the database has no pool tables (benchmate-pool pg-init creates them)";
    } else if (version > 0) {
        *error = "the database's pool tables are version " + std::to_string(version) + ", this program reads " +
                 std::to_string(PgSchema::kVersion);
    }
    return false;
}

bool PgPoolStore::Ready() const
{
    return link_.IsUp();
}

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
        if (!a.again && LinkLost(*session, a.failed.SqlState())) {
            lastError_ = std::string(what) + ": " + a.failed.Message();
            session.Failed(lastError_);
            return Outcome::Down;
        }
        if ((a.again || Retryable(a.failed.SqlState())) && attempt < kAttempts) {
            continue;
        }
        lastError_ =
            std::string(what) + ": " + (a.again ? "changed by another station in every attempt" : a.failed.Message());
        return Outcome::Failed;
    }
}

// ---------------------------------------------------------------------------------------

std::string PgPoolStore::Fold(std::string_view id)
{
    std::string out;
    out.reserve(id.size());
    for (char ch : id) {
        const auto b = static_cast<unsigned char>(ch);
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
    count = 0;
    return Run("AvailableCount", [&](PgConnection& db) {
        PgParams p;
        p.Int4(type);
        PgResult r = db.Exec("SELECT count(*) FROM benchmate_pool WHERE id_type = $1", p);
        if (!r.Ok()) {
            return Fail(std::move(r));
        }
        count = r.Int(0, 0);
        return Done();
    });
}

PgPoolStore::Outcome PgPoolStore::HistoriesBySerial(int type, const std::vector<std::string>& serialNos,
                                                    std::vector<PgHistoryRecord>& records, std::vector<bool>& found)
{
    records.assign(serialNos.size(), PgHistoryRecord{});
    found.assign(serialNos.size(), false);
    return Run("HistoriesBySerial", [&](PgConnection& db) {
        std::vector<std::string_view> keys(serialNos.begin(), serialNos.end());
        PgParams p;
        p.Int4(type).ByteaArray(keys);
        PgResult r = db.Exec(std::string("SELECT ") + kHistoryColumns +
                                 " FROM benchmate_history WHERE id_type = $1 AND serial_no = ANY($2)",
                             p);
        if (!r.Ok()) {
            return Fail(std::move(r));
        }
        std::unordered_map<std::string_view, int> rowOf;
        for (int row = 0; row < r.Rows(); ++row) {
            rowOf.emplace(r.Bytes(row, 0), row);
        }
        for (size_t i = 0; i < serialNos.size(); ++i) {
            auto it = rowOf.find(serialNos[i]);
            if (it != rowOf.end()) {
                records[i] = ReadHistory(r, it->second, type);
                found[i] = true;
            }
        }
        return Done();
    });
}

PgPoolStore::Outcome PgPoolStore::HistoryByP2pid(int type, const std::string& p2pid, PgHistoryRecord& record,
                                                 bool& found)
{
    found = false;
    return Run("HistoryByP2pid", [&](PgConnection& db) {
        PgParams p;
        p.Int4(type).Bytes(p2pid);
        PgResult r = db.Exec(std::string("SELECT ") + kHistoryColumns +
                                 " FROM benchmate_history WHERE id_type = $1 AND p2pid_fold = benchmate_fold($2) "
                                 "AND p2pid = $2",
                             p);
        if (!r.Ok()) {
            return Fail(std::move(r));
        }
        if (r.Rows() > 0) {
            record = ReadHistory(r, 0, type);
            found = true;
        }
        return Done();
    });
}

// ---------------------------------------------------------------------------------------

PgPoolStore::Outcome PgPoolStore::HandOutBatch(int type, const std::vector<PgHandOutRequest>& requests,
                                               std::vector<PgHandOutResult>& results, const PgEntryFilter& filter)
{
    // A camera that asks twice in a batch takes one identity.
    std::vector<size_t> firsts;
    std::vector<int> repeatOf(requests.size(), -1);
    {
        std::unordered_map<std::string_view, size_t> bySerial;
        for (size_t i = 0; i < requests.size(); ++i) {
            auto [it, fresh] = bySerial.emplace(requests[i].serialNo, i);
            if (fresh) {
                firsts.push_back(i);
            } else {
                repeatOf[i] = static_cast<int>(it->second);
            }
        }
    }
    auto reset = [&] {
        results.assign(requests.size(), PgHandOutResult{});
        for (size_t i = 0; i < requests.size(); ++i) {
            results[i].repeatOf = repeatOf[i];
        }
    };

    const Outcome outcome = filter ? Run("HandOutBatch",
                                         [&](PgConnection& db) {
                                             reset();
                                             PgTransaction tx(db);
                                             PgResult r = BeginWithTimeout(tx, db, kShortTimeoutMs);
                                             if (!r.Ok()) {
                                                 return Fail(std::move(r));
                                             }
                                             HandOutTry batch(db, type, station_, requests, results, filter);
                                             if (!batch.AnswerKnown(firsts) || !batch.TakeEntries()) {
                                                 return Fail(batch.TakeFailure());
                                             }
                                             if (batch.Takes()) {
                                                 if (!(r = db.Exec("SAVEPOINT benchmate_write")).Ok()) {
                                                     return Fail(std::move(r));
                                                 }
                                                 // Written until every record goes in: a camera that another station
                                                 // records meanwhile (its insert made ours wait) gets that record, and
                                                 // the entries move up to the requests after it. Entries left over stay
                                                 // in the pool.
                                                 std::vector<std::string> lost;
                                                 while (batch.Takes()) {
                                                     if (!batch.Record(&lost)) {
                                                         return Fail(batch.TakeFailure());
                                                     }
                                                     if (lost.empty()) {
                                                         break;
                                                     }
                                                     if (!(r = db.Exec("ROLLBACK TO SAVEPOINT benchmate_write")).Ok()) {
                                                         return Fail(std::move(r));
                                                     }
                                                     bool answered = false;
                                                     if (!batch.AnswerLost(lost, &answered)) {
                                                         return Fail(batch.TakeFailure());
                                                     }
                                                     if (!answered) {
                                                         return Again();
                                                     }
                                                 }
                                             }
                                             if (!tx.Commit(&r)) {
                                                 return Fail(std::move(r));
                                             }
                                             batch.MarkEmpty();
                                             return Done();
                                         })
                                   : Run("HandOutBatch", [&](PgConnection& db) {
                                         reset();
                                         return HandOutInTwoTrips(db, type, station_, requests, firsts, results);
                                     });

    if (outcome != Outcome::Ok) {
        reset();
        return outcome;
    }
    for (size_t i = 0; i < requests.size(); ++i) {
        if (repeatOf[i] >= 0) {
            const PgHandOutResult& first = results[static_cast<size_t>(repeatOf[i])];
            results[i].status = first.status;
            results[i].record = first.record;
        }
    }
    return outcome;
}

// ---------------------------------------------------------------------------------------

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
        PgResult r = BeginWithTimeout(tx, db, kLongTimeoutMs);
        if (r.Ok()) {
            r = db.Exec(
                "CREATE TEMP TABLE benchmate_keys (ord int4, fold text COLLATE \"C\", upper text COLLATE \"C\") "
                "ON COMMIT DROP");
        }
        if (r.Ok()) {
            r = db.CopyIn("COPY benchmate_keys FROM STDIN (FORMAT binary)", keys);
        }
        if (r.Ok()) {
            r = db.Exec("ANALYZE benchmate_keys");
        }
        if (!r.Ok()) {
            return Fail(std::move(r));
        }
        PgParams p;
        p.Int4(type).Int4(ComparesMacAddresses(type) ? 1 : 0);
        // Both bounds of a range must be index conditions, or a key that matches nothing
        // scans the rest of the index: keys without an upper bound get queries of their own.
        // Identities set aside when moving in count as handed out.
        auto inAnyTable = [](const std::string& condition) {
            std::string out;
            for (const char* table : {"benchmate_pool", "benchmate_history", "benchmate_set_aside"}) {
                out += (out.empty() ? "(" : " OR ") + std::string("EXISTS (SELECT 1 FROM ") + table +
                       " t WHERE t.id_type = $1 AND " + condition + ")";
            }
            return out + ")";
        };
        r = db.Exec("SELECT k.ord FROM benchmate_keys k WHERE "
                    "(k.upper IS NOT NULL AND " +
                        inAnyTable("t.p2pid_fold >= k.fold AND t.p2pid_fold < k.upper") + ") OR (k.upper IS NULL AND " +
                        inAnyTable("t.p2pid_fold >= k.fold") + ") OR ($2 = 1 AND " + inAnyTable("t.mac_fold = k.fold") +
                        ")",
                    p);
        if (!r.Ok()) {
            return Fail(std::move(r));
        }
        for (int row = 0; row < r.Rows(); ++row) {
            found[static_cast<size_t>(r.Int(row, 0))] = true;
        }
        return Done(); // read only: the rollback drops the keys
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
    return Run("Import", [&](PgConnection& db) {
        PgTransaction tx(db);
        PgResult r = BeginWithTimeout(tx, db, kLongTimeoutMs);
        if (r.Ok()) {
            r = db.Exec("SET LOCAL work_mem = '64MB'"); // sorts and hashes of 100,000 rows in memory
        }
        if (r.Ok()) {
            r = LockWriters(db, type);
        }
        if (r.Ok()) {
            r = db.Exec("CREATE TEMP TABLE benchmate_import (ord int4, p2pid bytea, p2pdata bytea) ON COMMIT DROP");
        }
        if (r.Ok()) {
            r = db.CopyIn("COPY benchmate_import FROM STDIN (FORMAT binary)", rows);
        }
        if (r.Ok()) {
            r = db.Exec("ANALYZE benchmate_import");
        }
        if (!r.Ok()) {
            return Fail(std::move(r));
        }
        // In file order, so import_index keeps it. The duplicate check has left out what the
        // history holds, so the insert first goes without looking there (the trigger still
        // refuses such an entry); only when one was handed out since the check does it go
        // again without the entries the history holds.
        PgParams p;
        p.Int4(type);
        r = db.Exec("SAVEPOINT benchmate_import");
        if (r.Ok()) {
            r = db.Exec("INSERT INTO benchmate_pool (id_type, p2pid, p2pdata) "
                        "SELECT $1, i.p2pid, i.p2pdata FROM benchmate_import i "
                        "ORDER BY i.ord ON CONFLICT (id_type, p2pid_fold) DO NOTHING",
                        p);
        }
        if (!r.Ok() && r.SqlState() == PgSchema::kBothPlacesState) {
            r = db.Exec("ROLLBACK TO SAVEPOINT benchmate_import");
            if (r.Ok()) {
                r = db.Exec("INSERT INTO benchmate_pool (id_type, p2pid, p2pdata) "
                            "SELECT $1, i.p2pid, i.p2pdata FROM benchmate_import i "
                            "WHERE NOT EXISTS (SELECT 1 FROM benchmate_history h "
                            "                  WHERE h.id_type = $1 AND h.p2pid_fold = benchmate_fold(i.p2pid)) "
                            "AND NOT EXISTS (SELECT 1 FROM benchmate_set_aside a "
                            "                WHERE a.id_type = $1 AND a.p2pid_fold = benchmate_fold(i.p2pid)) "
                            "ORDER BY i.ord ON CONFLICT (id_type, p2pid_fold) DO NOTHING",
                            p);
            }
        }
        if (!r.Ok()) {
            // An entry handed out by another station while this insert waited for it
            // (BM001): the next try leaves it out.
            if (r.SqlState() == PgSchema::kBothPlacesState) {
                return Again();
            }
            return Fail(std::move(r));
        }
        const int64_t n = r.Affected();
        PgResult c;
        if (!tx.Commit(&c)) {
            return Fail(std::move(c));
        }
        stored = n;
        return Done();
    });
}

PgPoolStore::Outcome PgPoolStore::Clear(int type, int64_t& removed)
{
    removed = 0;
    return Run("Clear", [&](PgConnection& db) {
        PgParams p;
        p.Int4(type);
        PgResult r = db.Exec("DELETE FROM benchmate_pool WHERE id_type = $1 AND import_index IN "
                             "(SELECT import_index FROM benchmate_pool WHERE id_type = $1 FOR UPDATE SKIP LOCKED)",
                             p);
        if (!r.Ok()) {
            return Fail(std::move(r));
        }
        removed = r.Affected();
        return Done();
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
        PgResult r = db.Exec(std::string("SELECT ") + kHistoryColumns +
                                 " FROM benchmate_history WHERE id_type = $1 AND ("
                                 "position(benchmate_fold_bytes($2) IN benchmate_fold_bytes(p2pid)) > 0 OR "
                                 "position(benchmate_fold_bytes($2) IN benchmate_fold_bytes(serial_no)) > 0 OR "
                                 "position(benchmate_fold_bytes($2) IN benchmate_fold_bytes(uuid)) > 0) "
                                 "ORDER BY record_id LIMIT $3",
                             p);
        if (!r.Ok()) {
            return Fail(std::move(r));
        }
        for (int row = 0; row < r.Rows(); ++row) {
            rows.push_back(ReadHistory(r, row, type));
        }
        return Done();
    });
}

PgPoolStore::Outcome PgPoolStore::InsertHistory(int type, const std::vector<PgHistoryRecord>& records,
                                                std::vector<PgMoveIn>& outcomes)
{
    outcomes.assign(records.size(), PgMoveIn::AlreadyThere);
    // Within the batch the first record of an identity or a camera stands; a later one is
    // judged against it as against the database.
    std::vector<std::optional<PgMoveIn>> inBatch(records.size());
    {
        std::unordered_map<std::string, size_t> byIdentity;
        std::unordered_map<std::string, size_t> byCamera;
        for (size_t i = 0; i < records.size(); ++i) {
            auto id = byIdentity.find(Fold(records[i].p2pid));
            auto cam = byCamera.find(records[i].serialNo);
            if (id != byIdentity.end()) {
                inBatch[i] = records[id->second].serialNo == records[i].serialNo ? PgMoveIn::AlreadyThere
                                                                                 : PgMoveIn::IdentityTaken;
            } else if (cam != byCamera.end()) {
                inBatch[i] = PgMoveIn::CameraTaken;
            } else {
                byIdentity.emplace(Fold(records[i].p2pid), i);
                byCamera.emplace(records[i].serialNo, i);
            }
        }
    }
    PgCopyRows rows;
    for (size_t i = 0; i < records.size(); ++i) {
        const PgHistoryRecord& h = records[i];
        rows.Row(10);
        rows.Int4(static_cast<int32_t>(i));
        rows.Bytes(h.serialNo);
        rows.Bytes(h.p2pid);
        rows.Bytes(h.p2pdata);
        rows.Bytes(h.uuid);
        rows.Bytes(h.deviceType);
        rows.Time(h.importTime);
        rows.Time(h.allocTime);
        if (h.uploadTime != 0) {
            rows.Time(h.uploadTime);
        } else {
            rows.Null();
        }
        rows.Bytes(h.station.empty() ? station_ : h.station);
    }

    return Run("InsertHistory", [&](PgConnection& db) {
        PgTransaction tx(db);
        PgResult r = BeginWithTimeout(tx, db, kLongTimeoutMs);
        if (r.Ok()) {
            r = LockWriters(db, type);
        }
        if (r.Ok()) {
            r = db.Exec("CREATE TEMP TABLE benchmate_moving (ord int4, serial_no bytea, p2pid bytea, p2pdata bytea, "
                        "uuid bytea, device_type bytea, import_time timestamptz, alloc_time timestamptz, "
                        "upload_time timestamptz, station text) ON COMMIT DROP");
        }
        if (r.Ok()) {
            r = db.CopyIn("COPY benchmate_moving FROM STDIN (FORMAT binary)", rows);
        }
        if (!r.Ok()) {
            return Fail(std::move(r));
        }
        PgParams p;
        p.Int4(type);
        r = db.Exec("SELECT m.ord, h.serial_no = m.serial_no, h.record_id IS NOT NULL, "
                    "  EXISTS (SELECT 1 FROM benchmate_history c WHERE c.id_type = $1 AND c.serial_no = m.serial_no) "
                    "FROM benchmate_moving m LEFT JOIN benchmate_history h "
                    "  ON h.id_type = $1 AND h.p2pid_fold = benchmate_fold(m.p2pid)",
                    p);
        if (!r.Ok()) {
            return Fail(std::move(r));
        }
        std::vector<int64_t> clean;
        std::vector<int64_t> cameraTaken;
        std::vector<int64_t> identityTaken;
        for (int row = 0; row < r.Rows(); ++row) {
            const auto i = static_cast<size_t>(r.Int(row, 0));
            if (inBatch[i]) {
                outcomes[i] = *inBatch[i];
            } else if (r.Int(row, 2) != 0) {
                outcomes[i] = r.Int(row, 1) != 0 ? PgMoveIn::AlreadyThere : PgMoveIn::IdentityTaken;
            } else if (r.Int(row, 3) != 0) {
                outcomes[i] = PgMoveIn::CameraTaken;
            } else {
                outcomes[i] = PgMoveIn::Inserted;
                clean.push_back(static_cast<int64_t>(i));
            }
            if (outcomes[i] == PgMoveIn::CameraTaken) {
                cameraTaken.push_back(static_cast<int64_t>(i));
            } else if (outcomes[i] == PgMoveIn::IdentityTaken) {
                identityTaken.push_back(static_cast<int64_t>(i));
            }
        }
        // Whatever is recorded or set aside leaves the shared pool first (the triggers refuse
        // an identity in both).
        std::vector<int64_t> leaving = clean;
        leaving.insert(leaving.end(), cameraTaken.begin(), cameraTaken.end());
        leaving.insert(leaving.end(), identityTaken.begin(), identityTaken.end());
        PgResult fromPool;
        if (!leaving.empty()) {
            PgParams w;
            w.Int4(type).IntArray(leaving);
            fromPool = db.Exec("DELETE FROM benchmate_pool p USING benchmate_moving m "
                               "WHERE m.ord = ANY($2) AND p.id_type = $1 "
                               "AND p.p2pid_fold = benchmate_fold(m.p2pid) RETURNING m.ord",
                               w);
            if (!fromPool.Ok()) {
                return Fail(std::move(fromPool));
            }
        }
        if (!clean.empty()) {
            PgParams w;
            w.Int4(type).IntArray(clean);
            PgResult ins = db.Exec("INSERT INTO benchmate_history (id_type, serial_no, p2pid, p2pdata, uuid, "
                                   "device_type, import_time, alloc_time, upload_time, station) "
                                   "SELECT $1, serial_no, p2pid, p2pdata, uuid, device_type, import_time, alloc_time, "
                                   "upload_time, station FROM benchmate_moving WHERE ord = ANY($2) ORDER BY ord "
                                   "ON CONFLICT DO NOTHING",
                                   w);
            if (!ins.Ok()) {
                return Fail(std::move(ins));
            }
            if (ins.Affected() != static_cast<int64_t>(clean.size())) {
                return Again(); // a hand-out recorded one of them meanwhile
            }
        }
        // The records the history cannot take are kept aside, never handed out again.
        for (const auto& [ords, reason] :
             {std::pair{&cameraTaken, "camera_taken"}, {&identityTaken, "identity_taken"}}) {
            if (ords->empty()) {
                continue;
            }
            PgParams w;
            w.Int4(type).IntArray(*ords).Text(reason);
            PgResult aside = db.Exec("INSERT INTO benchmate_set_aside (id_type, serial_no, p2pid, p2pdata, uuid, "
                                     "device_type, import_time, alloc_time, upload_time, station, reason) "
                                     "SELECT $1, serial_no, p2pid, p2pdata, uuid, device_type, import_time, "
                                     "alloc_time, upload_time, station, $3 FROM benchmate_moving "
                                     "WHERE ord = ANY($2) ORDER BY ord ON CONFLICT DO NOTHING",
                                     w);
            if (!aside.Ok()) {
                return Fail(std::move(aside));
            }
        }
        for (int row = 0; row < fromPool.Rows(); ++row) {
            const auto i = static_cast<size_t>(fromPool.Int(row, 0));
            if (outcomes[i] == PgMoveIn::Inserted) {
                outcomes[i] = PgMoveIn::InsertedFromPool;
            }
        }
        PgResult c;
        if (!tx.Commit(&c)) {
            return Fail(std::move(c));
        }
        return Done();
    });
}

PgPoolStore::Outcome PgPoolStore::InsertPool(int type, const std::vector<PgPoolEntry>& entries,
                                             std::vector<PgPoolMoveIn>& outcomes)
{
    outcomes.assign(entries.size(), PgPoolMoveIn::InPool);
    // An identity twice in the batch (ASCII case aside) goes in once.
    std::vector<bool> repeated(entries.size(), false);
    {
        std::unordered_map<std::string, size_t> seen;
        for (size_t i = 0; i < entries.size(); ++i) {
            repeated[i] = !seen.emplace(Fold(entries[i].p2pid), i).second;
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
        PgResult r = BeginWithTimeout(tx, db, kLongTimeoutMs);
        if (r.Ok()) {
            r = LockWriters(db, type);
        }
        if (r.Ok()) {
            r = db.Exec("CREATE TEMP TABLE benchmate_moving_pool (ord int4, p2pid bytea, p2pdata bytea, "
                        "import_time timestamptz) ON COMMIT DROP");
        }
        if (r.Ok()) {
            r = db.CopyIn("COPY benchmate_moving_pool FROM STDIN (FORMAT binary)", rows);
        }
        if (r.Ok()) {
            r = db.Exec("ANALYZE benchmate_moving_pool");
        }
        if (!r.Ok()) {
            return Fail(std::move(r));
        }
        // Under the writers' lock nothing adds identities of the type meanwhile, and a hand-out
        // only moves one from the pool to the history: what is in neither now can go in.
        PgParams p;
        p.Int4(type);
        r = db.Exec("SELECT m.ord, "
                    "  EXISTS (SELECT 1 FROM benchmate_pool t WHERE t.id_type = $1 AND t.p2pid_fold = f.fold), "
                    "  EXISTS (SELECT 1 FROM benchmate_history t WHERE t.id_type = $1 AND t.p2pid_fold = f.fold) "
                    "  OR EXISTS (SELECT 1 FROM benchmate_set_aside t WHERE t.id_type = $1 AND t.p2pid_fold = f.fold) "
                    "FROM benchmate_moving_pool m, LATERAL (SELECT benchmate_fold(m.p2pid) AS fold) f",
                    p);
        if (!r.Ok()) {
            return Fail(std::move(r));
        }
        std::vector<int64_t> clean;
        for (int row = 0; row < r.Rows(); ++row) {
            const auto i = static_cast<size_t>(r.Int(row, 0));
            if (r.Int(row, 2) != 0) {
                outcomes[i] = PgPoolMoveIn::HandedOut;
            } else if (r.Int(row, 1) != 0 || repeated[i]) {
                outcomes[i] = PgPoolMoveIn::InPool;
            } else {
                outcomes[i] = PgPoolMoveIn::Inserted;
                clean.push_back(static_cast<int64_t>(i));
            }
        }
        std::sort(clean.begin(), clean.end()); // the local hand-out order
        if (!clean.empty()) {
            PgParams w;
            w.Int4(type).IntArray(clean);
            PgResult ins = db.Exec("INSERT INTO benchmate_pool (id_type, p2pid, p2pdata, import_time) "
                                   "SELECT $1, p2pid, p2pdata, import_time FROM benchmate_moving_pool "
                                   "WHERE ord = ANY($2) ORDER BY ord ON CONFLICT DO NOTHING",
                                   w);
            if (!ins.Ok()) {
                return Fail(std::move(ins));
            }
            if (ins.Affected() != static_cast<int64_t>(clean.size())) {
                return Again();
            }
        }
        PgResult c;
        if (!tx.Commit(&c)) {
            return Fail(std::move(c));
        }
        return Done();
    });
}
