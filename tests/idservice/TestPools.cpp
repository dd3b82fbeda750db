#include "tests/idservice/TestPools.h"

#include "storage/CMyDataInfP2p.h"
#include "storage/HistoryRowSink.h"
#include "tests/idservice/TestCamera.h"

namespace {

class CountingSink : public IHistoryRowSink {
public:
    int RowCount() const override { return rows; }
    void AppendRow(const std::vector<std::string>&, const P2pHistoryInfo&) override { ++rows; }
    int rows = 0;
};

} // namespace

int ImportIds(int type, const std::vector<std::string>& ids)
{
    CMyDataInfP2p storage;
    storage.CheckAvailableDB(storage.GetAvailableDbPath(type));
    P2pImportBatch batch;
    uint32_t key = 0;
    for (const std::string& id : ids) {
        P2pAvailInfo entry{};
        SetField(entry.P2PID, id.c_str());
        SetField(entry.P2PDATA, HexText(id).c_str());
        batch[key++] = entry;
    }
    return storage.ImportAvailableToDb(type, batch);
}

int PoolCount(int type)
{
    CMyDataInfP2p storage;
    return storage.GetAvailableNum(type);
}

int HistoryCount(int type)
{
    CMyDataInfP2p storage;
    CountingSink sink;
    storage.SearchHistoryFromDb(type, "", sink);
    return sink.rows;
}

int AddHistory(int type, const std::string& p2pid, const std::string& serial)
{
    CMyDataInfP2p storage;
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
