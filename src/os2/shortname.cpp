// 8.3 names for components that a file system refuses.
//
// The component is copied with every '.' but the last turned into '_' and
// '[' and ']' into '_'.  The last dot (or, in a name without dots, a '_'
// that gives the name a worthwhile extension) then splits it into at most
// eight characters of base name and three of extension.  A leading dot
// cannot start an 8.3 name: it becomes "_" and the rest of the name its
// extension, unless another dot follows, which then takes that role.
#include <cstring>

#include "os2/os2.h"

namespace corvix {

namespace {

constexpr size_t BASE_MAX = 8;
constexpr size_t EXTENSION_MAX = 3;

}  // namespace

void make_short_name(const char *component, char *out) {
    char *const base = out + std::strlen(out);
    char *end = base;
    char *last_dot = nullptr;
    bool leading_dot = false;

    if (std::strcmp(component, ".") == 0) return;
    if (std::strcmp(component, "..") == 0) {
        // ".." keeps its meaning: a '.' and a placeholder for the dot.
        *end++ = '.';
        last_dot = end;
        *end++ = '_';
    } else {
        for (const char *p = component; *p != '\0'; ++p) {
            const char c = *p;
            if (c == '.' && p == component) {
                *end++ = '_';
                last_dot = end;
                *end++ = '_';
                leading_dot = true;
            } else if (c == '.' && leading_dot) {
                // A second dot: the placeholder of the leading one goes and
                // this dot becomes the extension's.
                leading_dot = false;
                std::memmove(base + 1, base + 2, static_cast<size_t>(end - (base + 2)));
                --end;
                last_dot = end;
                *end++ = '_';
            } else if (c == '.') {
                last_dot = end;
                *end++ = '_';
            } else if (c == '[' || c == ']') {
                *end++ = '_';
            } else {
                *end++ = c;
            }
        }
    }
    *end = '\0';

    size_t length = static_cast<size_t>(end - base);
    if (last_dot == nullptr) {
        char *underscore = std::strrchr(base, '_');
        if (underscore == nullptr) {
            if (length > BASE_MAX) base[BASE_MAX] = '\0';
            return;
        }
        size_t before = static_cast<size_t>(underscore - base);
        size_t after = length - before - 1;
        if (before > BASE_MAX) before = BASE_MAX;
        if (after > EXTENSION_MAX) after = EXTENSION_MAX;
        if (before + after <= BASE_MAX) {
            if (length > BASE_MAX) base[BASE_MAX] = '\0';
            return;
        }
        last_dot = underscore;
    }

    *last_dot = '.';
    size_t before = static_cast<size_t>(last_dot - base);
    size_t after = length - before - 1;
    if (after > EXTENSION_MAX) after = EXTENSION_MAX;
    if (before > BASE_MAX) {
        std::memmove(base + BASE_MAX, last_dot, after + 1);
        base[BASE_MAX + 1 + after] = '\0';
    } else {
        last_dot[1 + after] = '\0';
    }
}

}  // namespace corvix
