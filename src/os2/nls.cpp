// National-language tables: the code page's case mapping, taken from the
// process's locale as each call starts, and the country's order of the date
// fields.
#include <cstring>

#include "os2/os2.h"

namespace corvix {

// Works in two passes because the second reads the whole upper-case table to invert it. Every
// lower entry starts as its own character, so a character without a lower-case form maps to
// itself.
void build_case_tables(CaseTables &t, const uint8_t upper[256]) {
    for (int c = 0; c < 256; ++c) {
        t.upper[c] = upper[c];
        t.lower[c] = static_cast<uint8_t>(c);
    }
    // The lower-case form of u is the smallest character that upper-cases to u.
    for (int c = 0; c < 256; ++c) {
        const int u = t.upper[c];
        // An entry still equal to its index is unclaimed. As c ascends, the first claim wins: with
        // 0x90 and 0xA0 both mapping to 0xB5, 0x90 is kept.
        if (u != c && t.lower[u] == u) t.lower[u] = static_cast<uint8_t>(c);
    }
    // Set last and unconditionally, so A-Z lower-case to a-z even when the upper table is the
    // identity.
    for (int i = 0; i < 26; ++i) t.lower['A' + i] = static_cast<uint8_t>('a' + i);
}

void locale_case_tables(CaseTables &tables) {
    uint8_t upper[256];
    locale_upper_case(upper);
    build_case_tables(tables, upper);
}

void lower_string(const CaseTables &t, char *text) {
    // Bytes index the table as unsigned: 0x9A must select entry 154, not a negative one.
    for (unsigned char *p = reinterpret_cast<unsigned char *>(text); *p; ++p) *p = t.lower[*p];
}

DateOrder date_order_of_format(const char *format) {
    const char *day = nullptr, *month = nullptr, *year = nullptr;
    for (const char *p = format; *p; ++p) {
        if (*p != '%' || p[1] == '\0') continue;
        ++p;
        // Modifiers and flags are skipped to reach the conversion letter, so "%-d" counts as "%d".
        while (*p == 'E' || *p == 'O' || *p == '-' || *p == '_' || *p == '0' || *p == '^' || *p == '#') {
            if (p[1] == '\0') break;
            ++p;
        }
        switch (*p) {
            case 'd':
            case 'e':
                // The first occurrence fixes a field's position.
                if (!day) day = p;
                break;
            case 'm':
            case 'b':
            case 'B':
            case 'h':
                if (!month) month = p;
                break;
            case 'y':
            case 'Y':
            case 'C':
            case 'G':
            case 'g':
                if (!year) year = p;
                break;
            case 'D':
                if (!month) {
                    month = p;
                    // These pointers serve only as ranks for the comparisons below and are not
                    // dereferenced.
                    day = p + 1;
                    year = p + 2;
                }
                break;
            case 'F':
                if (!year) {
                    year = p;
                    month = p + 1;
                    day = p + 2;
                }
                break;
            default: break;
        }
    }
    if (!day || !month || !year) return DateOrder::mdy;
    if (year < month && month < day) return DateOrder::ymd;
    if (day < month && month < year) return DateOrder::dmy;
    // Orders outside the enum, such as year, day, month, also end here.
    return DateOrder::mdy;
}

DateOrder country_date_order() {
    const char *format = locale_date_format();
    if (*format == '\0') return DateOrder::mdy;
    return date_order_of_format(format);
}

}  // namespace corvix
