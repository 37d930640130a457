/*
 * Runs corvix without arguments and expects the usage text on stdout, not an error.
 */
#include <gtest/gtest.h>

#include "harness.h"
#include "zip_builder.h"

using namespace corvix_test;

TEST(Smoke, NoArgumentsShowsUsageOnStdout) {
    RunResult r = run_corvix({});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Usage: corvix [-opts[modifiers]]"), std::string::npos);
    EXPECT_EQ(r.err, "");
}
