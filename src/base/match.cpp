// Shell-style name patterns and the selection of members by the include and
// exclude lists.
//
// match_rest returns MatchRest::never when an inner '*' ran out of name: no
// later start of an enclosing '*' can match either, so the enclosing loops
// stop at once and the search stays one pass of the name per star.
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <vector>

#include "base/base.h"

namespace corvix {

namespace {

// Characters of a name or pattern in a multibyte locale: the wide
// characters, a byte that is none standing for itself above Unicode.
constexpr uint32_t NOT_A_CHARACTER = 0x110000;

inline int fold_char(unsigned char c, const CaseTables *fold) {
    return fold != nullptr ? fold->to_lower(c) : c;
}
inline uint32_t fold_char(uint32_t c, const CaseTables *fold) {
    return fold != nullptr && c < NOT_A_CHARACTER ? static_cast<uint32_t>(std::towlower(static_cast<wint_t>(c))) : c;
}

// Matches a set whose bytes run from `set` up to (not including) `close`.
// Returns true when the name's byte c is one of its candidates.
bool set_contains(const unsigned char *set, const unsigned char *close, unsigned char c,
                  const CaseTables *fold) {
    const int target = fold_char(c, fold);
    bool literal = set < close && *set == '-';
    int range_start = -1;
    for (const unsigned char *p = set; p < close; ++p) {
        if (!literal && *p == '\\') {
            literal = true;
            continue;
        }
        if (!literal && *p == '-') {
            range_start = p > set ? p[-1] : -1;
            continue;
        }
        // *p is a set member.
        if (p + 1 < close && p[1] == '-') {
            literal = false;
            range_start = -1;
            continue;
        }
        const int low = range_start >= 0 ? range_start : *p;
        for (int candidate = low; candidate <= *p; ++candidate)
            if (fold_char(static_cast<unsigned char>(candidate), fold) == target) return true;
        literal = false;
        range_start = -1;
    }
    return false;
}

// The same for characters: a range holds c, or under -C its other case.
bool set_contains(const uint32_t *set, const uint32_t *close, uint32_t c, const CaseTables *fold) {
    const uint32_t lower = fold_char(c, fold);
    const uint32_t upper =
        fold != nullptr && c < NOT_A_CHARACTER ? static_cast<uint32_t>(std::towupper(static_cast<wint_t>(c))) : c;
    bool literal = set < close && *set == '-';
    bool ranged = false;
    uint32_t range_start = 0;
    for (const uint32_t *p = set; p < close; ++p) {
        if (!literal && *p == '\\') {
            literal = true;
            continue;
        }
        if (!literal && *p == '-') {
            ranged = p > set;
            if (ranged) range_start = p[-1];
            continue;
        }
        if (p + 1 < close && p[1] == '-') {
            literal = false;
            ranged = false;
            continue;
        }
        const uint32_t low = ranged ? range_start : *p;
        for (uint32_t candidate : {c, lower, upper})
            if (candidate >= low && candidate <= *p) return true;
        literal = false;
        ranged = false;
    }
    return false;
}

template <typename Char>
MatchRest match_chars(const Char *pattern, const Char *name, const CaseTables *fold) {
    for (;;) {
        const Char p = *pattern;
        if (p == '\0') return *name == '\0' ? MatchRest::yes : MatchRest::no;
        if (p == '?') {
            if (*name == '\0') return MatchRest::no;
            ++pattern;
            ++name;
            continue;
        }
        if (p == '*') {
            ++pattern;
            if (*pattern == '\0') return MatchRest::yes;
            for (; *name; ++name) {
                const MatchRest r = match_chars(pattern, name, fold);
                if (r != MatchRest::no) return r;
            }
            return MatchRest::never;
        }
        if (p == '[') {
            if (*name == '\0') return MatchRest::no;
            const Char *set = pattern + 1;
            bool negated = false;
            if (*set == '!' || *set == '^') {
                negated = true;
                ++set;
            }
            const Char *close = set;
            bool escaped = false;
            for (;; ++close) {
                if (*close == '\0') return MatchRest::no;
                if (escaped) {
                    escaped = false;
                } else if (*close == '\\') {
                    escaped = true;
                } else if (*close == ']') {
                    break;
                }
            }
            const bool hit = set_contains(set, close, *name, fold);
            if (hit == negated) return MatchRest::no;
            pattern = close + 1;
            ++name;
            continue;
        }
        if (p == '\\') {
            if (pattern[1] == '\0') return MatchRest::no;
            ++pattern;
        }
        if (*name == '\0' || fold_char(*pattern, fold) != fold_char(*name, fold)) return MatchRest::no;
        ++pattern;
        ++name;
    }
}

bool all_ascii(const char *text) {
    for (; *text; ++text)
        if (static_cast<unsigned char>(*text) >= 0x80) return false;
    return true;
}

// The characters of a text in the current locale, 0-terminated.
std::vector<uint32_t> characters_of(const char *text) {
    std::vector<uint32_t> out;
    std::mbstate_t state{};
    const char *p = text;
    const char *const end = text + std::strlen(text);
    while (p < end) {
        wchar_t wc;
        const size_t n = std::mbrtowc(&wc, p, static_cast<size_t>(end - p), &state);
        if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2) || n == 0) {
            out.push_back(NOT_A_CHARACTER + static_cast<unsigned char>(*p++));
            state = std::mbstate_t{};
            continue;
        }
        out.push_back(static_cast<uint32_t>(wc));
        p += n;
    }
    out.push_back(0);
    return out;
}

}  // namespace

MatchRest match_rest(const char *pattern_text, const char *name_text, const CaseTables *fold) {
    // In a multibyte locale, '?', sets and -C work on characters; names
    // and patterns in ASCII alone are the same either way.
    if (MB_CUR_MAX > 1 && !(all_ascii(pattern_text) && all_ascii(name_text))) {
        const std::vector<uint32_t> pattern = characters_of(pattern_text);
        const std::vector<uint32_t> name = characters_of(name_text);
        return match_chars(pattern.data(), name.data(), fold);
    }
    return match_chars(reinterpret_cast<const unsigned char *>(pattern_text),
                       reinterpret_cast<const unsigned char *>(name_text), fold);
}

bool match_pattern(const char *name, const char *pattern, const CaseTables *fold) {
    return match_rest(pattern, name, fold) == MatchRest::yes;
}

bool has_wildcards(const char *name) {
    for (const char *p = name; *p; ++p) {
        if (*p == '\\') {
            if (p[1] == '\0') break;
            ++p;
        } else if (*p == '*' || *p == '?' || *p == '[') {
            return true;
        }
    }
    return false;
}

bool member_selected(const char *name, const Settings &settings, uint8_t *include_hits,
                     uint8_t *exclude_hits) {
    if (settings.options.process_all) return true;
    const MemberLists &lists = settings.lists;
    const CaseTables *fold = settings.options.ignore_case ? &settings.case_tables : nullptr;
    bool included = false;
    for (int i = 0; lists.include_list != nullptr && lists.include_list[i] != nullptr; ++i) {
        if (match_pattern(name, lists.include_list[i], fold)) {
            if (include_hits != nullptr && i < lists.include_count) include_hits[i] = 1;
            included = true;
            break;
        }
    }
    if (!included) return false;
    for (int i = 0; lists.exclude_list != nullptr && lists.exclude_list[i] != nullptr; ++i) {
        if (match_pattern(name, lists.exclude_list[i], fold)) {
            if (exclude_hits != nullptr && i < lists.exclude_count) exclude_hits[i] = 1;
            return false;
        }
    }
    return true;
}

}  // namespace corvix
