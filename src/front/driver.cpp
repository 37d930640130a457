// The archive driver: every archive that the archive word names is opened,
// its end-of-central-directory record is found by searching backwards from
// the end of the file, its offsets are checked against where the record
// really stands, and the archive goes to the listing or the extraction
// driver.  Results are combined and summarised here.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "archive/archive.h"
#include "decode/decode.h"
#include "extract/extract.h"
#include "front/front.h"
#include "listing/listing.h"
#include "os2/os2.h"
#include "os2/system.h"

namespace corvix {

namespace {

// Per-archive result meaning "the name is a directory"; never returned.
constexpr int DIR_MARK = 76;

// How far back from the end the end record is searched for.
constexpr int64_t END_SEARCH_LIMIT = 66000;

// Set when some archive's end record could not be found; chooses the
// wording of the final not-found message.
bool no_directory_seen;

int64_t end_record_offset;
int64_t expected_end_offset;

int open_archive() {
    archive_handle = open_read(archive_name);
    if (archive_handle < 0) {
        std::fprintf(stderr, "error:  can't open zipfile [ %s ]\n", archive_name);
        return 1;
    }
    return 0;
}

void close_archive() {
    close_fd(archive_handle);
    archive_handle = -1;
}

// Reads up to n bytes at the file's current position into in_buffer.
int64_t read_block(int64_t n) { return read_fd(archive_handle, input_buffer.in_buffer, static_cast<size_t>(n)); }

bool signature_at(const uint8_t *p) { return is_signature(p, end_signature); }

// Searches in_buffer[0 .. last] downwards; returns the position or -1.
int search_block(int last) {
    for (int i = last; i >= 0; --i)
        if (signature_at(input_buffer.in_buffer + i)) return i;
    return -1;
}

int find_end_record(int64_t search_limit) {
    InputBuffer &ib = input_buffer;
    uint8_t *buf = ib.in_buffer;
    std::memset(ib.hold_area, 0, HOLD_AREA_LEN);
    int found = -1;
    int64_t data_length = 0;  // bytes of valid data in in_buffer

    if (archive_size <= INPUT_BLOCK) {
        ib.in_position = 0;
        if (seek_fd(archive_handle, 0) == 0 && read_block(archive_size) == archive_size) {
            data_length = archive_size;
            if (archive_size >= END_RECORD_LEN) {
                // The record's 22 bytes must fit, so the last position is
                // archive_size - 22; the bytes after the data are zero.
                std::memset(buf + archive_size, 0, static_cast<size_t>(INPUT_BLOCK + HOLD_AREA_LEN - archive_size));
                found = search_block(static_cast<int>(archive_size - END_RECORD_LEN));
            }
        }
    } else {
        const int64_t tail = archive_size % INPUT_BLOCK;
        bool read_ok = true;
        if (tail > 18) {
            ib.in_position = archive_size - tail;
            if (seek_fd(archive_handle, ib.in_position) != ib.in_position || read_block(tail) != tail) {
                read_ok = false;
            } else {
                data_length = tail;
                std::memset(buf + tail, 0, static_cast<size_t>(INPUT_BLOCK + HOLD_AREA_LEN - tail));
                found = search_block(static_cast<int>(tail - END_RECORD_LEN));
                std::memcpy(ib.hold_area, buf, 3);
            }
        } else {
            ib.in_position = archive_size - tail;
        }
        if (found < 0 && read_ok) {
            int64_t blocks = (search_limit - tail + INPUT_BLOCK - 1) / INPUT_BLOCK;
            for (int64_t b = 0; b < blocks && found < 0; ++b) {
                ib.in_position -= INPUT_BLOCK;
                if (ib.in_position < 0 || seek_fd(archive_handle, ib.in_position) != ib.in_position ||
                    read_block(INPUT_BLOCK) != INPUT_BLOCK)
                    break;
                data_length = INPUT_BLOCK;
                found = search_block(INPUT_BLOCK - 1);
                if (found < 0) std::memcpy(ib.hold_area, buf, 3);
            }
        }
    }

    if (found < 0) {
        if (option_settings.quiet) std::fprintf(stderr, "[%s]\n", archive_name);
        std::fprintf(stderr,
                     "  End-of-central-directory signature not found.  Either this file is not\n"
                     "  a zipfile, or it constitutes one disk of a multi-part archive.  In the\n"
                     "  latter case the central directory and zipfile comment will be found on\n"
                     "  the last disk(s) of this archive.\n");
        return RC_ERR;
    }

    ib.in_ptr = buf + found;
    ib.in_count = static_cast<int32_t>(data_length - found);
    end_record_offset = ib.in_position + found;

    uint8_t record[END_RECORD_LEN];
    int64_t got = read_bytes(record, END_RECORD_LEN);
    if (got < END_RECORD_LEN) return RC_EOF;

    EndCentralRecord &e = end_central_record;
    e.this_disk = get_u16_le(record + 4);
    e.cd_start_disk = get_u16_le(record + 6);
    e.entries_this_disk = get_u16_le(record + 8);
    e.total_entries = get_u16_le(record + 10);
    e.cd_size = get_u32_le(record + 12);
    e.cd_offset = get_u32_le(record + 16);
    e.comment_length = get_u16_le(record + 20);
    expected_end_offset = static_cast<int64_t>(e.cd_offset) + e.cd_size;
    return RC_OK;
}

int show_archive_comment() {
    const OptionSettings &o = option_settings;
    if (end_central_record.comment_length != 0 &&
        (o.comment_mode > 0 || (o.comment_mode == 0 && o.quiet == 0))) {
        if (read_field(end_central_record.comment_length, FIELD_DISPLAY) != RC_OK) {
            std::fprintf(stderr, "\ncaution:  zipfile comment truncated\n");
            return 1;
        }
    }
    return 0;
}

// Seeks to the central directory; on failure closes the archive.
int seek_central_directory() {
    int r = seek_archive(end_central_record.cd_offset);
    if (r != RC_OK) close_archive();
    return r;
}

int process_archive() {
    FileStatus status;
    if (!file_status(archive_name, &status)) return RC_NOZIP;
    if (status.is_directory) return DIR_MARK;
    archive_size = status.size;
    const bool executable = status.executable;

    if (open_archive() != 0) return RC_NOZIP;

    input_buffer.in_position = 0;
    input_buffer.in_ptr = input_buffer.in_buffer;
    input_buffer.in_count = 0;
    int level = RC_OK;
    const OptionSettings &o = option_settings;

    if (o.quiet == 0) std::printf("Archive:  %s\n", archive_name);

    if (find_end_record(archive_size < END_SEARCH_LIMIT ? archive_size : END_SEARCH_LIMIT) != RC_OK) {
        close_archive();
        if (executable) std::fprintf(stderr, "note:  %s may be a plain executable, not an archive\n", archive_name);
        no_directory_seen = true;
        return RC_NOZIP;
    }

    if (show_archive_comment()) level = RC_WARN;
    if (o.comment_mode > 0) {
        close_archive();
        return level;
    }

    EndCentralRecord &e = end_central_record;
    if (e.this_disk != 0) {
        std::fprintf(stderr,
                     "warning [%s]:  zipfile claims to be last disk of a multi-part archive;\n"
                     "  attempting to process anyway, assuming all parts have been concatenated\n"
                     "  together in order.  Expect \"errors\" and warnings...true multi-part support\n"
                     "  doesn't exist yet (coming soon).\n",
                     archive_name);
        raise_to(level, RC_WARN);
    }

    const bool empty = e.cd_offset == 0 && e.cd_size == 0;
    extra_bytes = end_record_offset - expected_end_offset;
    if (extra_bytes < 0) {
        std::fprintf(stderr, "error [%s]:  missing %ld bytes in zipfile\n  (attempting to process anyway)\n",
                     archive_name, static_cast<long>(-extra_bytes));
        raise_to(level, RC_ERR);
    } else if (extra_bytes > 0) {
        if (e.cd_offset == 0 && e.cd_size != 0) {
            std::fprintf(stderr, "error [%s]:  NULL central directory offset\n  (attempting to process anyway)\n",
                         archive_name);
            raise_to(level, RC_ERR);
            e.cd_offset = static_cast<uint32_t>(extra_bytes);
            extra_bytes = 0;
        } else {
            std::fprintf(stderr,
                         "warning [%s]:  extra %ld bytes at beginning or within zipfile\n"
                         "  (attempting to process anyway)\n",
                         archive_name, static_cast<long>(extra_bytes));
            raise_to(level, RC_WARN);
        }
    }

    if (empty) {
        std::fprintf(stderr, "warning [%s]:  zipfile is empty\n", archive_name);
        close_archive();
        raise_to(level, RC_WARN);
        return level;
    }

    int r = seek_central_directory();
    if (r != RC_OK) return r;
    uint8_t sig[SIGNATURE_LEN];
    if (read_bytes(sig, SIGNATURE_LEN) != SIGNATURE_LEN || !is_signature(sig, central_signature)) {
        const int64_t remembered = extra_bytes;
        extra_bytes = 0;
        r = seek_central_directory();
        if (r != RC_OK) return r;
        if (read_bytes(sig, SIGNATURE_LEN) != SIGNATURE_LEN || !is_signature(sig, central_signature)) {
            std::fprintf(stderr, "error [%s]:  start of central directory not found;\n  zipfile corrupt.\n%s",
                         archive_name, transfer_hint);
            close_archive();
            return RC_BADERR;
        }
        std::fprintf(stderr,
                     "error [%s]:  reported length of central directory is\n"
                     "  %d bytes too long (Atari STZip zipfile?  T.R.Vannet PARCELER 1.1\n"
                     "  zipfile?).  Compensating...\n",
                     archive_name, static_cast<int>(-remembered));
        raise_to(level, RC_ERR);
    }
    r = seek_central_directory();
    if (r != RC_OK) return r;

    if (o.list_level != 0 && !o.test_only && !o.to_stdout)
        r = list_members();
    else
        r = extract_members();
    raise_to(level, r);
    close_archive();
    return level;
}

}  // namespace

int has_wildcards(const char *name) {
    for (const char *p = name; *p; ++p) {
        if (*p == '\\') {
            if (p[1] == '\0') break;
            ++p;
        } else if (*p == '*' || *p == '?' || *p == '[') {
            return 1;
        }
    }
    return 0;
}

int process_archives() {
    init_signatures();
    const OptionSettings &o = option_settings;
    int ok_count = 0, warning_count = 0, error_count = 0, nozip_count = 0, directory_count = 0;
    int worst = RC_OK;
    int previous = RC_OK;
    char *last_name = nullptr;
    no_directory_seen = false;

    auto tally = [&](int result, bool count_nozip) {
        if (result == RC_WARN)
            ++warning_count;
        else if (result == DIR_MARK)
            ++directory_count;
        else if (result == RC_NOZIP) {
            if (count_nozip) ++nozip_count;
        } else if (result == RC_OK)
            ++ok_count;
        else
            ++error_count;
    };

    while (char *name = next_archive_name(archive_spec)) {
        last_name = name;
        if (o.quiet == 0 && (ok_count || warning_count || error_count || nozip_count || directory_count) &&
            previous != RC_NOZIP && previous != DIR_MARK)
            std::printf("\n");
        std::fflush(stdout);
        archive_name = name;
        int result = process_archive();
        tally(result, true);
        if (result != DIR_MARK) raise_to(worst, result);
        previous = result;
    }

    if (ok_count == 0 && warning_count == 0 && error_count == 0 && nozip_count + directory_count == 1 &&
        last_name != nullptr) {
        if (worst == RC_NOZIP) worst = RC_OK;
        nozip_count = 0;
        directory_count = 0;
        std::strcat(last_name, ".zip");
        archive_name = last_name;
        FileStatus status;
        int result;
        if (!file_status(last_name, &status) || status.is_directory) {
            if (no_directory_seen)
                std::fprintf(stderr, "%s:  can't find zipfile directory in %s,\n        %sand can't find %s, period.\n",
                             "corvix", archive_spec, "", last_name);
            else
                std::fprintf(stderr, "%s:  can't find either %s or %s, so there.\n", "corvix", archive_spec,
                             last_name);
            result = (file_status(last_name, &status) && status.is_directory) ? DIR_MARK : RC_NOZIP;
            // Nothing usable was found under either name: the call fails.
            if (result == DIR_MARK) raise_to(worst, RC_NOZIP);
        } else {
            result = process_archive();
        }
        tally(result, false);
        if (result != DIR_MARK) raise_to(worst, result);
    }

    std::fflush(stdout);
    std::fflush(stderr);

    if (has_wildcards(archive_spec)) {
        if (!(warning_count == 0 && error_count == 0 && nozip_count == 0 && directory_count == 0 && ok_count == 1))
            std::fprintf(stderr, "\n");
        if (ok_count > 1 || (ok_count == 1 && (warning_count || error_count || nozip_count || directory_count)))
            std::fprintf(stderr, "%d archive%s successfully processed.\n", ok_count, ok_count == 1 ? " was" : "s were");
        if (warning_count)
            std::fprintf(stderr, "%d archive%s had warnings but no fatal errors.\n", warning_count,
                         warning_count == 1 ? "" : "s");
        if (error_count)
            std::fprintf(stderr, "%d archive%s had fatal errors.\n", error_count, error_count == 1 ? "" : "s");
        if (nozip_count)
            std::fprintf(stderr, "%d file%s had no zipfile directory.\n", nozip_count, nozip_count == 1 ? "" : "s");
        if (directory_count == 1)
            std::fprintf(stderr, "1 \"zipfile\" was a directory.\n");
        else if (directory_count > 1)
            std::fprintf(stderr, "%d \"zipfiles\" were directories.\n", directory_count);
        if (ok_count == 0 && warning_count == 0 && error_count == 0) std::fprintf(stderr, "No zipfiles found.\n");
    }

    release_fixed_tables();
    checkdir(nullptr, CHK_FREE_ROOT);
    release_unshrink_work();
    std::free(output_sink.unshrink_conversion_buffer);
    output_sink.unshrink_conversion_buffer = nullptr;
    std::free(output_sink.conversion_buffer);
    output_sink.conversion_buffer = nullptr;
    release_input_buffer();
    release_extra_field();
    return worst;
}

}  // namespace corvix
