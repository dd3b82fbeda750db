#pragma once

#include "storage/MdbTypes.h"

#include <functional>
#include <string>
#include <vector>

namespace MdbWire {
struct Message;
}

// Reads a legacy Access file through the reader program (benchmate-mdbread), which runs
// libmdb in a process of its own: a damaged file that crashes libmdb, or makes it run on and
// on, ends that process and shows here as a reader error, never in the station.
class CMdbReader {
public:
    static constexpr int kSilenceLimitMs = 60000;

    // silenceLimitMs: a reader that writes nothing for this long is taken as stuck and ended.
    explicit CMdbReader(std::string program, int silenceLimitMs = kSilenceLimitMs);

    // Remembers the file (a GBK path, as the station keeps paths); reading starts with the
    // calls below. Table names are GBK too.
    bool Open(const std::string& path);
    bool ReadTables(std::vector<MdbTableDesc>& tables);
    // Calls onRow for every row, values in column order; onRow returns false to stop.
    // Result: 1 all rows read, 0 stopped by onRow, -1 reader error (LastError).
    int ReadRows(const std::string& table, const std::function<bool(const std::vector<DaoValue>&)>& onRow);
    bool CountRows(const std::string& table, int64_t& count);

    const MdbReaderError& LastError() const { return error_; }

    // The reader program beside the running program.
    static std::string DefaultProgram();

private:
    // Runs the reader with the arguments and hands each message but the last on; onMessage
    // returns false to stop. 1 done, 0 stopped, -1 failed (LastError).
    int Run(const std::vector<std::string>& args, const std::function<bool(MdbWire::Message&)>& onMessage);
    bool Fail(int code, const std::string& description);

    std::string program_;
    int silenceLimitMs_;
    std::string path_;
    MdbReaderError error_;
};
