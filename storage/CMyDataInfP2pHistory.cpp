// The history: look-ups by serial number and by P2PID, the record of a hand-out, the search.
#include "storage/DbTime.h"
#include "storage/IdTypes.h"
#include "storage/P2pStoreParts.h"
#include "storage/SqlText.h"

#include <cstring>
#include <ctime>
#include <string_view>

namespace {

// The record query's list: a search into a list that holds more rows than the first adds
// nothing; a search stops once the list holds more than the second.
constexpr int kSearchSkipAbove = IIdStore::kSearchSkipAbove;
constexpr int kSearchStopAbove = IIdStore::kSearchStopAbove;

// The look-up's answer for a code without files: kNoSuchType for every serial number.
int NoFilesFor(std::vector<int>& found)
{
    found.assign(found.size(), StoreCode::kNoSuchType);
    return StoreCode::kNoSuchType;
}

} // namespace

int CMyDataInfP2p::GetHistoryFromDb_bySN(int type, const std::string& serialNo, P2pHistoryInfo& record)
{
    std::vector<P2pHistoryInfo> records;
    std::vector<int> found;
    GetHistoriesFromDb_bySN(type, {serialNo}, records, found);
    record = records[0];
    return found[0] == kLookupFailed ? StoreCode::kNone : found[0];
}

int CMyDataInfP2p::GetHistoriesFromDb_bySN(int type, const std::vector<std::string>& serialNos,
                                           std::vector<P2pHistoryInfo>& records, std::vector<int>& found)
{
    records.assign(serialNos.size(), P2pHistoryInfo{});
    found.assign(serialNos.size(), StoreCode::kNone);
    if (serialNos.empty()) {
        return GetHistoryDbPath(type).empty() ? NoFilesFor(found) : StoreCode::kNone;
    }
    TypeFileSession file(*this, GetHistoryDbPath(type), TypeFileSession::Missing::Skip);
    if (file.Path().empty()) {
        return NoFilesFor(found);
    }
    if (!file.Exists()) {
        return StoreCode::kNone;
    }
    // A history that cannot be read is no answer: the camera may have had an identity, and
    // must not get a second one. Serial numbers from `from` on are not known then.
    auto failFrom = [&](size_t from) {
        for (size_t i = from; i < serialNos.size(); ++i) {
            found[i] = kLookupFailed;
        }
        return kLookupFailed;
    };
    const std::string& path = file.Path();
    DbConnection& db = file.Db();
    if (!file.IsOpen()) {
        LogAt(Log(), "CMyDataInfP2p::GetHistoryFromDb_bySN", 629, "打开数据库失败: %s, 文件: %s",
              db.ErrorText().c_str(), path.c_str());
        return failFrom(0);
    }
    DbStatement stmt;
    if (RetryWhileBusy([&] { return stmt.Prepare(db, std::string(kHistoryColumns) + " WHERE SerialNo = ?;"); }) !=
        SQLITE_OK) {
        LogAt(Log(), "CMyDataInfP2p::GetHistoryFromDb_bySN", 636, "准备SQL语句失败: %s", db.ErrorText().c_str());
        return failFrom(0);
    }
    // One read transaction: one lock and one change check for the whole batch.
    DbTransaction read(db);
    if (serialNos.size() > 1) {
        read.Begin("BEGIN");
    }
    int count = 0;
    for (size_t i = 0; i < serialNos.size(); ++i) {
        stmt.BindText(1, serialNos[i]);
        const int rc = RetryWhileBusy([&] {
            stmt.Reset();
            return stmt.Step();
        });
        if (rc == SQLITE_ROW) {
            ReadHistoryRow(stmt, type, records[i]);
            found[i] = StoreCode::kDone;
            ++count;
        } else if (rc != SQLITE_DONE) {
            LogAt(Log(), "CMyDataInfP2p::GetHistoryFromDb_bySN", 657, "查询历史记录失败: %s, 文件: %s",
                  db.ErrorText().c_str(), path.c_str());
            return failFrom(i);
        }
        stmt.Reset();
    }
    return count;
}

int CMyDataInfP2p::GetHistorySNFromDb_ByP2pid(const std::string& p2pid, P2pHistoryInfo& record)
{
    std::memset(&record, 0, sizeof record);
    TypeFileSession file(*this, GetHistoryDbPath(kMacTypeCode), TypeFileSession::Missing::Skip);
    if (!file.Exists()) {
        return StoreCode::kNone;
    }
    DbConnection& db = file.Db();
    if (!file.IsOpen()) {
        LogAt(Log(), "CMyDataInfP2p::GetHistorySNFromDb_ByP2pid", 677, "打开数据库失败: %s", db.ErrorText().c_str());
        return StoreCode::kNone;
    }
    DbStatement stmt;
    if (stmt.Prepare(db, std::string(kHistoryColumns) + " WHERE P2PID = ?;") != SQLITE_OK) {
        LogAt(Log(), "CMyDataInfP2p::GetHistorySNFromDb_ByP2pid", 683, "准备SQL语句失败: %s", db.ErrorText().c_str());
        return StoreCode::kNone;
    }
    stmt.BindText(1, p2pid);
    if (stmt.Step() != SQLITE_ROW) {
        return StoreCode::kNone;
    }
    ReadHistoryRow(stmt, kMacTypeCode, record);
    return StoreCode::kDone;
}

int CMyDataInfP2p::InsertHistoryToDb(int type, const P2pHistoryInfo& record)
{
    const std::string path = GetHistoryDbPath(type);
    if (path.empty()) {
        return StoreCode::kNoSuchType;
    }
    CheckHistoryDB(path);
    return ExcSQL(path,
                  "insert into history (P2PID, SerialNo, UUID, DeviceType, P2PDATA, ImportTime, AllocTime) "
                  "values (?, ?, ?, ?, ?, ?, ?)",
                  {record.P2PID, record.SerialNo, record.UUID, record.DeviceType, record.P2PDATA,
                   FormatDbTime(record.ImportTime), FormatDbTime(NowSeconds())});
}

int CMyDataInfP2p::SearchHistoryFromDb(int type, const std::string& keyword, IHistoryRowSink& sink)
{
    if (GetHistoryDbPath(type).empty()) {
        return StoreCode::kNoSuchType;
    }
    if (sink.RowCount() > kSearchSkipAbove) {
        return StoreCode::kNone;
    }
    TypeFileSession file(*this, GetHistoryDbPath(type), TypeFileSession::Missing::Skip);
    if (!file.IsOpen()) {
        return StoreCode::kNone; // no history yet, or one that cannot be opened
    }
    DbConnection& db = file.Db();
    // A byte-wise match with ASCII folding: LIKE reads the GBK bytes as UTF-8 and can miss a
    // Chinese keyword, and would take "%" and "_" in the keyword as wildcards.
    sqlite3_create_function_v2(
        db.Get(), "bm_contains", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY, nullptr,
        [](sqlite3_context* ctx, int, sqlite3_value** argv) {
            const auto* hay = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
            const auto* needle = reinterpret_cast<const char*>(sqlite3_value_text(argv[1]));
            if (hay == nullptr || needle == nullptr) {
                sqlite3_result_int(ctx, 0);
                return;
            }
            std::string_view h(hay, static_cast<size_t>(sqlite3_value_bytes(argv[0])));
            std::string_view n(needle, static_cast<size_t>(sqlite3_value_bytes(argv[1])));
            sqlite3_result_int(ctx, ContainsNoCase(h, n) ? 1 : 0);
        },
        nullptr, nullptr, nullptr);
    DbStatement stmt;
    if (stmt.Prepare(db, std::string(kHistoryColumns) +
                             " WHERE bm_contains(P2PID, ?1) OR bm_contains(SerialNo, ?1) OR bm_contains(UUID, ?1)") !=
        SQLITE_OK) {
        return StoreCode::kNone;
    }
    stmt.BindText(1, keyword);
    int appended = 0;
    std::vector<std::string> texts(6);
    P2pHistoryInfo record;
    while (stmt.Step() == SQLITE_ROW) {
        std::memset(&record, 0, sizeof record);
        ReadHistoryRow(stmt, type, record);
        std::time_t alloc = static_cast<std::time_t>(record.AllocTime);
        std::tm tm{};
        char when[64] = "";
        if (localtime_r(&alloc, &tm) != nullptr) {
            std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
        }
        // The texts as the file holds them: the record's fields would cut a serial number,
        // which the history keeps whole, to 63 bytes.
        for (int column = 0; column < 4; ++column) {
            const char* text = stmt.ColumnText(column);
            texts[static_cast<size_t>(column)] = text != nullptr ? text : "";
        }
        texts[4] = when;
        texts[5] = std::to_string(++appended);
        sink.AppendRow(texts, record);
        if (sink.RowCount() > kSearchStopAbove) {
            break;
        }
    }
    return appended > 0 ? StoreCode::kDone : StoreCode::kNone;
}
