// Reading a password on the controlling terminal with echo off.
//
// The settings belong to the terminal and outlive the process: a run
// that ended with echo still off would leave the user's shell typing blind.
// So while echo is off, handlers of our own stand for the signals that can
// end or stop the process from the keyboard or the system; each puts the
// settings back at once (tcsetattr is safe in a handler) and notes the
// signal, the read returns, the caller's handlers go back in place, and the
// signal is raised again so that it takes the course the caller gave it.
// A stop signal stops the process as usual; once continued, the question
// is asked again.  Signals the caller ignores stay ignored.
#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "port/port.h"

namespace corvix {

namespace {

constexpr int CAUGHT[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU};
constexpr int CAUGHT_COUNT = sizeof CAUGHT / sizeof CAUGHT[0];

// One hidden read at a time in the process: the handlers and the settings
// they put back are the process's.
std::mutex &read_lock() {
    static std::mutex *lock = new std::mutex;  // never destroyed: a read may end while the process exits
    return *lock;
}

// What the handlers see, set while read_lock is held.
volatile sig_atomic_t caught_signal = 0;
volatile sig_atomic_t echo_is_off = 0;
int handler_fd = -1;
struct termios handler_settings;

void put_settings_back() {
    if (echo_is_off) {
        tcsetattr(handler_fd, TCSANOW, &handler_settings);
        echo_is_off = 0;
    }
}

void on_signal(int signal_number) {
    const int saved_errno = errno;
    put_settings_back();
    caught_signal = signal_number;
    errno = saved_errno;
}

bool is_stop(int signal_number) {
    return signal_number == SIGTSTP || signal_number == SIGTTIN || signal_number == SIGTTOU;
}

void write_all(int fd, const char *text, size_t n) {
    while (n > 0) {
        const ssize_t done = write(fd, text, n);
        if (done < 0 && errno == EINTR && caught_signal == 0) continue;
        if (done <= 0) return;
        text += done;
        n -= static_cast<size_t>(done);
    }
}

// The handlers of one read: ours in, the caller's back.
class CaughtSignals {
public:
    CaughtSignals() {
        struct sigaction action;
        std::memset(&action, 0, sizeof action);
        action.sa_handler = on_signal;
        sigemptyset(&action.sa_mask);
        for (int s : CAUGHT) sigaddset(&action.sa_mask, s);
        action.sa_flags = 0;  // no SA_RESTART: the read must return
        for (int i = 0; i < CAUGHT_COUNT; ++i) {
            installed_[i] = false;
            if (sigaction(CAUGHT[i], nullptr, &previous_[i]) != 0) continue;
            if (!(previous_[i].sa_flags & SA_SIGINFO) && previous_[i].sa_handler == SIG_IGN) continue;
            installed_[i] = sigaction(CAUGHT[i], &action, nullptr) == 0;
        }
    }
    ~CaughtSignals() {
        for (int i = 0; i < CAUGHT_COUNT; ++i)
            if (installed_[i]) sigaction(CAUGHT[i], &previous_[i], nullptr);
    }
    CaughtSignals(const CaughtSignals &) = delete;
    CaughtSignals &operator=(const CaughtSignals &) = delete;

private:
    bool installed_[CAUGHT_COUNT];
    struct sigaction previous_[CAUGHT_COUNT];
};

}  // namespace

Terminal::~Terminal() {
    if (fd_ >= 0) close(fd_);
}

bool Terminal::available() {
    if (!tried_) {
        tried_ = true;
        do {
            fd_ = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
        } while (fd_ < 0 && errno == EINTR);
    }
    return fd_ >= 0;
}

Terminal::Read Terminal::read_hidden(const char *prompt, char *buffer, size_t capacity, size_t *length) {
    *length = 0;
    if (!available() || capacity == 0) return Read::failed;
    std::lock_guard<std::mutex> guard(read_lock());
    for (;;) {
        size_t n = 0;
        bool ended = false, failed = false;
        caught_signal = 0;
        {
            CaughtSignals handlers;
            struct termios settings;
            if (tcgetattr(fd_, &settings) != 0) return Read::failed;
            handler_fd = fd_;
            handler_settings = settings;
            struct termios hidden = settings;
            hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
            hidden.c_lflag |= ICANON;
            echo_is_off = 1;
            // TCSAFLUSH: what was typed ahead, while echo was on, is not the answer.
            if (caught_signal == 0 && tcsetattr(fd_, TCSAFLUSH, &hidden) != 0) {
                echo_is_off = 0;
                if (caught_signal == 0) failed = true;
            }
            if (!failed && caught_signal == 0) write_all(fd_, prompt, std::strlen(prompt));
            char c = 0;
            while (!failed && caught_signal == 0) {
                const ssize_t got = read(fd_, &c, 1);
                if (got < 0) {
                    if (errno != EINTR) failed = true;
                    continue;
                }
                if (got == 0) {
                    ended = n == 0;
                    break;
                }
                if (c == '\n' || c == '\r') break;
                if (n < capacity) buffer[n++] = c;
            }
            explicit_bzero(&c, sizeof c);
            // Echo back on, and the line end that the hidden Enter did not show.
            put_settings_back();
            write_all(fd_, "\n", 1);
        }
        const int signal_number = caught_signal;
        if (signal_number == 0 && !failed) {
            *length = n;
            return ended ? Read::end_of_input : Read::line;
        }
        explicit_bzero(buffer, capacity);
        if (signal_number == 0) return Read::failed;
        // The caller's handling of the signal, now that its handlers are back.
        kill(getpid(), signal_number);
        if (!is_stop(signal_number)) return Read::failed;
    }
}

}  // namespace corvix
