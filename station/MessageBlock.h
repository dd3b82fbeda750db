#pragma once

#include <cstdint>

// What a camera library callback hands to the UI thread: a copy of its data, 10248 bytes.
struct MessageBlock {
    static constexpr int kPayload = 10240;
    uint32_t word0 = 0; // response: the code shifted right by 24 bits; event: 0
    uint32_t word1 = 0; // response: the command number (low 24 bits of the code); event: its type
    char payload[kPayload] = {};
};
static_assert(sizeof(MessageBlock) == 10248, "message block size");

// Bytes carried by the raw events; every other event carries text.
int RawEventSize(int eventType);
