// The passwords of one call: the one the command gave, or those typed at
// the controlling terminal.
#include <string>

#include "extract/extract.h"

namespace corvix {

bool Passwords::give(const char *text, size_t length) {
    given_ = have_current_ = current_.assign(text, length);
    return given_;
}

bool Passwords::obtainable() { return have_current_ || (!input_ended_ && terminal_.available()); }

Passwords::Asked Passwords::ask(const std::string &prompt, Secret &typed) {
    size_t length = 0;
    const Terminal::Read r = terminal_.read_hidden(prompt.c_str(), typed.room(), Secret::CAPACITY, &length);
    typed.set_size(length);
    if (r == Terminal::Read::line && length != 0) return Asked::typed;
    typed.wipe();
    // Input that ended, or a terminal that cannot be read, is not asked again.
    if (r != Terminal::Read::line) {
        input_ended_ = true;
        return Asked::ended;
    }
    return Asked::declined;
}

}  // namespace corvix
