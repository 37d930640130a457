// Test support: generated inputs for the decoders, and bzip2 streams of
// them made by libbz2 (the library behind Python's bz2 module).
#pragma once

#include <bzlib.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace corvix_test {

// Words and numbers, as text compresses.
inline std::string text_data(size_t n, uint32_t seed) {
    static const char *const words[] = {"the ",   "block ",  "sorted ", "of ",    "rotation ", "bzip2 ",
                                        "and ",   "table\n", "run ",    "front ", "a ",        "selector ",
                                        "group ", "bits ",   "to ",     "in ",    "stream, ",  "origin. "};
    std::mt19937 rng(seed);
    std::string s;
    while (s.size() < n) {
        s += words[rng() % (sizeof words / sizeof *words)];
        if (rng() % 13 == 0) s += std::to_string(rng() % 100000) + ' ';
    }
    s.resize(n);
    return s;
}

inline std::string random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char &c : s) c = static_cast<char>(rng());
    return s;
}

// One bzip2 stream of data, with blocks of level x 100,000 bytes.
inline std::string bzip2_stream(const std::string &data, int level) {
    std::vector<char> out(data.size() + data.size() / 50 + 700);
    auto size = static_cast<unsigned>(out.size());
    if (BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char *>(data.data()),
                                 static_cast<unsigned>(data.size()), level, 0, 30) != BZ_OK)
        return std::string();
    return std::string(out.data(), size);
}

}  // namespace corvix_test
