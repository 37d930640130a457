// Archive-name wildcard expansion.
#include <cstring>

#include "front/front.h"
#include "os2/os2.h"
#include "port/port.h"

namespace corvix {

char *ArchiveNames::give(const std::string &name) {
    result_.assign(name.begin(), name.end());
    result_.resize(name.size() + 1 + 5, '\0');
    return result_.data();
}

// Walks on from the read position; the next matching name or null.
char *ArchiveNames::next_match() {
    while (position_ < entries_.size()) {
        const std::string &name = entries_[position_++];
        if (match_pattern(name.c_str(), pattern_.c_str(), &tables_)) return give(directory_ + name);
    }
    return nullptr;
}

char *ArchiveNames::next() {
    if (!started_) {
        started_ = true;
        // A name without wildcards names exactly one file, as it would on a
        // case-insensitive file system: no directory is read for it.
        if (!has_wildcards(word_)) return give(word_);
        const char *slash = std::strrchr(word_, '/');
        std::string search;
        if (slash == nullptr) {
            search = ".";
            pattern_ = word_;
        } else {
            directory_.assign(word_, static_cast<size_t>(slash - word_ + 1));
            search = directory_;
            pattern_ = slash + 1;
            if (search.size() > 1) search.pop_back();  // the directory, less its '/'
        }
        FileStatus status;
        if (file_status(search.c_str(), &status) && status.is_directory) {
            // A directory that cannot be read is a search that finds nothing.
            listing_open_ = true;
            if (list_directory(search.c_str(), &entries_) && is_fat_directory(search.c_str()))
                for (std::string &name : entries_) lower_string(tables_, name.data());
            if (char *name = next_match()) return name;
            listing_open_ = false;
        }
        // Nothing matched, or no directory to read: the word itself.
        return give(word_);
    }
    if (!listing_open_) return nullptr;
    if (char *name = next_match()) return name;
    listing_open_ = false;
    return nullptr;
}

}  // namespace corvix
