#pragma once

#include "camlib/netsdk/OnvifXml.h"

#include <string>
#include <string_view>

namespace onvifc {

enum class HttpError {
    None,
    Connect,   // refused, unreachable
    Timeout,   // the whole exchange took longer than allowed
    TooLarge,  // the reply passed the cap
    Malformed, // not HTTP/1.x, a broken chunk
    Cancelled, // the cancel descriptor became readable
};

struct HttpReply {
    int status = 0;
    std::string body;
};

// One SOAP 1.2 POST on its own connection ("Connection: close"), blocking the calling thread for
// at most timeoutMs. cancelFd (or -1) is polled with the socket: readable means give up now.
HttpError HttpPost(const Url& url, std::string_view body, int timeoutMs, int cancelFd, HttpReply& reply,
                   size_t maxBytes = kMaxReplyBytes);

// Splits a received HTTP/1.x response; exposed for the fuzz target. False when malformed or
// over maxBytes; done is false when more bytes are needed.
bool ParseHttpResponse(std::string_view raw, bool eof, size_t maxBytes, HttpReply& reply, bool& done);

const char* HttpErrorText(HttpError e);

} // namespace onvifc
