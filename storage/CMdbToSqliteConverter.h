#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class DbConnection;
class ILogSink;
struct MdbReaderError;

// What one conversion did.
struct MdbConvertResult {
    bool success = false;        // true only when the target file was replaced
    int32_t totalTables = 0;     // user tables found in the legacy file
    int32_t convertedTables = 0; // tables whose rows were all copied
    int32_t records = 0;         // rows copied, over all tables
    int32_t alreadyThere = 0;    // legacy rows of merged tables left out: the target had them
    std::string error;           // reason of the failure, empty on success
};

// One legacy table: its name and its columns with their SQLite types (GBK names).
struct MdbTableInfo {
    std::string tableName;
    std::vector<std::string> columnNames;
    std::vector<std::string> columnTypes;
};

// Copies every user table of a legacy Access file into an SQLite file: written to
// "<target>.tmp" in one transaction, verified by row counts, and only then put in the
// target's place. A table the target already has is either replaced or merged (mergeKeyOf).
// Progress and errors go to the log sink, nothing to the operator.
// Paths are the station's GBK text, like every path handed to SQLite.
class CMdbToSqliteConverter {
public:
    // log: where progress and errors go (nullptr: nowhere). readerProgram: the legacy file
    // reader (CMdbReader); beside the station when empty.
    explicit CMdbToSqliteConverter(std::shared_ptr<ILogSink> log = nullptr, std::string readerProgram = {});
    virtual ~CMdbToSqliteConverter();

    bool ConvertMdbToSqlite(const std::string& mdbPath, const std::string& dbPath, MdbConvertResult& result);

    // Runs on the finished temporary file (tempPath) just before it takes the place of dbPath:
    // what it adds is there from the moment the target is.
    std::function<void(const std::string& tempPath, const std::string& dbPath)> beforeReplace;

    // The column by which a row of the legacy table `table` counts as already in the target
    // dbPath. With one, the target's rows of that table stay as they are and only legacy rows
    // whose key value the target did not hold are added; a column the target requires (NOT
    // NULL, no default) and the legacy table lacks gets an empty text. Empty, or no hook: the
    // target's rows of the table are replaced by the legacy ones.
    std::function<std::string(const std::string& dbPath, const std::string& table)> mergeKeyOf;

    static const char* DaoTypeToSqliteType(int daoType);
    // The text form of a reader error in the log lines.
    static std::string FormatMdbError(const MdbReaderError& error);
    // name as an SQLite identifier: in double quotes, inner double quotes doubled.
    static std::string QuoteIdentifier(const std::string& name);

private:
    // How one legacy table goes into the target, and what it did there.
    struct TableCopy {
        std::string mergeKey;                   // empty: the target's rows were removed first
        size_t keyIndex = 0;                    // the key's place among the legacy columns
        std::vector<std::string> filledColumns; // required by the target, lacking in the legacy table
        int64_t targetRows = 0;                 // rows the target kept
        int64_t added = 0;
        int64_t alreadyThere = 0;
    };

    bool ReadMdbTableStructures(const std::string& mdbPath, std::vector<MdbTableInfo>& tables);
    bool CreateSqliteTables(DbConnection& db, const std::vector<MdbTableInfo>& tables);
    bool PrepareTargetTables(DbConnection& db, const std::string& dbPath, const std::vector<MdbTableInfo>& tables,
                             std::vector<TableCopy>& copies);
    bool ImportMdbData(const std::string& mdbPath, DbConnection& db, const std::vector<MdbTableInfo>& tables,
                       std::vector<TableCopy>& copies, MdbConvertResult& result);
    bool VerifyRecordCounts(const std::string& mdbPath, const std::string& dbPath,
                            const std::vector<MdbTableInfo>& tables, const std::vector<TableCopy>& copies);
    bool ExecSqlLogged(DbConnection& db, const std::string& sql);
    bool CopyDatabase(const std::string& from, const std::string& to);
    bool ReplaceTarget(const std::string& tempPath, const std::string& dbPath);
    void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));

    std::shared_ptr<ILogSink> m_log;
    std::string m_readerProgram;
};
