// The output sink: every decompressed byte passes through it, which keeps
// the member's CRC-32 and, unless testing, writes the bytes to the member's
// file or to standard output, converting line ends to CR LF for members
// marked for text conversion.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "extract/extract.h"

namespace corvix {

namespace {
// Text is converted in pieces of at most this many bytes, whatever the
// decoder hands on at once; each piece at most doubles.
constexpr size_t CONVERSION_CHUNK = 32768;
}  // namespace

bool read_reply(FILE *in, char (&reply)[9]) { return read_line(in, reply, sizeof reply); }

OutputSink::~OutputSink() { std::free(conversion_); }

bool OutputSink::allocate() {
    if (conversion_ == nullptr) conversion_ = static_cast<uint8_t *>(std::malloc(2 * CONVERSION_CHUNK + 1));
    return conversion_ != nullptr;
}

void OutputSink::begin_member(int fd, bool convert_text, const char *name, uint64_t expected_size) {
    fd_ = fd;
    kept_ = nullptr;
    convert_ = convert_text;
    name_ = name;
    running_crc_ = 0xFFFFFFFFu;
    expected_ = expected_size;
    produced_ = 0;
    overflowed_ = false;
    new_member_ = true;
    cr_pending_ = false;
    write_failure_ = WriteFailure::none;
}

// Converts line ends of one chunk into `out`; returns the bytes emitted.
// A CR at the chunk's end leaves cr_pending so that an LF opening the next
// chunk does not make a second pair.
size_t OutputSink::convert_line_ends(const uint8_t *data, size_t length, uint8_t *out) {
    if (new_member_) {
        new_member_ = false;
        cr_pending_ = false;
    }
    size_t i = 0;
    if (length > 0 && data[0] == '\n' && cr_pending_) i = 1;
    cr_pending_ = false;
    uint8_t *o = out;
    for (; i < length; ++i) {
        const uint8_t c = data[i];
        if (c == '\r') {
            *o++ = '\r';
            *o++ = '\n';
            if (i + 1 == length)
                cr_pending_ = true;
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

// Writes one piece; false once writing has failed.
bool OutputSink::write(const uint8_t *data, size_t n) {
    const Options &o = settings_.options;
    if (o.to_stdout) std::fflush(settings_.io.out);
    errno = 0;
    if (write_fd(fd_, data, n) == n) return true;
    if (o.to_stdout) {
        // A full device or a closed pipe: nothing further can be written.
        const char *const why = errno != 0 ? std::strerror(errno) : "nothing written";
        const LentReport report(report_, settings_);
        report->error_now("\nerror:  write error on standard output (%s)\n", why);
        report->flush_err();
        write_failure_ = WriteFailure::stop;
        return false;
    }
    write_failure_ = ask_after_failed_write(name_);
    return false;
}

WriteFailure OutputSink::ask_after_failed_write(const char *name) const {
    // After whatever output waits to be settled before it; not asked when
    // the run ended there.
    const LentReport report(report_, settings_);
    if (!report->settle()) return WriteFailure::stop;
    char reply[9];
    const bool got =
        report->ask(reply, "\n%s:  write error (disk full?).  Continue? (y/n/^C) ", report->show(name).c_str());
    return (got && reply[0] == 'y') ? WriteFailure::go_on : WriteFailure::stop;
}

bool OutputSink::write_kept() {
    std::string *const kept = kept_;
    kept_ = nullptr;
    if (write_failure_ != WriteFailure::none) return false;
    if (kept == nullptr || kept->empty()) return true;
    const bool written = write(reinterpret_cast<const uint8_t *>(kept->data()), kept->size());
    kept->clear();
    return written;
}

bool OutputSink::put(const uint8_t *data, size_t length) { return take(data, length, true); }

bool OutputSink::take(const uint8_t *data, size_t length, bool count_crc) {
    if (overflowed_ || write_failure_ != WriteFailure::none) return false;
    // Past the declared size nothing is taken, and the decoder stops.
    const uint64_t room = expected_ > produced_ ? expected_ - produced_ : 0;
    produced_ += length;
    if (length > room) {
        overflowed_ = true;
        length = static_cast<size_t>(room);
    }
    if (count_crc) running_crc_ = crc32_update(running_crc_, data, length);
    if (kept_ != nullptr) {
        kept_->append(reinterpret_cast<const char *>(data), length);
        return !overflowed_;
    }
    if (!settings_.options.test_only && length != 0 && !write_converted(data, length)) return false;
    return !overflowed_;
}

void OutputSink::adopt(uint64_t produced, bool overflowed, uint32_t running_crc) {
    produced_ = produced;
    overflowed_ = overflowed;
    running_crc_ = running_crc;
}

// Writes a piece, converting its line ends when the member wants it.
bool OutputSink::write_converted(const uint8_t *data, size_t length) {
    if (!convert_) return write(data, length);
    for (size_t done = 0; done < length;) {
        const size_t piece = length - done < CONVERSION_CHUNK ? length - done : CONVERSION_CHUNK;
        const size_t out_length = convert_line_ends(data + done, piece, conversion_);
        done += piece;
        if (out_length != 0 && !write(conversion_, out_length)) return false;
    }
    return true;
}

}  // namespace corvix
