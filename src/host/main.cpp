// The corvix command: hands its arguments to the library and exits with the
// result code, so that $? is the result code.  What a command offers beyond
// the call is done here: --help and --version, and an archive named "-"
// read from standard input.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "corvix.h"

namespace {

// What the command line asks of the command itself, found among the option
// words the way the library walks them: they run from argv[1] to the first
// word that does not begin with '-', and a bare -O takes the next word as
// its code page.
struct Request {
    bool help = false;
    bool version = false;
    int stdin_archive = 0;  // the index of a "-" in the archive name's place, or 0
};

Request read_request(int argc, char **argv) {
    Request request;
    for (int i = 1; i < argc; ++i) {
        const char *word = argv[i];
        if (std::strcmp(word, "--help") == 0) {
            request.help = true;
            break;
        }
        if (std::strcmp(word, "--version") == 0) {
            request.version = true;
            break;
        }
        if (std::strcmp(word, "-") == 0) {
            request.stdin_archive = i;
            break;
        }
        if (word[0] != '-') break;  // the archive name
        const char *code_page = std::strchr(word + 1, 'O');
        if (code_page != nullptr && code_page[1] == '\0') ++i;
    }
    return request;
}

// Gives the library a command line of the command's choosing, in writable
// copies of the words, as the call requires.
int call_library(const std::vector<std::string> &words) {
    std::vector<std::vector<char>> copies;
    copies.reserve(words.size());
    std::vector<char *> vector;
    for (const std::string &word : words) {
        copies.emplace_back(word.c_str(), word.c_str() + word.size() + 1);
        vector.push_back(copies.back().data());
    }
    vector.push_back(nullptr);
    return Corvix(static_cast<int>(words.size()), vector.data());
}

// A descriptor at 3 or above, so that no standard stream is ever taken for
// the archive; closes the one it is given.
int above_standard_streams(int fd) {
    if (fd < 0 || fd > 2) return fd;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    return moved;
}

// A new file that no name leads to, in $TMPDIR or /tmp: unnamed where the
// file system makes such files, else named and unlinked at once.
int unnamed_temporary_file(std::string *directory) {
    const char *tmpdir = std::getenv("TMPDIR");
    *directory = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
    int fd = open(directory->c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    std::string path = *directory + "/corvix-stdin-XXXXXX";
    fd = mkostemp(path.data(), O_CLOEXEC);
    if (fd >= 0) unlink(path.c_str());
    return fd;
}

bool write_all(int fd, const char *data, size_t length) {
    while (length > 0) {
        const ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Copies standard input to its end into an unnamed temporary file.  Returns
// the file's descriptor, or the result code that ends the run after a
// message (as a negative number).
int copy_of_standard_input() {
    std::string directory;
    const int fd = above_standard_streams(unnamed_temporary_file(&directory));
    if (fd < 0) {
        std::fprintf(stderr, "error:  cannot make a temporary file in %s for standard input (%s)\n",
                     directory.c_str(), std::strerror(errno));
        return -CORVIX_DISK;
    }
    static char buffer[1 << 16];
    for (;;) {
        const ssize_t n = read(0, buffer, sizeof buffer);
        if (n == 0) return fd;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            std::fprintf(stderr, "error:  cannot read the archive from standard input (%s)\n", std::strerror(errno));
            close(fd);
            return -CORVIX_NOZIP;
        }
        if (!write_all(fd, buffer, static_cast<size_t>(n))) {
            std::fprintf(stderr, "error:  cannot copy standard input to a temporary file in %s (%s)\n",
                         directory.c_str(), std::strerror(errno));
            close(fd);
            return -CORVIX_DISK;
        }
    }
}

// Standard input as an archive the library can open by name: a seekable
// input as it is, anything else (a pipe, a socket, a terminal) copied first.
// The library opens the file anew through /proc/self/fd.  Standard input is
// then left at its end (it is /dev/null from here on), so that a question
// finds no answer there rather than the archive's bytes.  Returns the path,
// or "" after a message, with the result code in *result.
std::string archive_from_standard_input(int *result) {
    int fd;
    if (lseek(0, 0, SEEK_CUR) >= 0) {
        fd = fcntl(0, F_DUPFD_CLOEXEC, 3);
        if (fd < 0) {
            std::fprintf(stderr, "error:  cannot read the archive from standard input (%s)\n", std::strerror(errno));
            *result = CORVIX_NOZIP;
            return "";
        }
    } else {
        fd = copy_of_standard_input();
        if (fd < 0) {
            *result = -fd;
            return "";
        }
    }
    const int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd >= 0 && null_fd != 0) {
        dup2(null_fd, 0);
        close(null_fd);
    }
    return "/proc/self/fd/" + std::to_string(fd);
}

}  // namespace

int main(int argc, char **argv) {
    // The library reads the locale (case tables, date order) but never sets it.
    std::setlocale(LC_ALL, "");
    const Request request = read_request(argc, argv);
    if (request.help) {
        // The library's usage screen, which a call without words gives.  The
        // default options of the environment are left out of that call: they
        // could turn it into a version report or a parameter error.
        unsetenv("CORVIX");
        unsetenv("CORVIXOPT");
        return call_library({argv[0]});
    }
    if (request.version) return call_library({argv[0], "-v"});

    std::vector<std::string> words(argv, argv + argc);
    if (request.stdin_archive != 0) {
        int result = CORVIX_OK;
        words[static_cast<size_t>(request.stdin_archive)] = archive_from_standard_input(&result);
        if (result != CORVIX_OK) return result;
    }
    return call_library(words);
}
