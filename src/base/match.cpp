// Shell-style name patterns and the selection of members by the include and
// exclude lists.
//
// match_rest returns MatchRest::never when an inner '*' ran out of name: no
// later start of an enclosing '*' can match either, so the enclosing loops
// stop at once and the search stays one pass of the name per star.
#include "base/base.h"

namespace corvix {

namespace {

inline int fold_char(unsigned char c, const CaseTables *fold) {
    return fold != nullptr ? fold->to_lower(c) : c;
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

}  // namespace

MatchRest match_rest(const char *pattern_text, const char *name_text, const CaseTables *fold) {
    auto pattern = reinterpret_cast<const unsigned char *>(pattern_text);
    auto name = reinterpret_cast<const unsigned char *>(name_text);
    for (;;) {
        const unsigned char p = *pattern;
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
                const MatchRest r = match_rest(reinterpret_cast<const char *>(pattern),
                                               reinterpret_cast<const char *>(name), fold);
                if (r != MatchRest::no) return r;
            }
            return MatchRest::never;
        }
        if (p == '[') {
            if (*name == '\0') return MatchRest::no;
            const unsigned char *set = pattern + 1;
            bool negated = false;
            if (*set == '!' || *set == '^') {
                negated = true;
                ++set;
            }
            const unsigned char *close = set;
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
