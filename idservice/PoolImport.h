#pragma once

#include "storage/IdTypes.h"
#include "storage/P2pRecords.h"

#include <cstdint>
#include <string>
#include <vector>

class IIdStore;

// ImportEntry (storage/P2pRecords.h): one entry read from an import source, its texts only,
// so that a large file costs about three times its size in memory, not 4 KiB per line.
using ImportList = std::vector<ImportEntry>; // in reading order: the hand-out order

// Where an import's questions and messages go: the service window (message boxes, its log
// pane and a progress dialog) or benchmate-pool (flags and standard output). Texts are GBK.
class IImportFeedback {
public:
    enum class Answer { Yes, No, YesToAll, NoToAll };

    virtual ~IImportFeedback() = default;
    // A line for the window's log pane.
    virtual void PaneLine(const std::string& text) = 0;
    // A plain message box ("已取消导入", the conversion tools' messages).
    virtual void Message(const std::string& caption, const std::string& text) = 0;
    // "请确认" / "<p2pid>已经导入过，继续/取消？"; Yes leaves the entry out, No cancels.
    virtual Answer AskAlreadyImported(const std::string& p2pid) = 0;
    // Long work reports now and then; stage is a short GBK text ("读取文件", "检查重复", "写入数据库").
    // total 0: not known yet (a folder being listed). done == total ends the stage.
    virtual void Progress(const std::string& stage, uint64_t done, uint64_t total) = 0;
};

// Readers. Each appends to `out` and returns the number of entries read, -1 when the file
// (or folder) cannot be opened or read, or when the import would exceed 1,000,000 entries
// (or 512 MB of text); `out` then gets nothing. Entries that cannot be stored whole (a P2PID
// of 128 bytes or more, a folder file over 2047 bytes or unreadable) are left out and named
// through `feedback` (may be nullptr). Paths are GBK, as everywhere in the station.
int ParseIdTextFile(const std::string& path, ImportList& out, IImportFeedback* feedback);
int ParseTuyaCsvFile(const std::string& path, const std::string& pid, const std::string& subPid, ImportList& out,
                     IImportFeedback* feedback);
int ReadIdFolder(const std::string& folder, const std::string& extension, ImportList& out, IImportFeedback* feedback);

// What one import ended with.
enum class ImportResult { Imported, BadFileName, ParseFailed, NoEntries, Cancelled, WriteFailed, NoLabel };

// The checks, the write and the report of one batch: the duplicate question per entry
// already in the pool or the history (YesToAll and NoToAll answer every later one alike; No
// and NoToAll cancel with "已取消导入" and write nothing), the write in one transaction, the
// pane line with the elapsed time. An empty label ends as NoLabel, silently. `label` is the pool's label ("TUTK",
// "MAC地址"); `startTick` the monotonic milliseconds noted when the operator had picked the source. `stored` gets the
// rows written.
ImportResult FinishImport(IIdStore& storage, IImportFeedback& feedback, int64_t startTick, int type,
                          const std::string& label, int n, const ImportList& entries, int* stored = nullptr);

// ImportSourceOf (storage/IdTypes.h) tells which source fills a type's pool.
// ".conf" or ".cws" for the folder sources, else "".
const char* ImportFolderExtension(ImportSource source);

// The whole import after the operator picked the source, the one sequence the service window
// and benchmate-pool both run. A file: "指定文件名不正确" for an empty path, the reader of
// the type (the PIDs only for the Tuya types), then FinishImport. A folder: ReadIdFolder
// with the type's extension, then FinishImport. A type whose source is the other kind, or
// none, ends as ParseFailed.
ImportResult ImportFile(IIdStore& storage, IImportFeedback& feedback, int64_t startTick, int type,
                        const std::string& label, const std::string& path, const std::string& pid = std::string(),
                        const std::string& subPid = std::string(), int* stored = nullptr);
ImportResult ImportFolder(IIdStore& storage, IImportFeedback& feedback, int64_t startTick, int type,
                          const std::string& label, const std::string& folder, int* stored = nullptr);

// Monotonic milliseconds, the import's clock.
int64_t ImportTickCount();
