// front: the command front end.  The exported entry, option parsing, the
// member lists and the extraction root, the archive names a word expands
// to, and the per-archive driver.  Includes every other folder; nothing
// includes it.
#pragma once

#include <string>
#include <vector>

#include "archive/archive.h"
#include "base/base.h"
#include "decode/decode.h"
#include "extract/extract.h"

namespace corvix {

// Everything one call of Corvix reads or changes.  What the command line
// fixes is in `settings`; the rest changes while the call runs.
struct Call {
    explicit Call(const Streams &streams);
    ~Call();
    Call(const Call &) = delete;
    Call &operator=(const Call &) = delete;

    Settings settings;
    OverwriteMode overwrite;  // from the options, then the replies 'A' and 'N'
    PathBuilder paths;        // holds the extraction root
    DecodeWorkspace work;
    ArchiveReader reader;
    // The words of "CORVIX" or "CORVIXOPT" and the argument vector they were
    // merged into: they live as long as the call.
    char *environment_words = nullptr;
    char **merged_vector = nullptr;
    std::string oem_charset;  // what -O names, as iconv knows it
    Passwords passwords;      // the password given, or those typed at the terminal
};

// One call: what Corvix does, with the given streams in place of the
// standard ones.  argv as for Corvix.
int run_call(int argc, char **argv, const Streams &streams);

// Runs every archive that the archive word names; returns the worst result.
Result process_archives(Call &call);

// The usage screen (RC_PARAM after an error, else RC_OK) and version report.
Result show_usage(const Settings &settings, bool is_error);
void show_version_info(const Settings &settings);

// The archive names an archive word stands for.  A word without wildcards
// names exactly that file.  Otherwise the directory part is read and every
// entry whose name matches the last part (ignoring case) is returned in
// turn, prefixed by the directory part as given; names found on FAT file
// systems come back in lower case.  When nothing matches, the word itself
// is the one name.
class ArchiveNames {
public:
    ArchiveNames(const char *word, const CaseTables &tables) : word_(word), tables_(tables) {}
    // The next name, or null when there are no more.  The name stays valid
    // until the next call that returns one, and has room for 5 more
    // characters (".zip").
    char *next();

private:
    char *give(const std::string &name);
    char *next_match();

    const char *word_;
    const CaseTables &tables_;
    bool started_ = false;
    bool listing_open_ = false;
    std::vector<std::string> entries_;
    size_t position_ = 0;
    std::string directory_;  // directory part as given, or "" for none
    std::string pattern_;
    std::vector<char> result_;  // the name returned, with room for ".zip"
};

}  // namespace corvix
