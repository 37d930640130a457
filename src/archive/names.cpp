// Member names as used: the character set a stored name is in, its
// conversion to the locale's, and -L's lower-casing of characters.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>

#include "archive/archive.h"

namespace corvix {

namespace {

constexpr uint8_t UNICODE_PATH_VERSION = 1;
constexpr uint32_t UNICODE_PATH_HEADER_LEN = 5;  // version, the stored name's CRC-32; the name follows
constexpr const char *DEFAULT_OEM_CHARSET = "CP437";

bool all_ascii(const char *text, size_t length) {
    // Eight bytes at a time: names are mostly short and plain.
    uint64_t high = 0;
    size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        uint64_t word;
        std::memcpy(&word, text + i, 8);
        high |= word;
    }
    for (; i < length; ++i) high |= static_cast<unsigned char>(text[i]);
    return (high & 0x8080808080808080ull) == 0;
}

// What a Unicode Path block's data says: its name's CRC-32 and the name
// (UTF-8), or false when it is not well-formed.
bool read_unicode_path(const uint8_t *data, uint32_t size, uint32_t *crc, std::string *name) {
    if (size < UNICODE_PATH_HEADER_LEN) return false;
    FieldCursor f(data, size);
    if (f.u8() != UNICODE_PATH_VERSION) return false;
    const uint32_t name_crc = f.u32();
    const char *text = reinterpret_cast<const char *>(f.data());
    const size_t text_length = f.left();
    if (text_length == 0 || text_length > MEMBER_NAME_CAPACITY || std::memchr(text, '\0', text_length) != nullptr)
        return false;
    *crc = name_crc;
    name->assign(text, text_length);
    return true;
}

// The UTF-8 name of a Unicode Path field that belongs to the stored name.
bool unicode_path(const NameOrigin &origin, const uint8_t *name_bytes, std::string *name) {
    uint32_t crc = 0;
    if (!read_unicode_path(origin.unicode_path, origin.unicode_path_size, &crc, name)) return false;
    // A field for a name of an earlier version of the member (its CRC
    // stale) is no longer its name.
    const uint32_t stored_crc = origin.stored->cut ? origin.stored->cut_crc
                                                   : ~crc32_update(0xFFFFFFFFu, name_bytes, origin.stored->length);
    return crc == stored_crc;
}

// Lower-cases every character that upper-casing leaves alone (a capital,
// or one without case), as the byte tables do in single-byte locales.
void lower_characters(std::string &name, const CaseTables &tables) {
    if (MB_CUR_MAX == 1 || all_ascii(name.data(), name.size())) {
        for (char &c : name) {
            const int b = static_cast<unsigned char>(c);
            if (tables.not_lower(b)) c = static_cast<char>(tables.to_lower(b));
        }
        return;
    }
    std::string out;
    out.reserve(name.size());
    std::mbstate_t in_state{}, out_state{};
    const char *p = name.data();
    const char *const end = p + name.size();
    char buffer[MB_LEN_MAX];
    while (p < end) {
        wchar_t wc;
        const size_t n = std::mbrtowc(&wc, p, static_cast<size_t>(end - p), &in_state);
        if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2) || n == 0) {
            // Not a character here: the byte stays.
            out.push_back(*p++);
            in_state = std::mbstate_t{};
            continue;
        }
        const wint_t lowered = std::towupper(static_cast<wint_t>(wc)) == static_cast<wint_t>(wc)
                                   ? std::towlower(static_cast<wint_t>(wc))
                                   : static_cast<wint_t>(wc);
        const size_t m = std::wcrtomb(buffer, static_cast<wchar_t>(lowered), &out_state);
        if (m == static_cast<size_t>(-1)) {
            out.append(p, n);
            out_state = std::mbstate_t{};
        } else {
            out.append(buffer, m);
        }
        p += n;
    }
    name.swap(out);
}

// Copies `text` into a name, cut at a character's start when it is too long.
void store_name(const std::string &text, MemberName &name) {
    size_t n = text.size();
    if (n > MEMBER_NAME_CAPACITY) {
        n = MEMBER_NAME_CAPACITY;
        // Not inside a UTF-8 sequence.
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    }
    std::memcpy(name, text.data(), n);
    name[n] = '\0';
}

}  // namespace

bool unicode_path_name(const ExtraSummary &extra, std::string *name) {
    uint32_t crc = 0;
    return read_unicode_path(extra.unicode_path.data, extra.unicode_path.size, &crc, name);
}

NameDecoder::NameDecoder(const CaseTables &tables, const char *oem_charset)
    : tables_(tables),
      oem_charset_(oem_charset != nullptr ? oem_charset : DEFAULT_OEM_CHARSET),
      locale_utf8_(locale_is_utf8()) {}

std::string NameDecoder::convert(const char *text, size_t length, Charset charset, const char *to) {
    if (charset == Charset::stored || all_ascii(text, length) ||
        (charset == Charset::utf8 && (to != nullptr || locale_utf8_)))
        return std::string(text, length);
    Converter &c = charset == Charset::utf8 ? from_utf8_ : to != nullptr ? oem_to_utf8_ : from_oem_;
    if (!c.tried) {
        c.tried = true;
        c.converter.open(to != nullptr ? to : locale_charset(), charset == Charset::utf8 ? "UTF-8" : oem_charset_);
    }
    // Without the conversion the name stays as stored.
    return c.converter.convert(text, length);
}

namespace {

// In a name made on MS-DOS, OS/2 or Windows, the backslash separates
// folders.  Only in text whose characters are known (UTF-8, or plain
// ASCII): in some code pages the byte 0x5C is also the second byte of a
// letter.
void backslashes_to_slashes(char *text, size_t length) {
    std::replace(text, text + length, '\\', '/');
}

}  // namespace

void NameDecoder::decode_stored(MemberName &name, const NameOrigin &origin, std::string *stored_copy) {
    // The name as C text: a NUL read with it ends it.
    const void *nul = std::memchr(name, '\0', origin.stored->length);
    const size_t stored_length = nul != nullptr ? static_cast<size_t>(static_cast<const char *>(nul) - name)
                                                : origin.stored->length;
    const bool dos = oem_host(origin.made_by_host);
    std::string text;
    if (origin.unicode_path_size != 0 && unicode_path(origin, reinterpret_cast<const uint8_t *>(name), &text)) {
        if (dos) backslashes_to_slashes(text.data(), text.size());
        text = convert(text.data(), text.size(), Charset::utf8);
    } else {
        const Charset charset = (origin.gp_flags & GPF_UTF8) != 0 ? Charset::utf8
                                : dos                                  ? Charset::oem
                                                                       : Charset::stored;
        const bool backslashes = dos && std::memchr(name, '\\', stored_length) != nullptr;
        // The common case, plain ASCII, is used as it stands.
        if (!origin.lowercase && !origin.label && (charset == Charset::stored || all_ascii(name, stored_length))) {
            if (stored_copy != nullptr) {
                if (backslashes)
                    stored_copy->assign(name, stored_length);
                else
                    stored_copy->clear();
            }
            if (backslashes) backslashes_to_slashes(name, stored_length);
            return;
        }
        if (backslashes) {
            // Found among the name's characters, in UTF-8.
            text = charset == Charset::utf8 ? std::string(name, stored_length)
                                            : convert(name, stored_length, charset, "UTF-8");
            backslashes_to_slashes(text.data(), text.size());
            text = convert(text.data(), text.size(), Charset::utf8);
        } else {
            text = convert(name, stored_length, charset);
        }
    }
    if (origin.lowercase) lower_characters(text, tables_);
    if (origin.label && text.size() > 8 && text[8] == '.') text.erase(8, 1);
    if (stored_copy != nullptr) {
        if (text == name)
            stored_copy->clear();
        else
            stored_copy->assign(name, stored_length);
    }
    store_name(text, name);
}

}  // namespace corvix
