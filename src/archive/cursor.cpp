// Finding the central directory and walking it: the end-record search from
// the end of the file, and the cursor that reads one central entry after
// another for the listing and the extraction alike.
#include <algorithm>
#include <cstring>

#include "archive/archive.h"
#include "port/port.h"

namespace corvix {

namespace {

// Searches buffer[0 .. last] downwards; returns the position or -1.
int search_block(const uint8_t *buffer, int last) {
    for (int i = last; i >= 0; --i)
        if (is_signature(buffer + i, Signature::end)) return i;
    return -1;
}

// Reads `n` bytes at a file offset without disturbing the reader's
// position.  False when they are not all there.
bool read_at(ArchiveReader &reader, int64_t offset, uint8_t *bytes, int64_t n) {
    if (offset < 0) return false;
    const int64_t back = reader.file_offset();
    const bool got = reader.seek_file_position(offset) == RC_OK && reader.read_bytes(bytes, n) == n;
    reader.seek_file_position(back);
    return got;
}

// Where a locator stands in front of the end record, the Zip64 end record
// it points to gives the values that the classic fields hold as all ones.
// The record normally stands right before the locator; bytes in front of
// the archive shift it from where the locator says, as they shift the
// directory.
void read_zip64_end_record(ArchiveReader &reader, EndRecordSearch *found) {
    uint8_t locator[ZIP64_LOCATOR_LEN];
    const int64_t locator_at = found->offset - ZIP64_LOCATOR_LEN;
    if (!read_at(reader, locator_at, locator, ZIP64_LOCATOR_LEN) ||
        !is_signature(locator, Signature::zip64_locator))
        return;
    const uint64_t stated = decode_zip64_locator(locator + SIGNATURE_LEN);
    uint8_t record[ZIP64_END_RECORD_LEN];
    int64_t record_at = locator_at - ZIP64_END_RECORD_LEN;
    if (!read_at(reader, record_at, record, ZIP64_END_RECORD_LEN) || !is_signature(record, Signature::zip64_end)) {
        record_at = static_cast<int64_t>(stated);
        if (stated > static_cast<uint64_t>(INT64_MAX) ||
            !read_at(reader, record_at, record, ZIP64_END_RECORD_LEN) || !is_signature(record, Signature::zip64_end))
            return;
    }
    EndCentralRecord &e = found->record;
    apply_zip64_end_record(e, record + SIGNATURE_LEN, static_cast<uint64_t>(record_at));
    e.zip64 = true;
    e.directory_end = record_at;
}

}  // namespace

Result find_end_record(ArchiveReader &reader, int64_t search_limit, bool quiet,
                       EndRecordSearch *found_record) {
    uint8_t *const buf = reader.buffer();
    uint8_t *const hold_area = buf + INPUT_BLOCK;
    const int fd = reader.fd();
    const int64_t archive_size = reader.size();
    // The comparisons at the block's top run into the hold area: it holds
    // the first bytes of the block above, or zeros.
    std::memset(hold_area, 0, HOLD_AREA_LEN);
    int found = -1;
    int64_t data_length = 0;  // bytes of valid data in the buffer
    int64_t position = 0;     // file offset of the buffer's first byte

    if (archive_size <= INPUT_BLOCK) {
        if (seek_fd(fd, 0) == 0 && read_fd(fd, buf, static_cast<size_t>(archive_size)) == archive_size) {
            data_length = archive_size;
            if (archive_size >= END_RECORD_LEN) {
                // The record's 22 bytes must fit, so the last position is
                // archive_size - 22; the bytes after the data are zero.
                std::memset(buf + archive_size, 0,
                            static_cast<size_t>(INPUT_BLOCK + HOLD_AREA_LEN - archive_size));
                found = search_block(buf, static_cast<int>(archive_size - END_RECORD_LEN));
            }
        }
    } else {
        const int64_t tail = archive_size % INPUT_BLOCK;
        bool read_ok = true;
        position = archive_size - tail;
        if (tail > 18) {
            if (seek_fd(fd, position) != position || read_fd(fd, buf, static_cast<size_t>(tail)) != tail) {
                read_ok = false;
            } else {
                data_length = tail;
                std::memset(buf + tail, 0, static_cast<size_t>(INPUT_BLOCK + HOLD_AREA_LEN - tail));
                found = search_block(buf, static_cast<int>(tail - END_RECORD_LEN));
                std::memcpy(hold_area, buf, 3);
            }
        }
        if (found < 0 && read_ok) {
            int64_t blocks = (search_limit - tail + INPUT_BLOCK - 1) / INPUT_BLOCK;
            for (int64_t b = 0; b < blocks && found < 0; ++b) {
                position -= INPUT_BLOCK;
                if (position < 0 || seek_fd(fd, position) != position ||
                    read_fd(fd, buf, INPUT_BLOCK) != INPUT_BLOCK)
                    break;
                data_length = INPUT_BLOCK;
                found = search_block(buf, INPUT_BLOCK - 1);
                if (found < 0) std::memcpy(hold_area, buf, 3);
            }
        }
    }
    reader.set_window(position, 0, 0);

    if (found < 0) {
        if (quiet) std::fprintf(reader.err(), "[%s]\n", visible(reader.name(), reader.charset()).c_str());
        std::fprintf(reader.err(),
                     "  End-of-central-directory signature not found.  Either this file is not\n"
                     "  a zipfile, or it constitutes one disk of a multi-part archive.  In the\n"
                     "  latter case the central directory and zipfile comment will be found on\n"
                     "  the last disk(s) of this archive.\n");
        return RC_ERR;
    }

    reader.set_window(position, found, static_cast<int32_t>(data_length - found));
    found_record->offset = position + found;

    uint8_t record[END_RECORD_LEN];
    if (reader.read_bytes(record, END_RECORD_LEN) < END_RECORD_LEN) return RC_EOF;
    EndCentralRecord &e = found_record->record;
    e = decode_end_record(record + SIGNATURE_LEN);
    e.directory_end = found_record->offset;
    read_zip64_end_record(reader, found_record);
    return RC_OK;
}

bool directory_is_encrypted(ArchiveReader &reader, const EndCentralRecord &end) {
    uint8_t bytes[SIGNATURE_LEN + LOCAL_FIELDS_LEN];
    for (const int64_t shift : {reader.extra_bytes, int64_t{0}}) {
        const int64_t at = static_cast<int64_t>(std::min<uint64_t>(end.cd_offset, INT64_MAX / 2)) + shift;
        if (read_at(reader, at, bytes, SIGNATURE_LEN) && is_signature(bytes, Signature::archive_extra))
            return true;
    }
    if (!read_at(reader, reader.extra_bytes > 0 ? reader.extra_bytes : 0, bytes, sizeof bytes) ||
        !is_signature(bytes, Signature::local))
        return false;
    return (decode_local_header(bytes + SIGNATURE_LEN).gp_flags & GPF_MASKED_HEADER) != 0;
}

Result check_directory_end(ArchiveReader &reader, const EndCentralRecord &end) {
    uint8_t sig[SIGNATURE_LEN];
    if (reader.read_bytes(sig, SIGNATURE_LEN) < SIGNATURE_LEN) return RC_EOF;
    const bool found = is_signature(sig, end.zip64 ? Signature::zip64_end : Signature::end);
    return found ? RC_OK : RC_WARN;
}

CentralCursor::Step CentralCursor::next(Entry &entry, bool lowercase_option, NameDecoder &names) {
    if (stopped_) return Step::done;
    entry.field_result = RC_OK;
    uint8_t sig[SIGNATURE_LEN];
    if (entries_left_ == 0) {
        // Past the declared count, a header that stands before the
        // directory's end is read too: 16-bit counts wrap.
        const int64_t at = reader_.file_offset();
        if (at >= directory_end_ ||
            reader_.read_bytes(sig, SIGNATURE_LEN) < SIGNATURE_LEN || !is_signature(sig, Signature::central)) {
            reader_.seek_file_position(at);
            stopped_ = true;
            return Step::done;
        }
    } else {
        --entries_left_;
        if (reader_.read_bytes(sig, SIGNATURE_LEN) < SIGNATURE_LEN) return Step::short_read;
        if (!is_signature(sig, Signature::central)) return Step::bad_signature;
    }
    if (read_central_header(reader_, &entry.header) != RC_OK) return Step::header_cut;
    const CentralHeader &h = entry.header;
    entry.info = entry_of(h, lowercase_option);
    StoredName stored;
    Result r = reader_.read_name(h.name_length, entry.name, &stored);
    raise_to(entry.field_result, r);
    entry.name_has_nul = stored.nul;
    if (r > RC_WARN) return Step::name_failed;
    r = reader_.read_extra(h.extra_length, entry.extra);
    raise_to(entry.field_result, r);
    if (r > RC_WARN) return Step::extra_failed;
    const ExtraSummary &extra = entry.extra.summary();
    if (entry.extra.length() != 0) {
        apply_zip64(entry.header, extra);
        apply_utc_time(entry.info.time, extra);
    }
    names.decode(entry.name,
                 NameOrigin{h.gp_flags, h.made_by_host, extra.unicode_path.data, extra.unicode_path.size, &stored,
                            entry.info.lowercase_name, entry.info.is_volume_label},
                 &entry.stored_name);
    return Step::entry;
}

}  // namespace corvix
