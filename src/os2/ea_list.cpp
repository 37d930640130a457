// Extended-attribute lists.
//
// Extended attributes arrive as an OS/2 FEA2LIST.  Linux keeps attributes
// per name, so each FEA2 entry becomes an extended attribute "user." + its
// name whose value is the entry's value bytes exactly as stored (for typed
// OS/2 values that includes the 2-byte type and, for text, the 2-byte
// length in front of the text).  The long name of a shortened file is
// written the same way, as the one-entry list ".LONGNAME": the attribute
// "user..LONGNAME" then holds FD FF, the text length (2 bytes,
// little-endian) and the text without a NUL.
#include <cstdlib>
#include <cstring>

#include "os2/os2.h"

namespace corvix {

namespace {

// FEA2LIST: total length (4), then entries: offset of the next entry (4),
// flags (1), name length (1), value length (2), name and NUL, value.
constexpr uint32_t FEA2_LIST_HEADER = 4;
constexpr uint32_t FEA2_ENTRY_HEADER = 8;
constexpr uint16_t EAT_ASCII = 0xFFFD;

constexpr size_t XATTR_NAME_MAX_LEN = 255;
const char xattr_prefix[] = "user.";

void put16(uint8_t *at, uint32_t v) {
    at[0] = static_cast<uint8_t>(v);
    at[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t *at, uint32_t v) {
    put16(at, v & 0xFFFF);
    put16(at + 2, v >> 16);
}

}  // namespace

void attach_ea_list(FileSystemRun &fs, int fd, const uint8_t *list, uint32_t size) {
    if (size < FEA2_LIST_HEADER) return;
    uint32_t total = get_u32_le(list);
    if (total > size) total = size;
    char xattr_name[sizeof xattr_prefix + XATTR_NAME_MAX_LEN + 1];
    uint32_t at = FEA2_LIST_HEADER;
    while (at <= total && total - at >= FEA2_ENTRY_HEADER) {
        const uint8_t *entry = list + at;
        const uint32_t next = get_u32_le(entry);
        const uint32_t name_length = entry[5];
        const uint32_t value_length = get_u16_le(entry + 6);
        const uint32_t needed = FEA2_ENTRY_HEADER + name_length + 1 + value_length;
        if (needed > total - at) break;
        const char *name = reinterpret_cast<const char *>(entry + FEA2_ENTRY_HEADER);
        if (name_length > 0 && std::memchr(name, '\0', name_length) == nullptr) {
            std::memcpy(xattr_name, xattr_prefix, sizeof xattr_prefix - 1);
            std::memcpy(xattr_name + sizeof xattr_prefix - 1, name, name_length);
            xattr_name[sizeof xattr_prefix - 1 + name_length] = '\0';
            fs.set_extended_attribute(fd, xattr_name, entry + FEA2_ENTRY_HEADER + name_length + 1, value_length);
        }
        if (next == 0 || next > total - at) break;
        at += next;
    }
}

void write_long_name(FileSystemRun &fs, int fd, const char *name) {
    const size_t n = std::strlen(name);
    // The value length is 16 bits and holds the text and its 4-byte header.
    if (n > 0xFFFF - 4) return;
    const size_t total = 26 + n;
    uint8_t *list = static_cast<uint8_t *>(std::malloc(total));
    if (list == nullptr) return;
    put32(list, static_cast<uint32_t>(total));
    put32(list + 4, 0);  // no next entry
    list[8] = 0;         // not critical
    list[9] = 9;         // strlen(".LONGNAME")
    put16(list + 10, static_cast<uint32_t>(n + 4));
    std::memcpy(list + 12, ".LONGNAME", 10);
    put16(list + 22, EAT_ASCII);
    put16(list + 24, static_cast<uint32_t>(n));
    std::memcpy(list + 26, name, n);
    attach_ea_list(fs, fd, list, static_cast<uint32_t>(total));
    std::free(list);
}

}  // namespace corvix
