// Directory listing, file-system type and locale queries.
#include <dirent.h>
#include <langinfo.h>
#include <sys/statfs.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "port/port.h"

namespace corvix {

namespace {
constexpr long MSDOS_MAGIC = 0x4d44;  // MSDOS_SUPER_MAGIC: vfat and msdos mounts
constexpr size_t ENTRY_NAME_MAX = 255;
}  // namespace

// Names are appended to what the vector already holds, which stays untouched when the directory
// cannot be opened.
bool list_directory(const char *path, std::vector<std::string> *names) {
    DIR *dir = opendir(path);
    if (dir == nullptr) return false;
    while (struct dirent *entry = readdir(dir))
        names->emplace_back(entry->d_name, strnlen(entry->d_name, ENTRY_NAME_MAX));
    closedir(dir);
    return true;
}

bool is_fat_directory(const char *path) {
    struct statfs info;
    // A path that cannot be queried counts as not FAT, so false does not prove another file
    // system.
    if (statfs(path, &info) != 0) return false;
    return info.f_type == MSDOS_MAGIC;
}

void locale_upper_case(uint8_t upper[256]) {
    upper[0] = 0;
    for (int c = 1; c < 256; ++c) {
        const int u = std::toupper(c);
        // A result outside 0 to 255 would be cut by the cast to an unrelated byte, so the
        // character then stands for itself.
        upper[c] = static_cast<uint8_t>(u >= 0 && u < 256 ? u : c);
    }
}

bool locale_is_utf8() {
    const char *codeset = nl_langinfo(CODESET);
    return codeset != nullptr && (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);
}

PrintCharset locale_print_charset() {
    if (locale_is_utf8()) return PrintCharset::utf8;
    // This must precede the count: lead bytes of a multibyte set are no characters alone, so btowc
    // could refuse them all and the set would pass for ASCII.
    if (MB_CUR_MAX > 1) return PrintCharset::other;
    int characters = 0;
    for (int c = 0xA0; c < 0x100; ++c)
        if (std::btowc(c) != WEOF) ++characters;
    if (characters == 0) return PrintCharset::ascii;
    // 0xA0 to 0xFF is 0x60 (96) bytes; with 90 of them characters, the set has holes and is
    // `other`.
    return characters == 0x60 ? PrintCharset::single_byte : PrintCharset::other;
}

const char *locale_date_format() {
    const char *format = nl_langinfo(D_FMT);
    return format != nullptr ? format : "";
}

}  // namespace corvix
