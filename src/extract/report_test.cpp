// The run's report: each form prints on its own stream, only error settles
// the held output first (and prints nothing once that ended the run), and
// a question reads its reply from the call's input.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "extract/extract.h"
#include "harness.h"

namespace corvix {
namespace {

using corvix_test::CapturedStream;

// Held output that, when settled, writes a mark on the error stream, so
// that what was printed after it shows; settling ends the run when told.
struct MarkingHeldOutput final : HeldOutput {
    FILE *err = nullptr;
    int settled = 0;
    bool ends_run = false;
    bool settle_held() override {
        ++settled;
        std::fputs("[held]", err);
        return !ends_run;
    }
};

class ReportTest : public ::testing::Test {
protected:
    void SetUp() override { held_.err = err_.get(); }
    void TearDown() override {
        if (settings_.io.in != nullptr && settings_.io.in != stdin) std::fclose(settings_.io.in);
    }
    // What the questions read (after the report was made, as a call may).
    void input(const std::string &text) {
        settings_.io.in = std::tmpfile();
        std::fputs(text.c_str(), settings_.io.in);
        std::rewind(settings_.io.in);
    }

    CapturedStream out_, err_;
    Settings settings_ = corvix_test::captured_settings(out_, err_);
    MarkingHeldOutput held_;
    RunReport report_{settings_, held_};
};

// Where each form prints, and whether it settled the held output first.
TEST_F(ReportTest, EachFormPrintsOnItsStreamAndOnlyErrorSettles) {
    struct Row {
        const char *form;
        std::function<void(RunReport &)> print;
        std::string out, err;
        int settled;
    };
    const std::vector<Row> rows = {
        {"error", [](RunReport &r) { r.error("file #%d:  bad\n", 3); }, "", "[held]file #3:  bad\n", 1},
        {"error_now", [](RunReport &r) { r.error_now("file #%d:  bad\n", 3); }, "", "file #3:  bad\n", 0},
        {"say", [](RunReport &r) { r.say("%8sing: %s\n", "inflat", "a.txt"); }, "  inflating: a.txt\n", "", 0},
        {"decoder note", [](RunReport &r) { r.note("a note\n"); }, "", "a note\n", 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.form);
        held_.settled = 0;
        row.print(report_);
        EXPECT_EQ(out_.take(), row.out);
        EXPECT_EQ(err_.take(), row.err);
        EXPECT_EQ(held_.settled, row.settled);
    }
}

// Once settling ended the run, error says nothing; the forms that do not
// settle print as before.
TEST_F(ReportTest, ErrorSaysNothingOnceSettlingEndedTheRun) {
    held_.ends_run = true;
    report_.error("not shown\n");
    EXPECT_EQ(err_.take(), "[held]");
    report_.error_now("shown\n");
    report_.say("said\n");
    EXPECT_EQ(err_.take(), "shown\n");
    EXPECT_EQ(out_.take(), "said\n");
    EXPECT_EQ(held_.settled, 1);
}

// A question goes to the error stream without settling, and its reply is
// read from the input the call has when it is asked.
TEST_F(ReportTest, QuestionsAskOnTheErrorStreamAndReadTheInput) {
    input("y\nnew.txt\n");
    char reply[9];
    EXPECT_TRUE(report_.ask(reply, "replace %s? ", "a.txt"));
    EXPECT_STREQ(reply, "y\n");
    char line[32];
    EXPECT_TRUE(report_.ask_line(line, sizeof line, "new name: "));
    EXPECT_STREQ(line, "new.txt\n");
    EXPECT_EQ(err_.take(), "replace a.txt? new name: ");
    EXPECT_EQ(held_.settled, 0);
    EXPECT_FALSE(report_.ask(reply, "again? "));
    EXPECT_EQ(err_.take(), "again? ");
}

// A part used outside a run prints through a report of its own, on the
// call's streams, with nothing to settle.
TEST_F(ReportTest, LentReportWithoutARunPrintsOnTheCallsStreams) {
    const LentReport alone(nullptr, settings_);
    EXPECT_TRUE(alone->settle());
    alone->error("alone\n");
    EXPECT_EQ(err_.take(), "alone\n");
    const LentReport lent(&report_, settings_);
    lent->error("lent\n");
    EXPECT_EQ(err_.take(), "[held]lent\n");
    EXPECT_EQ(held_.settled, 1);
}

}  // namespace
}  // namespace corvix
