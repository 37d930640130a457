// What the corvix command does besides calling the library: --help and
// --version, answered with the library's own usage screen and version
// report, and an archive named "-" read from standard input, a pipe as well
// as a file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "harness.h"
#include "zip_builder.h"

using namespace corvix_test;

namespace {

using Environment = std::vector<std::pair<std::string, std::string>>;

std::string label_of(const std::vector<std::string> &args, const Environment &env) {
    std::string label;
    for (const auto &[name, value] : env) label += name + "='" + value + "' ";
    for (const std::string &a : args) label += a + " ";
    return label;
}

// Whatever the environment holds, --help is the usage screen a bare call
// gives; --version is the report of -v, with the environment's options and
// values as -v sees them.  Both come only from option words.
TEST(Command, HelpAndVersionAreTheLibrarysScreens) {
    TempDir dir;
    ZipBuilder zb;
    zb.add("a", "alpha");
    const std::string arc = zb.write(dir.file("arc.zip"));
    const RunResult usage = run_corvix({});
    const RunResult version = run_corvix({"-v"});
    ASSERT_EQ(usage.status, 0);
    ASSERT_NE(usage.out.find("Usage: corvix"), std::string::npos);
    ASSERT_NE(version.out.find("Compiled with"), std::string::npos);

    struct Row {
        std::vector<std::string> args;
        Environment env;
        std::vector<std::string> same_as;  // the arguments that give the same output
        Environment same_env;
    };
    const std::vector<Row> rows = {
        {{"--help"}, {}, {}, {}},
        {{"-q", "--help"}, {}, {}, {}},
        {{"--help", arc}, {}, {}, {}},
        {{"--help"}, {{"CORVIX", "-v"}}, {}, {}},            // would be the version report
        {{"--help"}, {{"CORVIXOPT", "-k"}}, {}, {}},         // would be a parameter error
        {{"-O", "--help", "--help"}, {}, {}, {}},            // the first is -O's code page
        {{"--version"}, {}, {"-v"}, {}},
        {{"--version", arc}, {}, {"-v"}, {}},
        {{"-t", "--version"}, {}, {"-v"}, {}},
        {{"--version"}, {{"CORVIX", "-q"}}, {"-v"}, {{"CORVIX", "-q"}}},
        {{"--version"}, {{"CORVIXOPT", "-qqqq"}}, {"-v"}, {{"CORVIXOPT", "-qqqq"}}},  // 512, as -v gives
    };
    for (const Row &row : rows) {
        const std::string label = label_of(row.args, row.env);
        RunOptions options;
        options.env = row.env;
        const RunResult r = run_corvix(row.args, options);
        RunOptions same_options;
        same_options.env = row.same_env;
        const RunResult expected = row.same_as.empty() ? usage : run_corvix(row.same_as, same_options);
        EXPECT_EQ(r.status, 0) << label;
        EXPECT_EQ(r.out, expected.out) << label;
        EXPECT_EQ(r.err, "") << label;
    }
    // After the archive name the words are member names, never requests.
    const RunResult member = run_corvix({"-l", arc, "--help"});
    EXPECT_EQ(member.status, 11);
    EXPECT_EQ(member.out.find("Usage"), std::string::npos) << member.out;
    EXPECT_EQ(member.out.find("Compiled with"), std::string::npos) << member.out;
}

// The text with the name under which the library saw standard input
// (/proc/self/fd/N) replaced by `name`.
std::string with_name(std::string text, const std::string &name) {
    const std::string stdin_path = "/proc/self/fd/";
    for (size_t at = 0; (at = text.find(stdin_path, at)) != std::string::npos; at += name.size()) {
        size_t end = at + stdin_path.size();
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
        text.replace(at, end - at, name);
    }
    return text;
}

enum class Input { pipe, file };

// An archive on standard input gives what the same archive named on the
// command line gives, whether the input is a pipe (copied first) or a file
// (opened as it is); a question finds no answer there.
TEST(Command, ArchiveFromStandardInput) {
    TempDir dir;
    ZipBuilder zb;
    zb.add("a.txt", "alpha\n");
    std::string big;  // more than one read of a pipe holds
    for (int i = 0; big.size() < 300000; ++i) big += "line " + std::to_string(i * 7919 % 100003) + "\n";
    zb.add("big.txt", big, 8);
    zb.add("dir/b.txt", "beta\n", 8);
    const std::string arc = zb.write(dir.file("arc.zip"));

    // "ARC" stands for the archive, "OUT" for an empty directory and
    // "EXISTING" for one that holds a.txt already.
    const std::vector<std::vector<std::string>> rows = {
        {"-l", "ARC"},
        {"-v", "ARC"},
        {"-t", "ARC"},
        {"-p", "ARC", "big.txt", "a.txt"},
        {"-O", "437", "-l", "ARC"},  // -O's code page is no archive name
        {"-l", "ARC", "-x", "big.txt"},
        {"ARC", "-d", "OUT"},
        {"ARC", "-d", "EXISTING"},   // the replace question
    };
    for (Input input : {Input::pipe, Input::file}) {
        for (const std::vector<std::string> &row : rows) {
            // The same run twice, with the archive named and on standard input.
            std::vector<std::string> outcome[2];
            for (int from_stdin = 0; from_stdin < 2; ++from_stdin) {
                TempDir out;
                write_file(out.file("a.txt"), "kept\n");
                TempDir empty;
                std::vector<std::string> args;
                for (const std::string &a : row)
                    args.push_back(a == "ARC"        ? (from_stdin ? "-" : arc)
                                   : a == "OUT"      ? empty.path()
                                   : a == "EXISTING" ? out.path()
                                                     : a);
                RunOptions options;
                if (from_stdin && input == Input::pipe) options.stdin_data = read_file(arc);
                if (from_stdin && input == Input::file) {
                    options.child_setup = [&arc] {
                        const int fd = open(arc.c_str(), O_RDONLY);
                        if (fd < 0 || dup2(fd, 0) < 0) _exit(126);
                    };
                }
                const RunResult r = run_corvix(args, options);
                std::string files;
                for (const std::string &f : list_tree(empty.path()))
                    files += f + (f.back() == '/' ? "\n" : ": " + read_file(empty.file(f)).substr(0, 20) + "\n");
                auto same_names = [&](std::string text) {
                    text = with_name(text, arc);
                    for (const TempDir *d : {&out, &empty})
                        for (size_t at; (at = text.find(d->path())) != std::string::npos;)
                            text.replace(at, d->path().size(), d == &out ? "EXISTING" : "OUT");
                    return text;
                };
                outcome[from_stdin] = {std::to_string(r.status), same_names(r.out), same_names(r.err), files,
                                       read_file(out.file("a.txt"))};
            }
            const std::string label = label_of(row, {}) + (input == Input::pipe ? "(pipe)" : "(file)");
            EXPECT_EQ(outcome[1], outcome[0]) << label;
            if (row.back() == "EXISTING") {
                EXPECT_NE(outcome[1][2].find("(assuming [N]one)"), std::string::npos) << label << outcome[1][2];
                EXPECT_EQ(outcome[1][4], "kept\n") << label;
            }
        }
    }
}

// Standard input that holds no archive, and a copy that cannot be made, end
// the run with a message; the copy leaves no file behind.
TEST(Command, StandardInputThatCannotServe) {
    TempDir tmp;
    struct Row {
        const char *what;
        RunOptions options;
        int status;
        std::string err;
    };
    RunOptions empty_pipe;
    empty_pipe.env = {{"TMPDIR", tmp.path()}};
    RunOptions closed;
    closed.child_setup = [] { close(0); };
    RunOptions no_tmpdir;
    no_tmpdir.stdin_data = "PK";
    no_tmpdir.env = {{"TMPDIR", tmp.file("missing")}};
    const std::vector<Row> rows = {
        {"empty pipe", empty_pipe, 9, "  End-of-central-directory signature not found."},
        {"closed", closed, 9, "error:  cannot read the archive from standard input (Bad file descriptor)\n"},
        {"no TMPDIR", no_tmpdir, 50,
         "error:  cannot make a temporary file in " + tmp.file("missing") +
             " for standard input (No such file or directory)\n"},
    };
    for (const Row &row : rows) {
        const RunResult r = run_corvix({"-t", "-"}, row.options);
        EXPECT_EQ(r.status, row.status) << row.what;
        EXPECT_EQ(r.err.substr(0, row.err.size()), row.err) << row.what << "\n" << r.err;
        EXPECT_EQ(list_tree(tmp.path()), std::vector<std::string>{}) << row.what;
    }
}

}  // namespace
