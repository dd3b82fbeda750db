// The import's duplicate check against pool and history.
#include "storage/IdTypes.h"
#include "storage/P2pStoreParts.h"
#include "storage/SqlText.h"

namespace {

// Look-ups are grouped in short read transactions of this many keys.
constexpr size_t kLookupsPerTransaction = 1000;

} // namespace

bool CMyDataInfP2p::CheckP2pIDBeforeImport(int type, const std::string& id)
{
    std::vector<bool> found;
    CheckP2pIDsBeforeImport(type, {id}, found);
    return found[0];
}

void CMyDataInfP2p::CheckP2pIDsBeforeImport(int type, const std::vector<std::string>& ids, std::vector<bool>& found)
{
    found.assign(ids.size(), false);
    std::vector<std::string> keys;
    keys.reserve(ids.size());
    for (const auto& id : ids) {
        keys.push_back(DuplicateKeyOf(type, id));
    }
    // MAC entries are stored as whole lines ("MAC=<address>,..."), so a key also meets the
    // address of each stored entry, or no re-imported MAC list would ever be caught.
    const IdTypeInfo* info = FindIdType(type);
    const bool macAddresses = info != nullptr && info->duplicateKey == DuplicateKeyRule::MacAddress;
    std::string pool = GetAvailableDbPath(type);
    if (!pool.empty()) {
        FindPrefixes(pool, m_availTable, keys, macAddresses, found);
    }
    std::string history = GetHistoryDbPath(type);
    if (!history.empty()) {
        FindPrefixes(history, "history", keys, macAddresses, found);
    }
}

// "P2PID LIKE 'key%'" as a range over the NOCASE index: same rows, but a seek instead of a
// scan, and "%" and "_" in the key are plain characters. The address comparison is a seek on
// the MAC files' address index.
void CMyDataInfP2p::FindPrefixes(const std::string& path, const std::string& table,
                                 const std::vector<std::string>& keys, bool macAddresses, std::vector<bool>& found)
{
    TypeFileSession file(*this, path, TypeFileSession::Missing::Skip);
    if (!file.IsOpen()) {
        return;
    }
    DbConnection& db = file.Db();
    const std::string head = "SELECT EXISTS (SELECT 1 FROM " + table + " WHERE P2PID COLLATE NOCASE >= ?1";
    DbStatement bounded;
    DbStatement open;
    DbStatement address;
    if (macAddresses && address.Prepare(db, MacAddressLookupSql(table)) != SQLITE_OK) {
        LogAt(Log(), "CMyDataInfP2p::CheckP2pIDBeforeImport", 826, "准备SQL语句失败: %s", db.ErrorText().c_str());
        return;
    }
    // Look-ups are grouped in short read transactions: one file lock for a thousand keys
    // instead of a lock, a change check and an unlock per key, yet never long enough to keep
    // a writer waiting.
    DbTransaction read(db);
    for (size_t i = 0; i < keys.size(); ++i) {
        if (i % kLookupsPerTransaction == 0) {
            read.Rollback();
            read.Begin("BEGIN");
        }
        if (found[i]) {
            continue;
        }
        std::optional<std::string> upper = NoCasePrefixUpperBound(keys[i]);
        DbStatement& stmt = upper ? bounded : open;
        if (!stmt.IsPrepared()) {
            std::string sql = head + (upper ? " AND P2PID COLLATE NOCASE < ?2)" : ")");
            if (stmt.Prepare(db, sql) != SQLITE_OK) {
                LogAt(Log(), "CMyDataInfP2p::CheckP2pIDBeforeImport", 848, "准备SQL语句失败: %s",
                      db.ErrorText().c_str());
                return;
            }
        }
        stmt.BindText(1, keys[i]);
        if (upper) {
            stmt.BindText(2, *upper);
        }
        if (stmt.Step() == SQLITE_ROW && stmt.ColumnInt64(0) > 0) {
            found[i] = true;
        }
        stmt.Reset();
        if (macAddresses && !found[i]) {
            address.BindText(1, keys[i]);
            found[i] = address.Step() == SQLITE_ROW && address.ColumnInt64(0) > 0;
            address.Reset();
        }
    }
}
