// Text made safe for the terminal: control characters shown, never sent.
//
// Printable ASCII is copied in runs.  A byte from 0x80 up starts what the
// locale's charset makes of it: a character printed as it is, a C1
// control, or no character at all; the last two are shown in octal, byte
// by byte, so that a terminal that reads 8-bit controls sees none.  An
// invalid byte is escaped alone and the text is read on from the next
// byte, so every byte of a broken sequence is escaped and a character
// after it is kept.
#include <cwchar>

#include "base/base.h"

namespace corvix {

namespace {

void caret(std::string &out, unsigned char c) {
    out.push_back('^');
    // ESC, 0x1B, becomes ^[ (0x5B); DEL plus 0x40 would leave ASCII, so it gets ^? instead.
    out.push_back(c == 0x7F ? '?' : static_cast<char>(c + 0x40));
}

void octal(std::string &out, unsigned char c) {
    out.push_back('\\');
    // Three digits every time, so a digit that follows in the text stays separate: 0x9B gives
    // \233.
    out.push_back(static_cast<char>('0' + (c >> 6)));
    out.push_back(static_cast<char>('0' + ((c >> 3) & 7)));
    out.push_back(static_cast<char>('0' + (c & 7)));
}

bool is_c1(uint32_t code) { return code >= 0x80 && code <= 0x9F; }

// What the bytes at a byte from 0x80 up are: a character of `length`
// bytes, printed as they are unless `control`; a length of 0 when the
// first byte is no character (or starts none).
struct Character {
    size_t length;
    bool control;
};

// The UTF-8 character at `p`, of at most `left` bytes, checked strictly:
// the second byte's range rules out overlong forms, surrogates and code
// points above U+10FFFF, the later bytes must be continuation bytes.
Character utf8_character(const unsigned char *p, size_t left) {
    const unsigned char lead = p[0];
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the second byte's range
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // below: overlong
        if (lead == 0xED) high = 0x9F;  // above: U+D800 to U+DFFF
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;   // below: overlong
        if (lead == 0xF4) high = 0x8F;  // above: past U+10FFFF
    } else {
        return {0, false};  // a continuation byte, C0, C1 or F5 to FF
    }
    if (left < length || p[1] < low || p[1] > high) return {0, false};
    for (size_t k = 2; k < length; ++k)
        if ((p[k] & 0xC0) != 0x80) return {0, false};
    return {length, lead == 0xC2 && p[1] <= 0x9F};
}

// The character at `p` in the C library's current locale.  Its wide
// characters are Unicode code points (as in glibc and musl), so the C1
// controls are found whatever bytes encode them.
Character locale_character(const unsigned char *p, size_t left, std::mbstate_t &state) {
    wchar_t wide = 0;
    const size_t length = std::mbrtowc(&wide, reinterpret_cast<const char *>(p), left, &state);
    if (length == 0 || length == static_cast<size_t>(-1) || length == static_cast<size_t>(-2)) {
        state = std::mbstate_t{};  // undefined after an error
        return {0, false};
    }
    return {length, (length == 1 && is_c1(p[0])) || is_c1(static_cast<uint32_t>(wide))};
}

Character high_character(const unsigned char *p, size_t left, PrintCharset charset, std::mbstate_t &state) {
    switch (charset) {
        case PrintCharset::ascii: return {0, false};
        case PrintCharset::single_byte: return {1, is_c1(p[0])};
        case PrintCharset::utf8: return utf8_character(p, left);
        case PrintCharset::other: return locale_character(p, left, state);
    }
    return {0, false};
}

}  // namespace

std::string visible(const char *text, size_t length, PrintCharset charset, TextKind kind) {
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    std::string out;
    out.reserve(length);
    std::mbstate_t state{};
    size_t i = 0;
    while (i < length) {
        const size_t run_start = i;
        while (i < length && p[i] >= 0x20 && p[i] < 0x7F) ++i;
        out.append(text + run_start, i - run_start);
        if (i == length) break;
        const unsigned char c = p[i];
        if (c < 0x80) {
            if (kind == TextKind::comment && (c == '\n' || c == '\t')) {
                out.push_back(static_cast<char>(c));
            } else if (kind == TextKind::comment && c == '\r') {
                // dropped: the comment's lines end in LF alone
            } else {
                caret(out, c);
            }
            ++i;
            continue;
        }
        const Character character = high_character(p + i, length - i, charset, state);
        if (character.length == 0) {
            octal(out, p[i++]);
        } else if (character.control) {
            for (size_t k = 0; k < character.length; ++k) octal(out, p[i++]);
        } else {
            out.append(text + i, character.length);
            i += character.length;
        }
    }
    return out;
}

}  // namespace corvix
