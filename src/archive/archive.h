// archive: the ZIP records and the one buffered reader through which every
// archive byte passes: the end-record search, the sources of the members
// (the cursor over the central directory), the local headers, names, extra
// fields and comments, and a member's time record with the arithmetic of
// DOS dates.
// Includes base/, port/ and decode/ (the reader is a decoder's byte
// source).
//
// Record layouts (all numbers little-endian, unsigned):
//   end of central directory: 22 bytes + comment
//   central file header:      46 bytes + name + extra field + comment
//   local file header:        30 bytes + name + extra field + data
// The signatures are not part of the fixed-length reads below: callers read
// and compare the 4 signature bytes themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <memory>
#include <string>
#include <type_traits>

#include "base/base.h"
#include "decode/decode.h"
#include "port/port.h"

namespace corvix {

constexpr int END_RECORD_LEN = 22;         // + comment
constexpr int END_FIELDS_LEN = 18;         // the record less its signature
constexpr int ZIP64_END_RECORD_LEN = 56;   // + extensible data
constexpr int ZIP64_END_FIELDS_LEN = 52;   // the record less its signature
constexpr int ZIP64_LOCATOR_LEN = 20;      // right before the end record
constexpr int ZIP64_LOCATOR_FIELDS_LEN = 16;  // the locator less its signature
constexpr int CENTRAL_HEADER_LEN = 46;  // + name + extra + comment
constexpr int CENTRAL_FIELDS_LEN = 42;  // the header less its signature
constexpr int LOCAL_HEADER_LEN = 30;    // + name + extra + data
constexpr int LOCAL_FIELDS_LEN = 26;    // the header less its signature
constexpr int SIGNATURE_LEN = 4;

// General-purpose flag bits.
constexpr uint16_t GPF_ENCRYPTED = 0x0001;
constexpr uint16_t GPF_DATA_DESCRIPTOR = 0x0008;
constexpr uint16_t GPF_STRONG_ENCRYPTION = 0x0040;  // PKWARE's own, with GPF_ENCRYPTED
constexpr uint16_t GPF_UTF8 = 0x0800;               // name (and comment) in UTF-8
constexpr uint16_t GPF_MASKED_HEADER = 0x2000;      // local values masked: the central directory is encrypted

// The 12-byte header in front of a member's data under traditional
// encryption.
constexpr uint32_t ENCRYPTION_HEADER_LEN = TRADITIONAL_HEADER_LEN;

// WinZip AES: the method number, whose real method is in the 0x9901 extra
// field.  The member's data is the salt, the 2-byte password verifier, the
// encrypted data and the 10-byte authentication code.
constexpr uint16_t METHOD_AES = 99;

// Extra-field blocks.
constexpr uint16_t ZIP64_BLOCK_ID = 0x0001;  // 64-bit sizes and offsets
constexpr uint16_t EA_BLOCK_ID = 0x0009;     // OS/2 extended attributes
constexpr uint16_t AES_BLOCK_ID = 0x9901;    // WinZip AES: version, "AE", strength, real method

// What "all ones" in a 16- or 32-bit field of the classic records means:
// look in the Zip64 records.
constexpr uint16_t ZIP64_MARK16 = 0xFFFF;
constexpr uint32_t ZIP64_MARK32 = 0xFFFFFFFF;

// The highest "version needed to extract" whose features are read here
// (4.5: Zip64 records; 4.6 bzip2; 5.1 AES; 6.3 LZMA).  Members that need
// features of the versions between (strong encryption) are refused by their
// flags.
constexpr unsigned SUPPORTED_VERSION = 63;

// Host systems of the version-made-by byte that the rules depend on.
constexpr uint32_t HOST_MSDOS = 0, HOST_VMS = 2, HOST_UNIX = 3, HOST_OS2 = 6;
constexpr uint32_t HOST_OTHER = 14;  // every host number above 13

// The member name as read from a header is cut to this many characters.
constexpr int NAME_LIMIT = 260;
// A member name also receives the output path, which under a -d root may be
// longer than a stored name: it has room for the longest path Linux takes.
constexpr int MEMBER_NAME_CAPACITY = 4096;

// ---- Signatures -----------------------------------------------------------------
// The library's image must not hold the four signature bytes in a row (a
// program scanning its own file for an archive must not find one), so they
// are only ever compared, never stored whole.
// archive_extra: the record in front of an encrypted central directory.
enum class Signature { local, central, end, zip64_end, zip64_locator, archive_extra };
bool is_signature(const uint8_t *bytes, Signature which);

// ---- Member times ----------------------------------------------------------------
// A DOS date and time: date = (year - 1980) * 512 + month * 32 + day,
// time = hours * 2048 + minutes * 32 + seconds / 2; both are local time.
// A date that names no real day (0, month 0 or 13 to 15, day 0 or past the
// month's end) is taken as 1980-01-01 00:00.
LocalTime dos_local_time(uint16_t date, uint16_t time);
// The moment a DOS date and time name; false when it cannot be represented.
bool dos_seconds(FileSystemRun &fs, uint16_t date, uint16_t time, int64_t *seconds);

// When a member was last changed: its DOS date and time, and the moment in
// UTC where an extra field gives one, which then holds.
struct MemberTime {
    uint16_t dos_date = 0, dos_time = 0;
    bool utc = false;
    int64_t seconds = 0;       // since the epoch, when utc
    uint32_t nanoseconds = 0;  // within that second
};
// The moment of a member's time; false when it cannot be represented.
bool member_seconds(FileSystemRun &fs, const MemberTime &time, int64_t *seconds);
// A local time as one DOS stamp (date << 16 | time), for comparing in two-
// second steps: a time before 1980 counts as its first moment, one after
// 2107 as its last.
uint32_t dos_stamp(LocalTime t);
// The stamp of a member's DOS date and time.
uint32_t dos_stamp(const MemberTime &time);

// ---- Fields -----------------------------------------------------------------------
// Reads a record's fields in the order they are stored, little-endian,
// from bytes whose length the caller has checked once (a record's fixed
// length, or a block's size): no read checks it again, so reading past
// left() is the caller's fault.  sub(n) takes the next n bytes as a cursor
// of their own, for a block inside the record.
class FieldCursor {
public:
    FieldCursor(const uint8_t *data, uint32_t length) : next_(data), left_(length) {}
    uint8_t u8() { return after(*next_, 1); }
    uint16_t u16() { return after(get_u16_le(next_), 2); }
    uint32_t u32() { return after(get_u32_le(next_), 4); }
    uint64_t u64() { return after(get_u64_le(next_), 8); }
    FieldCursor sub(uint32_t n) {
        const FieldCursor part(next_, n);
        advance(n);
        return part;
    }
    void skip(uint32_t n) { advance(n); }
    // The bytes not yet read, and where they start.
    uint32_t left() const { return left_; }
    const uint8_t *data() const { return next_; }

private:
    void advance(uint32_t n) {
        next_ += n;
        left_ -= n;
    }
    // A field's value, read before the cursor moves past its n bytes.
    template <typename Value>
    Value after(Value value, uint32_t n) {
        advance(n);
        return value;
    }
    const uint8_t *next_;
    uint32_t left_;
};

// ---- Records -------------------------------------------------------------------
// The end record, with what a Zip64 end record adds where the classic
// fields are all ones.
struct EndCentralRecord {
    uint32_t this_disk;
    uint32_t cd_start_disk;
    uint64_t entries_this_disk;
    uint64_t total_entries;
    uint64_t cd_size;
    uint64_t cd_offset;
    uint16_t comment_length;
    bool zip64;             // a Zip64 end record was found and read
    int64_t directory_end;  // file offset where the directory ends: the Zip64
                            // end record where there is one, else the end record
};

struct CentralHeader {
    uint8_t made_by_version;
    uint8_t made_by_host;
    uint8_t needed_version;
    uint8_t needed_host;
    uint16_t gp_flags;
    uint16_t method;
    uint16_t mod_time;
    uint16_t mod_date;
    uint32_t crc;
    uint64_t csize;  // from the Zip64 extra field where the header's own is all ones
    uint64_t ucsize;
    uint16_t name_length;
    uint16_t extra_length;
    uint16_t comment_length;
    uint32_t disk_start;
    uint16_t internal_attributes;
    uint32_t external_attributes;
    uint64_t local_header_offset;
};

struct LocalHeader {
    uint8_t needed_version;
    uint8_t needed_host;
    uint16_t gp_flags;
    uint16_t method;
    uint16_t mod_time;
    uint16_t mod_date;
    uint32_t crc;
    uint64_t csize;  // from the Zip64 extra field where the header's own is all ones
    uint64_t ucsize;
    uint16_t name_length;
    uint16_t extra_length;
};

// One member as taken from its central header.
struct EntryInfo {
    uint16_t method;    // the method, the flags, the sizes and the CRC are the member's record: what is
    uint16_t gp_flags;  // listed is what is tested and written, whatever its local header says
    uint64_t local_offset;
    uint64_t compressed_size;
    uint64_t uncompressed_size;
    uint32_t crc32;
    uint32_t host_system;          // made_by_host, 14 for anything above 13
    uint8_t made_by_host;          // as stored
    uint32_t file_attributes;      // low byte of the external attributes | 0x20
    uint32_t external_attributes;  // whole word, for Unix permissions
    bool encrypted;
    bool has_data_descriptor;
    bool is_text;
    bool convert_text;
    bool lowercase_name;
    bool is_volume_label;
    MemberTime time;  // the DOS time and, from the central extra field, the UTC time
};

// Decodes the 18 bytes after an end record's signature; the record is not
// yet a Zip64 one, and directory_end is left to the caller.
EndCentralRecord decode_end_record(const uint8_t *fields);
// The offset of the Zip64 end record that a locator (the 16 bytes after
// its signature) names.
uint64_t decode_zip64_locator(const uint8_t *fields);
// Takes the values of a Zip64 end record (the 52 bytes after its
// signature) for the end record's fields that are all ones.  The directory
// stands in front of the record, at `bound`: a larger size or offset is
// damage and is held to it, so that no sum of them wraps.
void apply_zip64_end_record(EndCentralRecord &e, const uint8_t *fields, uint64_t bound);
// Decodes the 42 bytes after a central header's signature.
CentralHeader decode_central_header(const uint8_t *fields);
// Decodes the 26 bytes after a local header's signature.
LocalHeader decode_local_header(const uint8_t *fields);
// The entry a central header describes: host, the lower-casing of -L (when
// lowercase_option is set) and the volume-label rule; the rest from
// complete_entry once the member is selected.
EntryInfo entry_of(const CentralHeader &h, bool lowercase_option);
// Fills in the fields of a selected entry.  auto_convert is the -a count.
void complete_entry(EntryInfo &e, const CentralHeader &h, int auto_convert);
// Whether the entry is a symbolic link: made on Unix, with the link type in
// the mode of its external attributes.  Its data is the link's target.
bool is_symbolic_link(const EntryInfo &e);

// ---- Names and extra fields --------------------------------------------------------
// A member name as read (at most NAME_LIMIT characters), later replaced by
// its output path.
using MemberName = char[MEMBER_NAME_CAPACITY + 1];

// A name field as read: the bytes in the name (NULs included), and for a
// field cut to NAME_LIMIT the CRC-32 of the whole field, which a Unicode
// Path field names.
struct StoredName {
    uint32_t length = 0;
    bool cut = false;
    uint32_t cut_crc = 0;
    bool nul = false;  // the bytes read hold a NUL, which ends the name as used
};

// One block's data inside an extra field (null, 0: no such block).
struct ExtraRange {
    const uint8_t *data = nullptr;
    uint32_t size = 0;
};
// What the WinZip AES field of an encrypted method-99 member says.
struct AesField {
    uint16_t vendor_version;  // 1: AE-1 (the CRC is checked), 2: AE-2 (the CRC is 0)
    unsigned strength;        // 1, 2, 3: 128, 192, 256-bit keys
    uint16_t method;          // the real compression method
};
// What a header's extra field says, from one walk over its blocks: each
// a 2-byte tag, a 2-byte data size and the data.  A block whose data runs
// past the field's end is taken clipped and ends the walk; fewer than 4
// bytes left end it too; tags not named here are passed over.  Where a
// kind of block stands more than once, the first counts (of the NTFS
// blocks, the first that gives a time).  The ranges point into the field.
struct ExtraSummary {
    // The Zip64 block's data (0x0001): 64-bit values for the header's
    // fields that are all ones (apply_zip64).
    ExtraRange zip64;
    // The modification time in UTC, when a block gives one: the NTFS
    // block (0x000a, to 100 ns), else the extended timestamp (0x5455),
    // else the old Unix block (0x5855).  Their 32-bit times are read
    // unsigned: read signed, one with the high bit set would lie before
    // 1970, before any DOS date.
    bool utc_time = false;
    int64_t seconds = 0;       // since the epoch
    uint32_t nanoseconds = 0;  // within that second
    // The WinZip AES field (0x9901), when it is well-formed (vendor version
    // 1 or 2, vendor "AE", strength 1 to 3); else strength 0.
    AesField aes{};
    // The Unicode Path block's data (0x7075): version, the stored name's
    // CRC-32, the name in UTF-8 (see NameOrigin).
    ExtraRange unicode_path;
    // An extended-attribute block (0x0009) counts only as the first block.
    // Its data is the list's uncompressed size (4 bytes) and the compressed
    // carrier; ea_list_size is that size, read from the field even when
    // the block declares less, and 0 when the field ends before it.
    bool ea_block = false;
    ExtraRange ea;
    uint32_t ea_list_size = 0;
};
// Walks the `length` bytes of an extra field (none when `field` is null)
// into *summary, which says nothing yet (as a new one).
void summarise_extra(const uint8_t *field, uint32_t length, ExtraSummary *summary);
inline ExtraSummary summarise_extra(const uint8_t *field, uint32_t length) {
    ExtraSummary summary;
    summarise_extra(field, length, &summary);
    return summary;
}

// A header's extra field, held until the next one replaces it, with what
// it says (summarised when it is taken).
class ExtraField {
public:
    ExtraField() = default;
    ~ExtraField() { release(); }
    ExtraField(const ExtraField &) = delete;
    ExtraField &operator=(const ExtraField &) = delete;
    const uint8_t *data() const { return data_; }
    uint32_t length() const { return length_; }
    const ExtraSummary &summary() const { return summary_; }
    void release();
    // Takes a heap block of `length` bytes (malloc'ed) as the field.
    void adopt(uint8_t *block, uint32_t length);

private:
    uint8_t *data_ = nullptr;
    uint32_t length_ = 0;
    ExtraSummary summary_;
};

// Takes the 64-bit values of the Zip64 block for the header's fields that
// are all ones, in the block's order: uncompressed size, compressed size,
// local header offset, disk.  A field the block is too short for keeps its
// 32-bit value, and so do the fields after it.
void apply_zip64(CentralHeader &h, const ExtraSummary &extra);
void apply_zip64(LocalHeader &h, const ExtraSummary &extra);
// Takes the extra field's UTC modification time into `time`; without one,
// `time` keeps what it has.
void apply_utc_time(MemberTime &time, const ExtraSummary &extra);

// ---- The reader -------------------------------------------------------------------
// The text of the hint that follows messages about damaged offsets.
extern const char *const transfer_hint;

constexpr int INPUT_BLOCK = 8192;
constexpr int HOLD_AREA_LEN = 4;  // after the block; end-record search only

// One open archive and the one buffered reader through which every byte of
// it passes.  The buffer is filled from file offsets that are multiples of
// INPUT_BLOCK, by reads at those offsets (the descriptor's own offset is
// not used).  The file offset of the next unread byte is in_position +
// (in_ptr - buffer).  The block held before the last seek to another one
// is kept too: reading goes back and forth between the central directory
// and the members' headers, and going back costs no read then.  As a
// ByteSource it hands out the buffer's bytes to a decoder.
class ArchiveReader final : public ByteSource {
public:
    explicit ArchiveReader(FILE *err, PrintCharset charset = PrintCharset::ascii) : err_(err), charset_(charset) {}
    ~ArchiveReader();
    ArchiveReader(const ArchiveReader &) = delete;
    ArchiveReader &operator=(const ArchiveReader &) = delete;

    // Allocates the buffer; false when there is no memory for it.
    bool allocate();
    // Takes an open archive (or none: fd -1); the buffer holds nothing.
    void open(const char *name, int fd, int64_t size);
    // Closes the archive's descriptor.
    void close();

    const char *name() const { return name_; }
    int fd() const { return fd_; }
    FILE *err() const { return err_; }
    // Makes every message of the reader's wait for `report`'s settle()
    // first (null: for none).
    void report_through(Reporter *report) { report_ = report; }
    PrintCharset charset() const { return charset_; }
    int64_t size() const { return size_; }
    // Added to archive offsets to get file positions.
    int64_t extra_bytes = 0;

    // The next byte (0-255), or -1 at the end of the file.
    int next_byte() {
        if (in_count_ > 0) {
            --in_count_;
            return *in_ptr_++;
        }
        return refill_byte();
    }
    // Copies n bytes; returns n, fewer at the end of the file, 0 after a
    // read error (which prints "error:  zipfile read error").
    int64_t read_bytes(uint8_t *destination, int64_t n);
    // Positions the input at an archive offset (extra_bytes is added).
    // RC_OK, RC_BADERR (before the file start, message printed) or RC_EOF.
    Result seek_archive(int64_t offset);
    // Positions the input at a file position.  RC_OK or RC_EOF (nothing read).
    Result seek_file_position(int64_t target);
    // File offset of the next unread byte.
    int64_t file_offset() const { return in_position_ + (in_ptr_ - buffer_); }
    // Skips n bytes.  RC_OK or RC_EOF.
    Result skip(uint32_t n) { return n == 0 ? RC_OK : seek_file_position(file_offset() + n); }

    // Reads a name field of `length` bytes into `name` as stored, cut to
    // NAME_LIMIT (with a warning and RC_WARN); *stored (when given) tells
    // what was read.  An empty field gives the empty name.  RC_OK, RC_WARN
    // or RC_EOF.  NameDecoder makes the name that is used of it.
    Result read_name(uint32_t length, MemberName &name, StoredName *stored = nullptr);
    // Reads an extra field of `length` bytes into `field` (which then holds
    // the bytes that were there; an empty one for 0).  RC_OK, RC_EOF, or
    // RC_OK after a warning when there is no memory for it.
    Result read_extra(uint32_t length, ExtraField &field);
    // Shows a comment of `length` bytes on `out`: carriage returns removed,
    // other control characters shown (see visible), a line feed after it.
    // RC_OK or RC_EOF.
    Result show_comment(uint32_t length, FILE *out);

    // The end-record search's view of the buffer.
    uint8_t *buffer() { return buffer_; }
    void set_window(int64_t position, int32_t offset, int32_t count) {
        in_position_ = position;
        in_ptr_ = buffer_ + offset;
        in_count_ = count;
        kept_position_ = NO_BLOCK;
    }

    // ByteSource.
    size_t fetch(const uint8_t **data, size_t limit) override;
    int64_t direct_block() const override;
    int64_t read_blocks(uint8_t *dest, int64_t limit) override;

private:
    int refill_byte();
    int64_t read_next_block();

    FILE *err_;
    PrintCharset charset_;  // the locale's, for showing names and comments
    const char *name_ = "";
    int fd_ = -1;
    int64_t size_ = 0;
    uint8_t *buffer_ = nullptr;  // INPUT_BLOCK + HOLD_AREA_LEN bytes
    uint8_t *in_ptr_ = nullptr;  // next unread byte
    int32_t in_count_ = 0;       // unread bytes from in_ptr; never below 0
    int64_t in_position_ = 0;    // file offset of buffer[0]
    // The block held before: its bytes, file offset (NO_BLOCK: none) and
    // length.
    static constexpr int64_t NO_BLOCK = -1;
    uint8_t *kept_ = nullptr;
    int64_t kept_position_ = NO_BLOCK;
    int32_t kept_length_ = 0;
    Reporter *report_ = nullptr;
    // Settles report_ before a message; false when the run it serves ended
    // there (the message is not printed, the read fails).
    bool settled() const { return report_ == nullptr || report_->settle(); }
};

// Reads the 42 bytes after a central header's signature. RC_OK or RC_EOF.
Result read_central_header(ArchiveReader &reader, CentralHeader *header);
// Reads the 26 bytes after a local header's signature. RC_OK or RC_EOF.
Result read_local_header(ArchiveReader &reader, LocalHeader *header);

// ---- Member names -----------------------------------------------------------------
// Where a stored name came from: what says its character set, and the
// rules of -L and volume labels that apply to it.
struct NameOrigin {
    uint16_t gp_flags;       // bit 11: UTF-8
    uint8_t made_by_host;    // as stored (MS-DOS, OS/2, NTFS and VFAT names are in an OEM code page)
    const uint8_t *unicode_path;  // the same header's Unicode Path block (ExtraSummary), or null
    uint32_t unicode_path_size;
    const StoredName *stored;  // what was read of the name field
    bool lowercase;          // -L applies
    bool label;              // a volume label: the dot after 8 characters goes
};

// How stored names become the names shown, matched and written: a name
// flagged UTF-8 or given by a Unicode Path field whose CRC matches the
// stored name is UTF-8; one made on MS-DOS, OS/2 or Windows is in the OEM
// code page (CP437 unless the user named another), and its backslashes
// (as characters, not bytes) separate folders; any other stays as
// stored.  The name is converted to the locale's character set, a byte
// without a character there kept as it is, then lower-cased for -L
// (character by character).  One decoder serves a whole call.
class NameDecoder {
public:
    // `oem_charset`: the code page the user named, or null for CP437.
    NameDecoder(const CaseTables &tables, const char *oem_charset);
    NameDecoder(const NameDecoder &) = delete;
    NameDecoder &operator=(const NameDecoder &) = delete;

    // Turns `name`, as read, into the name used.  Where that changes it,
    // `stored_copy` (when given) receives the name as it was read; else it
    // is emptied.
    void decode(MemberName &name, const NameOrigin &origin, std::string *stored_copy = nullptr) {
        // Names kept as stored, with nothing to apply, stay as they are.
        if (origin.unicode_path_size == 0 && (origin.gp_flags & GPF_UTF8) == 0 && !oem_host(origin.made_by_host) &&
            !origin.lowercase && !origin.label) {
            if (stored_copy != nullptr) stored_copy->clear();
            return;
        }
        decode_stored(name, origin, stored_copy);
    }
    // Hosts whose names are in an OEM code page: MS-DOS (FAT), OS/2
    // (HPFS), Windows NTFS and VFAT.
    static bool oem_host(uint8_t host) { return host == 0 || host == 6 || host == 10 || host == 14; }

private:
    void decode_stored(MemberName &name, const NameOrigin &origin, std::string *stored_copy);
    enum class Charset { stored, utf8, oem };
    // Text in `charset` converted to the locale's character set, or to
    // `to` (the OEM code page's text to "UTF-8").
    std::string convert(const char *text, size_t length, Charset charset, const char *to = nullptr);

    const CaseTables &tables_;
    const char *oem_charset_;
    bool locale_utf8_;
    // Opened the first time a name needs them.
    struct Converter {
        CharsetConverter converter;
        bool tried = false;
    };
    Converter from_utf8_, from_oem_, oem_to_utf8_;
};

// The name that a Unicode Path field (0x7075) of an extra field carries,
// in UTF-8, whichever name its CRC belongs to: for telling whether two
// headers name one member (a name is taken from the field only when its
// CRC is the stored name's, as NameDecoder does).
bool unicode_path_name(const ExtraSummary &extra, std::string *name);

// ---- The end record ---------------------------------------------------------------
struct EndRecordSearch {
    EndCentralRecord record;
    int64_t offset;  // file offset of the end record's signature
};
// Searches the end-of-central-directory record backwards from the end of
// the file, at most `search_limit` bytes, and decodes it, with the Zip64
// end record that a locator in front of it points to; the reader then
// stands after the end record's fixed fields (at the comment).  RC_OK;
// RC_ERR when there is none (with the message; under `quiet` the
// archive's name first); RC_EOF when it is cut short.
Result find_end_record(ArchiveReader &reader, int64_t search_limit, bool quiet, EndRecordSearch *found);
// Where no central directory stands at its offset: whether the archive's
// directory is encrypted (PKWARE's central-directory encryption), told by
// the record that precedes such a directory at that offset, or by the
// masked-values flag of the first local header.  The reader's position is
// left where it was.
bool directory_is_encrypted(ArchiveReader &reader, const EndCentralRecord &end);
// After the directory's walk: whether the end record (or the Zip64 end
// record, where the archive has one) comes next.  RC_OK, RC_WARN when
// something else stands there, RC_EOF when the file ends.
Result check_directory_end(ArchiveReader &reader, const EndCentralRecord &end);

// ---- Member records ----------------------------------------------------------------
// One member as a source gives it: the header's fields, the entry made of
// them, the name and the extra field.
struct MemberRecord {
    CentralHeader header;  // a source without central headers fills the fields it has, the others 0
    EntryInfo info;
    MemberName name;          // decoded (see NameDecoder)
    std::string stored_name;  // as stored (cut to NAME_LIMIT), where decoding changed it; else empty
    bool name_has_nul;        // the stored name holds a NUL, where the name ends
    ExtraField extra;
    Result field_result;  // the name and extra reads' worst result
};

// What reading the next member's record gave.
enum class MemberStep {
    entry,          // a record was read
    done,           // no records left
    short_read,     // the file ended in the signature
    bad_signature,  // no header signature where one must be
    header_cut,     // the file ended in the fixed fields
    name_failed,    // the name field could not be read (field_result)
    extra_failed,   // the extra field could not be read (field_result)
};

// ---- The central directory ----------------------------------------------------------
// Reads the central directory's entries in order: for each, its signature,
// fixed fields, name and extra field.  The comment is left to the caller
// (skip_comment or show_comment).  The cursor remembers where it stands, so
// that the reader can be used for other things between entries.  The
// central directory's member source reads through it.
class CentralCursor {
public:
    // `directory_end`: the file offset where the directory ends.  Headers
    // that stand before it after the declared count of entries (a count
    // that wrapped at 65,536) are read too.
    CentralCursor(ArchiveReader &reader, uint64_t total_entries, int64_t directory_end)
        : reader_(reader), entries_left_(total_entries), directory_end_(directory_end) {}

    using Step = MemberStep;
    using Entry = MemberRecord;

    // Reads the next entry into `entry`.  lowercase_option: -L.
    Step next(Entry &entry, bool lowercase_option, NameDecoder &names);
    // Skips the comment of the entry just read.  RC_OK or RC_EOF.
    Result skip_comment(const Entry &entry) { return reader_.skip(entry.header.comment_length); }
    // Ends every later step with Step::done.
    void stop() {
        entries_left_ = 0;
        stopped_ = true;
    }
    // Notes the reader's position as the cursor's own, and returns the
    // reader there after it was used elsewhere.
    void mark() { position_ = reader_.file_offset(); }
    void resume() { reader_.seek_file_position(position_); }
    // Whether another entry may follow.
    bool more() const { return !stopped_ && (entries_left_ != 0 || reader_.file_offset() < directory_end_); }

private:
    ArchiveReader &reader_;
    uint64_t entries_left_;
    int64_t directory_end_;
    bool stopped_ = false;
    int64_t position_ = 0;
};

// ---- Member sources -----------------------------------------------------------------
// Where the members of an archive come from.  The listing and the
// extraction driver walk a source without knowing its kind: each step
// gives one record, or says as a value why there is none (a source prints
// nothing; the caller says what a failed step means).  The central
// directory is one kind; a scan of the local headers is another.
//
// What a source's records rest on, for the callers whose rules depend on it.
struct SourceFacts {
    bool central_records;  // the records are central headers: comments, attributes, the
                           // local header is checked against them
};

// A member that a record ahead promises, read raw: what a worker needs to
// decode it.  The offset is as stored (the bytes in
// front of the archive not added).
struct AheadEntry {
    uint64_t local_offset;
    uint16_t method;
    uint16_t gp_flags;
    uint64_t compressed_size;
    uint64_t uncompressed_size;
    uint16_t name_length;
};

class MemberSource {
public:
    using Step = MemberStep;

    // `reader`: the archive the records' comments are read from.
    MemberSource(ArchiveReader &reader, SourceFacts facts) : reader_(reader), facts_(facts) {}
    virtual ~MemberSource() = default;
    MemberSource(const MemberSource &) = delete;
    MemberSource &operator=(const MemberSource &) = delete;

    const SourceFacts &facts() const { return facts_; }

    // Reads the next member's record into `record` (which keeps what it
    // held where the step fails before it is filled).  lowercase_option:
    // -L.  After Step::entry the record's comment, of
    // header.comment_length bytes, stands next in the reader: it is
    // skipped or shown before the next step.
    virtual Step next(MemberRecord &record, bool lowercase_option, NameDecoder &names) = 0;
    // Whether another record may follow.
    virtual bool more() const = 0;
    // Ends every later step with Step::done.
    virtual void stop() = 0;
    // Notes where the source stands, and returns the reader there after it
    // was used elsewhere.
    virtual void mark() = 0;
    virtual void resume() = 0;
    // After the last record: whether what ends the source's records stands
    // where it must.  RC_OK, RC_WARN when something else stands there,
    // RC_EOF when the file ends.
    virtual Result check_end() = 0;

    // Skips, or shows on `out` (see ArchiveReader::show_comment), the
    // comment of the record just read.  RC_OK or RC_EOF.
    Result skip_comment(const MemberRecord &record) { return reader_.skip(record.header.comment_length); }
    Result show_comment(const MemberRecord &record, FILE *out) {
        return reader_.show_comment(record.header.comment_length, out);
    }

    // Reads the records that the next steps will give, raw, without a
    // message and without moving the reader, and hands each that is
    // plainly a member to `take` (a callable taking a const AheadEntry &
    // and returning whether it wants another).  Reading stops at the first record that
    // is not plainly one (damage, values in a Zip64 field, the end of the
    // records or of what the source reads ahead).
    template <typename Take>
    void peek_ahead(Take &&take) {
        read_ahead(&take, [](void *context, const AheadEntry &entry) {
            return (*static_cast<std::remove_reference_t<Take> *>(context))(entry);
        });
    }

protected:
    using AheadCall = bool (*)(void *context, const AheadEntry &entry);
    // peek_ahead's reading: each entry goes to call(context, entry).
    virtual void read_ahead(void *context, AheadCall call) = 0;

    ArchiveReader &reader_;

private:
    SourceFacts facts_;
};

// The members as the central directory lists them, in its order.
class CentralDirectorySource final : public MemberSource {
public:
    // The reader stands at the first central header; `end` is the
    // archive's end record.
    CentralDirectorySource(ArchiveReader &reader, const EndCentralRecord &end)
        : MemberSource(reader, SourceFacts{true}),
          end_(end),
          cursor_(reader, end.total_entries, end.directory_end) {}

    Step next(MemberRecord &record, bool lowercase_option, NameDecoder &names) override {
        return cursor_.next(record, lowercase_option, names);
    }
    bool more() const override { return cursor_.more(); }
    void stop() override { cursor_.stop(); }
    void mark() override { cursor_.mark(); }
    void resume() override { cursor_.resume(); }
    // The end record (or the Zip64 end record) comes next.
    Result check_end() override { return check_directory_end(reader_, end_); }

private:
    void read_ahead(void *context, AheadCall call) override;

    EndCentralRecord end_;
    CentralCursor cursor_;
    std::unique_ptr<uint8_t[]> ahead_raw_;  // the central headers read ahead, made when first needed
};

// The length of a local header with its name and extra field, from the
// `length` bytes at `bytes` (the header from its signature on): where its
// member's data starts.  0 when they hold no local header (another
// signature, or fewer bytes than its fixed fields).
int64_t local_header_length(const uint8_t *bytes, size_t length);

}  // namespace corvix
