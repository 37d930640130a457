// Test support: the members of a ZIP file, found through its central
// directory by a few lines of code of the tests' own (independent of the
// library's reader).  Meant for well-formed archives such as the corpus.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace corvix_test {

struct ZipEntry {
    std::string name;
    uint16_t method = 0;
    uint16_t flags = 0;
    uint32_t crc = 0;
    uint32_t usize = 0;
    std::string data;  // the member's data as stored
};

inline std::string read_whole_file(const std::string &path) {
    std::string out;
    if (FILE *f = std::fopen(path.c_str(), "rb")) {
        char buffer[65536];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, n);
        std::fclose(f);
    }
    return out;
}

inline std::vector<ZipEntry> zip_entries(const std::string &zip) {
    const auto u16 = [&](size_t at) -> uint32_t {
        return static_cast<uint8_t>(zip.at(at)) | static_cast<uint8_t>(zip.at(at + 1)) << 8;
    };
    const auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
    std::vector<ZipEntry> entries;
    const size_t end = zip.rfind(std::string("PK\x05\x06", 4));
    if (end == std::string::npos) return entries;
    size_t at = u32(end + 16);
    for (uint32_t i = 0, n = u16(end + 10); i < n; ++i) {
        if (zip.compare(at, 4, "PK\x01\x02", 4) != 0) break;
        ZipEntry e;
        e.flags = static_cast<uint16_t>(u16(at + 8));
        e.method = static_cast<uint16_t>(u16(at + 10));
        e.crc = u32(at + 16);
        e.usize = u32(at + 24);
        e.name = zip.substr(at + 46, u16(at + 28));
        const uint32_t local = u32(at + 42);
        const size_t data = local + 30 + u16(local + 26) + u16(local + 28);
        e.data = zip.substr(data, u32(at + 20));
        entries.push_back(e);
        at += 46 + u16(at + 28) + u16(at + 30) + u16(at + 32);
    }
    return entries;
}

}  // namespace corvix_test
