#pragma once

#include "camlib/netsdk/CamProtocol.h"

#include <string>

// Cuts a TCP byte stream into protocol messages. It never holds more than one message's worth
// of bytes: a header announcing more than the limit is an error before anything is allocated.
class CamStreamDecoder {
public:
    enum class Status { Message, NeedMore, Error };

    explicit CamStreamDecoder(uint32_t maxPayload = camproto::kMaxPayload) : maxPayload_(maxPayload) {}

    void Feed(const char* data, size_t size) { buffer_.append(data, size); }

    // Takes the next whole message out of the buffer. After Error the stream cannot be resynced.
    Status Next(camproto::Header& header, std::string& payload);

    void Reset()
    {
        buffer_.clear();
        offset_ = 0;
    }
    size_t Buffered() const { return buffer_.size() - offset_; }

private:
    uint32_t maxPayload_;
    std::string buffer_;
    size_t offset_ = 0;
};
