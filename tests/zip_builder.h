// Test support: an archive builder that writes every record byte by byte,
// so that any field can be set or damaged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvix_test {

// Appends a little-endian 16- or 32-bit number.
void put16(std::string &s, uint32_t v);
void put32(std::string &s, uint32_t v);
void put64(std::string &s, uint64_t v);

uint32_t crc32_of(const std::string &data);
// Raw deflate (RFC 1951) of data through zlib.
std::string deflate_raw(const std::string &data, int level = 6, int strategy = 0);
// The Zip64 extra field (0x0001) holding the given 64-bit values.
std::string zip64_field(const std::vector<uint64_t> &values);
// A Unicode Path field (0x7075) giving `utf8`, for the stored name
// `crc_of` (its CRC).
std::string unicode_path_field(const std::string &utf8, const std::string &crc_of);
// DOS date and time of a calendar time.
uint16_t dos_date(int year, int month, int day);
uint16_t dos_time(int hour, int minute, int second);

// One entry of an OS/2 extended-attribute list.
struct Fea {
    std::string name;
    std::string value;
};
// An FEA2LIST with the given entries, each padded to 4 bytes.
std::string fea2_list(const std::vector<Fea> &entries);

struct ZipMember {
    std::string name;
    std::string data;          // uncompressed content
    uint16_t method = 0;       // 0 stored, 8 deflated (through zlib) or any number with `compressed`
    std::optional<std::string> compressed;  // the member's data bytes as stored, when given
    uint16_t flags = 0;
    uint16_t mod_time = dos_time(12, 30, 0);
    uint16_t mod_date = dos_date(1995, 3, 7);
    uint8_t made_by_version = 20;
    uint8_t made_by_host = 0;
    uint8_t needed_version = 20;
    uint8_t needed_host = 0;
    uint16_t internal_attributes = 0;
    uint32_t external_attributes = 0;
    std::string local_extra;
    std::string central_extra;
    std::string comment;
    bool data_descriptor = false;  // flag bit 3; local CRC and sizes zero, descriptor after the data
    // Field overrides (both headers unless a local_/central_ one is given).
    std::optional<uint32_t> crc, csize, ucsize;
    std::optional<uint32_t> local_crc, local_csize, local_ucsize;
    std::optional<std::string> local_name;
    std::optional<uint16_t> local_method, local_flags;  // the local header's (flags: with bit 3 as given)
    std::optional<uint32_t> local_offset;   // central header's offset field
    // Zip64: the sizes (and in the central header the offset) go into a
    // 0x0001 extra field in front of the other extra bytes, the 32-bit
    // fields holding all ones.  The 64-bit values can be declared apart
    // from the real ones.
    bool zip64 = false;
    std::optional<uint64_t> zip64_csize, zip64_ucsize, zip64_offset;
};

struct ZipLayout {
    std::vector<size_t> local_offsets;    // file offsets of each local header
    std::vector<size_t> central_offsets;  // file offsets of each central header
    size_t cd_offset = 0;                 // file offset of the central directory
    size_t end_offset = 0;                // file offset of the end record
};

struct ZipBuilder {
    std::vector<ZipMember> members;
    std::string prefix;          // bytes in front of the archive (offsets not adjusted)
    std::string comment;         // archive comment
    bool offsets_include_prefix = false;  // adjust offsets for the prefix (self-extractor style)
    std::optional<uint16_t> this_disk, total_entries, entries_this_disk;
    std::optional<uint32_t> cd_size, cd_offset;
    std::optional<uint16_t> comment_length;
    std::string after_central;   // bytes between the central directory and the end record
    // A Zip64 end record and its locator in front of the end record, whose
    // counts, size and offset then hold all ones.
    bool zip64 = false;
    std::optional<uint64_t> zip64_total_entries;
    // As many bytes as if a hole of this size stood in front of the
    // archive: every offset counts it, build() leaves it out and write()
    // makes a sparse file with the archive after the hole.
    uint64_t virtual_prefix = 0;
    std::string trailer;         // bytes after the end record and comment

    ZipMember &add(const std::string &name, const std::string &data, uint16_t method = 0);
    std::string build(ZipLayout *layout = nullptr) const;
    // Writes the archive to a file and returns the path.
    std::string write(const std::string &path, ZipLayout *layout = nullptr) const;
};

}  // namespace corvix_test
