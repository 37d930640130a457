// Test support: imploded streams (method 6) written the way explode reads
// them, and the bytes a match gives.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bit_writer.h"

namespace corvix_test {

constexpr uint16_t FLAG_8K = 2, FLAG_LITERAL_TREE = 4;

// Tree descriptions: a count byte (bytes - 1), then one byte per run with
// (symbols - 1) << 4 | (length - 1).
inline const std::string literal_tree_8bit = std::string(1, '\x0f') + std::string(16, '\xf7');  // 256 x 8
inline const std::string tree_6bit = std::string(1, '\x03') + std::string(4, '\xf5');           // 64 x 6

// A tree code: its canonical value and its length in bits.
struct TreeCode {
    uint32_t value;
    int length;
};

// The canonical codes of a tree description of `count` lengths (shorter
// codes first, then by symbol), or none when the description does not give
// exactly `count` lengths.  With every length equal, a symbol's code is the
// symbol itself.
inline std::vector<TreeCode> tree_codes(const std::string &description, size_t count) {
    std::vector<int> lengths;
    for (size_t i = 1; i < description.size() && i <= static_cast<uint8_t>(description[0]) + 1u; ++i) {
        const uint8_t b = static_cast<uint8_t>(description[i]);
        lengths.insert(lengths.end(), (b >> 4) + 1, (b & 0x0f) + 1);
    }
    if (lengths.size() != count) return {};
    int per_length[18] = {};
    for (int l : lengths) ++per_length[l];
    uint32_t next[18] = {};
    for (int bits = 1, code = 0; bits <= 17; ++bits) next[bits] = code = (code + per_length[bits - 1]) << 1;
    std::vector<TreeCode> codes;
    for (int l : lengths) codes.push_back({next[l]++, l});
    return codes;
}

// Writes an imploded stream.  Literals are sent through an 8-bit literal
// tree (with the literal-tree flag) or as plain bytes; the length and
// distance trees are as described.
class ImplodedStream {
public:
    explicit ImplodedStream(uint16_t flags, std::string length_tree = tree_6bit,
                            std::string distance_tree = tree_6bit)
        : flags_(flags),
          length_codes_(tree_codes(length_tree, 64)),
          distance_codes_(tree_codes(distance_tree, 64)) {
        if (flags & FLAG_LITERAL_TREE) header_ += literal_tree_8bit;
        header_ += length_tree;
        header_ += distance_tree;
    }
    ImplodedStream &literals(const std::string &s) {
        for (char c : s) {
            w_.put(1, 1);
            if (flags_ & FLAG_LITERAL_TREE)
                tree_code(static_cast<uint8_t>(c), 8);
            else
                w_.put(static_cast<uint8_t>(c), 8);
        }
        return *this;
    }
    ImplodedStream &match(uint32_t distance, uint32_t length) {
        const int low_bits = (flags_ & FLAG_8K) ? 7 : 6;
        w_.put(0, 1);
        w_.put((distance - 1) & ((1u << low_bits) - 1), low_bits);
        tree_code(distance_codes_.at((distance - 1) >> low_bits));
        const uint32_t shortest = (flags_ & FLAG_LITERAL_TREE) ? 3 : 2;
        const uint32_t symbol = length - shortest;
        if (symbol < 63) {
            tree_code(length_codes_.at(symbol));
        } else {
            tree_code(length_codes_.at(63));
            w_.put(symbol - 63, 8);
        }
        return *this;
    }
    std::string finish() const { return header_ + w_.finish(); }
    // The same with the last byte's unused bits set: bits that no item
    // takes, which the size check cannot see.
    std::string finish_with_ones() const {
        BitWriter w = w_;
        while (!w.aligned()) w.put(1, 1);
        return header_ + w.finish();
    }

private:
    // Tree codes are sent complemented, top bit first.
    void tree_code(uint32_t code, int length) {
        for (int i = length - 1; i >= 0; --i) w_.put(((code >> i) & 1u) ^ 1u, 1);
    }
    void tree_code(TreeCode code) { tree_code(code.value, code.length); }
    uint16_t flags_;
    std::vector<TreeCode> length_codes_, distance_codes_;
    std::string header_;
    BitWriter w_;
};

// Appends a match's bytes as the format defines them: byte by byte from
// `distance` back, zeros before the first byte.
inline void append_copy(std::string &out, size_t distance, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const size_t at = out.size();
        out.push_back(at >= distance ? out[at - distance] : '\0');
    }
}

inline std::string with_copy(std::string out, size_t distance, size_t count) {
    append_copy(out, distance, count);
    return out;
}

}  // namespace corvix_test
