// The extraction driver.  The central directory is walked in blocks: up to
// 64 selected members are collected from consecutive central headers (pass
// 1), then each is processed (pass 2): its local header is found, its name
// mapped and the overwrite decision taken, its data decoded into the output
// sink and its CRC checked.  Then the walk resumes where it stopped.  This
// keeps the memory for member records fixed while the input moves back and
// forth between the directory and the members' data.  The same walk serves
// extraction to files, to standard output (-c, -p) and testing (-t).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "decode/decode.h"
#include "extract/extract.h"
#include "os2/os2.h"
#include "os2/system.h"

namespace corvix {

namespace {

constexpr int BLOCK_MEMBERS = 64;

EntryInfo entry_block[BLOCK_MEMBERS];
uint8_t *include_hits;
uint8_t *exclude_hits;
int64_t saved_extra_bytes;
int archive_result;
int member_result;
int member_ordinal;
uint16_t skipped_count;

// The archive bytes that the members processed so far really occupied:
// start of the local header -> end of the data read.  A member whose bytes
// overlap them is refused, so that an archive whose entries share their data
// (as zip bombs do) cannot make the same bytes be expanded again and again.
std::map<int64_t, int64_t> used_ranges;

bool overlaps_used_range(int64_t start, int64_t end) {
    auto next = used_ranges.lower_bound(start);
    if (next != used_ranges.end() && next->first < end) return true;
    if (next != used_ranges.begin() && std::prev(next)->second > start) return true;
    return false;
}

// What pass 2 does after a member.
enum class After { next_member, end_run };

void release_run() {
    std::free(include_hits);
    include_hits = nullptr;
    std::free(exclude_hits);
    exclude_hits = nullptr;
    release_crc32_table();
    used_ranges.clear();
}

bool selected_by_patterns() {
    const bool ignore_case = option_settings.ignore_case != 0;
    bool selected = false;
    for (int i = 0; include_list[i] != nullptr; ++i) {
        if (match_pattern(member_name, include_list[i], ignore_case)) {
            if (include_hits && i < include_count) include_hits[i] = 1;
            selected = true;
            break;
        }
    }
    if (!selected) return false;
    for (int i = 0; exclude_list[i] != nullptr; ++i) {
        if (match_pattern(member_name, exclude_list[i], ignore_case)) {
            if (exclude_hits && i < exclude_count) exclude_hits[i] = 1;
            return false;
        }
    }
    return true;
}

// The checks that reject members this program cannot handle.  Returns true
// when the member is accepted.
bool accept_member() {
    const CentralHeader &h = central_header;
    const OptionSettings &o = option_settings;
    const char *reason = nullptr;
    char text[96];
    if (h.needed_host == HOST_VMS) {
        if (h.needed_version > 42) {
            std::snprintf(text, sizeof text, "need %s compat. v%u.%u (can do v%u.%u)", "VMS", h.needed_version / 10u,
                          h.needed_version % 10u, 4u, 2u);
            reason = text;
        } else if (!o.test_only && !o.overwrite_option) {
            std::fprintf(stderr, "\n%s:  stored in VMS format.  Extract anyway? (y/n) ", member_name);
            std::fflush(stderr);
            const bool got = read_reply();
            if (!got || (output_sink.reply_buffer[0] != 'y' && output_sink.reply_buffer[0] != 'Y')) {
                ++skipped_count;
                return false;
            }
        }
    } else if (h.needed_version > 20) {
        std::snprintf(text, sizeof text, "need %s compat. v%u.%u (can do v%u.%u)", "PK", h.needed_version / 10u,
                      h.needed_version % 10u, 2u, 0u);
        reason = text;
    }
    if (reason == nullptr && h.method > 6 && h.method != 8) {
        std::snprintf(text, sizeof text, "compression method %d", h.method);
        reason = text;
    }
    if (reason == nullptr && current_entry->encrypted) reason = "encrypted (not supported)";
    if (reason == nullptr) return true;
    ++skipped_count;
    if (!o.quiet) std::fprintf(stderr, "   skipping: %-22s  %s\n", member_name, reason);
    return false;
}

// Reports a bad length of a header field.  Returns true when the pass must
// stop (the field's result was above RC_WARN).
bool field_failed(int r, const char *what, const char *where) {
    if (r == RC_OK) return false;
    raise_to(archive_result, r);
    if (r <= RC_WARN) return false;
    if (std::strcmp(what, "comment") == 0)
        std::fprintf(stderr, "\n%s:  bad file comment length\n", member_name);
    else
        std::fprintf(stderr, "%s:  bad %s length (%s)\n", member_name, what, where);
    return true;
}

// Pass 1: collects up to 64 accepted members.  Returns how many.
int fill_block(uint32_t &entries_left) {
    int block_fill = 0;
    const OptionSettings &o = option_settings;
    while (entries_left != 0 && block_fill < BLOCK_MEMBERS) {
        --entries_left;
        current_entry = &entry_block[block_fill];
        *current_entry = EntryInfo{};
        uint8_t sig[SIGNATURE_LEN];
        if (read_bytes(sig, SIGNATURE_LEN) < SIGNATURE_LEN) {
            archive_result = RC_EOF;
            entries_left = 0;
            break;
        }
        if (!is_signature(sig, central_signature)) {
            std::fprintf(stderr, "error:  expected central file header signature not found (file #%u).\n",
                         static_cast<unsigned>(block_fill));
            std::fputs(transfer_hint, stderr);
            archive_result = RC_BADERR;
            entries_left = 0;
            break;
        }
        int r = process_central_header();
        if (r != RC_OK) {
            archive_result = r;
            entries_left = 0;
            break;
        }
        if (field_failed(read_field(central_header.name_length, FIELD_FILENAME), "filename", "central") ||
            field_failed(read_field(central_header.extra_length, FIELD_EXTRA), "extra field", "central") ||
            field_failed(read_field(central_header.comment_length, FIELD_SKIP), "comment", "central")) {
            entries_left = 0;
            break;
        }
        if (!o.process_all && !selected_by_patterns()) continue;

        EntryInfo &e = *current_entry;
        const CentralHeader &h = central_header;
        e.encrypted = (h.gp_flags & GPF_ENCRYPTED) != 0;
        e.has_data_descriptor = (h.gp_flags & GPF_DATA_DESCRIPTOR) != 0;
        e.is_text = (h.internal_attributes & 1) != 0;
        e.crc32 = h.crc;
        e.compressed_size = h.csize;
        e.convert_text = o.auto_convert == 0 ? false : o.auto_convert == 1 ? e.is_text : true;
        if (!accept_member()) continue;
        set_entry_attributes();
        e.local_offset = h.local_header_offset;
        ++block_fill;
    }
    return block_fill;
}

void print_bad_offset(const char *what, int64_t offset) {
    std::fprintf(stderr, "file #%d:  bad zipfile offset (%s):  %ld\n", member_ordinal, what, static_cast<long>(offset));
}

void print_seek_before_start() {
    std::fprintf(stderr, "error [%s]:  attempt to seek before beginning of zipfile\n%s", archive_name, transfer_hint);
}

// Reads the 4 bytes at the member's offset: 1 for the local-header
// signature; 0 for other bytes and -1 for a short read, both reported (a
// short read also sets RC_BADERR).
int read_local_signature(int64_t offset) {
    uint8_t sig[SIGNATURE_LEN];
    if (read_bytes(sig, SIGNATURE_LEN) < SIGNATURE_LEN) {
        print_bad_offset("EOF", offset);
        archive_result = RC_BADERR;
        return -1;
    }
    if (!is_signature(sig, local_signature)) {
        print_bad_offset("local header sig", offset);
        return 0;
    }
    return 1;
}

// Finds the member's local header and reads it.  Returns 0 to go on, 1 for
// the next member, or -1 with *end_result set when the run must end at once.
int locate_local_header(int *end_result) {
    const EntryInfo &e = *current_entry;
    int64_t offset = extra_bytes + static_cast<int64_t>(e.local_offset);
    if (offset < 0) {
        print_seek_before_start();
        if (member_ordinal == 0 && extra_bytes != 0) {
            std::fprintf(stderr, "  (attempting to re-compensate)\n");
            saved_extra_bytes = extra_bytes;
            extra_bytes = 0;
            offset = e.local_offset;
            archive_result = RC_ERR;
        } else {
            archive_result = RC_BADERR;
            return 1;
        }
    }
    if (seek_file_position(offset) != RC_OK) {
        print_bad_offset("lseek", offset - offset % INPUT_BLOCK);
        archive_result = RC_BADERR;
        return 1;
    }
    int sig = read_local_signature(offset);
    if (sig < 0) return 1;
    if (sig == 0) {
        archive_result = RC_ERR;
        if (!((member_ordinal == 0 && extra_bytes != 0) || (extra_bytes == 0 && saved_extra_bytes != 0))) return 1;
        std::fprintf(stderr, "  (attempting to re-compensate)\n");
        if (extra_bytes != 0) {
            saved_extra_bytes = extra_bytes;
            extra_bytes = 0;
        } else {
            extra_bytes = saved_extra_bytes;
        }
        offset = extra_bytes + static_cast<int64_t>(e.local_offset);
        if (offset < 0) {
            print_seek_before_start();
            *end_result = RC_BADERR;
            return -1;
        }
        if (seek_file_position(offset) != RC_OK) {
            *end_result = RC_EOF;
            return -1;
        }
        if (read_local_signature(offset) != 1) {
            archive_result = RC_BADERR;
            return 1;
        }
    }
    int r = read_local_header();
    if (r != RC_OK) {
        std::fprintf(stderr, "\nfile #%d:  bad local header\n", member_ordinal);
        archive_result = r;
        return 1;
    }
    if (field_failed(read_field(local_header.name_length, FIELD_FILENAME), "filename", "local")) return 1;
    release_extra_field();
    if (field_failed(read_field(local_header.extra_length, FIELD_EXTRA), "extra field", "local")) return 1;
    return 0;
}

// Asks for a new name.  False when the input ended before a name was given.
bool ask_new_name() {
    for (;;) {
        std::fprintf(stderr, "new name: ");
        std::fflush(stderr);
        char line[NAME_LIMIT + 1];
        if (read_stdin_line(line, sizeof line)) {
            size_t n = std::strlen(line);
            if (n > 0 && line[n - 1] == '\n') line[--n] = '\0';
            std::memcpy(member_name, line, n + 1);
        }
        if (member_name[0] != '\0') return true;
        // An empty name at the end of the input would be asked for forever.
        if (std::feof(stdin)) return false;
    }
}

// Maps the name and decides about an existing file.  True to extract.
bool decide_output() {
    OptionSettings &o = option_settings;
    bool typed_name = false;
    for (;;) {
        name_was_cleaned = false;
        int r = mapname(typed_name);
        if (name_was_cleaned) raise_to(archive_result, RC_WARN);
        if (r == PATH_DIR_DONE || r == PATH_SKIP) return false;
        if (r == PATH_LABEL_SKIPPED) {
            std::fprintf(stderr, "   skipping: %-22s  %svolume label\n", member_name,
                         o.label_volumes ? "hard disk " : "");
            return false;
        }
        if (r > PATH_WARN) {
            raise_to(archive_result, RC_ERR);
            return false;
        }
        const int status = existing_file_status(member_name);
        if (status < 0) {
            if (o.freshen && !typed_name) return false;
            return true;
        }
        if (o.never_overwrite) return false;
        if (status > 0 && o.update && !typed_name) return false;
        if (o.overwrite_all || o.overwrite_option) return true;
        for (;;) {
            std::fprintf(stderr, "replace %s? [y]es, [n]o, [A]ll, [N]one, [r]ename: ", member_name);
            std::fflush(stderr);
            if (!read_reply()) {
                std::fprintf(stderr, " NULL\n(assuming [N]one)\n");
                std::fflush(stderr);
                std::strcpy(output_sink.reply_buffer, "N");
                raise_to(archive_result, RC_WARN);
            }
            const char c = output_sink.reply_buffer[0];
            if (c == 'y' || c == 'Y') return true;
            if (c == 'n') return false;
            if (c == 'A') {
                o.overwrite_all = 1;
                o.never_overwrite = 0;
                return true;
            }
            if (c == 'N') {
                o.never_overwrite = 1;
                o.overwrite_all = 0;
                o.overwrite_option = 0;
                return false;
            }
            if (c == 'r' || c == 'R') {
                if (!ask_new_name()) return false;
                typed_name = true;
                break;
            }
            std::fprintf(stderr, "error:  invalid response [%c]\n", c);
        }
    }
}

// Stored data read straight from the file, in whole input blocks.
constexpr int64_t DIRECT_READ = 32 * INPUT_BLOCK;
uint8_t direct_buffer[DIRECT_READ];

// Reads whole input blocks of a stored member straight into direct_buffer
// and hands them to the sink, while the input buffer is used up at a block
// boundary.  Afterwards the input buffer holds the last block read, as if
// the blocks had passed through it; a short read leaves its last partial
// block there unread.  Only where the sink's result does not depend on how
// the data is divided: no line-end conversion.
void copy_stored_direct() {
    OutputSink &s = output_sink;
    InputBuffer &ib = input_buffer;
    while (s.write_failed == 0 && ib.in_count == 0 && ib.in_ptr == ib.in_buffer + INPUT_BLOCK &&
           compressed_left >= INPUT_BLOCK) {
        int64_t want = compressed_left < DIRECT_READ ? compressed_left : DIRECT_READ;
        want -= want % INPUT_BLOCK;
        const int64_t got = read_fd(archive_handle, direct_buffer, static_cast<size_t>(want));
        if (got <= 0) return;  // the ordinary path meets the same end
        const int64_t whole = got - got % INPUT_BLOCK;
        const int64_t rest = got - whole;
        if (rest > 0) {
            // The partial block becomes the input buffer's content, unread.
            std::memcpy(ib.in_buffer, direct_buffer + whole, static_cast<size_t>(rest));
            ib.in_position += whole + INPUT_BLOCK;
            ib.in_ptr = ib.in_buffer;
            ib.in_count = static_cast<int32_t>(rest);
        } else {
            std::memcpy(ib.in_buffer, direct_buffer + whole - INPUT_BLOCK, INPUT_BLOCK);
            ib.in_position += whole;
        }
        if (whole == 0) return;
        compressed_left -= whole;
        flush_output(direct_buffer, static_cast<size_t>(whole), false);
    }
}

// Copies a stored member into the sink: through decode_window in pieces of
// at most its size, or, once the input reaches a block boundary, straight
// from the file.
void copy_stored() {
    OutputSink &s = output_sink;
    InputBuffer &ib = input_buffer;
    const bool direct = !(current_entry != nullptr && current_entry->convert_text) && !memory_mode;
    uint32_t fill = 0;
    while (compressed_left > 0 && s.write_failed == 0) {
        if (direct && fill == 0 && ib.in_count == 0) {
            copy_stored_direct();
            if (compressed_left <= 0 || s.write_failed != 0) break;
        }
        if (ib.in_count == 0) {
            int c = refill_byte();
            if (c < 0) break;
            decode_window[fill++] = static_cast<uint8_t>(c);
            --compressed_left;
        } else {
            int64_t n = ib.in_count;
            if (n > compressed_left) n = compressed_left;
            if (n > WINDOW_SIZE - fill) n = WINDOW_SIZE - fill;
            std::memcpy(decode_window + fill, ib.in_ptr, static_cast<size_t>(n));
            ib.in_ptr += n;
            ib.in_count -= static_cast<int32_t>(n);
            compressed_left -= n;
            fill += static_cast<uint32_t>(n);
        }
        // Before going straight to the file, what was gathered goes first.
        const bool direct_next = direct && ib.in_count == 0 && ib.in_ptr == ib.in_buffer + INPUT_BLOCK &&
                                 compressed_left >= INPUT_BLOCK;
        if (fill == WINDOW_SIZE || (direct_next && fill != 0)) {
            flush_output(decode_window, fill, false);
            fill = 0;
        }
    }
    if (fill != 0 && s.write_failed == 0) flush_output(decode_window, fill, false);
}

void print_decoder_error(const char *what, const char *method_word) {
    if (option_settings.quiet)
        std::fprintf(stderr, "  error:  %s%s %s\n", what, method_word, member_name);
    else
        std::fprintf(stderr, "\n  error:  %s%s\n", what, method_word);
}

// A decoder's failure: out of memory, or invalid compressed data.
void report_decoder_failure(bool out_of_memory, const char *decoder) {
    print_decoder_error(out_of_memory ? "not enough memory to " : "invalid compressed data to ", decoder);
    member_result = out_of_memory ? RC_MEM3 : RC_ERR;
}

void print_size_report() {
    const bool warning = static_cast<int64_t>(local_header.csize) >= explode_bytes_used;
    const char *kind = warning ? "warning" : "error";
    const char *fmt =
        "%s  %s:  %ld bytes required to uncompress to %lu bytes;\n    %s      supposed to require %lu bytes%s%s%s\n";
    if (option_settings.quiet)
        std::fprintf(stderr, fmt, "", kind, static_cast<long>(explode_bytes_used), static_cast<unsigned long>(expected_size),
                     warning ? "  " : "", static_cast<unsigned long>(local_header.csize), " [", member_name, "]");
    else
        std::fprintf(stderr, fmt, "\n", kind, static_cast<long>(explode_bytes_used), static_cast<unsigned long>(expected_size),
                     warning ? "  " : "", static_cast<unsigned long>(local_header.csize), "", "", ".");
    member_result = warning ? RC_WARN : RC_ERR;
}

const char *method_word(uint16_t method) {
    switch (method) {
    case 0: return "extract";
    case 1: return "unshrink";
    case 2: case 3: case 4: case 5: return "unreduc";
    case 6: return "explod";
    case 8: return "inflat";
    default: return nullptr;
    }
}

// Decodes the member into the sink.  Returns false when no CRC check follows.
bool decode_member() {
    const OptionSettings &o = option_settings;
    const uint16_t method = local_header.method;
    const char *word = method_word(method);
    if (word == nullptr) {
        std::fprintf(stderr, "%s:  unknown compression method\n", member_name);
        member_result = RC_WARN;
        if (!o.test_only && !o.to_stdout) close_output_file();
        return false;
    }
    if (!o.test_only && !o.quiet) {
        const char *mark = "";
        if (o.auto_convert == 1) {
            if (method == 0 && expected_size == 0)
                mark = "[empty] ";
            else
                mark = current_entry->is_text ? "[text]  " : "[binary]";
        }
        std::printf("%8sing: %-22s  %s%s", word, member_name, mark, o.to_stdout ? "\r\n" : "");
        std::fflush(stdout);
    }
    int r;
    switch (method) {
    case 0: copy_stored(); break;
    case 1:
        r = unshrink();
        if (r != RC_OK) report_decoder_failure(r == RC_MEM3, "unshrink");
        break;
    case 6:
        r = explode();
        if (r == 5)
            print_size_report();
        else if (r != 0)
            report_decoder_failure(r == 3, "explode");
        break;
    case 8:
        r = inflate();
        if (r != 0) report_decoder_failure(r == 3, "inflate");
        break;
    default: unreduce(); break;
    }
    return true;
}

void check_crc() {
    const OptionSettings &o = option_settings;
    const uint32_t crc = ~output_sink.running_crc;
    if (crc == local_header.crc) {
        if (o.test_only) {
            if (!o.quiet) std::printf(" OK\n");
        } else if (o.quiet == 0 && member_result == RC_OK) {
            std::printf("\n");
        }
        return;
    }
    if (o.quiet) std::fprintf(stderr, "%-22s ", member_name);
    std::fprintf(stderr, " bad CRC %08lx  (should be %08lx)\n", static_cast<unsigned long>(crc),
                 static_cast<unsigned long>(local_header.crc));
    std::fflush(stderr);
    member_result = RC_ERR;
}

// Pass 2 for one member.
After process_member(int *end_result) {
    const OptionSettings &o = option_settings;
    int located = locate_local_header(end_result);
    if (located < 0) return After::end_run;
    if (located > 0) return After::next_member;

    // The member's bytes: its local header up to the end of its declared
    // data (never past the end of the file).
    const int64_t header_start = input_file_offset() - LOCAL_HEADER_LEN - local_header.name_length -
                                 local_header.extra_length;
    const int64_t data_start = input_file_offset();
    int64_t declared_end = data_start + static_cast<int64_t>(local_header.csize);
    if (declared_end > archive_size) declared_end = archive_size;
    if (overlaps_used_range(header_start, declared_end > header_start ? declared_end : header_start + 1)) {
        std::fprintf(stderr, "file #%d:  %s overlaps the data of an earlier member; skipped\n", member_ordinal,
                     member_name);
        raise_to(archive_result, RC_ERR);
        return After::next_member;
    }

    if (!o.test_only && !o.to_stdout && !decide_output()) return After::next_member;

    OutputSink &s = output_sink;
    s.write_failed = 0;
    reset_bit_reader();
    s.running_crc = 0xFFFFFFFFu;
    s.new_member = true;
    member_result = RC_OK;
    bool opened = true;
    if (o.test_only) {
        if (!o.quiet) {
            std::printf("%8sing: %-22s  %s%s", "test", member_name, "", "");
            std::fflush(stdout);
        }
    } else if (o.to_stdout) {
        s.out_fd = 1;
    } else if (open_output_file() != 0) {
        member_result = RC_DISK;
        opened = false;
    }

    if (opened && decode_member()) {
        if (s.write_failed == 2) {
            member_result = RC_DISK;
            if (!o.test_only && !o.to_stdout) {
                close_fd(s.out_fd);
                s.out_fd = -1;
            }
        } else {
            if (s.write_failed == 1) member_result = RC_WARN;
            if (!o.test_only && !o.to_stdout) close_output_file();
            if (member_result <= RC_WARN) check_crc();
        }
    }
    if (opened) {
        // Record what the decoder really read, so that a damaged size field
        // does not make later, intact members look overlapping.
        int64_t consumed = static_cast<int64_t>(local_header.csize) - (compressed_left > 0 ? compressed_left : 0);
        int64_t end = data_start + consumed;
        if (end > archive_size) end = archive_size;
        used_ranges[header_start] = end > header_start ? end : header_start + 1;
    }
    if (member_result != RC_OK) raise_to(archive_result, member_result);
    if (s.write_failed == 2) {
        *end_result = archive_result;
        return After::end_run;
    }
    return After::next_member;
}

}  // namespace

int extract_members() {
    const OptionSettings &o = option_settings;
    if (!build_crc32_table()) return RC_MEM2;
    begin_file_system_run();
    include_hits = include_count >= 1 ? static_cast<uint8_t *>(std::calloc(static_cast<size_t>(include_count), 1)) : nullptr;
    exclude_hits = exclude_count >= 1 ? static_cast<uint8_t *>(std::calloc(static_cast<size_t>(exclude_count), 1)) : nullptr;
    archive_result = RC_OK;
    skipped_count = 0;
    saved_extra_bytes = 0;
    member_ordinal = -1;
    used_ranges.clear();

    uint32_t entries_left = end_central_record.total_entries;
    int block_base = 0;
    while (entries_left != 0) {
        const int block_fill = fill_block(entries_left);

        InputBuffer &ib = input_buffer;
        const int64_t saved_position = ib.in_position;
        const int64_t saved_ptr = ib.in_ptr - ib.in_buffer;
        const int32_t saved_count = ib.in_count;

        for (int j = 0; j < block_fill; ++j) {
            current_entry = &entry_block[j];
            member_ordinal = block_base + j;
            int end_result = RC_OK;
            if (process_member(&end_result) == After::end_run) {
                release_run();
                current_entry = nullptr;
                return end_result;
            }
        }

        if (seek_fd(archive_handle, saved_position) >= 0) (void)read_fd(archive_handle, ib.in_buffer, INPUT_BLOCK);
        ib.in_position = saved_position;
        ib.in_ptr = ib.in_buffer + saved_ptr;
        ib.in_count = saved_count;
        block_base += BLOCK_MEMBERS;
    }
    current_entry = nullptr;

    for (int i = 0; include_hits && i < include_count; ++i)
        if (!include_hits[i]) std::fprintf(stderr, "caution: filename not matched:  %s\n", include_list[i]);
    for (int i = 0; exclude_hits && i < exclude_count; ++i)
        if (!exclude_hits[i]) std::fprintf(stderr, "caution: excluded filename not matched:  %s\n", exclude_list[i]);
    release_run();

    uint8_t sig[SIGNATURE_LEN];
    const bool got = read_bytes(sig, SIGNATURE_LEN) == SIGNATURE_LEN;
    if (!got) archive_result = RC_EOF;
    if (!got || !is_signature(sig, end_signature)) {
        std::fprintf(stderr, "\nnote:  didn't find end-of-central-dir signature at end of central dir.\n");
        std::fputs(transfer_hint, stderr);
        raise_to(archive_result, RC_WARN);
    }

    const int processed = member_ordinal + 1;
    if (o.test_only && o.quiet < 2) {
        if (archive_result != RC_OK)
            std::printf("At least one %serror was detected in %s.\n", archive_result == RC_WARN ? "warning-" : "",
                        archive_name);
        else if (processed == 0)
            std::printf("Caution:  zero files tested in %s.\n", archive_name);
        else if (o.process_all && skipped_count == 0)
            std::printf("No errors detected in compressed data of %s.\n", archive_name);
        else
            std::printf("No errors detected in %s for the %d file%s tested.\n", archive_name, processed,
                        processed == 1 ? "" : "s");
        if (skipped_count != 0)
            std::printf("%d file%s skipped because of unsupported compression or encoding.\n", skipped_count,
                        skipped_count == 1 ? "" : "s");
    }
    if (processed == 0 && archive_result <= RC_WARN) return RC_FIND;
    if (skipped_count != 0 && archive_result == RC_OK) return RC_WARN;
    return archive_result;
}

}  // namespace corvix
