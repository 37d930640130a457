// Name mapping and directory creation.  (Being filled in: only the
// extraction root is in place.)
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "os2/os2.h"
#include "os2/system.h"

namespace corvix {

bool long_name_pending;
char *pending_long_name;

namespace {
char *root_path;
int root_length;
}  // namespace

static int set_root(char *text) {
    if (text == nullptr || *text == '\0') {
        root_length = 0;
        return PATH_OK;
    }
    size_t length = std::strlen(text);
    const bool drive_form = std::isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':';
    bool removed_slash = false;
    if (text[length - 1] == '/') {
        text[--length] = '\0';
        removed_slash = true;
    }
    bool add_dot = false;
    if (drive_form && length == 2) {
        add_dot = !removed_slash;
    } else if (length > 0) {
        FileStatus status;
        if (!file_status(text, &status) || !status.is_directory) {
            if (!option_settings.create_dirs) {
                root_length = 0;
                return PATH_SKIP;
            }
            if (!make_directory(text)) {
                std::fprintf(stderr, "checkdir:  can't create extraction directory: %s\n", text);
                std::fflush(stderr);
                root_length = 0;
                return PATH_ERROR;
            }
        }
    }
    std::free(root_path);
    root_path = static_cast<char *>(std::malloc(length + 3));
    if (root_path == nullptr) {
        root_length = 0;
        return PATH_NO_MEMORY;
    }
    std::memcpy(root_path, text, length);
    size_t n = length;
    if (add_dot) root_path[n++] = '.';
    root_path[n++] = '/';
    root_path[n] = '\0';
    root_length = static_cast<int>(n);
    return PATH_OK;
}

int checkdir(char *text, int mode) {
    switch (mode & 7) {
    case CHK_SET_ROOT: return set_root(text);
    case CHK_FREE_ROOT:
        if (root_length > 0) std::free(root_path);
        root_path = nullptr;
        root_length = 0;
        return PATH_OK;
    case 6:
    case 7: return PATH_BAD_MODE;
    default: return PATH_ERROR;
    }
}

int mapname(bool) { return PATH_ERROR; }

void make_short_name(const char *, char *) {}

}  // namespace corvix
