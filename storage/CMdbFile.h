#pragma once

#include "storage/MdbTypes.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

// Reads a legacy Access (.mdb) file in this process through mdbtools' libmdb. Names and
// texts come back as the station's GBK text. libmdb trusts the file: a damaged one can crash
// it, so the station runs this only inside the reader program (see CMdbReader).
class CMdbFile {
public:
    CMdbFile();
    ~CMdbFile();
    CMdbFile(const CMdbFile&) = delete;
    CMdbFile& operator=(const CMdbFile&) = delete;

    bool Open(const std::string& path);
    // The user tables in the order the file lists them (system objects skipped).
    bool ReadTables(std::vector<MdbTableDesc>& tables);
    // Calls onRow for every row of the table, values in column order. onRow returns false to
    // stop. Result: 1 all rows read, 0 stopped by onRow, -1 reader error (LastError).
    int ReadRows(const std::string& table, const std::function<bool(const std::vector<DaoValue>&)>& onRow);
    // The record count the table's definition keeps (what the engine counts a whole table by).
    bool CountRows(const std::string& table, int64_t& count);

    const MdbReaderError& LastError() const { return error_; }

    // Days since 1899-12-30 with the time as the fraction, as the engine stores dates.
    static std::string DateText(double oleDate);

private:
    struct Impl;
    bool Fail(int code, const std::string& description);

    std::unique_ptr<Impl> impl_;
    MdbReaderError error_;
};
