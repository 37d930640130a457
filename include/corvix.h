/*
 * corvix.h: the public interface of libcorvix, a ZIP extractor.
 *
 * One call does the whole work of a command-line extraction tool:
 * extract, test (-t), list (-l, -v), show the archive comment (-z) or
 * write members to standard output (-c, -p).  Progress and problems are
 * reported on standard output and standard error; the replace and
 * write-error questions read a line from standard input.  The password of
 * encrypted members comes from -P, from CORVIX_PASSWORD, or is asked on
 * the controlling terminal (/dev/tty) with echo off.
 *
 * Arguments: argv holds argc writable, NUL-terminated words followed by a
 * null pointer; argv[0] is the program name.  The call rewrites words in
 * place (backslashes become slashes; the password of -P is wiped to
 * zeros) and stores null pointers into the vector to end the member
 * lists, so both the words and the vector must stay valid and writable
 * until the call returns.
 *
 * Threads: each call keeps its state to itself and starts from the default
 * options, so several threads may call Corvix at once, on different
 * archives and extraction directories.  The calls share the process's
 * standard streams (their output interleaves), its current directory, its
 * locale and its environment; changing those while a call runs is the
 * host's affair.  While any call runs, SIGINT and SIGTERM end the process
 * by that signal and SIGSEGV ends it with status 3; the handlers are
 * installed by the first running call, only for signals that are not
 * ignored at that moment, and the handlers found then are back when the
 * last running call returns.
 */
#ifndef CORVIX_H
#define CORVIX_H

/* The version of the library this header belongs to: 5.12, which is also
 * the number (512) that corvix -qqqqv prints. */
#define CORVIX_VERSION_MAJOR   5
#define CORVIX_VERSION_MINOR   12
#define CORVIX_VERSION_STRING  "5.12"
#define CORVIX_VERSION_NUMBER  (CORVIX_VERSION_MAJOR * 100 + CORVIX_VERSION_MINOR)

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes; the worst one seen is returned. */
#define CORVIX_OK       0  /* success */
#define CORVIX_WARN     1  /* warnings only; processing completed */
#define CORVIX_ERR      2  /* error in an archive's data; processing went on */
#define CORVIX_BADERR   3  /* severe archive error; that archive was abandoned */
#define CORVIX_MEM      4  /* no memory for the buffers at start */
#define CORVIX_MEM2     5  /* no memory while setting up extraction */
#define CORVIX_MEM3     6  /* no memory while decompressing a member */
#define CORVIX_MEM4     7  /* an extra field did not fit the room set aside */
#define CORVIX_MEM5     8  /* reserved */
#define CORVIX_NOZIP    9  /* archive not found, unreadable or no end record */
#define CORVIX_PARAM   10  /* invalid command line */
#define CORVIX_FIND    11  /* no member matched the selection */
#define CORVIX_DISK    50  /* the output disk is full or a write failed */
#define CORVIX_EOF     51  /* the archive ended where more data was required */

__attribute__((visibility("default"))) int Corvix(int argc, char **argv);

#ifdef __cplusplus
}
#endif

#endif /* CORVIX_H */
