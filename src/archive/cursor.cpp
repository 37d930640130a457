// Finding the central directory and walking it: the end-record search from
// the end of the file, and the cursor that reads one central entry after
// another for the listing and the extraction alike.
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
        if (quiet) std::fprintf(reader.err(), "[%s]\n", visible(reader.name(), reader.utf8()).c_str());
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
    e.this_disk = get_u16_le(record + 4);
    e.cd_start_disk = get_u16_le(record + 6);
    e.entries_this_disk = get_u16_le(record + 8);
    e.total_entries = get_u16_le(record + 10);
    e.cd_size = get_u32_le(record + 12);
    e.cd_offset = get_u32_le(record + 16);
    e.comment_length = get_u16_le(record + 20);
    return RC_OK;
}

CentralCursor::Step CentralCursor::next(Entry &entry, bool lowercase_option, const CaseTables &tables) {
    if (entries_left_ == 0) return Step::done;
    --entries_left_;
    entry.field_result = RC_OK;
    uint8_t sig[SIGNATURE_LEN];
    if (reader_.read_bytes(sig, SIGNATURE_LEN) < SIGNATURE_LEN) return Step::short_read;
    if (!is_signature(sig, Signature::central)) return Step::bad_signature;
    if (read_central_header(reader_, &entry.header) != RC_OK) return Step::header_cut;
    const CentralHeader &h = entry.header;
    entry.info = entry_of(h, lowercase_option);
    Result r = reader_.read_name(h.name_length, entry.name, entry.info.lowercase_name,
                                 entry.info.is_volume_label, tables);
    raise_to(entry.field_result, r);
    if (r > RC_WARN) return Step::name_failed;
    r = reader_.read_extra(h.extra_length, entry.extra);
    raise_to(entry.field_result, r);
    if (r > RC_WARN) return Step::extra_failed;
    return Step::entry;
}

}  // namespace corvix
