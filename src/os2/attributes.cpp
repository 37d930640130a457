// Extended attributes, file times, the age test of existing files and
// volume labels.
//
// Extended attributes arrive as an OS/2 FEA2LIST in the member's extra
// field.  Linux keeps attributes per name, so each FEA2 entry becomes an
// extended attribute "user." + its name whose value is the entry's value
// bytes exactly as stored (for typed OS/2 values that includes the 2-byte
// type and, for text, the 2-byte length in front of the text).  The long
// name of a shortened file is written the same way, as the one-entry list
// ".LONGNAME": the attribute "user..LONGNAME" then holds FD FF, the text
// length (2 bytes, little-endian) and the text without a NUL.
//
// File times are MS-DOS packed local times: date = (year - 1980) * 512 +
// month * 32 + day, time = hours * 2048 + minutes * 32 + seconds / 2.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "archive/archive.h"
#include "extract/extract.h"
#include "os2/os2.h"
#include "os2/system.h"

namespace corvix {

namespace {

// ea_extra_block: ID (2), data size (2), uncompressed list size (4), then
// the compressed carrier (method, CRC, list).
constexpr uint32_t EA_HEADER_LEN = 4;        // ID and data size
constexpr uint32_t EA_CARRIER_OFFSET = 8;    // after the list size
constexpr uint32_t CARRIER_MIN_LEN = 6;      // method and CRC

// FEA2LIST: total length (4), then entries: offset of the next entry (4),
// flags (1), name length (1), value length (2), name and NUL, value.
constexpr uint32_t FEA2_LIST_HEADER = 4;
constexpr uint32_t FEA2_ENTRY_HEADER = 8;
constexpr uint16_t EAT_ASCII = 0xFFFD;

// A deflated list cannot grow beyond this many times its carrier; a larger
// stated size is taken for the damage it is and not allocated.
constexpr uint64_t DEFLATE_MAX_RATIO = 1032;

// MS-DOS attribute word: the read-only bit.
constexpr int DOS_READ_ONLY = 0x01;

constexpr int DOS_EPOCH_YEAR = 1980;
constexpr int DOS_LAST_YEAR = DOS_EPOCH_YEAR + 127;

constexpr size_t XATTR_NAME_MAX_LEN = 255;
const char xattr_prefix[] = "user.";

uint32_t dos_stamp(const LocalTime &t) {
    const uint32_t date = static_cast<uint32_t>(((t.year - DOS_EPOCH_YEAR) << 9) | (t.month << 5) | t.day);
    const uint32_t time = static_cast<uint32_t>((t.hour << 11) | (t.minute << 5) | (t.second / 2));
    return (date << 16) | time;
}

// Copy of a path without one trailing '/', or null when out of memory.
char *path_without_slash(const char *path) {
    const size_t n = std::strlen(path);
    char *copy = static_cast<char *>(std::malloc(n + 1));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, path, n + 1);
    if (n > 1 && copy[n - 1] == '/') copy[n - 1] = '\0';
    return copy;
}

// Attaches every entry of an FEA2LIST of `size` bytes.  Lengths and offsets
// are checked against the list; a damaged entry ends the walk.  Failures of
// the file system are ignored.
void attach_list(const char *path, int fd, const uint8_t *list, uint32_t size) {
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
            set_extended_attribute(path, fd, xattr_name,
                                   entry + FEA2_ENTRY_HEADER + name_length + 1, value_length);
        }
        if (next == 0 || next > total - at) break;
        at += next;
    }
}

// restore_extended_attributes on a path, or on an open file when fd >= 0.
void restore_attributes(const char *path, int fd, const uint8_t *block, uint32_t length) {
    if (block == nullptr || length < EA_CARRIER_OFFSET + CARRIER_MIN_LEN ||
        get_u16_le(block) != EA_BLOCK_ID)
        return;
    uint32_t data_size = get_u16_le(block + 2);
    // The carrier ends where the block says, or where the field does.
    if (data_size > length - EA_HEADER_LEN) data_size = length - EA_HEADER_LEN;
    if (data_size < EA_CARRIER_OFFSET - EA_HEADER_LEN + CARRIER_MIN_LEN) return;
    const uint32_t carrier_length = data_size - (EA_CARRIER_OFFSET - EA_HEADER_LEN);
    const uint32_t list_size = get_u32_le(block + 4);
    if (list_size > static_cast<uint64_t>(carrier_length) * DEFLATE_MAX_RATIO) return;

    char *target_path = fd >= 0 ? nullptr : path_without_slash(path);
    if (fd < 0 && target_path == nullptr) return;
    // Zeroed: a list shorter than its stated size must not expose old heap.
    uint8_t *list = static_cast<uint8_t *>(std::calloc(list_size > 0 ? list_size : 1, 1));
    if (list != nullptr &&
        decompress_extra_block(list, list_size, block + EA_CARRIER_OFFSET, carrier_length) == RC_OK) {
        attach_list(target_path, fd, list, list_size);
        const OptionSettings &o = option_settings;
        if (!o.test_only && o.quiet < 2) {
            const long total = list_size >= FEA2_LIST_HEADER ? static_cast<long>(get_u32_le(list)) : 0;
            std::printf(" (%ld bytes EA's)", total);
        }
    }
    std::free(list);
    std::free(target_path);
}

void write_long_name(const char *path, int fd, const char *name) {
    const size_t n = std::strlen(name);
    // The value length is 16 bits and holds the text and its 4-byte header.
    if (n > 0xFFFF - 4) return;
    const size_t total = 26 + n;
    uint8_t *list = static_cast<uint8_t *>(std::malloc(total));
    if (list == nullptr) return;
    auto put16 = [&](size_t at, uint32_t v) {
        list[at] = static_cast<uint8_t>(v);
        list[at + 1] = static_cast<uint8_t>(v >> 8);
    };
    auto put32 = [&](size_t at, uint32_t v) {
        put16(at, v & 0xFFFF);
        put16(at + 2, v >> 16);
    };
    put32(0, static_cast<uint32_t>(total));
    put32(4, 0);   // no next entry
    list[8] = 0;   // not critical
    list[9] = 9;   // strlen(".LONGNAME")
    put16(10, static_cast<uint32_t>(n + 4));
    std::memcpy(list + 12, ".LONGNAME", 10);
    put16(22, EAT_ASCII);
    put16(24, static_cast<uint32_t>(n));
    std::memcpy(list + 26, name, n);
    attach_list(path, fd, list, static_cast<uint32_t>(total));
    std::free(list);
}

// Sets the modification time and, when asked, the permissions.  For Unix
// members unix_mode holds their permission bits; otherwise the attribute
// word's read-only bit takes the write permissions away.
int set_times_and_mode(const char *path, int fd, uint16_t date, uint16_t time, int attributes,
                       int unix_mode) {
    FileStatus status{};
    // On an open descriptor the status is needed only for the read-only
    // case (fstat on a descriptor of ours does not fail).
    const bool need_mode = unix_mode < 0 && attributes != -1 && (attributes & DOS_READ_ONLY) != 0;
    bool known = fd >= 0 ? (!need_mode || descriptor_status(fd, &status)) : file_status(path, &status);
    if (!known) return -1;
    const LocalTime local{DOS_EPOCH_YEAR + (date >> 9), (date >> 5) & 0x0F, date & 0x1F,
                          time >> 11, (time >> 5) & 0x3F, (time & 0x1F) * 2};
    int64_t seconds;
    int result = seconds_of_local_time(local, &seconds) ? set_modification_time(path, fd, seconds)
                                                         : -1;
    if (unix_mode >= 0) {
        const uint32_t mode = static_cast<uint32_t>(unix_mode) & 0777 & ~creation_mask();
        const int r = set_permissions(path, fd, mode);
        if (result == 0) result = r;
    } else if (attributes != -1 && (attributes & DOS_READ_ONLY) != 0) {
        const int r = set_permissions(path, fd, status.mode & ~0222u);
        if (result == 0) result = r;
    }
    return result;
}

}  // namespace

uint32_t ea_block_size(const uint8_t *extra, uint32_t length) {
    // The header ID, the data size and the uncompressed size: 8 bytes.
    if (extra == nullptr || length < 8 || get_u16_le(extra) != EA_BLOCK_ID) return 0;
    return get_u32_le(extra + 4);
}

void restore_extended_attributes(const char *path, const uint8_t *block, uint32_t length) {
    restore_attributes(path, -1, block, length);
}

void write_long_name_ea(const char *path, const char *name) {
    char *target = path_without_slash(path);
    if (target == nullptr) return;
    write_long_name(target, -1, name);
    std::free(target);
}

int set_path_times(const char *path, uint16_t date, uint16_t time, int attributes) {
    char *target = path_without_slash(path);
    if (target == nullptr) return -1;
    const int r = set_times_and_mode(target, -1, date, time, attributes, -1);
    std::free(target);
    return r;
}

void close_output_file() {
    // Everything is applied through the still open descriptor, in the order
    // attributes, long name, time, permissions; then the file is closed.
    const int fd = output_sink.out_fd;
    restore_attributes(member_name, fd, extra_field, extra_field_length);
    if (long_name_pending) {
        if (pending_long_name != nullptr) write_long_name(member_name, fd, pending_long_name);
        std::free(pending_long_name);
        pending_long_name = nullptr;
        long_name_pending = false;
    }
    int attributes = -1;
    int unix_mode = -1;
    if (current_entry != nullptr) {
        attributes = static_cast<int>(current_entry->file_attributes);
        const uint32_t mode = current_entry->external_attributes >> 16;
        if (current_entry->host_system == HOST_UNIX && mode != 0) unix_mode = static_cast<int>(mode);
    }
    set_times_and_mode(member_name, fd, local_header.mod_date, local_header.mod_time, attributes,
                       unix_mode);
    close_fd(fd);
    output_sink.out_fd = -1;
}

int existing_file_status(const char *path) {
    FileStatus status;
    // What stands at the path, a symbolic link included, is what would be
    // replaced.
    if (!link_status(path, &status)) return -1;
    LocalTime t;
    if (!local_time_of(status.mtime, &t)) return 1;
    if (t.year < DOS_EPOCH_YEAR) t = LocalTime{DOS_EPOCH_YEAR, 1, 1, 0, 0, 0};
    if (t.year > DOS_LAST_YEAR) t = LocalTime{DOS_LAST_YEAR, 12, 31, 23, 59, 58};
    const uint32_t member = (static_cast<uint32_t>(local_header.mod_date) << 16) | local_header.mod_time;
    return dos_stamp(t) >= member ? 1 : 0;
}

// Linux has no drive letters and no volume labels to write: label members
// are never applied.
bool label_allowed(int) { return false; }

int set_volume_label(int drive, const char *text) {
    if (option_settings.quiet == 0) std::printf("labelling %c: %-22s\n", 'a' + drive - 1, text);
    std::fprintf(stderr, "mapname:  error setting volume label\n");
    return PATH_ERROR;
}

}  // namespace corvix
