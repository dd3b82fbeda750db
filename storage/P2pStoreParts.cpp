/*
 * Helpers shared by the P2P store's files: the clock, the pause and busy test behind
 * RetryWhileBusy, and the reading of history and pool rows into fixed-size records.
 */
#include "storage/P2pStoreParts.h"

#include "storage/DbTime.h"

#include <chrono>
#include <ctime>
#include <thread>

int64_t NowSeconds()
{
    return static_cast<int64_t>(std::time(nullptr));
}

void PauseBeforeRetry()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(kRetryPauseMs));
}

bool IsBusy(int rc)
{
    // SQLite's extended result codes keep the primary code in the low byte, so their busy and
    // locked variants count as busy too.
    rc &= 0xFF;
    return rc == SQLITE_BUSY || rc == SQLITE_LOCKED;
}

void ReadHistoryRow(const DbStatement& stmt, int type, P2pHistoryInfo& record)
{
    SetField(record.P2PID, stmt.ColumnText(0));
    SetField(record.SerialNo, stmt.ColumnText(1));
    SetField(record.UUID, stmt.ColumnText(2));
    SetField(record.DeviceType, stmt.ColumnText(3));
    SetField(record.P2PDATA, stmt.ColumnText(4));
    const char* import = stmt.ColumnText(5);
    // An empty or NULL import or allocation time is read as the current time; an empty upload time
    // is read as 0, meaning absent.
    record.ImportTime = (import != nullptr && *import != '\0') ? ParseDbTime(import) : NowSeconds();
    const char* alloc = stmt.ColumnText(6);
    record.AllocTime = (alloc != nullptr && *alloc != '\0') ? ParseDbTime(alloc) : NowSeconds();
    const char* upload = stmt.ColumnText(7);
    record.UploadTime = (upload != nullptr && *upload != '\0') ? ParseDbTime(upload) : 0;
    record.Type = type;
}

void ReadPoolRow(const DbStatement& stmt, P2pAvailInfo& entry)
{
    SetField(entry.P2PID, stmt.ColumnText(0));
    SetField(entry.P2PDATA, stmt.ColumnText(1));
    const char* import = stmt.ColumnText(2);
    entry.ImportTime = (import != nullptr && *import != '\0') ? ParseDbTime(import) : NowSeconds();
}
