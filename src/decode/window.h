// The circular output window of explode and unreduce: decoded bytes are
// written at `pos`, a full window goes to the sink and writing starts again
// at its beginning, and matches are copied from `distance` bytes back.
// Until the window is first handed on, positions before the member's first
// byte read as zero, so nothing of an earlier member can show through.
// Internal to decode/.
#pragma once

#include <cstring>

#include "decode/decode.h"

namespace corvix {

struct OutputWindow {
    OutputWindow(uint8_t *bytes, uint32_t window_size, ByteSink *to)
        : window(bytes), size(window_size), sink(to) {}

    uint8_t *window;
    uint32_t size;  // a power of two
    ByteSink *sink;
    uint32_t pos = 0;        // next write position
    bool first_pass = true;  // nothing handed on yet
    bool stopped = false;    // the sink takes no more

    void hand_on() {
        if (!sink->put(window, size)) stopped = true;
        first_pass = false;
        pos = 0;
    }
    void put(uint8_t c) {
        window[pos++] = c;
        if (pos == size) hand_on();
    }
    // Hands on what the window holds at the member's end.
    void finish() {
        if (!stopped && !sink->put(window, pos)) stopped = true;
    }

    // Copies `length` bytes from `distance` (1 .. size) back.
    void copy_match(uint32_t distance, uint32_t length) {
        const uint32_t mask = size - 1;
        uint32_t source = (pos - distance) & mask;
        while (length > 0) {
            const uint32_t furthest = source > pos ? source : pos;
            uint32_t piece = size - furthest;
            if (piece > length) piece = length;
            uint8_t *to = window + pos;
            if (first_pass && source >= pos) {
                std::memset(to, 0, piece);  // before the member's first byte
            } else if (pos - source < piece) {
                // Overlapping: byte by byte repeats the latest bytes.
                const uint8_t *from = window + source;
                for (uint32_t i = 0; i < piece; ++i) to[i] = from[i];
            } else {
                std::memcpy(to, window + source, piece);
            }
            pos += piece;
            source = (source + piece) & mask;
            length -= piece;
            if (pos == size) hand_on();
        }
    }
};

}  // namespace corvix
