/*
 * Encodes and decodes the messages of the legacy file reader's output stream. The Put functions
 * append one message each, a tag byte then little-endian fields, with texts as a 32-bit length and
 * their bytes and reals as their 64-bit pattern. Take decodes one message from the front of a
 * buffer through a Cursor, which turns reads past the end into a "short" state and impossible
 * values into a "bad" state. The caller calls Take repeatedly, dropping the bytes it reports,
 * until it returns 0 (wait for more output) or -1 (not a message).
 */
#include "storage/MdbWire.h"

#include <cstring>

namespace MdbWire {

namespace {

// Caps on a decoded text's length and on a table's or row's column count; larger values make Take
// return -1 rather than allocate.
constexpr uint32_t kMaxText = 64u << 20;
constexpr uint32_t kMaxColumns = 4096;

// Least significant byte first, so 0x01020304 is written as 04 03 02 01.
void PutU32(std::string& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        out += static_cast<char>((v >> (8 * i)) & 0xff);
    }
}

void PutI64(std::string& out, int64_t v)
{
    auto u = static_cast<uint64_t>(v);
    for (int i = 0; i < 8; ++i) {
        out += static_cast<char>((u >> (8 * i)) & 0xff);
    }
}

void PutText(std::string& out, const std::string& s)
{
    PutU32(out, static_cast<uint32_t>(s.size()));
    out += s;
}

// Reads fields from a buffer; any read past its end marks it short.
class Cursor {
public:
    // The cursor only reads; data must outlive it.
    Cursor(const char* data, size_t size) : p_(reinterpret_cast<const unsigned char*>(data)), left_(size) {}
    bool Short() const { return short_; }
    bool Bad() const { return bad_; }
    size_t Left() const { return left_; }
    void MarkBad() { bad_ = true; }

    uint8_t U8()
    {
        if (!Need(1))
            return 0;
        --left_;
        return *p_++;
    }
    uint32_t U32()
    {
        if (!Need(4))
            return 0;
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            v |= static_cast<uint32_t>(p_[i]) << (8 * i);
        }
        p_ += 4;
        left_ -= 4;
        return v;
    }
    int64_t I64()
    {
        if (!Need(8))
            return 0;
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i) {
            v |= static_cast<uint64_t>(p_[i]) << (8 * i);
        }
        p_ += 8;
        left_ -= 8;
        return static_cast<int64_t>(v);
    }
    // A length above kMaxText marks the buffer bad; a length beyond the remaining bytes only marks
    // it short, since more bytes may still arrive.
    std::string Text()
    {
        uint32_t n = U32();
        if (n > kMaxText) {
            bad_ = true;
            return {};
        }
        if (!Need(n))
            return {};
        std::string s(reinterpret_cast<const char*>(p_), n);
        p_ += n;
        left_ -= n;
        return s;
    }

private:
    // Both states are sticky: after the first failure every later read returns zero or empty
    // without moving.
    bool Need(size_t n)
    {
        if (short_ || bad_ || left_ < n) {
            short_ = true;
            return false;
        }
        return true;
    }

    const unsigned char* p_;
    size_t left_;
    bool short_ = false;
    bool bad_ = false;
};

} // namespace

void PutTable(std::string& out, const MdbTableDesc& table)
{
    out += kTable;
    PutText(out, table.name);
    PutU32(out, static_cast<uint32_t>(table.columns.size()));
    for (const MdbColumnDesc& c : table.columns) {
        PutText(out, c.name);
        PutU32(out, static_cast<uint32_t>(c.daoType));
    }
}

void PutRow(std::string& out, const std::vector<DaoValue>& row)
{
    out += kRow;
    PutU32(out, static_cast<uint32_t>(row.size()));
    for (const DaoValue& v : row) {
        out += static_cast<char>(v.kind);
        switch (v.kind) {
        case DaoValue::Kind::Null:
            break;
        case DaoValue::Kind::Integer:
            PutI64(out, v.integer);
            break;
        case DaoValue::Kind::Real: {
            int64_t bits = 0;
            // The double's bit pattern is sent as an integer so it decodes to exactly the same
            // value.
            std::memcpy(&bits, &v.real, sizeof bits);
            PutI64(out, bits);
            break;
        }
        // Date, String and Other are all sent as text.
        default:
            PutText(out, v.text);
            break;
        }
    }
}

void PutCount(std::string& out, int64_t count)
{
    out += kCount;
    PutI64(out, count);
}

void PutError(std::string& out, const MdbReaderError& error)
{
    out += kError;
    PutU32(out, static_cast<uint32_t>(error.code));
    PutText(out, error.description);
}

void PutEnd(std::string& out)
{
    out += kEnd;
}

// For a count message, 'C' and 8 bytes, a 5-byte buffer gives 0 and a 9-byte buffer gives 9.
long Take(const char* data, size_t size, Message& m)
{
    Cursor c(data, size);
    // Clears fields left from an earlier message.
    m = Message();
    m.tag = static_cast<char>(c.U8());
    switch (m.tag) {
    case kTable: {
        m.table.name = c.Text();
        uint32_t n = c.U32();
        if (n > kMaxColumns) {
            return -1;
        }
        // Stops at the first short or bad read; the partial message is then discarded by the
        // checks below.
        for (uint32_t i = 0; i < n && !c.Short() && !c.Bad(); ++i) {
            MdbColumnDesc col;
            col.name = c.Text();
            col.daoType = static_cast<int>(c.U32());
            m.table.columns.push_back(std::move(col));
        }
        break;
    }
    case kRow: {
        uint32_t n = c.U32();
        if (n > kMaxColumns) {
            return -1;
        }
        for (uint32_t i = 0; i < n && !c.Short() && !c.Bad(); ++i) {
            DaoValue v;
            uint8_t kind = c.U8();
            // A kind byte outside the enum marks the buffer bad, so Take returns -1.
            if (kind > static_cast<uint8_t>(DaoValue::Kind::Other)) {
                c.MarkBad();
                break;
            }
            v.kind = static_cast<DaoValue::Kind>(kind);
            if (v.kind == DaoValue::Kind::Integer) {
                v.integer = c.I64();
            } else if (v.kind == DaoValue::Kind::Real) {
                int64_t bits = c.I64();
                std::memcpy(&v.real, &bits, sizeof bits);
            } else if (v.kind != DaoValue::Kind::Null) {
                v.text = c.Text();
            }
            m.row.push_back(std::move(v));
        }
        break;
    }
    case kCount:
        m.count = c.I64();
        break;
    case kError:
        m.error.code = static_cast<int>(c.U32());
        m.error.description = c.Text();
        break;
    case kEnd:
        break;
    default:
        // An empty buffer reads tag 0 and lands here, which means "wait for more", not an error.
        return size == 0 ? 0 : -1;
    }
    // Bad is checked before short because a bad value cannot be cured by more bytes.
    if (c.Bad()) {
        return -1;
    }
    if (c.Short()) {
        return 0;
    }
    // The bytes of this one message, so the caller can drop them and decode the next.
    return static_cast<long>(size - c.Left());
}

} // namespace MdbWire
