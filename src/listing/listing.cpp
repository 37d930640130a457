// The archive listing: one line per selected member of the member source
// (the central directory), in a short (-l) or verbose (-v) format, between
// a header and a totals line.  Only the source's records are read, never a
// member's data.
#include "listing/listing.h"

#include <cstdio>
#include <cstring>

#include "decode/decode.h"
#include "os2/os2.h"
#include "port/port.h"

namespace corvix {

namespace {

// Prints a directory listing by pulling records one at a time from a member source, filtering them
// by the selection and formatting each as a line of text. The loop in list_members drives
// everything: it asks for a record, settles its date, compressed size and ratio, prints it, deals
// with its comment and adds it to the running totals. The totals line comes from those sums, and
// the source's end is checked only after it is printed. Damage that stops the walk returns at
// once, without a totals line.
const char short_header1[] = " Length    Date    Time    Name";
const char short_header2[] = " ------    ----    ----    ----";
const char verbose_header1[] = " Length  Method   Size  Ratio   Date    Time   CRC-32     Name";
const char verbose_header2[] = " ------  ------   ----  -----   ----    ----   ------     ----";

// Room for the method text; method_list_name gets the array without its size, so this must cover
// the longest text it writes.
constexpr size_t METHOD_TEXT = 16;

// Writes the name with every control character shown.
void print_name(const char *name, PrintCharset charset, FILE *out) {
    std::fputs(visible(name, charset).c_str(), out);
    std::fputc('\n', out);
}

}  // namespace

// The ratio is worked out in 128 bits, so that no 64-bit size wraps; the
// per-mille value is rounded to whole per cent, halves away from 0.
void format_ratio(uint64_t u64, uint64_t c64, char *out) {
    using Wide = unsigned __int128;
    const Wide u = u64, c = c64;
    bool negative = false;
    Wide permille = 0;
    // Kept apart because both formulas below divide by a value taken from u.
    if (u == 0) {
        permille = 0;
    } else if (u <= 2000000) {
        // The sign is settled first, so the unsigned subtraction always takes the smaller from the
        // larger. For u = 1000 and c = 1005: (5000 + 500) / 1000 = 5 per mille, then (5 + 5) / 10
        // = 1, shown as "-1%".
        negative = c > u;
        permille = negative ? (1000 * (c - u) + u / 2) / u : (1000 * (u - c) + u / 2) / u;
    } else {
        // Large sizes divide by a thousandth of u instead of multiplying by 1000. Adding d / 2
        // rounds to the nearest per mille, and adding it before c is subtracted keeps the unsigned
        // value from going below 0.
        const Wide d = u / 1000;
        negative = c > u;
        permille = negative ? (d / 2 + c - u) / d : (u + d / 2 - c) / d;
    }
    // Only a compressed size far beyond its member's reaches this bound.
    const Wide percent = (permille + 5) / 10;
    const uint64_t shown = percent > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(percent);
    // The sign follows the per-mille value, not the rounded per cent, so a growth of 2 per mille
    // prints "-0%". The longest text is a sign, 20 digits, "%" and the NUL: 23 characters, within
    // RATIO_TEXT.
    std::snprintf(out, RATIO_TEXT, "%c%llu%%", negative && permille != 0 ? '-' : ' ',
                  static_cast<unsigned long long>(shown));
}

// listing_result keeps the latest code that was not RC_OK while the walk goes on. A comment call
// that gives more than RC_WARN ends the listing on the spot.
Result list_members(const Settings &settings, MemberSource &source, NameDecoder &names) {
    const Options &o = settings.options;
    FILE *const out = settings.io.out;
    FILE *const err = settings.io.err;
    const bool verbose = o.list_level >= 2;
    const DateOrder date_order = country_date_order();

    uint64_t total_size = 0, total_compressed = 0;
    uint64_t listed_count = 0;
    uint32_t ea_total = 0, ea_count = 0;
    Result listing_result = RC_OK;

    // From quiet level 2 the header and the totals are left out, but the member lines still
    // appear.
    if (o.quiet < 2) {
        const char *h1 = verbose ? verbose_header1 : short_header1;
        const char *h2 = verbose ? verbose_header2 : short_header2;
        if (o.lowercase_names)
            std::fprintf(out, "%s (\"^\" ==> case\n%s   conversion)\n", h1, h2);
        else
            std::fprintf(out, "%s\n%s\n", h1, h2);
    }

    MemberRecord entry;
    // k counts every record from 0, unselected ones included, and serves only the error message.
    for (unsigned long long k = 0;; ++k) {
        using Step = MemberSource::Step;
        const Step step = source.next(entry, o.lowercase_names != 0, names);
        if (step == Step::done) break;
        if (step == Step::bad_signature) {
            std::fprintf(err, "error:  expected central file header signature not found (file #%llu).\n%s", k,
                         transfer_hint);
            return RC_BADERR;
        }
        if (step == Step::short_read || step == Step::header_cut) return RC_EOF;
        if (step == Step::name_failed || step == Step::extra_failed) return entry.field_result;
        // The record can still be listed here, so its code is kept and the walk goes on.
        if (entry.field_result != RC_OK) listing_result = entry.field_result;
        const CentralHeader &h = entry.header;

        // An unselected member still has its comment skipped before the next record is asked for,
        // and it adds nothing to the totals.
        if (!member_selected(entry.name, settings, nullptr, nullptr)) {
            const Result r = source.skip_comment(entry);
            if (r != RC_OK) {
                listing_result = r;
                if (r > RC_WARN) return r;
            }
            continue;
        }

        unsigned day = h.mod_date & 0x1F;
        unsigned month = (h.mod_date >> 5) & 0x0F;
        // The 7-bit field counts from 1980, and two digits are shown: 15 gives 95 for 1995, 44
        // gives 124 % 100 = 24 for 2024.
        unsigned year = (((h.mod_date >> 9) & 0x7F) + 80) % 100;
        unsigned hour = (h.mod_time >> 11) & 0x1F;
        unsigned minute = (h.mod_time >> 5) & 0x3F;
        // A UTC time is what the extraction sets: it is shown in local time.
        LocalTime local;
        // If the conversion fails, the fields unpacked from the header stay in use.
        if (entry.info.time.utc && local_time_of(entry.info.time.seconds, &local)) {
            day = static_cast<unsigned>(local.day);
            month = static_cast<unsigned>(local.month);
            // The second modulo keeps a negative year from turning into a huge unsigned number: -1
            // becomes 99.
            year = static_cast<unsigned>(((local.year % 100) + 100) % 100);
            hour = static_cast<unsigned>(local.hour);
            minute = static_cast<unsigned>(local.minute);
        }
        unsigned first = month, second = day, third = year;
        if (date_order == DateOrder::dmy) {
            first = day;
            second = month;
        } else if (date_order == DateOrder::ymd) {
            first = year;
            second = month;
            third = day;
        }
        // The 12-byte encryption header is not part of the member's data;
        // a damaged size smaller than that shows as 0.
        uint64_t csize = h.csize;
        // The comparison comes first because an unsigned subtraction would wrap. The reduced size
        // also goes into the ratio and the totals.
        if (h.gp_flags & GPF_ENCRYPTED)
            csize = csize > ENCRYPTION_HEADER_LEN ? csize - ENCRYPTION_HEADER_LEN : 0;
        const char mark = entry.info.lowercase_name ? '^' : ' ';

        if (verbose) {
            char method[METHOD_TEXT], ratio[RATIO_TEXT];
            method_list_name(h.method, h.gp_flags, method);
            format_ratio(h.ucsize, csize, ratio);
            std::fprintf(out, "%7llu  %-7s%7llu %4s  %02u-%02u-%02u  %02u:%02u  %08lx  %c",
                         static_cast<unsigned long long>(h.ucsize), method, static_cast<unsigned long long>(csize),
                         ratio, first, second, third, hour, minute, static_cast<unsigned long>(h.crc), mark);
        } else {
            std::fprintf(out, "%7llu  %02u-%02u-%02u  %02u:%02u  %c", static_cast<unsigned long long>(h.ucsize),
                         first, second, third, hour, minute, mark);
        }
        print_name(entry.name, settings.charset, out);

        // Any quiet level above 0 skips the comment instead of showing it.
        if (h.comment_length != 0) {
            const Result r =
                o.quiet == 0 ? source.show_comment(entry, out) : source.skip_comment(entry);
            if (r != RC_OK) {
                listing_result = r;
                if (r > RC_WARN) return r;
            }
        }

        total_size += h.ucsize;
        total_compressed += csize;
        ++listed_count;
        const uint32_t ea = entry.extra.summary().ea_list_size;
        if (ea != 0) {
            ea_total += ea;
            ++ea_count;
        }
    }

    if (o.quiet < 2) {
        if (verbose) {
            char ratio[RATIO_TEXT];
            // Worked out from the sums, not averaged over the members: 1000 bytes stored in 500
            // and 9000 in 9000 give 5%, not 25%.
            format_ratio(total_size, total_compressed, ratio);
            std::fprintf(out,
                         " ------          ------  ---                              -------\n"
                         "%7llu         %7llu %4s                              %-7llu\n",
                         static_cast<unsigned long long>(total_size),
                         static_cast<unsigned long long>(total_compressed), ratio,
                         static_cast<unsigned long long>(listed_count));
        } else {
            std::fprintf(out, " ------                    -------\n%7llu                    %-7llu\n",
                         static_cast<unsigned long long>(total_size), static_cast<unsigned long long>(listed_count));
        }
        if (ea_count != 0 && ea_total != 0)
            std::fprintf(out, "\n%ld file%s %ld bytes of EA's attached.\n", static_cast<long>(ea_count),
                         ea_count == 1 ? " has" : "s have a total of", static_cast<long>(ea_total));
    }

    const Result at_end = source.check_end();
    if (at_end == RC_EOF) return RC_EOF;
    // The note's RC_WARN replaces whatever code the walk had gathered.
    if (at_end != RC_OK) {
        std::fprintf(err, "\nnote:  didn't find end-of-central-dir signature at end of central dir.\n");
        listing_result = RC_WARN;
    }
    // An empty listing gives RC_FIND even over a warning, while a worse code is kept.
    if (listed_count == 0 && listing_result <= RC_WARN) return RC_FIND;
    return listing_result;
}

}  // namespace corvix
