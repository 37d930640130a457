// The run's report: the text form of every message, member line and
// question of an extraction run, on the call's streams.
#include <cstdarg>
#include <cstdio>

#include "extract/extract.h"

namespace corvix {

// Settles the held output before formatting, so the message follows whatever was waiting; when
// settle() returns false the message is dropped.
void RunReport::error(const char *format, ...) {
    if (!settle()) return;
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(err_, format, arguments);
    va_end(arguments);
}

// Leaves out settle(), so it still prints once settling has ended the run, and may come out ahead
// of held output.
void RunReport::error_now(const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(err_, format, arguments);
    va_end(arguments);
}

void RunReport::say(const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(out_, format, arguments);
    va_end(arguments);
}

bool RunReport::ask(char (&reply)[9], const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(err_, format, arguments);
    va_end(arguments);
    // A prompt without a newline can sit in the stream's buffer; flushing shows it before the read
    // below waits for the reply.
    std::fflush(err_);
    return read_reply(in_, reply);
}

bool RunReport::ask_line(char *line, size_t size, const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(err_, format, arguments);
    va_end(arguments);
    std::fflush(err_);
    return read_line(in_, line, static_cast<int>(size));
}

}  // namespace corvix
