/*
 * Forwards every store call that may block to the runner, which runs it on another thread and
 * returns when it has ended; results come back through locals captured by reference, which stay
 * valid because the runner waits. Calls that only read settings go straight to the store in the
 * header. A history search is the one call whose output crosses threads: its rows are collected in
 * KeptRows during the search and handed to the caller's sink only after the runner returns.
 */
#include "storage/OffThreadIdStore.h"

#include "storage/HistoryRowSink.h"

#include <memory>

namespace {

// Keeps a search's rows for the calling thread, counting them on top of the sink's own.
class KeptRows final : public IHistoryRowSink {
public:
    // before is the sink's row count at the start, so RowCount reports what the sink would hold
    // after appending the kept rows.
    explicit KeptRows(int before) : before_(before) {}
    int RowCount() const override { return before_ + static_cast<int>(rows_.size()); }
    void AppendRow(const std::vector<std::string>& texts, const P2pHistoryInfo& record) override
    {
        // Each record is copied to the heap, so growing the vector moves pointers rather than the
        // 4 KiB records.
        rows_.push_back({texts, std::make_unique<P2pHistoryInfo>(record)});
    }
    void HandTo(IHistoryRowSink& sink) const
    {
        for (const auto& [texts, record] : rows_) {
            sink.AppendRow(texts, *record);
        }
    }

private:
    int before_;
    std::vector<std::pair<std::vector<std::string>, std::unique_ptr<P2pHistoryInfo>>> rows_;
};

} // namespace

// Calls without a result use run_ directly; Run is for calls that return a value.
void OffThreadIdStore::PrepareTypeFiles(int type)
{
    run_([&] { store_.PrepareTypeFiles(type); });
}

void OffThreadIdStore::CheckTypeFiles(int type)
{
    run_([&] { store_.CheckTypeFiles(type); });
}

int OffThreadIdStore::GetAvailableNum(int type)
{
    return Run([&] { return store_.GetAvailableNum(type); });
}

int OffThreadIdStore::GetHistoriesFromDb_bySN(int type, const std::vector<std::string>& serialNos,
                                              std::vector<P2pHistoryInfo>& records, std::vector<int>& found)
{
    return Run([&] { return store_.GetHistoriesFromDb_bySN(type, serialNos, records, found); });
}

int OffThreadIdStore::HandOutBatchFromPool(int type, const std::vector<HandOutRequest>& requests,
                                           std::vector<HandOutResult>& results, IHandOutFilter* filter)
{
    return Run([&] { return store_.HandOutBatchFromPool(type, requests, results, filter); });
}

void OffThreadIdStore::CheckP2pIDsBeforeImport(int type, const std::vector<std::string>& ids, std::vector<bool>& found)
{
    run_([&] { store_.CheckP2pIDsBeforeImport(type, ids, found); });
}

int OffThreadIdStore::ImportAvailableToDb(int type, const std::vector<ImportEntry>& entries,
                                          const std::vector<bool>* leaveOut)
{
    return Run([&] { return store_.ImportAvailableToDb(type, entries, leaveOut); });
}

int OffThreadIdStore::ClearAvailableDB(int type)
{
    return Run([&] { return store_.ClearAvailableDB(type); });
}

int OffThreadIdStore::SearchHistoryFromDb(int type, const std::string& keyword, IHistoryRowSink& sink)
{
    // The store fills kept on the runner's thread; HandTo then replays the rows in order on the
    // calling thread.
    KeptRows kept(sink.RowCount());
    const int result = Run([&] { return store_.SearchHistoryFromDb(type, keyword, kept); });
    kept.HandTo(sink);
    return result;
}
