// Shell-style name patterns: '*', '?', sets "[...]" with ranges, negation
// ('!' or '^') and backslash escapes.  '*' and '?' match every byte,
// directory separators included.
//
// match_rest returns 2 when an inner '*' ran out of name: no later start of
// an enclosing '*' can match either, so the enclosing loops stop at once and
// the search stays one pass of the name per star.
#include "extract/extract.h"
#include "os2/os2.h"

namespace corvix {

namespace {

inline int fold(unsigned char c, bool ignore_case) { return ignore_case ? cp_to_lower(c) : c; }

// Matches a set whose bytes run from `set` up to (not including) `close`.
// Returns true when the name's byte c is one of its candidates.
bool set_contains(const unsigned char *set, const unsigned char *close, unsigned char c, bool ignore_case) {
    const int target = fold(c, ignore_case);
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
            if (fold(static_cast<unsigned char>(candidate), ignore_case) == target) return true;
        literal = false;
        range_start = -1;
    }
    return false;
}

}  // namespace

int match_rest(const char *pattern_text, const char *name_text, bool ignore_case) {
    auto pattern = reinterpret_cast<const unsigned char *>(pattern_text);
    auto name = reinterpret_cast<const unsigned char *>(name_text);
    for (;;) {
        const unsigned char p = *pattern;
        if (p == '\0') return *name == '\0' ? 1 : 0;
        if (p == '?') {
            if (*name == '\0') return 0;
            ++pattern;
            ++name;
            continue;
        }
        if (p == '*') {
            ++pattern;
            if (*pattern == '\0') return 1;
            for (; *name; ++name) {
                int r = match_rest(reinterpret_cast<const char *>(pattern), reinterpret_cast<const char *>(name),
                                   ignore_case);
                if (r != 0) return r;
            }
            return 2;
        }
        if (p == '[') {
            if (*name == '\0') return 0;
            const unsigned char *set = pattern + 1;
            bool negated = false;
            if (*set == '!' || *set == '^') {
                negated = true;
                ++set;
            }
            const unsigned char *close = set;
            bool escaped = false;
            for (;; ++close) {
                if (*close == '\0') return 0;
                if (escaped) {
                    escaped = false;
                } else if (*close == '\\') {
                    escaped = true;
                } else if (*close == ']') {
                    break;
                }
            }
            const bool hit = set_contains(set, close, *name, ignore_case);
            if (hit == negated) return 0;
            pattern = close + 1;
            ++name;
            continue;
        }
        if (p == '\\') {
            if (pattern[1] == '\0') return 0;
            ++pattern;
        }
        if (*name == '\0' || fold(*pattern, ignore_case) != fold(*name, ignore_case)) return 0;
        ++pattern;
        ++name;
    }
}

int match_pattern(const char *name, const char *pattern, bool ignore_case) {
    return match_rest(pattern, name, ignore_case) == 1 ? 1 : 0;
}

}  // namespace corvix
