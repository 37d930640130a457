// The verbose listing of every real archive in the corpus, checked against
// a central directory read here, independently of the library.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

using namespace corvix_test;

namespace {

struct Entry {
    std::string name;
    uint32_t ucsize, csize, crc;
    uint16_t method, flags;
};

// Little-endian: bytes 0x34 0x12 give 0x1234. The casts keep a signed char from spreading its sign
// into the high bits, and the caller must make sure that both bytes exist.
uint32_t u16(const std::string &b, size_t at) {
    return static_cast<uint8_t>(b[at]) | (static_cast<uint8_t>(b[at + 1]) << 8);
}
uint32_t u32(const std::string &b, size_t at) { return u16(b, at) | (u16(b, at + 2) << 16); }

// Reads the central directory through the last end record of the file.
bool read_directory(const std::string &bytes, std::vector<Entry> *entries) {
    const std::string end_sig = {'P', 'K', 5, 6};
    // The search runs from the back, so an earlier signature among member data is passed over. The
    // record's fixed part is 22 bytes, which must fit before its fields are read.
    const size_t end = bytes.rfind(end_sig);
    if (end == std::string::npos || end + 22 > bytes.size()) return false;
    const uint32_t count = u16(bytes, end + 10);
    size_t at = u32(bytes, end + 16);
    for (uint32_t i = 0; i < count; ++i) {
        // The 46 fixed bytes must be present before the reads below. On failure, entries keeps
        // what was read so far, so it counts only when the result is true.
        if (at + 46 > bytes.size() || bytes.compare(at, 4, std::string{'P', 'K', 1, 2}) != 0) return false;
        Entry e;
        e.flags = static_cast<uint16_t>(u16(bytes, at + 8));
        e.method = static_cast<uint16_t>(u16(bytes, at + 10));
        e.crc = u32(bytes, at + 16);
        e.csize = u32(bytes, at + 20);
        e.ucsize = u32(bytes, at + 24);
        const uint32_t name_len = u16(bytes, at + 28), extra_len = u16(bytes, at + 30), comment_len = u16(bytes, at + 32);
        e.name = bytes.substr(at + 46, name_len);
        entries->push_back(e);
        // The three variable fields follow the fixed part: a 10-byte name with no extra field or
        // comment puts the next header 56 bytes on.
        at += 46 + name_len + extra_len + comment_len;
    }
    return true;
}

std::string method_name(uint16_t method, uint16_t flags) {
    static const char *const names[] = {"Stored", "Shrunk",  "Reduce1", "Reduce2", "Reduce3",
                                        "Reduce4", "Implode", "Token"};
    if (method < 8) return names[method];
    // Bits 1 and 2 of the flags pick the letter: flags 2 give index 1, "Defl:X".
    if (method == 8) return std::string("Defl:") + "NXFS"[(flags >> 1) & 3];
    char buf[16];
    std::snprintf(buf, sizeof buf, "Unk:%03u", method);
    return buf;
}

TEST(CorpusListing, VerboseListingOfEveryArchive) {
    const std::string corpus = corpus_dir();
    if (corpus.empty()) GTEST_SKIP() << "no corpus";
    std::vector<std::string> archives;
    // If the directory can't be opened the list stays empty, and the assertion below fails instead
    // of the test passing on nothing.
    if (DIR *d = opendir(corpus.c_str())) {
        while (dirent *e = readdir(d)) {
            const std::string name = e->d_name;
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".zip") == 0) archives.push_back(name);
        }
        closedir(d);
    }
    // readdir promises no order; sorting makes failures appear in the same order on every run.
    std::sort(archives.begin(), archives.end());
    ASSERT_FALSE(archives.empty());
    for (const std::string &archive : archives) {
        const std::string path = corpus + "/" + archive;
        std::vector<Entry> entries;
        ASSERT_TRUE(read_directory(read_file(path), &entries)) << archive;
        RunResult r = run_corvix({"-vqq", path});
        EXPECT_EQ(r.status, 0) << archive << "\n" << r.err;
        EXPECT_EQ(r.err, "") << archive;
        std::istringstream lines(r.out);
        std::string line;
        size_t i = 0;
        while (std::getline(lines, line)) {
            // Lines pair with entries by position. This check must be fatal, as the next line
            // indexes entries; the count after the loop catches missing lines.
            ASSERT_LT(i, entries.size()) << archive << ": extra line " << line;
            const Entry &e = entries[i++];
            std::istringstream fields(line);
            unsigned long ucsize = 0, csize = 0;
            std::string method, ratio, date, time, crc, name;
            // Ratio, date and time are read only to reach the fields after them. A name is read up
            // to its first space.
            fields >> ucsize >> method >> csize >> ratio >> date >> time >> crc >> name;
            EXPECT_EQ(ucsize, e.ucsize) << archive << " " << e.name;
            EXPECT_EQ(method, method_name(e.method, e.flags)) << archive << " " << e.name;
            // Flag bit 0 marks encryption, whose 12-byte header the listing leaves out: 112 bytes
            // in the directory are listed as 100.
            EXPECT_EQ(csize, (e.flags & 1) ? e.csize - 12 : e.csize) << archive << " " << e.name;
            char crc_text[16];
            // Compared as text, so the leading zeros and lowercase digits are checked too.
            std::snprintf(crc_text, sizeof crc_text, "%08x", e.crc);
            EXPECT_EQ(crc, crc_text) << archive << " " << e.name;
            EXPECT_EQ(name, e.name) << archive;
        }
        EXPECT_EQ(i, entries.size()) << archive;
    }
}

}  // namespace
