/*
 * Runs one import of IDs into a pool. Entries are read from a file or a folder by the reader that
 * the type's source selects. FinishImport then checks the whole batch against storage in one call,
 * asks the operator about each entry already present, writes the rest and reports. All output goes
 * through IImportFeedback as progress, questions and pane lines. `stored` is zeroed first, so
 * every early return leaves it 0, and the reported time runs from the caller's startTick minus the
 * time spent waiting for answers.
 */
#include "idservice/PoolImport.h"

#include "storage/IdStore.h"

#include <chrono>

namespace {

const char* const kStageCheck = "检查重复";
const char* const kStageWrite = "写入数据库";

// Used when the type's source does not match the entry point. n = -1 makes FinishImport report a
// parse failure, or NoLabel when the label is empty, so the caller gets the same result as from a
// reader that failed.
ImportResult ReadFailed(IIdStore& storage, IImportFeedback& feedback, int64_t startTick, int type,
                        const std::string& label)
{
    return FinishImport(storage, feedback, startTick, type, label, -1, ImportList());
}

} // namespace

// Only the difference between two calls means anything. steady_clock's epoch is unspecified, but
// the clock never goes backwards, so elapsed times stay right across wall-clock changes.
int64_t ImportTickCount()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

const char* ImportFolderExtension(ImportSource source)
{
    // Only the two folder sources have an extension; file sources and any other value get an empty
    // string.
    switch (source) {
    case ImportSource::ConfFolder:
        return ".conf";
    case ImportSource::CwsFolder:
        return ".cws";
    default:
        return "";
    }
}

ImportResult FinishImport(IIdStore& storage, IImportFeedback& feedback, int64_t startTick, int type,
                          const std::string& label, int n, const ImportList& entries, int* stored)
{
    if (stored != nullptr) {
        *stored = 0;
    }
    // Checked before n, so an empty label wins over every other outcome and nothing reaches the
    // pane.
    if (label.empty()) {
        return ImportResult::NoLabel;
    }
    if (n < 0) {
        feedback.PaneLine("指定文件解析" + label + "失败");
        return ImportResult::ParseFailed;
    }
    // Either a zero count or an empty list ends the import here, before storage is touched.
    if (n == 0 || entries.empty()) {
        feedback.PaneLine("指定文件中没有包含可用" + label + "ID");
        return ImportResult::NoEntries;
    }

    // One look-up pass over both files for the whole batch; the questions follow in order.
    const uint64_t total = entries.size();
    feedback.Progress(kStageCheck, 0, total);
    std::vector<bool> found;
    {
        std::vector<std::string> ids;
        ids.reserve(entries.size());
        for (const ImportEntry& e : entries) {
            ids.push_back(e.p2pid);
        }
        // found gets one flag per entry, in the order of entries, true where that P2PID is already
        // stored for this type.
        storage.CheckP2pIDsBeforeImport(type, ids, found);
    }
    feedback.Progress(kStageCheck, total, total);

    std::vector<bool>& leaveOut = found; // every entry found is either left out or ends the import
    bool yesToAll = false;
    uint64_t kept = total;
    int64_t waited = 0; // for the operator's answers: not the import's time
    for (size_t i = 0; i < entries.size(); ++i) {
        if (!found[i]) {
            continue;
        }
        // kept counts the entries not found in storage. It drops for every found entry, including
        // those passed over after YesToAll, so it stays right as the write stage's total.
        --kept;
        if (yesToAll) {
            continue;
        }
        const int64_t askedAt = ImportTickCount();
        const IImportFeedback::Answer answer = feedback.AskAlreadyImported(entries[i].p2pid);
        // The time each question stays open is added up and subtracted from the elapsed time
        // reported below.
        waited += ImportTickCount() - askedAt;
        switch (answer) {
        case IImportFeedback::Answer::Yes:
            break;
        case IImportFeedback::Answer::YesToAll:
            yesToAll = true;
            break;
        // Either answer ends the whole import before the write, so nothing of the batch is
        // written.
        case IImportFeedback::Answer::No:
        case IImportFeedback::Answer::NoToAll:
            feedback.Message("提示", "已取消导入");
            return ImportResult::Cancelled;
        }
    }

    feedback.Progress(kStageWrite, 0, kept);
    // leaveOut marks the found entries; the store skips them and returns the rows written, or a
    // negative count on failure.
    const int count = storage.ImportAvailableToDb(type, entries, &leaveOut);
    feedback.Progress(kStageWrite, kept, kept);
    const int64_t elapsed = ImportTickCount() - startTick - waited;
    if (count < 0) {
        feedback.PaneLine(label + "导入失败");
        return ImportResult::WriteFailed;
    }
    if (stored != nullptr) {
        *stored = count;
    }
    // What was written and what was left out: already imported, or a second time in the file.
    const uint64_t imported = total - kept;
    // Entries that were neither found nor written count as repeated within the file. For example,
    // total 10, 3 found, kept 7 and count 5 give imported 3 and twice 2. The guard keeps the
    // unsigned difference from wrapping when count exceeds kept.
    const uint64_t twice = kept > static_cast<uint64_t>(count) ? kept - static_cast<uint64_t>(count) : 0;
    const std::string took = "用时" + std::to_string(elapsed) + "毫秒";
    // A count of 0 after a successful write means every entry was skipped, so the line names only
    // what was skipped.
    if (count == 0) {
        feedback.PaneLine(label + "没有写入新的ID：" + std::to_string(imported) + "条都已导入过" +
                          (twice > 0 ? "，文件中重复的" + std::to_string(twice) + "条" : std::string()) +
                          "，全部略过。" + took);
    } else {
        feedback.PaneLine(label + "导入成功。" + took + "，写入" + std::to_string(count) + "条" +
                          (imported > 0 ? "，略过已导入过的" + std::to_string(imported) + "条" : std::string()) +
                          (twice > 0 ? "，略过文件中重复的" + std::to_string(twice) + "条" : std::string()));
    }
    return ImportResult::Imported;
}

ImportResult ImportFile(IIdStore& storage, IImportFeedback& feedback, int64_t startTick, int type,
                        const std::string& label, const std::string& path, const std::string& pid,
                        const std::string& subPid, int* stored)
{
    if (stored != nullptr) {
        *stored = 0;
    }
    if (path.empty()) {
        feedback.PaneLine("指定文件名不正确");
        return ImportResult::BadFileName;
    }
    ImportList entries;
    int n;
    // A type whose source is a folder, or none, falls to default and ends as ParseFailed before n
    // is used.
    switch (ImportSourceOf(type)) {
    case ImportSource::TextFile:
        n = ParseIdTextFile(path, entries, &feedback);
        break;
    case ImportSource::TuyaCsvFile:
        n = ParseTuyaCsvFile(path, pid, subPid, entries, &feedback);
        break;
    default:
        return ReadFailed(storage, feedback, startTick, type, label);
    }
    return FinishImport(storage, feedback, startTick, type, label, n, entries, stored);
}

ImportResult ImportFolder(IIdStore& storage, IImportFeedback& feedback, int64_t startTick, int type,
                          const std::string& label, const std::string& folder, int* stored)
{
    if (stored != nullptr) {
        *stored = 0;
    }
    const ImportSource source = ImportSourceOf(type);
    // The mirror of ImportFile: a file source, or none, ends here as ParseFailed.
    if (source != ImportSource::ConfFolder && source != ImportSource::CwsFolder) {
        return ReadFailed(storage, feedback, startTick, type, label);
    }
    ImportList entries;
    const int n = ReadIdFolder(folder, ImportFolderExtension(source), entries, &feedback);
    return FinishImport(storage, feedback, startTick, type, label, n, entries, stored);
}
