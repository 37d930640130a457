// The archive listing: one line per selected member of the central
// directory, in a short (-l) or verbose (-v) format, between a header and a
// totals line.  Only the central directory is read, never a member's data.
#include "listing/listing.h"

#include <cstdio>
#include <cstring>

#include "extract/extract.h"
#include "os2/os2.h"

namespace corvix {

namespace {

const char short_header1[] = " Length    Date    Time    Name";
const char short_header2[] = " ------    ----    ----    ----";
const char verbose_header1[] = " Length  Method   Size  Ratio   Date    Time   CRC-32     Name";
const char verbose_header2[] = " ------  ------   ----  -----   ----    ----   ------     ----";

// Method names by method number; every number above 8 shows as "Unk:%03d".
const char *const method_names[] = {"Stored",  "Shrunk",  "Reduce1", "Reduce2", "Reduce3",
                                    "Reduce4", "Implode", "Token",   "Defl:"};
constexpr unsigned METHOD_DEFLATED = 8;
// Bits 1 and 2 of the flags name the deflating compressor's effort.
const char deflate_levels[] = "NXFS";

constexpr size_t METHOD_TEXT = 16;

// Fills `out` (METHOD_TEXT characters) with the method's name.
void format_method(uint16_t method, uint16_t gp_flags, char *out) {
    if (method > METHOD_DEFLATED)
        std::snprintf(out, METHOD_TEXT, "Unk:%03u", static_cast<unsigned>(method));
    else if (method == METHOD_DEFLATED)
        std::snprintf(out, METHOD_TEXT, "%s%c", method_names[method], deflate_levels[(gp_flags >> 1) & 3]);
    else
        std::snprintf(out, METHOD_TEXT, "%s", method_names[method]);
}

// Writes the name with every control byte shown as '^' and a letter.
void print_name(const char *name) {
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; ++p) {
        if (*p < 0x20) {
            std::putchar('^');
            std::putchar(*p + 0x40);
        } else {
            std::putchar(*p);
        }
    }
    std::putchar('\n');
}

bool is_selected() {
    if (option_settings.process_all) return true;
    const bool ignore_case = option_settings.ignore_case != 0;
    bool included = false;
    for (char **p = include_list; p != nullptr && *p != nullptr; ++p) {
        if (match_pattern(member_name, *p, ignore_case)) {
            included = true;
            break;
        }
    }
    if (!included) return false;
    for (char **p = exclude_list; p != nullptr && *p != nullptr; ++p)
        if (match_pattern(member_name, *p, ignore_case)) return false;
    return true;
}

// A field read's result: kept in `listing_result`; true when it ends the run.
bool field_failed(int r, int &listing_result, int &fatal) {
    if (r == RC_OK) return false;
    listing_result = r;
    if (r > RC_WARN) {
        fatal = r;
        return true;
    }
    return false;
}

}  // namespace

// The ratio is worked out in 64 bits, so that sizes near 4 GiB do not wrap;
// the per-mille value is rounded to whole per cent, halves away from 0.
void format_ratio(uint32_t u32, uint32_t c32, char *out) {
    const uint64_t u = u32, c = c32;
    bool negative = false;
    uint64_t permille = 0;
    if (u == 0) {
        permille = 0;
    } else if (u <= 2000000) {
        negative = c > u;
        permille = negative ? (1000 * (c - u) + u / 2) / u : (1000 * (u - c) + u / 2) / u;
    } else {
        const uint64_t d = u / 1000;
        negative = c > u;
        permille = negative ? (d / 2 + c - u) / d : (u + d / 2 - c) / d;
    }
    std::snprintf(out, 16, "%c%llu%%", negative && permille != 0 ? '-' : ' ',
                  static_cast<unsigned long long>((permille + 5) / 10));
}

int list_members() {
    const OptionSettings &o = option_settings;
    const bool verbose = o.list_level >= 2;
    // The current entry must outlive this call: other code reads it later.
    static EntryInfo entry;
    entry = EntryInfo{};
    current_entry = &entry;
    const int date_order = country_date_order();

    uint32_t total_size = 0, total_compressed = 0;
    uint16_t listed_count = 0;
    uint32_t ea_total = 0, ea_count = 0;
    int listing_result = RC_OK;
    int fatal = RC_OK;

    if (o.quiet < 2) {
        const char *h1 = verbose ? verbose_header1 : short_header1;
        const char *h2 = verbose ? verbose_header2 : short_header2;
        if (o.lowercase_names)
            std::printf("%s (\"^\" ==> case\n%s   conversion)\n", h1, h2);
        else
            std::printf("%s\n%s\n", h1, h2);
    }

    for (unsigned k = 0; k < end_central_record.total_entries; ++k) {
        uint8_t sig[SIGNATURE_LEN];
        if (read_bytes(sig, SIGNATURE_LEN) < SIGNATURE_LEN) return RC_EOF;
        if (!is_signature(sig, central_signature)) {
            std::fprintf(stderr, "error:  expected central file header signature not found (file #%u).\n%s", k,
                         transfer_hint);
            return RC_BADERR;
        }
        int r = process_central_header();
        if (r != RC_OK) return r;
        const CentralHeader &h = central_header;
        if (field_failed(read_field(h.name_length, FIELD_FILENAME), listing_result, fatal)) return fatal;
        release_extra_field();
        if (field_failed(read_field(h.extra_length, FIELD_EXTRA), listing_result, fatal)) return fatal;

        if (!is_selected()) {
            if (h.comment_length != 0 &&
                field_failed(read_field(h.comment_length, FIELD_SKIP), listing_result, fatal))
                return fatal;
            continue;
        }

        const unsigned day = h.mod_date & 0x1F;
        const unsigned month = (h.mod_date >> 5) & 0x0F;
        const unsigned year = (((h.mod_date >> 9) & 0x7F) + 80) % 100;
        unsigned first = month, second = day, third = year;
        if (date_order == DATE_DMY) {
            first = day;
            second = month;
        } else if (date_order == DATE_YMD) {
            first = year;
            second = month;
            third = day;
        }
        const unsigned hour = (h.mod_time >> 11) & 0x1F;
        const unsigned minute = (h.mod_time >> 5) & 0x3F;
        // The 12-byte encryption header is not part of the member's data;
        // a damaged size smaller than that shows as 0.
        uint32_t csize = h.csize;
        if (h.gp_flags & GPF_ENCRYPTED) csize = csize > 12 ? csize - 12 : 0;
        const char mark = entry.lowercase_name ? '^' : ' ';

        if (verbose) {
            char method[METHOD_TEXT], ratio[16];
            format_method(h.method, h.gp_flags, method);
            format_ratio(h.ucsize, csize, ratio);
            std::printf("%7lu  %-7s%7lu %4s  %02u-%02u-%02u  %02u:%02u  %08lx  %c",
                        static_cast<unsigned long>(h.ucsize), method, static_cast<unsigned long>(csize), ratio,
                        first, second, third, hour, minute, static_cast<unsigned long>(h.crc), mark);
        } else {
            std::printf("%7lu  %02u-%02u-%02u  %02u:%02u  %c", static_cast<unsigned long>(h.ucsize), first,
                        second, third, hour, minute, mark);
        }
        print_name(member_name);

        if (h.comment_length != 0 &&
            field_failed(read_field(h.comment_length, o.quiet == 0 ? FIELD_DISPLAY : FIELD_SKIP), listing_result,
                         fatal))
            return fatal;

        total_size += h.ucsize;
        total_compressed += csize;
        ++listed_count;
        const uint32_t ea = ea_block_size(extra_field, extra_field_length);
        if (ea != 0) {
            ea_total += ea;
            ++ea_count;
        }
    }

    if (o.quiet < 2) {
        if (verbose) {
            char ratio[16];
            format_ratio(total_size, total_compressed, ratio);
            std::printf(" ------          ------  ---                              -------\n"
                        "%7lu         %7lu %4s                              %-7u\n",
                        static_cast<unsigned long>(total_size), static_cast<unsigned long>(total_compressed), ratio,
                        static_cast<unsigned>(listed_count));
        } else {
            std::printf(" ------                    -------\n%7lu                    %-7u\n",
                        static_cast<unsigned long>(total_size), static_cast<unsigned>(listed_count));
        }
        if (ea_count != 0 && ea_total != 0)
            std::printf("\n%ld file%s %ld bytes of EA's attached.\n", static_cast<long>(ea_count),
                        ea_count == 1 ? " has" : "s have a total of", static_cast<long>(ea_total));
    }

    uint8_t sig[SIGNATURE_LEN];
    if (read_bytes(sig, SIGNATURE_LEN) < SIGNATURE_LEN) return RC_EOF;
    if (!is_signature(sig, end_signature)) {
        std::fprintf(stderr, "\nnote:  didn't find end-of-central-dir signature at end of central dir.\n");
        listing_result = RC_WARN;
    }
    if (listed_count == 0 && listing_result <= RC_WARN) return RC_FIND;
    return listing_result;
}

}  // namespace corvix
