#pragma once

#include "storage/MdbTypes.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// What the legacy file reader program writes on its standard output: a sequence of messages,
// each a tag byte and its fields (32-bit lengths and 64-bit numbers, little-endian).
namespace MdbWire {

enum Tag : char {
    kTable = 'T', // one table description
    kRow = 'R',   // the values of one row
    kCount = 'C', // a record count
    kError = 'E', // the reader failed; nothing follows
    kEnd = 'Z',   // everything asked for was written
};

struct Message {
    char tag = 0;
    MdbTableDesc table;
    std::vector<DaoValue> row;
    int64_t count = 0;
    MdbReaderError error;
};

void PutTable(std::string& out, const MdbTableDesc& table);
void PutRow(std::string& out, const std::vector<DaoValue>& row);
void PutCount(std::string& out, int64_t count);
void PutError(std::string& out, const MdbReaderError& error);
void PutEnd(std::string& out);

// Decodes the message at the start of data: the bytes it took, 0 when more bytes are needed,
// -1 when the bytes are no message.
long Take(const char* data, size_t size, Message& message);

} // namespace MdbWire
