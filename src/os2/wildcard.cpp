// Archive-name wildcard expansion: the directory part of the pattern is read
// into memory, and every entry whose name matches the last part of the
// pattern (ignoring case) is returned in turn, prefixed by the directory
// part as it was given.  Names found on FAT file systems (vfat, msdos) come
// back in lower case.
#include <dirent.h>
#include <sys/statfs.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "extract/extract.h"
#include "os2/os2.h"
#include "os2/system.h"

namespace corvix {

namespace {

constexpr long MSDOS_MAGIC = 0x4d44;  // MSDOS_SUPER_MAGIC: vfat and msdos mounts
constexpr size_t ENTRY_NAME_MAX = 255;

struct DirListing {
    std::vector<std::string> names;
    size_t position = 0;
};

struct WildcardState {
    bool first_call = true;
    DirListing *dir_listing = nullptr;
    std::string directory;      // directory part, or "." when there is none
    bool has_directory = false;
    std::string pattern;
    std::vector<char> result;   // the returned name, with room for ".zip"
};
WildcardState wild;

bool is_fat_directory(const char *directory) {
    struct statfs info;
    if (statfs(directory, &info) != 0) return false;
    return info.f_type == MSDOS_MAGIC;
}

char *return_name(const char *name) {
    std::string text = wild.has_directory ? wild.directory + name : std::string(name);
    wild.result.assign(text.begin(), text.end());
    wild.result.resize(text.size() + 1 + 5, '\0');
    return wild.result.data();
}

void close_listing(DirListing *listing) { delete listing; }

void end_expansion() {
    close_listing(wild.dir_listing);
    wild.dir_listing = nullptr;
    wild.first_call = true;
    wild.directory.clear();
    wild.has_directory = false;
}

}  // namespace

// Reads a directory's entries into memory; null when it is no directory.
static DirListing *open_listing(const std::string &text) {
    if (text.empty()) return nullptr;
    std::string path = text;
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    FileStatus status;
    if (!file_status(path.c_str(), &status) || !status.is_directory) return nullptr;
    DIR *dir = opendir(path.c_str());
    auto *listing = new DirListing;
    if (dir == nullptr) return listing;  // a search that finds nothing
    const bool fat = is_fat_directory(path.c_str());
    while (struct dirent *entry = readdir(dir)) {
        std::string name(entry->d_name, strnlen(entry->d_name, ENTRY_NAME_MAX));
        if (fat) cp_lower_string(name.data());
        listing->names.push_back(name);
    }
    closedir(dir);
    return listing;
}

static const char *next_listing_entry(DirListing *listing) {
    if (listing->position >= listing->names.size()) return nullptr;
    return listing->names[listing->position++].c_str();
}

// Walks on from the read position; the next matching name or null.
static char *next_match() {
    while (const char *name = next_listing_entry(wild.dir_listing))
        if (match_pattern(name, wild.pattern.c_str(), true)) return return_name(name);
    return nullptr;
}

char *next_archive_name(const char *argument) {
    if (wild.first_call) {
        wild.first_call = false;
        // A name without wildcards names exactly one file, as it would on a
        // case-insensitive file system: no directory is read for it.
        if (!has_wildcards(argument)) {
            wild.has_directory = false;
            return return_name(argument);
        }
        const char *slash = std::strrchr(argument, '/');
        if (slash == nullptr) slash = std::strrchr(argument, ':');
        if (slash == nullptr) {
            wild.directory = ".";
            wild.has_directory = false;
            wild.pattern = argument;
        } else {
            wild.directory.assign(argument, static_cast<size_t>(slash - argument + 1));
            wild.has_directory = true;
            wild.pattern = slash + 1;
        }
        wild.dir_listing = open_listing(wild.directory);
        if (wild.dir_listing != nullptr) {
            if (char *name = next_match()) return name;
            close_listing(wild.dir_listing);
            wild.dir_listing = nullptr;
        }
        // Nothing matched, or no directory to read: the argument itself.
        const bool had_directory = wild.has_directory;
        wild.has_directory = false;
        char *name = return_name(argument);
        wild.has_directory = had_directory;
        return name;
    }
    if (wild.dir_listing == nullptr) {
        end_expansion();
        return nullptr;
    }
    if (char *name = next_match()) return name;
    end_expansion();
    return nullptr;
}

}  // namespace corvix
