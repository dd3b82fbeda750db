#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>

// One pool entry. Text fields hold zero-terminated GBK bytes, one byte less than their size.
struct P2pAvailInfo {
    char P2PID[128];
    char P2PDATA[4096];
    int64_t ImportTime; // seconds since 1970 UTC
};

// One hand-out record. Starts with the fields of P2pAvailInfo in the same order and sizes,
// so a pool entry is copied into it as one block (CopyAvailInto).
struct P2pHistoryInfo {
    char P2PID[128];
    char P2PDATA[4096];
    int64_t ImportTime;
    int32_t Type; // ID type code
    char SerialNo[64];
    char UUID[64];
    char DeviceType[64];
    int64_t AllocTime;
    int64_t UploadTime; // 0 when absent
};

static_assert(offsetof(P2pHistoryInfo, P2PID) == offsetof(P2pAvailInfo, P2PID));
static_assert(offsetof(P2pHistoryInfo, P2PDATA) == offsetof(P2pAvailInfo, P2PDATA));
static_assert(offsetof(P2pHistoryInfo, ImportTime) == offsetof(P2pAvailInfo, ImportTime));

// An import: sequence number (the import's running count of accepted entries) to entry,
// written in ascending key order so the file's order becomes the hand-out order.
using P2pImportBatch = std::map<uint32_t, P2pAvailInfo>;

// One entry of an import as the readers give it: the texts only, so a large import costs
// about its text instead of 4 KiB per entry.
struct ImportEntry {
    std::string p2pid; // GBK bytes, at most 127
    std::string data;  // lower-case hex of the data, at most 4094 digits
};

// Copies text into a fixed field, cut to its size less one and always zero-terminated.
// nullptr leaves the field as it was (a NULL column).
template <size_t N> void SetField(char (&field)[N], const char* text)
{
    if (text == nullptr) {
        return;
    }
    size_t n = 0;
    while (n + 1 < N && text[n] != '\0') {
        field[n] = text[n];
        ++n;
    }
    field[n] = '\0';
}

// A pool entry into the first fields of a hand-out record, as one block.
inline void CopyAvailInto(P2pHistoryInfo& record, const P2pAvailInfo& entry)
{
    static_assert(offsetof(P2pHistoryInfo, Type) >= sizeof(P2pAvailInfo));
    std::memcpy(&record, &entry, sizeof(P2pAvailInfo));
}
