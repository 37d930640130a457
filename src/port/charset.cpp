// Character-set conversion through iconv, keeping what does not convert.
#include <iconv.h>
#include <langinfo.h>

#include <cerrno>

#include "port/port.h"

namespace corvix {

namespace {

iconv_t as_iconv(void *handle) { return static_cast<iconv_t>(handle); }

}  // namespace

const char *locale_charset() {
    const char *codeset = nl_langinfo(CODESET);
    return codeset != nullptr && *codeset != '\0' ? codeset : "ANSI_X3.4-1968";
}

CharsetConverter::~CharsetConverter() {
    if (handle_ != nullptr) iconv_close(as_iconv(handle_));
}

bool CharsetConverter::open(const char *to, const char *from) {
    if (handle_ != nullptr) iconv_close(as_iconv(handle_));
    handle_ = nullptr;
    const iconv_t h = iconv_open(to, from);
    if (h == reinterpret_cast<iconv_t>(-1)) return false;
    handle_ = h;
    return true;
}

std::string CharsetConverter::convert(const char *text, size_t length) {
    std::string out;
    if (handle_ == nullptr) return std::string(text, length);
    const iconv_t h = as_iconv(handle_);
    iconv(h, nullptr, nullptr, nullptr, nullptr);
    out.reserve(length * 2 + 8);
    char chunk[256];
    char *in = const_cast<char *>(text);
    size_t in_left = length;
    while (in_left > 0) {
        char *to = chunk;
        size_t to_left = sizeof chunk;
        const size_t r = iconv(h, &in, &in_left, &to, &to_left);
        out.append(chunk, static_cast<size_t>(to - chunk));
        if (r != static_cast<size_t>(-1)) continue;
        if (errno == E2BIG) continue;
        // EILSEQ (no character, or none in the target) or EINVAL (cut
        // short at the end): the byte stays as it is.
        out.push_back(*in);
        ++in;
        --in_left;
        iconv(h, nullptr, nullptr, nullptr, nullptr);
    }
    // A stateful target set may need its closing sequence.
    char *to = chunk;
    size_t to_left = sizeof chunk;
    iconv(h, nullptr, nullptr, &to, &to_left);
    out.append(chunk, static_cast<size_t>(to - chunk));
    return out;
}

bool charset_known(const char *charset) {
    CharsetConverter c;
    return c.open(locale_charset(), charset);
}

}  // namespace corvix
