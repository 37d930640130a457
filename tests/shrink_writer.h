// Test support: a shrinking encoder (method 1) that writes what unshrink
// reads.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bit_writer.h"

namespace corvix_test {

// A small shrinking encoder: LZW over 9 to 13 bits, widening as codes need
// it and clearing the table's leaves when it is nearly full, at a moment
// when the code just sent is a literal (a freed code must not become the
// parent of the next node).  `trailing_clears` partial clears follow the
// last code: they change the code table and give no output.
inline std::string shrink(const std::string &data, int trailing_clears = 0) {
    BitWriter w;
    int bits = 9;
    std::map<std::pair<uint32_t, uint8_t>, uint32_t> dictionary;
    std::vector<std::pair<uint32_t, uint8_t>> origin(8192);
    std::vector<int> children(8192, 0);
    std::vector<bool> used(8192, false);
    for (int i = 0; i <= 256; ++i) used[i] = true;
    uint32_t cursor = 256;
    bool clear_due = false;
    auto send = [&](uint32_t code) {
        while (code >= (1u << bits)) {
            w.put(256, bits);
            w.put(1, bits);
            ++bits;
        }
        w.put(code, bits);
    };
    auto next_free = [&] {
        uint32_t c = cursor + 1;
        while (c < 8192 && used[c]) ++c;
        return c;
    };
    if (data.empty()) return w.finish();
    uint32_t current = static_cast<uint8_t>(data[0]);
    for (size_t i = 1; i < data.size(); ++i) {
        const uint8_t c = static_cast<uint8_t>(data[i]);
        auto found = dictionary.find({current, c});
        if (found != dictionary.end() && !(clear_due && current < 256)) {
            current = found->second;
            continue;
        }
        send(current);
        uint32_t fresh = next_free();
        if (fresh >= 8192 - 64) clear_due = true;
        if (clear_due && current < 256) {
            w.put(256, bits);
            w.put(2, bits);
            std::vector<uint32_t> leaves;
            for (uint32_t n = 257; n < 8192; ++n)
                if (used[n] && children[n] == 0) leaves.push_back(n);
            for (uint32_t n : leaves) {
                used[n] = false;
                --children[origin[n].first];
                auto it = dictionary.find(origin[n]);
                if (it != dictionary.end() && it->second == n) dictionary.erase(it);
            }
            cursor = 256;
            clear_due = false;
            fresh = next_free();
        }
        if (fresh >= 8192) ADD_FAILURE() << "the test encoder ran out of codes";
        used[fresh] = true;
        origin[fresh] = {current, c};
        dictionary.emplace(origin[fresh], fresh);
        ++children[current];
        cursor = fresh;
        current = c;
    }
    send(current);
    for (int i = 0; i < trailing_clears; ++i) {
        w.put(256, bits);
        w.put(2, bits);
    }
    return w.finish();
}

}  // namespace corvix_test
