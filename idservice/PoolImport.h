#pragma once

#include <cstdint>
#include <string>
#include <vector>

class CMyDataInfP2p;

// One entry read from an import source. Kept compact (a pool row is 4 KiB) so that a large
// file costs about three times its size in memory, not 4 KiB per line.
struct ImportEntry {
    std::string p2pid; // GBK bytes, at most 127
    std::string data;  // lower-case hex of the data, at most 4094 digits
};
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
    virtual void Progress(const std::string& stage, uint64_t done, uint64_t total) = 0;
};

// Readers. Each appends to `out` and returns the number of entries read, -1 when the file
// (or folder) cannot be opened. Entries that cannot be stored whole are left out and named
// through `feedback` (may be nullptr).
int ParseIdTextFile(const std::string& path, ImportList& out, IImportFeedback* feedback);
int ParseTuyaCsvFile(const std::string& path, const std::string& pid, const std::string& subPid, ImportList& out,
                     IImportFeedback* feedback);
int ReadIdFolder(const std::string& folder, const std::string& extension, ImportList& out,
                 IImportFeedback* feedback);

// What one import ended with.
enum class ImportResult { Imported, BadFileName, ParseFailed, NoEntries, Cancelled, WriteFailed, NoLabel };

// The checks, the write and the report of one batch: the duplicate question per entry
// already in the pool or the history, the write in one transaction, the pane line with the
// elapsed time. `label` is the pool's label ("TUTK", "MAC地址"); `startTick` the monotonic
// milliseconds noted when the operator had picked the source. `stored` gets the rows written.
ImportResult FinishImport(CMyDataInfP2p& storage, IImportFeedback& feedback, int64_t startTick, int type,
                          const std::string& label, int n, const ImportList& entries, int* stored = nullptr);

// Monotonic milliseconds, the import's clock.
int64_t ImportTickCount();
