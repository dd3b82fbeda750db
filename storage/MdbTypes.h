#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One field value, in the kind the Access engine's DAO interface hands back for it (its
// variant type), so the converter binds exactly what the station's earlier version stored.
struct DaoValue {
    enum class Kind : uint8_t {
        Null,    // empty or null
        Integer, // 16- and 32-bit integers
        Real,    // 4- and 8-byte reals (a 4-byte value widened)
        Date,    // text "%Y-%m-%d %H:%M:%S"
        String,  // Text and Memo, as the station's 8-bit (GBK) text
        Other,   // every other kind, in its variant string form; empty when it has none
    };
    Kind kind = Kind::Null;
    int64_t integer = 0;
    double real = 0;
    std::string text;
};

// DAO field type codes (DataTypeEnum) of the legacy files' column types.
enum DaoType : int {
    kDaoBoolean = 1,
    kDaoByte = 2,
    kDaoInteger = 3,
    kDaoLong = 4,
    kDaoCurrency = 5,
    kDaoSingle = 6,
    kDaoDouble = 7,
    kDaoDate = 8,
    kDaoBinary = 9,
    kDaoText = 10,
    kDaoLongBinary = 11,
    kDaoMemo = 12,
    kDaoGuid = 15,
    kDaoDecimal = 20,
    kDaoComplexLong = 104,
};

struct MdbColumnDesc {
    std::string name; // GBK
    int daoType = kDaoText;
};

struct MdbTableDesc {
    std::string name; // GBK
    std::vector<MdbColumnDesc> columns;
};

// A reader error, shaped like the Access engine's error information: a description and an
// error number (the engine's own numbers where one fits).
struct MdbReaderError {
    enum : int {
        kFileNotFound = 3024,
        kUnrecognizedFormat = 3343,
        kTableNotFound = 3078,
        kCorrupt = 3049,
    };
    int code = 0;
    std::string description;
};
