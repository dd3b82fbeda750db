/*
 * Seeds and reads pools and hand-out histories through the storage layer for tests. Each helper
 * opens its own CMyDataInfP2p on the given site, so nothing carries between calls. Written rows
 * store the hex text of the ID as P2PDATA, which lets a reply be matched back to its ID.
 */
#include "tests/idservice/TestPools.h"

#include "storage/CMyDataInfP2p.h"
#include "storage/HistoryRowSink.h"
#include "tests/idservice/TestCamera.h"
#include "tests/support/TempSite.h"

namespace {

// Counts the rows a search hands over and keeps none of them, so HistoryCount gets a total.
class CountingSink : public IHistoryRowSink {
public:
    int RowCount() const override { return rows; }
    void AppendRow(const std::vector<std::string>&, const P2pHistoryInfo&) override { ++rows; }
    int rows = 0;
};

} // namespace

IdServiceSite WindowSite(const TempSite& dir)
{
    return IdServiceSite{dir.Site(), dir / "program", dir.WorkingFolder(), dir.Path()};
}

int ImportIds(const StorageSite& site, int type, const std::vector<std::string>& ids)
{
    CMyDataInfP2p storage(site);
    // The pool database is checked before the batch goes in.
    storage.CheckAvailableDB(storage.GetAvailableDbPath(type));
    P2pImportBatch batch;
    // Keys 0, 1, 2… follow the order of ids, so three IDs get keys 0 to 2.
    uint32_t key = 0;
    for (const std::string& id : ids) {
        P2pAvailInfo entry{};
        SetField(entry.P2PID, id.c_str());
        SetField(entry.P2PDATA, HexText(id).c_str());
        batch[key++] = entry;
    }
    return storage.ImportAvailableToDb(type, batch);
}

int PoolCount(const StorageSite& site, int type)
{
    CMyDataInfP2p storage(site);
    return storage.GetAvailableNum(type);
}

int HistoryCount(const StorageSite& site, int type)
{
    CMyDataInfP2p storage(site);
    CountingSink sink;
    // The result is the number of rows the search passes to the sink with an empty filter.
    storage.SearchHistoryFromDb(type, "", sink);
    return sink.rows;
}

int AddHistory(const StorageSite& site, int type, const std::string& p2pid, const std::string& serial)
{
    CMyDataInfP2p storage(site);
    P2pHistoryInfo record{};
    SetField(record.P2PID, p2pid.c_str());
    SetField(record.P2PDATA, HexText(p2pid).c_str());
    SetField(record.SerialNo, serial.c_str());
    SetField(record.UUID, "U-old");
    SetField(record.DeviceType, "IPC");
    record.Type = type;
    record.ImportTime = 1700000000;
    return storage.InsertHistoryToDb(type, record);
}
