// Libraries loaded when first needed.  libcrypto, liblzma and libzstd
// serve only encrypted members and the newer methods, yet loading them with
// the program took most of its start-up (over half of a run on a small
// archive): they are opened on the first member that needs them.
#include <dlfcn.h>

#include "port/port.h"

namespace corvix {

bool load_symbols(const char *soname, const char *const *names, size_t count, void **slots) {
    // A bare name: the system's directories only (this library has no
    // search path of its own).
    void *library = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return false;
    for (size_t i = 0; i < count; ++i) {
        slots[i] = dlsym(library, names[i]);
        if (slots[i] == nullptr) return false;
    }
    return true;
}

}  // namespace corvix
