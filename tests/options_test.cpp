// The command line: usage screen, version report, option letters with
// counting and negation, conflicts, the environment's default options and
// the member lists (observed through which members a listing shows).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "harness.h"
#include "zip_builder.h"

using namespace corvix_test;

namespace {

// The banner is left out because is_usage checks it by its shape, while this part must match byte
// for byte.
const std::string usage_body =
    "Usage: corvix [-opts[modifiers]] file[.zip] [list] [-x xlist] [-d exdir]\n"
    "  Default action is to extract files in list, except those in xlist, to exdir;\n"
    "  file[.zip] may be a wildcard.  (Quarrin mode is disabled in this version.)\n\n"
    "  -p  extract files to pipe, no messages     -l  list files (short format)\n"
    "  -f  freshen existing files, create none    -t  test compressed archive data\n"
    "  -u  update files, create if necessary      -z  display archive comment\n"
    "  -x  exclude files which follow (in xlist)  -d  extract files into exdir\n\n"
    "modifiers:                                   -q  quiet mode (-qq => quieter)\n"
    "  -n  never overwrite existing files         -a  auto-convert any text files\n"
    "  -o  overwrite files WITHOUT prompting      -aa treat ALL files as text\n"
    "  -j  junk paths (don't make directories)    -v  be verbose/print version info\n"
    "  -C  match filenames case-insensitively     -L  make (some) names lowercase\n"
    "  -$  label removables (-$$ => fixed disks)  -V  retain VMS version numbers\n"
    "                                             -s  spaces in filenames => '_'\n"
    "Examples (see corvix.doc for more info):\n"
    "  corvix data1 -x joe   => extract all files except joe from zipfile data1.zip\n"
    "  corvix -p foo | more  => send contents of foo.zip via pipe into program more\n"
    "  corvix -fo foo ReadMe => quietly replace existing ReadMe if archive file newer\n";

const std::string conflict = "error:  -fn or any combination of -c, -l, -p, -t, -u and -v options invalid\n";

// The lines of a text that ends with a line end; none when it does not.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    // This check also keeps the loop finite: without a final line end find gives npos, and npos +
    // 1 wraps to 0, so the scan would start over for ever. Callers see no lines and fail their
    // count checks.
    if (!text.empty() && text.back() != '\n') return lines;
    for (size_t start = 0; start < text.size();) {
        const size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

bool all_digits(const std::string &text, size_t at, size_t count) {
    if (at + count > text.size()) return false;
    for (size_t i = at; i < at + count; ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

// The banner is two lines, the first naming the version, then a blank line.
bool is_banner(const std::vector<std::string> &lines, size_t at) {
    return lines.size() >= at + 3 && lines[at].find("5.12 of 28 August 1994") != std::string::npos &&
           !lines[at + 1].empty() && lines[at + 2].empty();
}

bool is_usage(const std::string &text) {
    if (text.size() < usage_body.size()) return false;
    // The usage text has a known length, so the screen is split from the end: the tail must be the
    // usage text and what precedes it exactly three banner lines. The length check above keeps the
    // subtraction from wrapping.
    const size_t cut = text.size() - usage_body.size();
    const std::vector<std::string> banner = lines_of(text.substr(0, cut));
    return text.compare(cut, std::string::npos, usage_body) == 0 && banner.size() == 3 && is_banner(banner, 0);
}

std::string env_lines(const char *corvix, const char *corvixopt, const char *quarrin, const char *quarrinopt) {
    char buf[512];
    // %16s pads on the left, so CORVIX gets 10 blanks and QUARRINOPT 6. Text past 511 characters
    // is cut off, so the values have to stay short.
    std::snprintf(buf, sizeof buf, "%16s:  %s\n%16s:  %s\n%16s:  %s\n%16s:  %s\n", "CORVIX", corvix, "CORVIXOPT",
                  corvixopt, "QUARRIN", quarrin, "QUARRINOPT", quarrinopt);
    return buf;
}

// "Compiled with COMPILER M.mm for Linux (64-bit) on Mmm dd yyyy."
bool is_compiled_line(const std::string &line) {
    const std::string start = "Compiled with ", system = " for Linux (64-bit) on ";
    // In "Compiled with gcc 9.40 for Linux (64-bit) on Feb 16 1997." the system text is found at
    // 22, the blank before the version at 17 and the dot at 19. Searching backwards for that blank
    // allows blanks in the compiler's name.
    const size_t at = line.find(system);
    if (line.compare(0, start.size(), start) != 0 || at == std::string::npos) return false;
    const size_t version = line.rfind(' ', at - 1);  // " M.mm" before the system
    // A blank found before start.size() would be the one that ends "Compiled with ", so there
    // would be no compiler name; version + 5 leaves room for at least four characters such as
    // 9.40.
    if (version == std::string::npos || version < start.size() || at < version + 5) return false;
    const size_t dot = at - 3;
    if (line[dot] != '.' || !all_digits(line, version + 1, dot - version - 1) || !all_digits(line, dot + 1, 2))
        return false;
    const std::string date = line.substr(at + system.size());  // "Feb 16 1997."
    // The date has the form of __DATE__, which pads a one-digit day with a blank, so position 4
    // may be a blank or a digit.
    return date.size() == 12 && date[0] >= 'A' && date[0] <= 'Z' && date[1] >= 'a' && date[1] <= 'z' &&
           date[2] >= 'a' && date[2] <= 'z' && date[3] == ' ' && (date[4] == ' ' || all_digits(date, 4, 1)) &&
           all_digits(date, 5, 1) && date[6] == ' ' && all_digits(date, 7, 4) && date[11] == '.';
}

// The banner, a paragraph on where sources are published, the compiler
// line and the fixed lines, then the environment's lines.
bool is_version_report(const std::string &text, const std::string &environment) {
    if (text.size() < environment.size()) return false;
    const size_t cut = text.size() - environment.size();
    if (text.compare(cut, std::string::npos, environment) != 0) return false;
    const std::vector<std::string> lines = lines_of(text.substr(0, cut));
    if (!is_banner(lines, 0)) return false;
    size_t i = 3;
    while (i < lines.size() && !lines[i].empty()) ++i;
    const std::vector<std::string> rest(lines.begin() + static_cast<long>(std::min(i, lines.size())), lines.end());
    // i > 3 asks for at least one line of that paragraph. Its wording is left open, whereas the
    // seven lines after it are fixed but for the compiler line.
    return i > 3 && rest.size() == 7 && rest[0].empty() && is_compiled_line(rest[1]) &&
           rest[2].empty() && rest[3] == "Corvix special compilation options:" && rest[4] == "\tNO_QUARRIN" &&
           rest[5].empty() && rest[6] == "Corvix and Quarrin environment options:";
}

struct UsageRow {
    std::vector<std::string> args;
    int status;
    // USAGE_OUT is the screen on stdout; USAGE_ERR is the one after an error, on stderr with
    // stdout empty; VERSION is the full report and NUMBER a bare 512 line, both on stdout.
    enum { USAGE_OUT, USAGE_ERR, VERSION, NUMBER } shows;
    std::string err_before_usage;  // messages before the usage screen
};

TEST(Options, UsageScreenAndVersionReport) {
    TempDir dir;
    ZipBuilder zb;
    zb.add("a", "alpha");
    const std::string arc = zb.write(dir.file("arc.zip"));
    const std::string none = env_lines("[none]", "[none]", "[none]", "[none]");
    // Without an archive, a list level of 2 or more gives the version report and a lower one the
    // usage screen: "-l" is 1, "-ll" is 2 and "-v" is 2 at once. Three q's leave the report, a
    // fourth turns it into the number. A parameter error gives status 10 unless the report or the
    // number was asked for, as in "-v -k".
    const std::vector<UsageRow> rows = {
        {{}, 0, UsageRow::USAGE_OUT, ""},
        {{"-l"}, 0, UsageRow::USAGE_OUT, ""},
        {{"-q"}, 0, UsageRow::USAGE_OUT, ""},
        {{"-v"}, 0, UsageRow::VERSION, ""},
        {{"-ll"}, 0, UsageRow::VERSION, ""},
        {{"-lv"}, 0, UsageRow::VERSION, ""},
        {{"-v", "-k"}, 0, UsageRow::VERSION, ""},   // the report even after a parameter error
        {{"-qqqqv"}, 0, UsageRow::NUMBER, ""},
        {{"-qqqq", "-v", "-t", "-u"}, 0, UsageRow::NUMBER, conflict},
        {{"-qqqv"}, 0, UsageRow::VERSION, ""},
        {{"-k", arc}, 10, UsageRow::USAGE_ERR, ""},
        {{"-l9", arc}, 10, UsageRow::USAGE_ERR, ""},  // digits are no options
        {{"-k"}, 10, UsageRow::USAGE_ERR, ""},
        {{"-ct", arc}, 10, UsageRow::USAGE_ERR, conflict},
        {{"-tu", arc}, 10, UsageRow::USAGE_ERR, conflict},
        {{"-fn", arc}, 10, UsageRow::USAGE_ERR, conflict},
        {{"-cu", arc}, 10, UsageRow::USAGE_ERR, conflict},
        {{"-pt", arc}, 10, UsageRow::USAGE_ERR, conflict},
        {{"-ctuk", arc}, 10, UsageRow::USAGE_ERR, conflict},  // the message once
        {{"-c", "-t", arc}, 10, UsageRow::USAGE_ERR, conflict},
        {{"-fn", "-o"}, 10, UsageRow::USAGE_ERR,
         conflict + "caution:  both -n and -o specified; ignoring -o\n"},
        {{"-l", "--l"}, 0, UsageRow::USAGE_OUT, ""},
        {{"-v", "--v"}, 0, UsageRow::USAGE_OUT, ""},    // list_level back to 0
        {{"-v", "-v-v"}, 0, UsageRow::VERSION, ""},     // 3, then 1 less: still 2
        {{"-v", "-v--v"}, 0, UsageRow::USAGE_OUT, ""},  // 3, then 2 less
        {{"-vv", "-q-", "-v"}, 0, UsageRow::VERSION, ""},
        {{"-v", "-q-", "-v"}, 0, UsageRow::USAGE_OUT, ""},  // the negation reaches the second v
        {{"-v", "-ct"}, 0, UsageRow::VERSION, conflict},
    };
    for (const UsageRow &row : rows) {
        std::string label;
        for (const auto &a : row.args) label += a + " ";
        RunResult r = run_corvix(row.args);
        EXPECT_EQ(r.status, row.status) << label;
        switch (row.shows) {
        case UsageRow::USAGE_OUT:
            EXPECT_TRUE(is_usage(r.out)) << label << "\n" << r.out;
            EXPECT_EQ(r.err, row.err_before_usage) << label;
            break;
        case UsageRow::USAGE_ERR:
            EXPECT_EQ(r.out, "") << label;
            // ASSERT, since substr below throws when stderr is shorter than the expected messages.
            ASSERT_EQ(r.err.compare(0, row.err_before_usage.size(), row.err_before_usage), 0) << label << r.err;
            EXPECT_TRUE(is_usage(r.err.substr(row.err_before_usage.size()))) << label << "\n" << r.err;
            break;
        case UsageRow::VERSION:
            EXPECT_TRUE(is_version_report(r.out, none)) << label << "\n" << r.out;
            EXPECT_EQ(r.err, row.err_before_usage) << label;
            break;
        case UsageRow::NUMBER:
            EXPECT_EQ(r.out, "512\n") << label;
            EXPECT_EQ(r.err, row.err_before_usage) << label;
            break;
        }
    }
}

TEST(Options, VersionReportShowsTheEnvironment) {
    RunOptions opt;
    // QUARRINOPT is set but empty and must show as [none], just as the unset CORVIX does; the two
    // blanks in "x  y" must come out unchanged.
    opt.env = {{"CORVIXOPT", "-a"}, {"QUARRIN", "x  y"}, {"QUARRINOPT", ""}};
    RunResult r = run_corvix({"-v"}, opt);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(is_version_report(r.out, env_lines("[none]", "-a", "x  y", "[none]"))) << r.out;
    // An option from the environment can ask for the report itself.
    opt.env = {{"CORVIX", "-v"}, {"CORVIXOPT", "-q"}};
    // With no arguments at all the -v has to come from CORVIX. CORVIXOPT gives no options then but
    // is still printed.
    r = run_corvix({}, opt);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(is_version_report(r.out, env_lines("-v", "-q", "[none]", "[none]"))) << r.out;
}

// ---- Listings as the observer --------------------------------------------

// A reader of one listing line, field by field; each step is false when
// the line does not go on as asked.
struct LineReader {
    // A reference, so the line has to outlive the reader.
    const std::string &line;
    // Moves forward as steps succeed. text and crc leave it alone on failure, but digits, spaces
    // and date_and_time may have moved it by then, so a caller that wants to try another form must
    // put it back.
    size_t at = 0;
    bool spaces(size_t least) {
        const size_t from = at;
        while (at < line.size() && line[at] == ' ') ++at;
        return at - from >= least;
    }
    bool text(const char *expected) {
        const size_t n = std::strlen(expected);
        if (line.compare(at, n, expected) != 0) return false;
        at += n;
        return true;
    }
    // A given count also stops the scan, so digits(2) takes "19" from "1994" and succeeds; what
    // follows is left to the next step.
    bool digits(size_t exactly = 0) {  // 0: one or more
        const size_t from = at;
        while (at < line.size() && line[at] >= '0' && line[at] <= '9' && (!exactly || at - from < exactly)) ++at;
        return exactly ? at - from == exactly : at > from;
    }
    bool word() {  // a method name: letters, digits, ':'
        const size_t from = at;
        while (at < line.size() && (std::isalnum(static_cast<unsigned char>(line[at])) || line[at] == ':')) ++at;
        return at > from;
    }
    bool crc() {
        for (size_t i = 0; i < 8; ++i)
            if (at + i >= line.size() || !std::isxdigit(static_cast<unsigned char>(line[at + i])) ||
                std::isupper(static_cast<unsigned char>(line[at + i])))
                return false;
        at += 8;
        return true;
    }
    bool date_and_time() {
        // The chain stops at the first field that does not fit, and the two blanks after the time
        // belong to the match.
        return digits(2) && text("-") && digits(2) && text("-") && digits(2) && text("  ") && digits(2) &&
               text(":") && digits(2) && text("  ");
    }
};

// The name of a member line of a short or verbose listing: length, (method,
// size, ratio,) date, time, (CRC,) a mark and the name.
bool listed_name(const std::string &line, std::string *name) {
    LineReader r{line};
    if (!r.spaces(0) || !r.digits() || !r.text("  ")) return false;
    // Short lines go on with the date here, verbose ones with the method. The date is tried first,
    // and its failure may have moved the reader, hence the saved position.
    const size_t fields = r.at;
    if (!r.date_and_time()) {
        r.at = fields;
        if (!r.word() || !r.spaces(1) || !r.digits() || !r.spaces(1)) return false;
        // The sign is optional, so the result is ignored: a member that grew has a negative ratio.
        r.text("-");
        if (!r.digits() || !r.text("%  ") || !r.date_and_time()) return false;
    }
    const size_t mark = r.at;
    // The CRC stands only in verbose lines. In short ones the mark comes next, so the reader
    // returns to where it was.
    if (!(r.crc() && r.text("  "))) r.at = mark;
    // The character at r.at is the mark, so the name starts one further on; a line that ends here
    // has neither.
    if (r.at >= line.size()) return false;
    *name = line.substr(r.at + 1);
    return true;
}

// The member names of a listing, in order (header and totals skipped).
std::vector<std::string> listed_names(const std::string &out) {
    std::vector<std::string> names;
    std::string name;
    // Headers and totals need no special case: they lack the date and so fail in listed_name.
    for (const std::string &line : lines_of(out))
        if (listed_name(line, &name)) names.push_back(name);
    return names;
}

const std::string short_header = " Length    Date    Time    Name\n ------    ----    ----    ----\n";
const std::string verbose_header =
    " Length  Method   Size  Ratio   Date    Time   CRC-32     Name\n"
    " ------  ------   ----  -----   ----    ----   ------     ----\n";

// Gives each test an archive of nine members, made anew in SetUp, whose names try both the option
// parser and the matcher.
class ListedMembers : public ::testing::Test {
protected:
    void SetUp() override {
        ZipBuilder zb;
        // "-d" and "-x" look like options, and dir/x has a slash that wildcards must cross. Each
        // name also serves as the member's content.
        for (const char *name : {"a", "b", "c", "y", "-d", "d1", "out", "-x", "dir/x"}) zb.add(name, name);
        arc = zb.write(dir.file("arc.zip"));
    }
    TempDir dir;
    std::string arc;
};

// Words after the archive name and the members they select; listed is in archive order, not in the
// order of the words.
struct ListRow {
    std::vector<std::string> words;  // after "-l" and the archive
    std::vector<std::string> listed;
    int status;
    std::string err;
};

TEST_F(ListedMembers, MemberListsSelectWhatIsListed) {
    const std::string ignored = "caution:  not extracting; -d ignored\n";
    const std::vector<std::string> all = {"a", "b", "c", "y", "-d", "d1", "out", "-x", "dir/x"};
    // In "-d x -d y" the first -d takes x as its directory, so the second -d and y are names, and
    // y is listed first as in the archive. In "* -x [ab] -x" the second -x is itself a name to
    // exclude. "d*" picks dir/x too, so * crosses slashes. The status is 11 when nothing is left
    // to list.
    const std::vector<ListRow> rows = {
        {{}, all, 0, ""},
        {{"a", "b", "-x", "c", "-d", "out"}, {"a", "b"}, 0, ignored},
        {{"*", "-x", "c", "-d", "out"}, {"a", "b", "y", "-d", "d1", "out", "-x", "dir/x"}, 0, ignored},
        {{"-dout", "a", "-x", "b"}, {"a"}, 0, ignored},
        {{"-d", "out", "a", "-x", "b"}, {"a"}, 0, ignored},
        {{"-x", "b"}, {"a", "c", "y", "-d", "d1", "out", "-x", "dir/x"}, 0, ""},
        {{"-dout", "-x", "b"}, {"a", "c", "y", "-d", "d1", "out", "-x", "dir/x"}, 0, ignored},
        {{"-d", "out", "-x", "b"}, {"a", "c", "y", "-d", "d1", "out", "-x", "dir/x"}, 0, ignored},
        {{"-d", "out"}, all, 0, ignored},
        {{"-dout"}, all, 0, ignored},
        {{"a", "-d", "out", "b"}, {"a"}, 0, ignored},        // b belongs to no list
        {{"?", "-d", "out", "b", "-x", "c"}, {"a", "b", "y"}, 0, ignored},
        {{"-d", "x", "-d", "y"}, {"y", "-d"}, 0, ignored},   // the second -d is a name
        {{"*", "-x", "[ab]", "-x"}, {"c", "y", "-d", "d1", "out", "dir/x"}, 0, ""},
        {{"-x"}, all, 0, ""},
        {{"d*"}, {"d1", "dir/x"}, 0, ""},
        {{"dir\\x"}, {"dir/x"}, 0, ""},                       // backslashes become slashes
        {{"A"}, {}, 11, ""},
        {{"zz", "qq"}, {}, 11, ""},
        {{"*", "-x", "*"}, {}, 11, ""},
    };
    for (const ListRow &row : rows) {
        std::vector<std::string> args = {"-l", arc};
        args.insert(args.end(), row.words.begin(), row.words.end());
        std::string label;
        for (const auto &a : row.words) label += a + " ";
        RunResult r = run_corvix(args);
        EXPECT_EQ(r.status, row.status) << label;
        EXPECT_EQ(listed_names(r.out), row.listed) << label;
        EXPECT_EQ(r.err, row.err) << label;
    }
}

TEST_F(ListedMembers, CaseInsensitiveMatchingWithC) {
    // Both the plain name and the pattern are in the wrong case, so neither would match without
    // -C.
    RunResult r = run_corvix({"-lC", arc, "A", "DIR/*"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(listed_names(r.out), (std::vector<std::string>{"a", "dir/x"}));
    // The dash that ends "-C-" waits for the next letter, so the following "-C" switches the
    // option off and "--C" negates it again; A then does not find a.
    r = run_corvix({"-lC", "-C-", "-C", "--C", arc, "A"});  // negated again: case counts
    EXPECT_EQ(r.status, 11);
    EXPECT_EQ(listed_names(r.out), std::vector<std::string>{});
}

TEST_F(ListedMembers, MissingDirectoryAfterD) {
    RunResult r = run_corvix({"-l", arc, "-d"});
    EXPECT_EQ(r.status, 10);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error:  must specify directory to which to extract with -d option\n");
    // Here -d comes after -x but is still read as the option and not as a name to exclude.
    r = run_corvix({"-l", arc, "a", "-x", "-d"});
    EXPECT_EQ(r.status, 10);
    EXPECT_EQ(r.err, "error:  must specify directory to which to extract with -d option\n");
}

// Letters before the archive name: d, e and x are ignored, so a word after
// "-d" is the archive, and the word after that a member name.
TEST_F(ListedMembers, DAndXBeforeTheArchiveNameAreIgnored) {
    RunResult r = run_corvix({"-l", "-d", arc, "c"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(listed_names(r.out), std::vector<std::string>{"c"});
    r = run_corvix({"-lx", "-e", arc, "y"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(listed_names(r.out), std::vector<std::string>{"y"});
    // The ignored letters leave a pending negation in place.
    r = run_corvix({"-v", "-q-x", "-v", arc, "a"});
    EXPECT_EQ(r.status, 0);
    // The q counts one, the dash waits, x passes it by, and the second -v takes 1 from 2, which
    // leaves the short format. The single q also hides the Archive line.
    EXPECT_EQ(r.out.find("Archive:"), std::string::npos);
    EXPECT_EQ(r.out.compare(0, short_header.size(), short_header), 0) << r.out;
}

// One mix of options and environment, judged by how the listing starts: the Archive line goes with
// one q, the header and totals with two.
struct FormatRow {
    std::vector<std::string> options;
    std::vector<std::pair<std::string, std::string>> env;
    bool archive_line;  // "Archive:" shown
    const std::string *header;  // null: no header
    int status;
    std::string err;
};

// Which format and quietness the options give, with the environment's
// options first and the command line's after them.
TEST_F(ListedMembers, OptionsFromTheEnvironmentAndTheCommandLine) {
    // "-lqqq ---q" is quietness 3 less 2, so the Archive line is gone but the header stays. "--q"
    // takes back the q from CORVIX. With CORVIX set to "-qq" the -v in CORVIXOPT has no effect,
    // while an empty CORVIX lets CORVIXOPT through.
    const std::vector<FormatRow> rows = {
        {{"-l"}, {}, true, &short_header, 0, ""},
        {{"-v"}, {}, true, &verbose_header, 0, ""},
        {{"-ll"}, {}, true, &verbose_header, 0, ""},
        {{"-lv"}, {}, true, &verbose_header, 0, ""},
        {{"-vl"}, {}, true, &verbose_header, 0, ""},
        {{"-v", "-q-", "-v"}, {}, false, &short_header, 0, ""},  // negation carries to the next word
        {{"-v", "-q", "-v"}, {}, false, &verbose_header, 0, ""},
        {{"-lq"}, {}, false, &short_header, 0, ""},
        {{"-lqq"}, {}, false, nullptr, 0, ""},
        {{"-lqqq", "---q"}, {}, false, &short_header, 0, ""},    // 3 less 2
        {{"-nol"}, {}, true, &short_header, 0, "caution:  both -n and -o specified; ignoring -o\n"},
        {{"--q"}, {{"CORVIX", "-q -l"}}, true, &short_header, 0, ""},
        {{"-l"}, {{"CORVIX", "-qq"}, {"CORVIXOPT", "-v"}}, false, nullptr, 0, ""},  // only CORVIX
        {{}, {{"CORVIX", ""}, {"CORVIXOPT", "-v"}}, true, &verbose_header, 0, ""},
        {{}, {{"CORVIXOPT", "   -l   -q  "}}, false, &short_header, 0, ""},        // spaces around words
        {{"-l"}, {{"CORVIX", "   "}}, true, &short_header, 0, ""},
        {{"--v"}, {{"CORVIX", "-v"}}, true, &short_header, 0, ""},  // the command line comes later
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        const FormatRow &row = rows[i];
        std::vector<std::string> args = row.options;
        args.push_back(arc);
        args.push_back("a");
        RunOptions opt;
        opt.env = row.env;
        std::string label = std::to_string(i);
        RunResult r = run_corvix(args, opt);
        EXPECT_EQ(r.status, row.status) << label;
        EXPECT_EQ(r.err, row.err) << label;
        std::string expected;
        if (row.archive_line) expected += "Archive:  " + arc + "\n";
        if (row.header) expected += *row.header;
        EXPECT_EQ(r.out.compare(0, expected.size(), expected), 0) << label << "\n" << r.out;
        EXPECT_EQ(listed_names(r.out), std::vector<std::string>{"a"}) << label;
        // The rule above the totals differs by format and either one counts; it has to appear
        // exactly when the header does.
        const bool totals = r.out.find(" ------                    -------\n") != std::string::npos ||
                            r.out.find(" ------          ------  ---") != std::string::npos;
        EXPECT_EQ(totals, row.header != nullptr) << label;
    }
}

TEST_F(ListedMembers, TabsInTheEnvironmentAreOrdinaryCharacters) {
    RunOptions opt;
    // Only blanks part the words, so this is one word whose tab is an unknown letter, which is a
    // parameter error.
    opt.env = {{"CORVIX", "-l\t-q"}};
    RunResult r = run_corvix({arc}, opt);
    EXPECT_EQ(r.status, 10);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(is_usage(r.err)) << r.err;
}

// Options on the command line after the archive name are member names.
TEST_F(ListedMembers, OptionsAfterTheArchiveNameAreNames) {
    // "-q" names no member, but a does, so the status is 0; the Archive line shows that -q did not
    // count as an option.
    RunResult r = run_corvix({"-l", arc, "-q", "a"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Archive:  "), std::string::npos);
    EXPECT_EQ(listed_names(r.out), std::vector<std::string>{"a"});
}

}  // namespace

namespace {

// The extraction driver reports the names of both lists that matched no
// member, in list order; testing a stored member needs no decoder.
TEST_F(ListedMembers, UnmatchedNamesAreReportedWhenTesting) {
    struct Row {
        std::vector<std::string> words;
        int status;
        std::string err;
    };
    // One matching member is enough for status 0 even when other names fail; 11 comes when no
    // member was chosen. In the last row b is not reported, as a word after the directory joins
    // neither list.
    const std::vector<Row> rows = {
        {{"a", "nosuch", "-x", "zz"}, 0,
         "caution: filename not matched:  nosuch\ncaution: excluded filename not matched:  zz\n"},
        {{"zz", "yy"}, 11, "caution: filename not matched:  zz\ncaution: filename not matched:  yy\n"},
        {{"-x", "b"}, 0, ""},
        {{"-x", "nosuch"}, 0, "caution: excluded filename not matched:  nosuch\n"},
        // An exclude name is tried only on members the include list chose.
        {{"a", "b", "-x", "c", "-d", "out"}, 0,
         "caution:  not extracting; -d ignored\ncaution: excluded filename not matched:  c\n"},
        {{"a", "-d", "out", "b"}, 0, "caution:  not extracting; -d ignored\n"},
    };
    for (const Row &row : rows) {
        // The two q's silence stdout for good members, so it can be compared with the empty string
        // and stderr holds just the cautions.
        std::vector<std::string> args = {"-tqq", arc};
        args.insert(args.end(), row.words.begin(), row.words.end());
        std::string label;
        for (const auto &a : row.words) label += a + " ";
        RunResult r = run_corvix(args);
        EXPECT_EQ(r.status, row.status) << label;
        EXPECT_EQ(r.out, "") << label;
        EXPECT_EQ(r.err, row.err) << label;
    }
}

}  // namespace
