// Text made safe for the terminal: control characters shown, never sent.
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

}  // namespace

std::string visible(const char *text, size_t length, bool utf8, TextKind kind) {
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    std::string out;
    out.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = p[i];
        if (c < 0x20 || c == 0x7F) {
            // Any other kind shows these two as ^J and ^I, which keeps the result on one line.
            if (kind == TextKind::comment && (c == '\n' || c == '\t')) {
                out.push_back(static_cast<char>(c));
            } else if (kind == TextKind::comment && c == '\r') {
                // dropped: the comment's lines end in LF alone
            } else {
                caret(out, c);
            }
        } else if (utf8 && c == 0xC2 && i + 1 < length && p[i + 1] >= 0x80 && p[i + 1] <= 0x9F) {
            // U+0080 to U+009F are C2 80 to C2 9F in UTF-8; both bytes are escaped, and ++i
            // consumes the second.
            octal(out, c);
            octal(out, p[++i]);
        } else if (!utf8 && c >= 0x80 && c <= 0x9F) {
            // In UTF-8 text such bytes also continue ordinary characters (C3 89), so only other
            // text escapes them singly.
            octal(out, c);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

}  // namespace corvix
