// The placing of output, driven directly: the decision about what stands
// at a member's path under -n, -o, -u and -f, and the question asked
// otherwise with each of its replies; output held for a worker to write,
// settled before the next message.
#include "extract/placer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "harness.h"

namespace corvix {
namespace {

using corvix_test::CapturedStream;
using corvix_test::read_file;
using corvix_test::TempDir;
using corvix_test::write_file;

// A walk with one worker, started when first asked for, or none.
struct TestWalk final : PlacerWalk {
    explicit TestWalk(std::unique_ptr<Prefetcher> &p) : prefetcher(p) {}
    bool start_workers() override {
        if (!workers) return false;
        if (prefetcher == nullptr) prefetcher = std::make_unique<Prefetcher>(-1, 1, true, false);
        return prefetcher->running();
    }
    void record_used_range(int64_t, int64_t) override {}
    std::unique_ptr<Prefetcher> &prefetcher;
    bool workers = false;
};

// Files may not grow past `bytes` while it lasts: a write beyond fails.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        saved_signal_ = std::signal(SIGXFSZ, SIG_IGN);
        const struct rlimit limit = {bytes, saved_.rlim_max};
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, saved_signal_);
    }

private:
    struct rlimit saved_ {};
    void (*saved_signal_)(int) = nullptr;
};

// The member's time, and the times of files older and newer than it.
constexpr int64_t MEMBER_SECONDS = 1000000000;
constexpr int64_t OLDER_SECONDS = MEMBER_SECONDS - 86400;
constexpr int64_t NEWER_SECONDS = MEMBER_SECONDS + 86400;

class PlacerTest : public ::testing::Test {
protected:
    // Extracting to files, talking through the captured streams (before the
    // parts that keep them are made).
    static Settings extracting_settings(const CapturedStream &out, const CapturedStream &err) {
        Settings settings = corvix_test::captured_settings(out, err);
        settings.options.extracting = 1;
        return settings;
    }
    void SetUp() override {
        const std::string root = dir_.file("out");
        std::vector<char> text(root.begin(), root.end());
        text.push_back('\0');
        ASSERT_EQ(paths_.set_root(text.data(), true, settings_), PathResult::ok);
        ASSERT_TRUE(sink_.allocate());
    }
    void TearDown() override {
        if (settings_.io.in != nullptr && settings_.io.in != stdin) std::fclose(settings_.io.in);
    }
    // The replies the questions read.
    void reply(const std::string &replies) {
        TearDown();
        settings_.io.in = std::tmpfile();
        std::fputs(replies.c_str(), settings_.io.in);
        std::rewind(settings_.io.in);
    }
    // A member `name` of the member's time, about to be placed.
    void member(const char *name) {
        std::strcpy(member_.name, name);
        member_.time.utc = true;
        member_.time.seconds = MEMBER_SECONDS;
    }
    // A file at `name` below the root, changed at `seconds`.
    void stand(const char *name, int64_t seconds) {
        const std::string path = dir_.file(std::string("out/") + name);
        write_file(path, "what stood here\n");
        const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }

    TempDir dir_;
    CapturedStream out_, err_;
    Settings settings_ = extracting_settings(out_, err_);
    OverwriteMode overwrite_;
    PathBuilder paths_;
    DecodeWorkspace work_;
    Member member_;
    RunReport report_{settings_, placer_};
    OutputSink sink_{settings_, &report_};
    std::unique_ptr<Prefetcher> prefetcher_;
    TestWalk walk_{prefetcher_};
    Result archive_result_ = RC_OK;
    Result member_result_ = RC_OK;
    OutputPlacer placer_{settings_, overwrite_, paths_, work_,  "test.zip",      report_,
                         member_,   sink_,      prefetcher_, walk_, archive_result_, member_result_};
};

// Whether a member is extracted over what stands at its path: nothing
// stands there (unless freshening), -n keeps, -o replaces, -u keeps what
// is as new as the member; else the question decides, 'A' and 'N' for
// every later member too, and the end of input assumes 'N'.
TEST_F(PlacerTest, OverwriteDecisions) {
    enum Standing { nothing, older, newer };
    struct Row {
        const char *what;
        Standing standing;
        const char *options;  // n, o, u, f
        std::string replies;
        bool extracted;
        int questions;  // asked, each followed by what it says
        std::string after_question;
        OverwriteMode after;
        Result result;
    };
    const OverwriteMode unchanged{};
    const std::vector<Row> rows = {
        {"nothing there", nothing, "", "", true, 0, "", unchanged, RC_OK},
        {"nothing there, -f", nothing, "f", "", false, 0, "", unchanged, RC_OK},
        {"-n", older, "n", "y\n", false, 0, "", {0, 1, 0}, RC_OK},
        {"-o", newer, "o", "n\n", true, 0, "", {0, 0, 1}, RC_OK},
        {"-u, newer there", newer, "uo", "", false, 0, "", {0, 0, 1}, RC_OK},
        {"-u, older there", older, "uo", "", true, 0, "", {0, 0, 1}, RC_OK},
        {"y", newer, "", "y\n", true, 1, "", unchanged, RC_OK},
        {"n", older, "", "n\n", false, 1, "", unchanged, RC_OK},
        {"A", older, "", "A\n", true, 1, "", {1, 0, 0}, RC_OK},
        {"N", older, "", "N\n", false, 1, "", {0, 1, 0}, RC_OK},
        {"end of input", older, "", "", false, 1, " NULL\n(assuming [N]one)\n", {0, 1, 0}, RC_WARN},
        {"another reply, then n", older, "", "x\nn\n", false, 2, "error:  invalid response [x]\n", unchanged,
         RC_OK},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        std::remove(dir_.file("out/a.txt").c_str());
        if (row.standing != nothing) stand("a.txt", row.standing == older ? OLDER_SECONDS : NEWER_SECONDS);
        overwrite_ = OverwriteMode{};
        overwrite_.never_overwrite = std::strchr(row.options, 'n') != nullptr;
        overwrite_.overwrite_option = std::strchr(row.options, 'o') != nullptr;
        settings_.options.update = std::strchr(row.options, 'u') != nullptr;
        settings_.options.freshen = std::strchr(row.options, 'f') != nullptr;
        archive_result_ = RC_OK;
        reply(row.replies);
        member("a.txt");

        OutputFile file(placer_.fs());
        EXPECT_EQ(placer_.decide_output(file, false), row.extracted);
        const std::string path = dir_.file("out/a.txt");
        const std::string question = "replace " + path + "? [y]es, [n]o, [A]ll, [N]one, [r]ename: ";
        std::string expected;
        for (int i = 0; i < row.questions; ++i) expected += question + (i == 0 ? row.after_question : "");
        EXPECT_EQ(err_.take(), expected);
        EXPECT_EQ(overwrite_.overwrite_all, row.after.overwrite_all);
        EXPECT_EQ(overwrite_.never_overwrite, row.after.never_overwrite);
        EXPECT_EQ(overwrite_.overwrite_option, row.after.overwrite_option);
        EXPECT_EQ(archive_result_, row.result);
        // Deciding changes nothing that stands there.
        if (row.standing != nothing) {
            EXPECT_EQ(read_file(path), "what stood here\n");
        }
    }
}

// A held member's output is settled before anything more is said: its
// failed write asks first, and once the reply stops the run, the message
// is not printed.  Either way its file is dropped.
TEST_F(PlacerTest, HeldOutputIsSettledBeforeAMessage) {
    walk_.workers = true;
    settings_.options.quiet = 2;
    const FileSizeLimit limit(4096);
    const std::string data(8192, 'x');  // held, and its write fails
    struct Row {
        const char *reply;
        std::string after_question;
        bool stopped;
    };
    const std::vector<Row> rows = {
        {"y\n", "message\n", false},
        {"n\n", "", true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.reply);
        reply(row.reply);
        member("held.txt");
        OutputFile file(placer_.fs());
        ASSERT_TRUE(placer_.decide_output(file, false));
        sink_.begin_member(file.fd(), false, member_.name, data.size());
        placer_.keep_output(false, true, data.size(), file, false);
        ASSERT_TRUE(placer_.holding());
        ASSERT_TRUE(sink_.put(reinterpret_cast<const uint8_t *>(data.data()), data.size()));
        placer_.write_unless_held(true);
        placer_.place_output(file, false);
        EXPECT_EQ(err_.take(), "");
        report_.error("message\n");
        const std::string path = dir_.file("out/held.txt");
        EXPECT_EQ(err_.take(), "\n" + path + ":  write error (disk full?).  Continue? (y/n/^C) " + row.after_question);
        EXPECT_EQ(placer_.stopped(), row.stopped);
        EXPECT_EQ(archive_result_, RC_DISK);
        struct stat status;
        EXPECT_NE(stat(path.c_str(), &status), 0);
    }
}

}  // namespace
}  // namespace corvix
