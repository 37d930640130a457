// The output sink: every decompressed byte passes through flush_output,
// which keeps the member's CRC-32 and, unless testing, writes the bytes to
// the member's file or to standard output, converting line ends to CR LF for
// members marked for text conversion.
#include <cstdio>
#include <cstring>

#include "extract/extract.h"
#include "os2/system.h"

namespace corvix {

uint8_t decode_window[WINDOW_SIZE];
OutputSink output_sink = [] {
    OutputSink s{};
    s.out_fd = -1;
    return s;
}();

bool read_reply() {
    return read_stdin_line(output_sink.reply_buffer, sizeof output_sink.reply_buffer);
}

// Converts line ends of one chunk into `out`; returns the bytes emitted.
// A CR at the chunk's end leaves cr_pending so that an LF opening the next
// chunk does not make a second pair.
static size_t convert_line_ends(const uint8_t *data, size_t length, uint8_t *out) {
    OutputSink &s = output_sink;
    if (s.new_member) {
        s.new_member = false;
        s.cr_pending = false;
    }
    size_t i = 0;
    if (length > 0 && data[0] == '\n' && s.cr_pending) i = 1;
    s.cr_pending = false;
    uint8_t *o = out;
    for (; i < length; ++i) {
        const uint8_t c = data[i];
        if (c == '\r') {
            *o++ = '\r';
            *o++ = '\n';
            if (i + 1 == length)
                s.cr_pending = true;
            else if (data[i + 1] == '\n')
                ++i;
        } else if (c == '\n') {
            *o++ = '\r';
            *o++ = '\n';
        } else {
            *o++ = c;
        }
    }
    return static_cast<size_t>(o - out);
}

// Appends to the memory target of an extra-field decompression.
static int flush_to_memory(const uint8_t *data, size_t length) {
    OutputSink &s = output_sink;
    if (s.memory_output_count + length <= s.memory_target_size)
        std::memcpy(s.memory_target + s.memory_output_count, data, length);
    s.memory_output_count += length;
    return RC_OK;
}

int flush_output(const uint8_t *data, size_t length, bool use_unshrink_buffer) {
    if (memory_mode) return flush_to_memory(data, length);
    OutputSink &s = output_sink;
    s.running_crc = crc32_update(s.running_crc, data, length);
    if (option_settings.test_only || length == 0) return RC_OK;
    if (s.write_failed != 0) return RC_DISK;

    const uint8_t *out = data;
    size_t out_length = length;
    if (current_entry != nullptr && current_entry->convert_text) {
        uint8_t *target = use_unshrink_buffer ? s.unshrink_conversion_buffer : s.conversion_buffer;
        out_length = convert_line_ends(data, length, target);
        if (out_length == 0) return RC_OK;
        out = target;
    }
    if (option_settings.to_stdout) std::fflush(stdout);
    if (write_fd(s.out_fd, out, out_length) == out_length) return RC_OK;

    if (option_settings.to_stdout) return RC_OK;
    std::fprintf(stderr, "\n%s:  write error (disk full?).  Continue? (y/n/^C) ", member_name);
    std::fflush(stderr);
    bool got = read_reply();
    s.write_failed = (got && s.reply_buffer[0] == 'y') ? 1 : 2;
    return RC_DISK;
}

int open_output_file() {
    FileStatus status;
    // The overwrite decision has just looked at the same path.
    if (link_status_again(member_name, &status)) {
        if (status.is_symlink) {
            // Never write through a link: replace it by a plain file.
            remove_file(member_name);
        } else if (!status.writable) {
            make_writable(member_name);
        }
    }
    output_sink.out_fd = open_write(member_name);
    if (output_sink.out_fd < 0) {
        std::fprintf(stderr, "\nerror:  cannot create %s\n", member_name);
        return 1;
    }
    return 0;
}

}  // namespace corvix
