/*
 * Builds and parses the 16-byte big-endian frame header: magic, version, type, two zero bytes,
 * code and payload length. Stream messages are decoded header first; datagrams are decoded whole.
 */
#include "camlib/netsdk/CamProtocol.h"

namespace camproto {

namespace {

constexpr uint8_t kMagic[4] = {'T', 'Q', 'N', 'P'};

// Big-endian: 0x01020304 is written as bytes 01 02 03 04, and GetU32 reads them back the same way.
void PutU32(std::string& out, uint32_t v)
{
    out.push_back(static_cast<char>(v >> 24));
    out.push_back(static_cast<char>(v >> 16));
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v));
}

uint32_t GetU32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

} // namespace

std::string Encode(MsgType type, uint32_t code, std::string_view payload)
{
    std::string out;
    out.reserve(kHeaderSize + payload.size());
    out.append(reinterpret_cast<const char*>(kMagic), 4);
    out.push_back(static_cast<char>(kVersion));
    out.push_back(static_cast<char>(type));
    // Bytes 6 and 7 are written as zero; DecodeHeader does not read them.
    out.push_back(0);
    out.push_back(0);
    PutU32(out, code);
    PutU32(out, static_cast<uint32_t>(payload.size()));
    out.append(payload);
    return out;
}

HeaderStatus DecodeHeader(const uint8_t* bytes, uint32_t maxPayload, Header& header)
{
    for (int i = 0; i < 4; ++i) {
        if (bytes[i] != kMagic[i])
            return HeaderStatus::BadMagic;
    }
    if (bytes[4] != kVersion)
        return HeaderStatus::BadVersion;
    header.type = static_cast<MsgType>(bytes[5]);
    header.code = GetU32(bytes + 8);
    header.length = GetU32(bytes + 12);
    // Only the announced length is checked here, so a stream reader can refuse an oversized
    // message before buffering its payload.
    if (header.length > maxPayload)
        return HeaderStatus::TooLarge;
    return HeaderStatus::Ok;
}

bool DecodeDatagram(const uint8_t* bytes, size_t size, Header& header, std::string& payload)
{
    if (size < kHeaderSize)
        return false;
    if (DecodeHeader(bytes, kMaxDatagramPayload, header) != HeaderStatus::Ok)
        return false;
    // The announced length must match exactly: a 21-byte datagram needs length 5, so truncated or
    // trailing bytes are rejected.
    if (header.length != size - kHeaderSize)
        return false;
    payload.assign(reinterpret_cast<const char*>(bytes + kHeaderSize), header.length);
    return true;
}

} // namespace camproto
