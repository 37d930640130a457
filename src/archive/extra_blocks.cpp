// Extra fields: the one walk over a header's blocks that tells what the
// field says (Zip64 values, the UTC time, the AES field, the Unicode Path
// field, an extended-attribute block), and the readings of each block's
// data.
//
// The walk needs 4 bytes for a block's tag and size, takes the data as a
// range of its own (clipped where it runs past the field's end, which then
// ends the walk), and switches on the tag; a tag it does not know is passed
// over.  Each kind's first block counts, so a later copy, damaged or not,
// changes nothing.
#include <algorithm>

#include "archive/archive.h"

namespace corvix {

namespace {

constexpr uint32_t EXTRA_BLOCK_HEADER = 4;  // tag, data size; the data follows

constexpr uint16_t NTFS_BLOCK_ID = 0x000a;
constexpr uint16_t TIMESTAMP_BLOCK_ID = 0x5455;
constexpr uint16_t OLD_UNIX_BLOCK_ID = 0x5855;  // access, modification time; in a local header uid, gid
constexpr uint16_t UNICODE_PATH_BLOCK_ID = 0x7075;

constexpr uint32_t NTFS_RESERVED_LEN = 4;     // then tagged attributes
constexpr uint32_t NTFS_TAG_HEADER_LEN = 4;   // tag, size; the attribute follows
constexpr uint16_t NTFS_TIMES_TAG = 0x0001;   // modification, access, creation time
constexpr uint32_t NTFS_TIMES_SIZE = 24;
constexpr uint32_t TIMESTAMP_MTIME_LEN = 5;   // flags, then the modification time when flag bit 0 says so
constexpr uint32_t OLD_UNIX_TIMES_LEN = 8;    // access, modification time
// 100-ns steps from 1601-01-01 to 1970-01-01.
constexpr uint64_t FILETIME_UNIX_EPOCH = 116444736000000000ull;

// An extended-attribute block's data begins with the list's uncompressed size.
constexpr uint32_t EA_SIZE_FIELD = 4;
// A WinZip AES block: vendor version (2), vendor "AE" (2), strength (1),
// the real method (2).
constexpr uint32_t AES_FIELD_LEN = 7;

// A modification time as a block gives it.
struct UtcTime {
    bool given = false;
    int64_t seconds = 0;
    uint32_t nanoseconds = 0;
};

// The modification time of an NTFS block: the first time of its tag 1.
// A zero time is a writer's blank, not 1601.
UtcTime ntfs_time(FieldCursor block) {
    if (block.left() < NTFS_RESERVED_LEN) return {};
    block.skip(NTFS_RESERVED_LEN);
    while (block.left() >= NTFS_TAG_HEADER_LEN) {
        const uint16_t tag = block.u16();
        const uint16_t size = block.u16();
        if (size > block.left()) return {};
        FieldCursor attribute = block.sub(size);
        if (tag == NTFS_TIMES_TAG && size >= NTFS_TIMES_SIZE) {
            const uint64_t filetime = attribute.u64();  // then the access and creation times
            if (filetime == 0) return {};
            const int64_t since_epoch = static_cast<int64_t>(filetime - FILETIME_UNIX_EPOCH);
            // Floor division: times before 1970 keep positive nanoseconds.
            int64_t seconds = since_epoch / 10000000;
            int64_t steps = since_epoch % 10000000;
            if (steps < 0) {
                steps += 10000000;
                --seconds;
            }
            return UtcTime{true, seconds, static_cast<uint32_t>(steps * 100)};
        }
    }
    return {};
}

// A 32-bit Unix time is signed by its definition, but writers store times
// past 2038 as unsigned values, and a value with the high bit set read
// signed would be a time before 1970, which no member's DOS date (1980 on)
// can stand beside: it is read unsigned.
UtcTime unix_time(uint32_t stored) { return UtcTime{true, stored, 0}; }

// The modification time of an extended-timestamp block, when its flags
// say it is there (it comes first).
UtcTime timestamp_time(FieldCursor block) {
    if (block.left() < TIMESTAMP_MTIME_LEN || (block.u8() & 1) == 0) return {};
    return unix_time(block.u32());
}

// The modification time of an old Unix block, when it has one.
UtcTime old_unix_time(FieldCursor block) {
    if (block.left() < OLD_UNIX_TIMES_LEN) return {};
    block.skip(4);  // the access time
    return unix_time(block.u32());
}

// A well-formed WinZip AES block's reading, else strength 0.
AesField aes_field(FieldCursor block) {
    if (block.left() < AES_FIELD_LEN) return {};
    const uint16_t version = block.u16();
    const uint8_t vendor_a = block.u8(), vendor_e = block.u8();
    const unsigned strength = block.u8();
    const uint16_t method = block.u16();
    if ((version != 1 && version != 2) || vendor_a != 'A' || vendor_e != 'E' || strength < 1 || strength > 3)
        return {};
    return AesField{version, strength, method};
}

}  // namespace

void summarise_extra(const uint8_t *field, uint32_t length, ExtraSummary *summary) {
    if (field == nullptr) return;
    FieldCursor rest(field, length);
    // Which kinds a block has been met of.
    bool zip64 = false, timestamp = false, old_unix = false, aes = false, unicode_path = false;
    // The finer kind of time wins wherever it stands: the rank of the kind
    // the time was taken from.
    enum { NO_TIME, OLD_UNIX_TIME, TIMESTAMP_TIME, NTFS_TIME } time_from = NO_TIME;
    const auto take_time = [&](const UtcTime &time, decltype(time_from) kind) {
        if (!time.given) return;
        summary->utc_time = true;
        summary->seconds = time.seconds;
        summary->nanoseconds = time.nanoseconds;
        time_from = kind;
    };
    bool first = true;
    while (rest.left() >= EXTRA_BLOCK_HEADER) {
        const uint16_t tag = rest.u16();
        const uint16_t declared = rest.u16();
        const FieldCursor after_header = rest;
        FieldCursor block = rest.sub(std::min<uint32_t>(declared, rest.left()));
        const ExtraRange data{block.data(), block.left()};
        switch (tag) {
            case ZIP64_BLOCK_ID:
                if (!zip64) summary->zip64 = data;
                zip64 = true;
                break;
            case EA_BLOCK_ID:
                if (first) {
                    summary->ea_block = true;
                    summary->ea = data;
                    FieldCursor size = after_header;
                    if (size.left() >= EA_SIZE_FIELD) summary->ea_list_size = size.u32();
                }
                break;
            case NTFS_BLOCK_ID:
                if (time_from < NTFS_TIME) take_time(ntfs_time(block), NTFS_TIME);
                break;
            case TIMESTAMP_BLOCK_ID:
                if (!timestamp && time_from < TIMESTAMP_TIME) take_time(timestamp_time(block), TIMESTAMP_TIME);
                timestamp = true;
                break;
            case OLD_UNIX_BLOCK_ID:
                if (!old_unix && time_from < OLD_UNIX_TIME) take_time(old_unix_time(block), OLD_UNIX_TIME);
                old_unix = true;
                break;
            case AES_BLOCK_ID:
                if (!aes) summary->aes = aes_field(block);
                aes = true;
                break;
            case UNICODE_PATH_BLOCK_ID:
                if (!unicode_path) summary->unicode_path = data;
                unicode_path = true;
                break;
            default: break;
        }
        first = false;
    }
}

namespace {

// Takes the next 8 or 4 bytes of a Zip64 block into `field` when the
// header's own value is all ones and the block still has them; once it
// has not, no later field is taken either.
void take_zip64(uint64_t &field, uint32_t width, FieldCursor &block) {
    const uint64_t mark = width == 8 ? ZIP64_MARK32 : ZIP64_MARK16;
    if (field != mark) return;
    if (block.left() < width) {
        block.skip(block.left());
        return;
    }
    field = width == 8 ? block.u64() : block.u32();
}

}  // namespace

void apply_zip64(CentralHeader &h, const ExtraSummary &extra) {
    if (extra.zip64.size == 0) return;
    FieldCursor values(extra.zip64.data, extra.zip64.size);
    take_zip64(h.ucsize, 8, values);
    take_zip64(h.csize, 8, values);
    take_zip64(h.local_header_offset, 8, values);
    uint64_t disk = h.disk_start;
    take_zip64(disk, 4, values);
    h.disk_start = static_cast<uint32_t>(disk);
}

void apply_zip64(LocalHeader &h, const ExtraSummary &extra) {
    if (extra.zip64.size == 0) return;
    FieldCursor values(extra.zip64.data, extra.zip64.size);
    take_zip64(h.ucsize, 8, values);
    take_zip64(h.csize, 8, values);
}

void apply_utc_time(MemberTime &time, const ExtraSummary &extra) {
    if (!extra.utc_time) return;
    time.utc = true;
    time.seconds = extra.seconds;
    time.nanoseconds = extra.nanoseconds;
}



}  // namespace corvix
