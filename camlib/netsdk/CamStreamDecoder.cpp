/*
 * Next decodes the header at offset_ anew on each call and hands out one whole message at a time.
 * It compacts the buffer whenever it has to wait for more bytes.
 */
#include "camlib/netsdk/CamStreamDecoder.h"

CamStreamDecoder::Status CamStreamDecoder::Next(camproto::Header& header, std::string& payload)
{
    if (Buffered() < camproto::kHeaderSize) {
        if (offset_ > 0) {
            buffer_.erase(0, offset_);
            offset_ = 0;
        }
        return Status::NeedMore;
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(buffer_.data() + offset_);
    if (camproto::DecodeHeader(bytes, maxPayload_, header) != camproto::HeaderStatus::Ok)
        return Status::Error;
    if (Buffered() - camproto::kHeaderSize < header.length) {
        // Drop what was consumed so the buffer holds at most one message.
        buffer_.erase(0, offset_);
        offset_ = 0;
        return Status::NeedMore;
    }
    payload.assign(buffer_, offset_ + camproto::kHeaderSize, header.length);
    offset_ += camproto::kHeaderSize + header.length;
    // Everything has been consumed, so the buffer is emptied rather than erased from the front.
    if (offset_ == buffer_.size()) {
        buffer_.clear();
        offset_ = 0;
    }
    return Status::Message;
}
