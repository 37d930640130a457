// The record readers and the rules derived from a central header: host
// clamp, lower-casing, volume labels, attributes, data-descriptor headers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "harness.h"
#include "zip_builder.h"
#include "os2/system.h"

namespace corvix {
namespace {

using corvix_test::TempDir;
using corvix_test::write_file;

using corvix_test::put16;
using corvix_test::put32;

struct CentralFields {
    uint8_t made_by_host = 0;
    uint16_t flags = 0;
    uint16_t method = 8;
    uint32_t crc = 0x12345678;
    uint32_t csize = 100;
    uint32_t ucsize = 200;
    uint32_t external = 0;
    uint32_t local_offset = 0;
};

// The 42 bytes of a central header after its signature.
std::string central_fields(const CentralFields &f) {
    std::string s;
    s.push_back(20);
    s.push_back(static_cast<char>(f.made_by_host));
    s.push_back(20);
    s.push_back(0);
    put16(s, f.flags);
    put16(s, f.method);
    put16(s, 0x6000);  // time
    put16(s, 0x1E67);  // date
    put32(s, f.crc);
    put32(s, f.csize);
    put32(s, f.ucsize);
    put16(s, 5);   // name length
    put16(s, 6);   // extra length
    put16(s, 7);   // comment length
    put16(s, 0);   // disk start
    put16(s, 1);   // internal attributes
    put32(s, f.external);
    put32(s, f.local_offset);
    return s;
}

// The 26 bytes of a local header after its signature.
std::string local_fields(uint16_t flags, uint32_t crc, uint32_t csize, uint32_t ucsize) {
    std::string s;
    s.push_back(20);
    s.push_back(0);
    put16(s, flags);
    put16(s, 8);
    put16(s, 0x6000);
    put16(s, 0x1E67);
    put32(s, crc);
    put32(s, csize);
    put32(s, ucsize);
    put16(s, 3);
    put16(s, 0);
    return s;
}

// Serves the given bytes as the archive through the input buffer.
class RecordInput : public ::testing::Test {
protected:
    void SetUp() override {
        option_settings = OptionSettings{};
        entry = EntryInfo{};
        current_entry = &entry;
        ASSERT_TRUE(allocate_input_buffer());
    }
    void TearDown() override {
        if (fd >= 0) close_fd(fd);
        archive_handle = -1;
        release_input_buffer();
        current_entry = nullptr;
        option_settings = OptionSettings{};
    }
    void serve(const std::string &bytes) {
        if (fd >= 0) close_fd(fd);
        path = dir.file("archive");
        write_file(path, bytes);
        fd = open_read(path.c_str());
        ASSERT_GE(fd, 0);
        archive_handle = fd;
        archive_name = path.c_str();
        extra_bytes = 0;
        input_buffer.in_position = 0;
        input_buffer.in_ptr = input_buffer.in_buffer;
        input_buffer.in_count = 0;
        ASSERT_EQ(seek_archive(0), RC_OK);
    }
    TempDir dir;
    std::string path;
    int fd = -1;
    EntryInfo entry;
};

TEST_F(RecordInput, CentralHeaderFieldsAreReadInOrder) {
    CentralFields f;
    f.flags = 0x0809;
    f.method = 12;
    f.crc = 0xDEADBEEF;
    f.csize = 0x80000000u;  // high bit set: unsigned
    f.ucsize = 0xFFFFFFFFu;
    f.external = 0x81ED0021u;
    f.local_offset = 0x90000000u;
    serve(central_fields(f));
    ASSERT_EQ(process_central_header(), RC_OK);
    const CentralHeader &h = central_header;
    EXPECT_EQ(h.made_by_version, 20);
    EXPECT_EQ(h.gp_flags, 0x0809);
    EXPECT_EQ(h.method, 12);
    EXPECT_EQ(h.mod_time, 0x6000);
    EXPECT_EQ(h.mod_date, 0x1E67);
    EXPECT_EQ(h.crc, 0xDEADBEEFu);
    EXPECT_EQ(h.csize, 0x80000000u);
    EXPECT_EQ(h.ucsize, 0xFFFFFFFFu);
    EXPECT_EQ(h.name_length, 5);
    EXPECT_EQ(h.extra_length, 6);
    EXPECT_EQ(h.comment_length, 7);
    EXPECT_EQ(h.internal_attributes, 1);
    EXPECT_EQ(h.external_attributes, 0x81ED0021u);
    EXPECT_EQ(h.local_header_offset, 0x90000000u);
}

TEST_F(RecordInput, HostNumbersAboveThirteenBecomeFourteen) {
    const std::vector<std::pair<uint8_t, uint32_t>> rows = {
        {0, 0}, {3, 3}, {6, 6}, {13, 13}, {14, 14}, {30, 14}, {255, 14}};
    for (auto [made_by, expected] : rows) {
        CentralFields f;
        f.made_by_host = made_by;
        serve(central_fields(f));
        ASSERT_EQ(process_central_header(), RC_OK);
        EXPECT_EQ(entry.host_system, expected) << int(made_by);
    }
}

// Which hosts get lower-case names under -L, and which honour the MS-DOS
// volume-label attribute (which also cancels the lower-casing).
TEST_F(RecordInput, LowercaseAndVolumeLabelRulesPerHost) {
    const std::vector<int> lowercase_hosts = {0, 2, 4, 5, 9, 10};
    const std::vector<int> label_hosts = {0, 5, 6, 11};
    auto in = [](const std::vector<int> &v, int x) { return std::find(v.begin(), v.end(), x) != v.end(); };
    for (int host : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 200}) {
        const int clamped = host > 13 ? 14 : host;
        for (int lowercase_option : {0, 1}) {
            for (uint32_t external : {0x00u, 0x08u, 0x10u, 0xFF00u}) {
                option_settings.lowercase_names = lowercase_option;
                CentralFields f;
                f.made_by_host = static_cast<uint8_t>(host);
                f.external = external;
                serve(central_fields(f));
                ASSERT_EQ(process_central_header(), RC_OK);
                const bool label = (external & 0x08) && in(label_hosts, clamped);
                const bool lower = lowercase_option && in(lowercase_hosts, clamped) && !label;
                EXPECT_EQ(entry.is_volume_label, label) << host << " " << external;
                EXPECT_EQ(entry.lowercase_name, lower) << host << " " << lowercase_option << " " << external;
            }
        }
    }
}

TEST_F(RecordInput, FileAttributesAreTheLowByteWithArchiveBit) {
    const std::vector<std::pair<uint32_t, uint32_t>> rows = {
        {0x01, 0x21}, {0x00, 0x20}, {0x20, 0x20}, {0x81ED0010u, 0x30}, {0xFFu, 0xFFu}};
    for (auto [external, expected] : rows) {
        CentralFields f;
        f.external = external;
        serve(central_fields(f));
        ASSERT_EQ(process_central_header(), RC_OK);
        ASSERT_EQ(set_entry_attributes(), RC_OK);
        EXPECT_EQ(entry.file_attributes, expected) << std::hex << external;
    }
}

TEST_F(RecordInput, LocalHeaderWithDataDescriptorTakesCrcAndSizeFromTheEntry) {
    entry.crc32 = 0xCAFEBABE;
    entry.compressed_size = 777;
    serve(local_fields(0x0008, 0, 0, 0));
    ASSERT_EQ(read_local_header(), RC_OK);
    EXPECT_EQ(local_header.crc, 0xCAFEBABEu);
    EXPECT_EQ(local_header.csize, 777u);
    EXPECT_EQ(local_header.ucsize, 0u);
    EXPECT_EQ(compressed_left, 777);
    EXPECT_EQ(expected_size, 0u);
    EXPECT_EQ(local_header.name_length, 3);

    serve(local_fields(0x0000, 0x11111111, 0x80000001u, 555));
    ASSERT_EQ(read_local_header(), RC_OK);
    EXPECT_EQ(local_header.crc, 0x11111111u);
    EXPECT_EQ(local_header.csize, 0x80000001u);
    EXPECT_EQ(compressed_left, 0x80000001LL);  // not negative
    EXPECT_EQ(expected_size, 555u);
}

TEST_F(RecordInput, CutHeadersGiveEof) {
    serve(central_fields(CentralFields{}).substr(0, 30));
    EXPECT_EQ(process_central_header(), RC_EOF);
    serve(local_fields(0, 1, 2, 3).substr(0, 25));
    EXPECT_EQ(read_local_header(), RC_EOF);
    serve("");
    EXPECT_EQ(read_central_header(), RC_EOF);
}

TEST(Signatures, AssembledAtRunTime) {
    init_signatures();
    const uint8_t local[] = {0x50, 0x4B, 3, 4}, central[] = {0x50, 0x4B, 1, 2}, end[] = {0x50, 0x4B, 5, 6};
    EXPECT_TRUE(is_signature(local, local_signature));
    EXPECT_TRUE(is_signature(central, central_signature));
    EXPECT_TRUE(is_signature(end, end_signature));
    EXPECT_FALSE(is_signature(end, central_signature));
}

}  // namespace
}  // namespace corvix
