// Encrypted members through the command: archives made by 7-Zip and by a
// Python encrypter over every 1990s method, AES members built from 7-Zip's
// known answer, the ways a password is given, the terminal prompt (on a
// pseudo-terminal), tampered data, and what is refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "encryption_fixture.h"
#include "harness.h"
#include "zip_builder.h"

namespace corvix_test {
namespace {

bool have_7zz() { return std::system("command -v 7zz >/dev/null 2>&1") == 0; }
bool have_python() { return std::system("python3 -c 'import zipfile, zlib' >/dev/null 2>&1") == 0; }

std::string skipping(const std::string &name, const std::string &reason) {
    std::string line = "   skipping: " + name;
    line.resize(std::max<size_t>(line.size(), 13 + 22), ' ');
    return line + "  " + reason + "\n";
}

// An AES member made of 7-Zip's known answer (password "corvix").
ZipMember &add_aes_member(ZipBuilder &zb, const std::string &name) {
    ZipMember &m = zb.add(name, known_answer_text());
    m.method = 99;
    m.compressed = from_hex(kAesMember);
    m.flags = 0x0001;
    m.needed_version = 51;
    m.crc = 0;  // AE-2
    m.local_extra = m.central_extra = aes_field(2, AES_STRENGTH, 0);
    return m;
}

// ---- Archives made by 7-Zip ---------------------------------------------------

struct SevenZipRow {
    const char *label;
    const char *method;  // -mem=
    bool stream;  // made from standard input (7-Zip then writes Zip64 sizes, and a descriptor for ZipCrypto)
};

void PrintTo(const SevenZipRow &row, std::ostream *os) { *os << row.label; }

class SevenZip : public ::testing::TestWithParam<SevenZipRow> {};

TEST_P(SevenZip, RightPasswordExtractsWrongOneLeavesNothing) {
    if (!have_7zz()) GTEST_SKIP() << "7zz is not installed";
    const SevenZipRow &row = GetParam();
    TempDir dir;
    std::string text, random;
    for (int i = 0; i < 4000; ++i) text += "line " + std::to_string(i) + " of a text that deflates well\n";
    uint32_t x = 12345;
    for (int i = 0; i < 300000; ++i) random.push_back(static_cast<char>((x = x * 1103515245 + 12345) >> 24));
    write_file(dir.file("text.txt"), text);
    write_file(dir.file("random.bin"), random);  // stored: read in whole blocks past the buffer
    write_file(dir.file("empty.txt"), "");
    const std::string zip = dir.file("7z.zip");
    std::string command = "cd '" + dir.path() + "' && ";
    if (row.stream)
        command += "7zz a -sitext.txt -p'pass word' -mem=" + std::string(row.method) + " 7z.zip < text.txt";
    else
        command +=
            "7zz a -p'pass word' -mem=" + std::string(row.method) + " 7z.zip text.txt random.bin empty.txt";
    ASSERT_EQ(std::system((command + " >/dev/null").c_str()), 0);
    const int members = row.stream ? 1 : 3;

    RunResult t = run_corvix({"-t", "-P", "pass word", zip});
    EXPECT_EQ(t.status, 0) << t.err;
    EXPECT_EQ(t.err, "");
    EXPECT_EQ(count_of(t.out, " OK\n"), static_cast<size_t>(members));

    RunResult x1 = run_corvix({"-qq", "-Ppass word", zip, "-d", dir.file("out")});
    EXPECT_EQ(x1.status, 0) << x1.err;
    EXPECT_EQ(read_file(dir.file("out/text.txt")), text);
    if (!row.stream) {
        EXPECT_EQ(read_file(dir.file("out/random.bin")), random);
        EXPECT_TRUE(file_exists(dir.file("out/empty.txt")));
    }

    RunResult w = run_corvix({"-P", "pass wore", zip, "-d", dir.file("wrong")});
    EXPECT_EQ(w.status, 2);
    // Traditional encryption's header checks one byte: a wrong password
    // passes it once in 256 times (7-Zip's header is random each time).
    // The member's data then fails instead (its CRC, or, deflated, its
    // decoding or its length), but for the empty member, which has no byte
    // to tell: it comes out empty.  By chance, one at most.
    const bool zipcrypto = std::string(row.method) == "ZipCrypto";
    const size_t caught_late = zipcrypto ? count_of(w.err, " bad CRC ") +
                                               count_of(w.err, "invalid compressed data to ") +
                                               count_of(w.err, " bad length ")
                                         : 0;
    const bool empty_passed = zipcrypto && !row.stream && w.err.find("skipping: empty.txt") == std::string::npos;
    EXPECT_LE(caught_late + empty_passed, 1u) << w.err;
    EXPECT_EQ(count_of(w.err, "  incorrect password\n") + caught_late + empty_passed, static_cast<size_t>(members))
        << w.err;
    const std::vector<std::string> left =
        empty_passed ? std::vector<std::string>{"empty.txt"} : std::vector<std::string>{};
    EXPECT_EQ(list_tree(dir.file("wrong")), left);
}

INSTANTIATE_TEST_SUITE_P(Methods, SevenZip,
                         ::testing::Values(SevenZipRow{"zipcrypto", "ZipCrypto", false},
                                           SevenZipRow{"aes128", "AES128", false},
                                           SevenZipRow{"aes192", "AES192", false},
                                           SevenZipRow{"aes256", "AES256", false},
                                           SevenZipRow{"zipcrypto_stream", "ZipCrypto", true},
                                           SevenZipRow{"aes128_stream", "AES128", true}),
                         [](const auto &info) { return std::string(info.param.label); });

// ---- Traditional encryption over every 1990s method (Python) -------------------

TEST(Encryption, TraditionalOverEveryOldMethod) {
    if (!have_python()) GTEST_SKIP() << "python3 is not installed";
    const std::string corpus = corpus_dir();
    const char *ci = std::getenv("CI");
    if (corpus.empty() && ci != nullptr && std::strcmp(ci, "true") == 0)
        FAIL() << "no ../shared/corpus under CI";
    TempDir dir;
    const std::string zip = dir.file("old.zip");
    ASSERT_EQ(std::system(("python3 '" CORVIX_TESTS_DIR "/make_encrypted.py' '" + zip + "' 'old secret' '" +
                           corpus + "'")
                              .c_str()),
              0);
    const std::vector<std::string> made = {"stored.txt",  "shrunk.txt",  "reduce1.txt",  "reduce2.txt",
                                           "reduce3.txt", "reduce4.txt", "deflated.txt", "descriptor.txt"};
    RunResult t = run_corvix({"-t", "-P", "old secret", zip});
    EXPECT_EQ(t.status, 0) << t.err;
    EXPECT_EQ(t.err, "");
    EXPECT_EQ(count_of(t.out, " OK\n"), made.size() + (corpus.empty() ? 0 : 5)) << t.out;
    for (const std::string &name : made) {
        SCOPED_TRACE(name);
        RunResult p = run_corvix({"-p", "-Pold secret", zip, name});
        EXPECT_EQ(p.status, 0);
        EXPECT_EQ(p.out, read_file(dir.file("expected/" + name)));
    }
    if (!corpus.empty()) {
        // The same bytes as the archives they were taken from give.
        for (const auto &[member, source] :
             std::vector<std::pair<std::string, std::string>>{{"S.BIN", "small-shrink.zip"},
                                                              {"R.BIN", "small-reduce4.zip"},
                                                              {"I.BIN", "small-implode.zip"},
                                                              {"LICENSE.TXT", "implode-8k-3trees.zip"}}) {
            SCOPED_TRACE(member);
            EXPECT_EQ(run_corvix({"-p", "-Pold secret", zip, "corpus-" + member}).out,
                      run_corvix({"-p", corpus + "/" + source, member}).out);
        }
    }

    RunResult w = run_corvix({"-t", "-P", "old secreT", zip});
    EXPECT_EQ(w.status, 2);
    EXPECT_EQ(count_of(w.err, "  incorrect password\n"), made.size() + (corpus.empty() ? 0 : 5)) << w.err;
    EXPECT_EQ(w.out, "Archive:  " + zip + "\nAt least one error was detected in " + zip + ".\n");

    // A changed byte inside a member: the CRC tells, and an encrypted member
    // that fails is never put in place.
    std::string bytes = read_file(zip);
    const size_t at = bytes.find("stored.txt") + 10 + 12 + 5;  // after the name and header, into the data
    bytes[at] ^= 0x20;
    write_file(zip, bytes);
    RunResult c = run_corvix({"-P", "old secret", zip, "stored.txt", "-d", dir.file("out")});
    EXPECT_EQ(c.status, 2);
    EXPECT_NE(c.err.find(" bad CRC "), std::string::npos) << c.err;
    EXPECT_FALSE(file_exists(dir.file("out/stored.txt")));
}

// ---- How a password is given ---------------------------------------------------

TEST(Encryption, PasswordSources) {
    TempDir dir;
    ZipBuilder zb;
    add_aes_member(zb, "aes.txt");
    const std::string zip = zb.write(dir.file("a.zip"));
    struct Row {
        const char *label;
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::string>> env;
        int status;
        std::string err;
    };
    const std::string opened = "";
    const std::string wrong = skipping("aes.txt", "incorrect password");
    const std::string none = "";  // -p is quiet: a skipped member is not reported, a wrong password is
    const Row rows[] = {
        {"-P word", {"-P", "corvix"}, {}, 0, opened},
        {"-P attached", {"-Pcorvix"}, {}, 0, opened},
        {"-P among letters", {"-qP", "corvix"}, {}, 0, opened},
        {"environment", {}, {{"CORVIX_PASSWORD", "corvix"}}, 0, opened},
        {"-P before environment", {"-P", "corvix"}, {{"CORVIX_PASSWORD", "wrong"}}, 0, opened},
        {"-P wrong", {"-P", "Corvix"}, {{"CORVIX_PASSWORD", "corvix"}}, 2, wrong},
        {"options variable", {}, {{"CORVIX", "-P corvix"}}, 0, opened},
        {"empty environment", {}, {{"CORVIX_PASSWORD", ""}}, 2, none},
        {"none", {}, {}, 2, none},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        std::vector<std::string> args = row.args;
        args.push_back("-p");
        args.push_back(zip);
        RunOptions options;
        options.env = row.env;
        RunResult r = run_corvix(args, options);
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.err, row.err);
        EXPECT_EQ(r.out, row.status == 0 ? known_answer_text() : "");
    }
    // -P needs its word.
    EXPECT_EQ(run_corvix({"-P"}).status, 10);
}

// The report shows the same mask for every password: not even its length
// is told.
TEST(Encryption, VersionReportHidesThePassword) {
    struct Row {
        const char *before, *after;  // the value around the password
        const char *shown;
    } rows[] = {{"-q -P ", " -o", "-q -P *** -o"}, {"-qP", " -o", "-qP*** -o"}, {"-P ", "", "-P ***"},
                {"-q  -P ", "  -o", "-q  -P ***  -o"}};
    for (const Row &row : rows) {
        std::string first_report;
        for (const char *password : {"corvix", "x", "a-much-longer-password"}) {
            const std::string value = std::string(row.before) + password + row.after;
            SCOPED_TRACE(value);
            RunOptions options;
            options.env = {{"CORVIX", value}};
            RunResult r = run_corvix({"-v"}, options);
            EXPECT_EQ(r.status, 0);
            EXPECT_NE(r.out.find(std::string("          CORVIX:  ") + row.shown + "\n"), std::string::npos)
                << r.out;
            if (first_report.empty())
                first_report = r.out;
            else
                EXPECT_EQ(r.out, first_report);
        }
    }
}

// ---- AES members: what the code and the CRC guard ------------------------------

TEST(Encryption, AesMemberVariants) {
    const std::string text = known_answer_text();
    const uint32_t right_crc = crc32_of(text);
    struct Row {
        const char *label;
        uint16_t version;  // vendor version of the AES field
        uint32_t crc;      // the headers' CRC field
        bool local_field;  // the local header carries the AES field too
        uint8_t needed_version;
        int status;
        const char *err_part;  // a part of standard error ("" for none)
    };
    const Row rows[] = {
        {"AE-2 ignores the CRC field", 2, 0x12345678, true, 51, 0, ""},
        {"AE-1 checks the CRC", 1, right_crc, true, 51, 0, ""},
        {"AE-1 with a wrong CRC", 1, right_crc ^ 1, true, 51, 2, " bad CRC "},
        {"field in the central header only", 2, 0, false, 51, 0, ""},
        {"version 6.4 is past what is read", 2, 0, true, 64, 11, "need PK compat. v6.4 (can do v6.3)"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        TempDir dir;
        ZipBuilder zb;
        ZipMember &m = add_aes_member(zb, "aes.txt");
        m.crc = row.crc;
        m.central_extra = aes_field(row.version, AES_STRENGTH, 0);
        m.local_extra = row.local_field ? m.central_extra : "";
        m.needed_version = row.needed_version;
        const std::string zip = zb.write(dir.file("a.zip"));
        RunResult r = run_corvix({"-P", "corvix", zip, "-d", dir.file("out")});
        EXPECT_EQ(r.status, row.status);
        if (*row.err_part == '\0')
            EXPECT_EQ(r.err, "");
        else
            EXPECT_NE(r.err.find(row.err_part), std::string::npos) << r.err;
        EXPECT_EQ(file_exists(dir.file("out/aes.txt")), row.status == 0);
        if (row.status == 0) {
            EXPECT_EQ(read_file(dir.file("out/aes.txt")), text);
        }
    }
}

// A flipped byte of the encrypted data or of the code: the member fails
// its authentication, and no file takes its name; an existing one stays.
TEST(Encryption, TamperedAesMemberIsNeverPutInPlace) {
    const std::string member = from_hex(kAesMember);
    struct Row {
        const char *label;
        size_t flip;  // byte of the member's data flipped
    } rows[] = {
        {"encrypted byte", AES_TEXT_AT + 600},
        {"last encrypted byte", AES_TEXT_AT + AES_TEXT - 1},
        {"code byte", AES_TEXT_AT + AES_TEXT + 3},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        TempDir dir;
        ZipBuilder zb;
        ZipMember &m = add_aes_member(zb, "aes.txt");
        std::string data = member;
        data[row.flip] ^= 0x04;
        m.compressed = data;
        const std::string zip = zb.write(dir.file("a.zip"));
        const std::string bad = " bad authentication code (altered data or wrong password)\n";

        RunResult x = run_corvix({"-P", "corvix", zip, "-d", dir.file("new")});
        EXPECT_EQ(x.status, 2);
        EXPECT_EQ(x.err, bad);
        EXPECT_EQ(list_tree(dir.file("new")), std::vector<std::string>{});

        write_file(dir.file("old.txt"), "kept");
        ASSERT_EQ(std::system(("mkdir '" + dir.file("existing") + "' && cp '" + dir.file("old.txt") + "' '" +
                               dir.file("existing/aes.txt") + "'")
                                  .c_str()),
                  0);
        RunResult o = run_corvix({"-o", "-P", "corvix", zip, "-d", dir.file("existing")});
        EXPECT_EQ(o.status, 2);
        EXPECT_NE(o.err.find(bad), std::string::npos);
        EXPECT_NE(o.err.find("caution:  existing "), std::string::npos);
        EXPECT_EQ(read_file(dir.file("existing/aes.txt")), "kept");

        RunResult t = run_corvix({"-tq", "-P", "corvix", zip});
        EXPECT_EQ(t.status, 2);
        EXPECT_EQ(t.err, "aes.txt" + std::string(22 - 7, ' ') + " " + bad);
    }
}

// ---- Without a password ------------------------------------------------------------

TEST(Encryption, WithoutPasswordMembersAreSkipped) {
    TempDir dir;
    ZipBuilder all;
    add_aes_member(all, "a.txt");
    add_aes_member(all, "b.txt");
    const std::string all_zip = all.write(dir.file("all.zip"));
    ZipBuilder some;
    some.add("plain.txt", "plain");
    add_aes_member(some, "aes.txt");
    const std::string some_zip = some.write(dir.file("some.zip"));
    struct Row {
        const char *label;
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const Row rows[] = {
        // Nothing could be opened: an error, not "no member matched" (11).
        {"all encrypted",
         {"-t", all_zip},
         2,
         skipping("a.txt", "encrypted (no password given)") +
             skipping("b.txt", "encrypted (no password given)")},
        {"all encrypted, quiet", {"-tq", all_zip}, 2, ""},
        {"all encrypted, extracting",
         {all_zip, "-d", dir.file("out")},
         2,
         skipping("a.txt", "encrypted (no password given)") +
             skipping("b.txt", "encrypted (no password given)")},
        // Others were processed: the skipped one is a warning, as before.
        {"some encrypted", {"-t", some_zip}, 1, skipping("aes.txt", "encrypted (no password given)")},
        // Members not selected need no password.
        {"encrypted not selected", {"-t", some_zip, "plain.txt"}, 0, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        RunResult r = run_corvix(row.args);
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.err, row.err);
    }
    RunResult t = run_corvix({"-t", all_zip});
    EXPECT_EQ(t.out, "Archive:  " + all_zip + "\nCaution:  zero files tested in " + all_zip +
                         ".\n2 files skipped because of unsupported compression or encoding.\n");
    EXPECT_EQ(list_tree(dir.file("out")), std::vector<std::string>{});
}

// ---- What stays refused -----------------------------------------------------------

TEST(Encryption, EncryptedCentralDirectoryIsRefusedByName) {
    // A member of PKWARE's strong encryption whose local header masks its
    // values, then (where the directory should stand) the record in front
    // of an encrypted directory and bytes that are no directory.
    std::string local;
    put32(local, 0x04034b50);
    put16(local, 62);
    put16(local, 0x2041);  // encrypted, strong encryption, masked values
    put16(local, 8);
    put16(local, 0);
    put16(local, 0);
    put32(local, 0);
    put32(local, 16);
    put32(local, 0);
    put16(local, 8);
    put16(local, 0);
    local += "00000001";
    local += std::string(16, '\x5a');
    struct Row {
        const char *label;
        bool extra_record;  // the record in front of the encrypted directory
        bool masked;        // the local header's masked-values flag
    } rows[] = {
        {"both", true, true}, {"record only", true, false}, {"masked local header only", false, true}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        std::string archive = local;
        if (!row.masked) archive[6] = 0x41;
        const size_t directory = archive.size();
        if (row.extra_record) {
            put32(archive, 0x08064b50);
            put32(archive, 4);
            archive += "\x01\x02\x03\x04";
        }
        archive += std::string(40, '\x33');  // the encrypted directory
        const size_t directory_size = archive.size() - directory;
        put32(archive, 0x06054b50);
        put16(archive, 0);
        put16(archive, 0);
        put16(archive, 1);
        put16(archive, 1);
        put32(archive, static_cast<uint32_t>(directory_size));
        put32(archive, static_cast<uint32_t>(directory));
        put16(archive, 0);
        TempDir dir;
        write_file(dir.file("e.zip"), archive);
        RunResult r = run_corvix({"-t", dir.file("e.zip")});
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.err,
                  "error [" + dir.file("e.zip") + "]:  central directory is encrypted (not supported)\n");
    }
}

// ---- The terminal -----------------------------------------------------------------

// One step of a session on the pseudo-terminal: wait until the screen shows
// `wait_for` once more, then type `send` or send a signal.
struct TerminalStep {
    std::string wait_for;
    std::string send;
    int signal = 0;
};

struct TerminalRun {
    int status = -1;  // exit status, or -1 when a signal ended it
    int signal = 0;
    std::string screen;              // everything the terminal showed
    RunResult output;                // standard output and error (pipes, not the terminal)
    std::vector<bool> echo_at_step;  // whether the terminal echoed when each step's text appeared
    bool echo_after = false;         // whether it echoes once the command has ended
    bool steps_done = false;
};

bool echoes(int tty) {
    struct termios t;
    return tcgetattr(tty, &t) == 0 && (t.c_lflag & ECHO) != 0;
}

// Runs corvix with a pseudo-terminal as its controlling terminal (standard
// input from /dev/null, output to pipes) and plays the steps.
TerminalRun run_on_terminal(const std::vector<std::string> &args, const std::vector<TerminalStep> &steps) {
    TerminalRun run;
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return run;
    const std::string slave_name = ptsname(master);
    // Held open here as well, so that the terminal's settings can be read
    // after the command has ended.
    const int slave = open(slave_name.c_str(), O_RDWR | O_NOCTTY);
    int out_pipe[2], err_pipe[2];
    if (slave < 0 || pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return run;
    const pid_t pid = fork();
    if (pid == 0) {
        setsid();
        const int tty = open(slave_name.c_str(), O_RDWR);
        ioctl(tty, TIOCSCTTY, 0);
        const int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        for (int fd : {tty, null, master, slave, out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
            close(fd);
        std::vector<std::string> strings = {"corvix"};
        strings.insert(strings.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (std::string &s : strings) argv.push_back(s.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_strings = {"PATH=/usr/bin:/bin", "HOME=/tmp", "LC_ALL=C"};
        for (const char *keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
            if (const char *v = std::getenv(keep)) env_strings.push_back(std::string(keep) + "=" + v);
        std::vector<char *> envp;
        for (std::string &s : env_strings) envp.push_back(s.data());
        envp.push_back(nullptr);
        execve(CORVIX_BINARY, argv.data(), envp.data());
        _exit(127);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    size_t step = 0, seen = 0;
    int wait_status = 0;
    bool ended = false;
    bool out_open = true, err_open = true;
    while (std::chrono::steady_clock::now() < deadline) {
        struct pollfd fds[3] = {{master, POLLIN, 0}, {out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
        poll(fds, 3, 50);
        char buf[4096];
        if (fds[0].revents & POLLIN) {
            const ssize_t n = read(master, buf, sizeof buf);
            if (n > 0) run.screen.append(buf, static_cast<size_t>(n));
        }
        for (int i : {1, 2}) {
            if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0)
                (i == 1 ? run.output.out : run.output.err).append(buf, static_cast<size_t>(n));
            else
                (i == 1 ? out_open : err_open) = false;
        }
        while (step < steps.size()) {
            const size_t at = run.screen.find(steps[step].wait_for, seen);
            if (at == std::string::npos) break;
            seen = at + steps[step].wait_for.size();
            run.echo_at_step.push_back(echoes(slave));
            if (steps[step].signal != 0)
                kill(pid, steps[step].signal);
            else if (write(master, steps[step].send.data(), steps[step].send.size()) < 0)
                break;
            ++step;
        }
        if (!ended && waitpid(pid, &wait_status, WNOHANG) == pid) ended = true;
        if (ended && !out_open && !err_open) break;
    }
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &wait_status, 0);
    }
    run.steps_done = step == steps.size();
    if (WIFEXITED(wait_status)) run.status = WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) run.signal = WTERMSIG(wait_status);
    run.echo_after = echoes(slave);
    for (int fd : {master, slave, out_pipe[0], err_pipe[0]}) close(fd);
    return run;
}

// Two members under one password, and a third under another.
std::string two_passwords_archive(TempDir &dir) {
    ZipBuilder zb;
    add_aes_member(zb, "one.txt");
    add_aes_member(zb, "two.txt");
    return zb.write(dir.file("t.zip"));
}

TEST(TerminalPassword, AskedOnceWithoutEchoAndUsedForLaterMembers) {
    TempDir dir;
    const std::string zip = two_passwords_archive(dir);
    TerminalRun r = run_on_terminal({"-q", zip, "-d", dir.file("out")}, {{"password: ", "corvix\n"}});
    ASSERT_TRUE(r.steps_done) << r.screen;
    EXPECT_EQ(r.status, 0) << r.output.err;
    EXPECT_EQ(r.screen, "[" + zip + "] one.txt password: \r\n");  // the typed password is not shown
    EXPECT_EQ(r.echo_at_step, std::vector<bool>{false});
    EXPECT_TRUE(r.echo_after);
    EXPECT_EQ(r.output.err, "");
    EXPECT_EQ(read_file(dir.file("out/one.txt")), known_answer_text());
    EXPECT_EQ(read_file(dir.file("out/two.txt")), known_answer_text());
}

TEST(TerminalPassword, WrongPasswordsAskAgainThenGiveUp) {
    const std::string reenter = "password incorrect--reenter: ";
    struct Row {
        const char *label;
        std::vector<TerminalStep> steps;
        int status;
        std::string err;
        bool extracted;
    };
    const Row rows[] = {
        {"wrong, then right", {{"password: ", "nope\n"}, {reenter, "corvix\n"}}, 0, "", true},
        {"three wrong",
         {{"password: ", "a\n"},
          {reenter, "b\n"},
          {reenter, "c\n"},
          // The remembered password is gone: the second member asks anew.
          {"two.txt password: ", "d\n"},
          {reenter, "e\n"},
          {reenter, "f\n"}},
         2,
         skipping("one.txt", "incorrect password") + skipping("two.txt", "incorrect password"),
         false},
        {"empty line gives up on the member",
         {{"one.txt password: ", "\n"}, {"two.txt password: ", "\n"}},
         2,
         skipping("one.txt", "encrypted (no password given)") +
             skipping("two.txt", "encrypted (no password given)"),
         false},
        {"end of input gives up on every member",
         {{"one.txt password: ", "\x04"}},
         2,
         skipping("one.txt", "encrypted (no password given)") +
             skipping("two.txt", "encrypted (no password given)"),
         false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        TempDir dir;
        const std::string zip = two_passwords_archive(dir);
        TerminalRun r = run_on_terminal({zip, "-d", dir.file("out")}, row.steps);
        ASSERT_TRUE(r.steps_done) << r.screen;
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.output.err, row.err);
        EXPECT_EQ(count_of(r.screen, "password"), row.steps.size()) << r.screen;  // no prompt beyond the steps
        EXPECT_EQ(file_exists(dir.file("out/one.txt")), row.extracted);
        EXPECT_TRUE(r.echo_after);
    }
}

TEST(TerminalPassword, SignalsPutTheTerminalBack) {
    TempDir dir;
    const std::string zip = two_passwords_archive(dir);
    // An interrupt at the prompt: echo is back, and the command ends by the
    // signal, leaving no file.
    TerminalRun i = run_on_terminal({zip, "-d", dir.file("out")}, {{"password: ", "", SIGINT}});
    ASSERT_TRUE(i.steps_done) << i.screen;
    EXPECT_EQ(i.echo_at_step, std::vector<bool>{false});
    EXPECT_EQ(i.signal, SIGINT);
    EXPECT_TRUE(i.echo_after);
    EXPECT_EQ(list_tree(dir.file("out")), std::vector<std::string>{});

    // A stop signal: the terminal is put back, the process stops, and the
    // question is asked again once it goes on.  (Here its session has no
    // other process, so the kernel drops the stop and it goes on at once.)
    TerminalRun s = run_on_terminal({"-q", zip, "-d", dir.file("out")},
                                    {{"password: ", "", SIGTSTP}, {"password: ", "corvix\n"}});
    ASSERT_TRUE(s.steps_done) << s.screen;
    EXPECT_EQ(s.status, 0) << s.output.err;
    EXPECT_EQ(count_of(s.screen, "one.txt password: "), 2u) << s.screen;
    EXPECT_TRUE(s.echo_after);
    EXPECT_EQ(read_file(dir.file("out/two.txt")), known_answer_text());
}

}  // namespace
}  // namespace corvix_test
