#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

// What an ID type code means, in one table: its files, its name in the ID-apply protocol,
// its names in the services, the windows and the record query, how the import's duplicate
// check keys it, where its pool is imported from and which service hands it out. Everything
// that asks about a type reads it here.

// The type codes.
inline constexpr int kDanaleTypeCode = 0;
inline constexpr int kGoolinkTypeCode = 1;
inline constexpr int kEyeplusTypeCode = 2;
inline constexpr int kTutkTypeCode = 3;
inline constexpr int kTuyaTypeCode = 5;
inline constexpr int kKx20PlusConsumeTypeCode = 6;
inline constexpr int kTuyaNvrTypeCode = 7;
inline constexpr int kKx20PlusNvrTypeCode = 11;
inline constexpr int kKx20ProConsumeTypeCode = 12;
inline constexpr int kKx20ProCmcc4gTypeCode = 13;
inline constexpr int kKx20ProNvrTypeCode = 14;
inline constexpr int kTencentIotIpcTypeCode = 15;
inline constexpr int kDotIpcTypeCode = 18;
inline constexpr int kMacTypeCode = 4607; // the MAC address pool

// How the import's duplicate check keys an ID of the type.
enum class DuplicateKeyRule {
    WholeId,     // the whole ID
    BeforeColon, // what precedes the first ":" (a Tuya "<uuid>:<key>:<pid>" line)
    MacAddress,  // the address of a "MAC=<address>," entry; a stored entry also matches by its own address
};

// How a pool is filled: which source the operator picks and which reader takes it.
enum class ImportSource {
    TextFile,    // a .txt file, ParseIdTextFile
    TuyaCsvFile, // a PID (two for the Tuya NVR), then a .csv file, ParseTuyaCsvFile
    ConfFolder,  // a folder of <id>.conf files, ReadIdFolder
    CwsFolder,   // a folder of <id>.cws files, ReadIdFolder
    None,        // a type code without a pool
};

// The service that hands the type out.
enum class IdService { P2p, Mac };

struct IdTypeInfo {
    int code;
    DuplicateKeyRule duplicateKey;
    ImportSource importSource;
    IdService service;
    std::string_view fileName;    // pool "<fileName>_avail.db", history "<fileName>_history.db"
    std::string_view wireName;    // TYPE of the ID-apply requests and replies
    std::u8string_view label;     // the pool's name in the services' panes and the imports
    std::u8string_view windowRow; // the count's row in the service window
    std::u8string_view queryName; // the entry of the record query's type box
};

// In the order the P2P ID window shows and walks them; the MAC pool last.
inline constexpr IdTypeInfo kIdTypes[] = {
    {kDanaleTypeCode, DuplicateKeyRule::WholeId, ImportSource::ConfFolder, IdService::P2p, "danale", "DANALE",
     u8"大拿P2P", u8"大拿ID可用数量", u8"大拿P2P"},
    {kGoolinkTypeCode, DuplicateKeyRule::WholeId, ImportSource::TextFile, IdService::P2p, "goolink", "GOOLINK",
     u8"浪涛P2P", u8"浪涛ID可用数量", u8"浪涛P2P"},
    {kEyeplusTypeCode, DuplicateKeyRule::WholeId, ImportSource::TextFile, IdService::P2p, "eyeplus", "EYEPLUS",
     u8"登虹P2P", u8"登虹ID可用数量", u8"登虹P2P"},
    {kTutkTypeCode, DuplicateKeyRule::WholeId, ImportSource::TextFile, IdService::P2p, "tutk", "TUTK", u8"TUTK P2P",
     u8"TUTK ID可用数量", u8"TUTK P2P"},
    {kTuyaTypeCode, DuplicateKeyRule::BeforeColon, ImportSource::TuyaCsvFile, IdService::P2p, "tuya", "TUYA",
     u8"涂鸦IPC P2P", u8"涂鸦IPC ID可用数量", u8"涂鸦IPC P2P"},
    {kTuyaNvrTypeCode, DuplicateKeyRule::BeforeColon, ImportSource::TuyaCsvFile, IdService::P2p, "tuyanvr", "TUYA_NVR",
     u8"涂鸦NVR P2P", u8"涂鸦NVR ID可用数量", u8"涂鸦NVR P2P"},
    {kKx20PlusConsumeTypeCode, DuplicateKeyRule::WholeId, ImportSource::CwsFolder, IdService::P2p, "kx20plus_consume",
     "KX20PLUS_CONSUME", u8"KX20Plus IPC P2P", u8"KX20Plus消费级摄像机", u8"KX20Plus IPC P2P"},
    {kKx20PlusNvrTypeCode, DuplicateKeyRule::WholeId, ImportSource::CwsFolder, IdService::P2p, "kx20plus_nvr",
     "KX20PLUS_NVR", u8"KX20Plus NVR P2P", u8"KX20Plus NVR", u8"KX20Plus NVR P2P"},
    {kKx20ProConsumeTypeCode, DuplicateKeyRule::WholeId, ImportSource::CwsFolder, IdService::P2p, "kx20pro_consume",
     "KX20PRO_CONSUME", u8"KX20Pro IPC P2P", u8"KX20Pro消费级摄像机", u8"KX20Pro IPC P2P"},
    {kKx20ProCmcc4gTypeCode, DuplicateKeyRule::WholeId, ImportSource::CwsFolder, IdService::P2p, "kx20pro_4gdirect",
     "KX20PRO_CMCC4G", u8"KX20Pro 4GDIRECT P2P", u8"KX20Pro消费级定向卡", u8"KX20Pro定向卡P2P"},
    {kKx20ProNvrTypeCode, DuplicateKeyRule::WholeId, ImportSource::CwsFolder, IdService::P2p, "kx20pro_nvr",
     "KX20PRO_NVR", u8"KX20Pro NVR P2P", u8"KX20Pro NVR", u8"KX20Pro NVR"},
    {kTencentIotIpcTypeCode, DuplicateKeyRule::WholeId, ImportSource::TextFile, IdService::P2p, "tencentiot",
     "TENCENT_IOT_IPC", u8"TencentIOT IPC", u8"TencentIOT IPC", u8"TencentIOT"},
    {kDotIpcTypeCode, DuplicateKeyRule::WholeId, ImportSource::TextFile, IdService::P2p, "dot", "DOT_IPC", u8"视洞IPC",
     u8"视洞IPC", u8"视洞IPC"},
    {kMacTypeCode, DuplicateKeyRule::MacAddress, ImportSource::TextFile, IdService::Mac, "macaddr", "MACADDR",
     u8"MAC地址", u8"MAC可用数量", u8"MAC"},
};

// The type of a code, or nullptr for a code that names none.
constexpr const IdTypeInfo* FindIdType(int code)
{
    for (const IdTypeInfo& t : kIdTypes) {
        if (t.code == code) {
            return &t;
        }
    }
    return nullptr;
}

// The type of a TYPE value (exact, whole-value match), or nullptr.
constexpr const IdTypeInfo* FindIdTypeByWireName(std::string_view wireName)
{
    for (const IdTypeInfo& t : kIdTypes) {
        if (t.wireName == wireName) {
            return &t;
        }
    }
    return nullptr;
}

constexpr size_t CountIdTypes(IdService service)
{
    size_t n = 0;
    for (const IdTypeInfo& t : kIdTypes) {
        n += t.service == service ? 1 : 0;
    }
    return n;
}

// The P2P platform types in the order the P2P ID window shows and walks them.
inline constexpr size_t kP2pTypeCount = CountIdTypes(IdService::P2p);
inline constexpr std::array<int, kP2pTypeCount> kP2pTypeCodes = [] {
    std::array<int, kP2pTypeCount> codes{};
    size_t n = 0;
    for (const IdTypeInfo& t : kIdTypes) {
        if (t.service == IdService::P2p) {
            codes[n++] = t.code;
        }
    }
    return codes;
}();

// The texts of the table in the station's text (GBK); "" for a code that names no type.
std::string IdTypeLabel(int code);
std::string IdTypeWindowRow(int code);
std::string IdTypeQueryName(int code);

// The import source of the type; None for a code that names no type.
ImportSource ImportSourceOf(int code);
// The key by which the import's duplicate check looks `id` up, by the type's rule.
std::string DuplicateKeyOf(int code, const std::string& id);
