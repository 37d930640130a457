// National-language tables: the code page's case mapping, taken once from
// the process's locale, and the country's order of the date fields.
#include <langinfo.h>

#include <cctype>
#include <cstring>

#include "os2/os2.h"

namespace corvix {

namespace {

struct CaseTables {
    unsigned char cp_upper_table[256];
    unsigned char cp_lower_table[256];
    bool built;
};
CaseTables case_tables;

// Fills the tables from an upper-case mapping of all 256 characters.
void fill_case_tables(const unsigned char *upper) {
    CaseTables &t = case_tables;
    t.built = true;
    for (int c = 0; c < 256; ++c) {
        t.cp_upper_table[c] = upper[c];
        t.cp_lower_table[c] = static_cast<unsigned char>(c);
    }
    // The lower-case form of u is the smallest character that upper-cases to u.
    for (int c = 0; c < 256; ++c) {
        const int u = t.cp_upper_table[c];
        if (u != c && t.cp_lower_table[u] == u) t.cp_lower_table[u] = static_cast<unsigned char>(c);
    }
    for (int i = 0; i < 26; ++i) t.cp_lower_table['A' + i] = static_cast<unsigned char>('a' + i);
}

// The code page's upper-case mapping: toupper in the current locale.
void build_case_tables() {
    unsigned char upper[256];
    upper[0] = 0;
    for (int c = 1; c < 256; ++c) {
        const int u = std::toupper(c);
        upper[c] = static_cast<unsigned char>(u >= 0 && u < 256 ? u : c);
    }
    fill_case_tables(upper);
}

inline const CaseTables &tables() {
    if (!case_tables.built) build_case_tables();
    return case_tables;
}

}  // namespace

void rebuild_case_tables(const unsigned char *upper) {
    if (upper == nullptr)
        build_case_tables();
    else
        fill_case_tables(upper);
}

bool cp_not_lower(int c) { return tables().cp_upper_table[c & 0xFF] == (c & 0xFF); }

int cp_to_lower(int c) { return tables().cp_lower_table[c & 0xFF]; }

void cp_lower_string(char *text) {
    const CaseTables &t = tables();
    for (unsigned char *p = reinterpret_cast<unsigned char *>(text); *p; ++p) *p = t.cp_lower_table[*p];
}

// The order of day, month and year in the locale's date format.
int date_order_of_format(const char *format) {
    const char *day = nullptr, *month = nullptr, *year = nullptr;
    for (const char *p = format; *p; ++p) {
        if (*p != '%' || p[1] == '\0') continue;
        ++p;
        while (*p == 'E' || *p == 'O' || *p == '-' || *p == '_' || *p == '0' || *p == '^' || *p == '#') {
            if (p[1] == '\0') break;
            ++p;
        }
        switch (*p) {
        case 'd': case 'e': if (!day) day = p; break;
        case 'm': case 'b': case 'B': case 'h': if (!month) month = p; break;
        case 'y': case 'Y': case 'C': case 'G': case 'g': if (!year) year = p; break;
        case 'D': if (!month) { month = p; day = p + 1; year = p + 2; } break;
        case 'F': if (!year) { year = p; month = p + 1; day = p + 2; } break;
        default: break;
        }
    }
    if (!day || !month || !year) return DATE_MDY;
    if (year < month && month < day) return DATE_YMD;
    if (day < month && month < year) return DATE_DMY;
    return DATE_MDY;
}

int country_date_order() {
    const char *format = nl_langinfo(D_FMT);
    if (format == nullptr || *format == '\0') return DATE_MDY;
    return date_order_of_format(format);
}

}  // namespace corvix
