// kavren_checks as its users see it: the report of a whole run, byte for byte, and its status.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <ostream>
#include <string>

#include "case_name.hpp"
#include "child_process.hpp"

namespace {

const std::string kKavrenChecks = KAVREN_CHECKS_PATH;

// The table in its order, with each check's outcome line as the runner writes it off a terminal.
constexpr const char* kReportOffATerminal =
    "1/19 kavren_kernel.test.HomVec4: constructors and cartesian dehomogenization...OK\n"
    "2/19 kavren_kernel.test.HomVec4: normalization on S\u00b3...OK\n"
    "3/19 kavren_kernel.test.HomVec4: dot product and isSamePoint...OK\n"
    "4/19 kavren_kernel.test.HomVec4: antipodal check Z/2Z...OK\n"
    "5/19 kavren_kernel.test.HomVec4: affine card selection...OK\n"
    "6/19 kavren_kernel.test.Fubini-Study distance: known values...OK\n"
    "7/19 kavren_kernel.test.PGL4: identity action...OK\n"
    "8/19 kavren_kernel.test.PGL4: determinant...OK\n"
    "9/19 kavren_kernel.test.PGL4: translation and scale...OK\n"
    "10/19 kavren_kernel.test.PGL4: Newton-Schulz inverse...OK\n"
    "11/19 kavren_kernel.test.PGL4: normalizeDet \u2192 det \u2248 1...OK\n"
    "12/19 kavren_kernel.test.PGL4: rotation preserves norm...OK\n"
    "13/19 kavren_kernel.test.SIMD: dot4 and normalize...OK\n"
    "14/19 kavren_kernel.test.CORDIC inverse sqrt...OK\n"
    "15/19 kavren_kernel.test.Resonance J = A \u2212 A\u1d40 is antisymmetric...OK\n"
    "16/19 kavren_kernel.test.Projector \u03a0_\u039b is idempotent: \u03a0\u00b2 = \u03a0...OK\n"
    "17/19 kavren_kernel.test.Deformed tensor product: \u03b5=0 is standard mul...OK\n"
    "18/19 kavren_kernel.test.w_from_distance / s_from_W round-trip...OK\n"
    "19/19 kavren_kernel.test.PGL4 comptime: pglFromHomogeneous rejects singular...OK\n"
    "19 passed, 0 failed, 0 skipped\n";

TEST(KavrenChecks, ReportsEveryCheckInTableOrderOffATerminal) {
  const test_support::ChildRun run = test_support::runChild(kKavrenChecks, {});
  EXPECT_TRUE(run.exitedWith(0)) << run.describe();
  EXPECT_EQ(run.output, kReportOffATerminal);
}

// On a terminal only failures and skips get a line: a passing run shows the summary alone (with
// TERM=dumb there is no progress line either).
TEST(KavrenChecks, ShowsOnlyTheSummaryOnATerminalWhenAllPass) {
  test_support::ChildOptions options = test_support::onTerminal();
  options.environment.emplace_back("TERM", "dumb");
  const test_support::ChildRun run = test_support::runChild(kKavrenChecks, options);
  EXPECT_TRUE(run.exitedWith(0)) << run.describe();
  EXPECT_EQ(run.output, "19 passed, 0 failed, 0 skipped\n");
}

// Standard error and standard output on different kinds of file: the report is a terminal's
// exactly when standard error is a terminal.
struct StreamPlacement {
  const char* name;
  bool standard_error_on_terminal;  // standard output is then /dev/null, else a pty
  const char* report;
};

using test_support::PrintTo;

const StreamPlacement kStreamPlacements[] = {
    // Decided by standard output, /dev/null here, the run would write every check's line.
    {"error_on_terminal_output_to_null", true, "19 passed, 0 failed, 0 skipped\n"},
    // Decided by standard output, a terminal here, the run would write the summary alone.
    {"error_to_pipe_output_on_terminal", false, kReportOffATerminal},
};

class TerminalDecision : public testing::TestWithParam<StreamPlacement> {};

TEST_P(TerminalDecision, FollowsStandardErrorAlone) {
  test_support::ChildOptions options =
      test_support::withOutputApart(GetParam().standard_error_on_terminal);
  options.environment.emplace_back("TERM", "dumb");
  const test_support::ChildRun run = test_support::runChild(kKavrenChecks, options);
  EXPECT_TRUE(run.exitedWith(0)) << run.describe();
  EXPECT_EQ(run.output, GetParam().report);
}

INSTANTIATE_TEST_SUITE_P(Placements, TerminalDecision, testing::ValuesIn(kStreamPlacements),
                         test_support::CaseName());

TEST(KavrenChecks, AcceptsASeedAndACacheDirectory) {
  test_support::ChildOptions options;
  options.arguments = {"--seed=4294967295", "--cache-dir=/nonexistent/ignored"};
  const test_support::ChildRun run = test_support::runChild(kKavrenChecks, options);
  EXPECT_TRUE(run.exitedWith(0)) << run.describe();
  EXPECT_EQ(run.output, kReportOffATerminal);
}

TEST(KavrenChecks, RefusesAnUnknownArgumentWithStatusOne) {
  test_support::ChildOptions options;
  options.arguments = {"--filter=PGL4"};
  const test_support::ChildRun run = test_support::runChild(kKavrenChecks, options);
  EXPECT_TRUE(run.exitedWith(1)) << run.describe();
  EXPECT_EQ(run.output, "unrecognized command line argument: '--filter=PGL4'\n");
}

// The refusal meets a closed pipe: it fails with EPIPE, and the status stays 1 (not SIGPIPE's
// 141), for a bad argument and a bad seed alike.
TEST(KavrenChecks, RefusesWithStatusOneIntoAClosedPipe) {
  for (const char* argument : {"--bogus", "--seed=x"}) {
    test_support::ChildOptions options;
    options.arguments = {argument};
    const test_support::ChildRun run = test_support::runIntoClosedPipe(kKavrenChecks, options);
    EXPECT_TRUE(run.exitedWith(1)) << argument << ": " << run.describe();
  }
}

// Standard error a file that the run may not grow past RLIMIT_FSIZE: the write past it fails
// with EFBIG, as a write to a closed pipe fails with EPIPE, and the checks run on to their status
// instead of dying of SIGXFSZ (status 153).
TEST(KavrenChecks, RunsToItsStatusPastTheFileSizeLimit) {
  constexpr rlim_t kLimit = 100;
  test_support::ChildOptions options;
  options.standard_error = test_support::Stream::kFile;
  options.file_size_limit = rlimit{kLimit, RLIM_INFINITY};
  const test_support::ChildRun run = test_support::runChild(kKavrenChecks, options);
  EXPECT_TRUE(run.exitedWith(0)) << run.describe();
  EXPECT_EQ(run.output, std::string(kReportOffATerminal).substr(0, kLimit));
}

}  // namespace
