#pragma once

// What the files of CMyDataInfP2p share; not for its callers.

#include "storage/CMyDataInfP2p.h"
#include "storage/DbAccess.h"
#include "storage/DbConnection.h"
#include "storage/DbFileSession.h"
#include "storage/DbStatement.h"
#include "storage/DbTransaction.h"

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>

// The columns every history read takes, in the order ReadHistoryRow reads them.
inline constexpr const char* kHistoryColumns =
    "SELECT P2PID, SerialNo, UUID, DeviceType, P2PDATA, ImportTime, AllocTime, UploadTime, ReportTime FROM history";

// How often an operation tries a file that another connection holds, kRetryPauseMs apart.
inline constexpr int kBusyTries = 100;
inline constexpr int kRetryPauseMs = 10;

int64_t NowSeconds();
// The pause between two tries of a busy file.
void PauseBeforeRetry();
bool IsBusy(int rc);

// A history row of kHistoryColumns: text columns 0-4, times from 5-7.
void ReadHistoryRow(const DbStatement& stmt, int type, P2pHistoryInfo& record);
// A pool row "P2PID, P2PDATA, ImportTime".
void ReadPoolRow(const DbStatement& stmt, P2pAvailInfo& entry);

// Runs `attempt` again while the file is busy: kBusyTries tries at most, 10 ms apart.
template <class Attempt> int RetryWhileBusy(Attempt&& attempt)
{
    int rc = attempt();
    for (int tries = 1; IsBusy(rc) && tries < kBusyTries; ++tries) {
        PauseBeforeRetry();
        rc = attempt();
    }
    return rc;
}

// The start of an operation on one file of a type: its path ("" for a type code without
// files), then, under the file's lock, its connection, closed before the lock is let go.
class TypeFileSession {
public:
    enum class Missing {
        Create, // a missing file is opened, which creates it
        Skip,   // a missing file is not opened, and stays missing
    };

    TypeFileSession(CMyDataInfP2p& store, const std::string& path, Missing missing = Missing::Create) : path_(path)
    {
        if (!path_.empty() && (missing == Missing::Create || DbFileExists(path_))) {
            session_.emplace(store, path_);
        }
    }

    bool IsOpen() const { return session_ && session_->IsOpen(); }
    // The type code has files, and the file is there.
    bool Exists() const { return session_.has_value(); }
    // What the operation returns when the file is not open: kNoSuchType for a code without
    // files, otherwise `notOpen`.
    int NotOpen(int notOpen) const { return path_.empty() ? StoreCode::kNoSuchType : notOpen; }

    const std::string& Path() const { return path_; }
    // The connection; also after a failed open, for its message. Only when Exists().
    DbConnection& Db() { return session_->Db(); }

private:
    std::string path_;
    std::optional<DbFileSession> session_;
};
