// Sanitizer defaults of every fuzz target.
#pragma once

// The library installs its own SIGSEGV handler, which would turn a wild
// access into a quiet exit; AddressSanitizer keeps the signal for itself.
extern "C" const char *__asan_default_options() { return "allow_user_segv_handler=0:detect_leaks=1"; }
extern "C" const char *__ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }
