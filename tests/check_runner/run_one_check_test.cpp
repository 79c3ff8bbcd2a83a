// runOneCheck in this process, with the counting operator new and delete linked in.
#include "check_runner/run_one_check.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "case_name.hpp"
#include "check_runner/allocation_counter.hpp"
#include "check_runner/assertions.hpp"
#include "check_runner/log.hpp"
#include "stderr_capture.hpp"

namespace {

using check_runner::CheckEntry;
using check_runner::CheckError;
using check_runner::CheckOutcome;
using check_runner::CheckResult;
using check_runner::Verdict;

using test_support::PrintTo;

// Holds memory a check allocates so that it outlives the check; storing through a volatile pointer
// keeps the optimiser from removing the allocation. TearDown frees it after each parameterised
// case.
int* volatile g_kept = nullptr;
// Set by drawsRandom inside a check and read by the test after runOneCheck returns, to compare the
// streams of different seeds.
std::uint32_t g_first_random = 0;
std::uint32_t g_second_random = 0;

CheckResult passes() {
  return check_runner::expectTrue(true);
}
CheckResult failsApprox() {
  return check_runner::expectApproxEqAbs(0.0, 1.0, 0.5);
}
CheckResult failsTruth() {
  return check_runner::expectTrue(false);
}
CheckResult skips() {
  return check_runner::skipCheck();
}
// Allocates without freeing, so the run reports a leak while the verdict stays Passed.
CheckResult leaks() {
  g_kept = new int(7);
  return {};
}
CheckResult leaksAndFails() {
  g_kept = new int(8);
  return check_runner::expectTrue(false);
}
// Goes through the plain, array, over-aligned and nothrow forms of operator new and delete and
// releases each before returning, so the allocation count nets to zero.
CheckResult releasesWhatItAllocates() {
  std::vector<std::string> words(20, std::string(100, 'x'));
  auto single = std::make_unique<double>(2.0);
  auto array = std::make_unique<int[]>(64);
  struct alignas(64) Wide {
    char bytes[64];
  };
  auto wide = std::make_unique<Wide>();
  delete new (std::nothrow) int(3);
  return check_runner::expectTrue(words.size() == 20 && *single == 2.0 && array && wide);
}
// Frees memory allocated before the check, so the count kept for this check ends below zero.
CheckResult releasesOlderMemory() {
  delete g_kept;
  g_kept = nullptr;
  return {};
}
// Only Error lines count, so the case expects errors_logged to be 2, not 4.
CheckResult logsTwoErrorsAndAWarning() {
  check_runner::log(check_runner::LogLevel::Error, "first");
  check_runner::log(check_runner::LogLevel::Warning, "not counted");
  check_runner::log(check_runner::LogLevel::Info, "not counted either");
  check_runner::log(check_runner::LogLevel::Error, "second");
  return {};
}
CheckResult drawsRandom() {
  g_first_random = check_runner::checkRandom();
  g_second_random = check_runner::checkRandom();
  return {};
}

// The check to run, with the outcome and returned result it must produce; error is nullopt when
// the check returns success.
struct OutcomeCase {
  const char* name;
  check_runner::CheckFunction run;
  Verdict verdict;
  bool leaked;
  std::uint32_t errors_logged;
  std::optional<CheckError> error;  // the check's own result
};

// The leaks_and_fails row has a leak and a failure reported together, with neither hiding the
// other.
const OutcomeCase kOutcomeCases[] = {
    {"passes", passes, Verdict::Passed, false, 0, std::nullopt},
    {"fails_approx", failsApprox, Verdict::Failed, false, 0, CheckError::TestExpectedApproxEqAbs},
    {"fails_truth", failsTruth, Verdict::Failed, false, 0, CheckError::TestUnexpectedResult},
    {"skips", skips, Verdict::Skipped, false, 0, CheckError::SkipCheck},
    {"leaks", leaks, Verdict::Passed, true, 0, std::nullopt},
    {"leaks_and_fails", leaksAndFails, Verdict::Failed, true, 0, CheckError::TestUnexpectedResult},
    {"balanced_allocations", releasesWhatItAllocates, Verdict::Passed, false, 0, std::nullopt},
    {"logs_errors", logsTwoErrorsAndAWarning, Verdict::Passed, false, 2, std::nullopt},
};

class RunOneCheck : public testing::TestWithParam<OutcomeCase> {
 protected:
  // Frees what leaks and leaksAndFails kept, so no case begins with their memory held; deleting a
  // null pointer does nothing.
  void TearDown() override {
    delete g_kept;
    g_kept = nullptr;
  }
};

TEST_P(RunOneCheck, ReportsTheOutcome) {
  const OutcomeCase& c = GetParam();
  const CheckEntry entry{"runner.case", c.run};
  CheckOutcome outcome;
  CheckResult result;
  (void)test_support::captureStderr(
      [&] { outcome = check_runner::runOneCheck(entry, 1, &result); });
  EXPECT_EQ(outcome.verdict, c.verdict);
  EXPECT_EQ(outcome.leaked, c.leaked);
  EXPECT_EQ(outcome.errors_logged, c.errors_logged);
  // The error is the outcome's only for a failed check; its name goes into the report.
  if (c.verdict == Verdict::Failed) {
    EXPECT_EQ(outcome.error, *c.error);
  }
  // The result pointer receives the check's own result; a failed one names its error and holds at
  // least one trace place.
  EXPECT_EQ(result.failed(), c.error.has_value());
  if (c.error) {
    EXPECT_EQ(result.error(), *c.error);
    EXPECT_GE(result.trace().size(), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RunOneCheck, testing::ValuesIn(kOutcomeCases),
                         test_support::CaseName());

// A check that logs two errors, then a quiet one, shows errors_logged is reset for each call
// rather than accumulated.
TEST(RunOneCheckState, CountersStartFreshForEveryCheck) {
  const CheckEntry logs{"runner.logs", logsTwoErrorsAndAWarning};
  const CheckEntry quiet{"runner.quiet", passes};
  (void)test_support::captureStderr([&] {
    EXPECT_EQ(check_runner::runOneCheck(logs, 0, nullptr).errors_logged, 2u);
    EXPECT_EQ(check_runner::runOneCheck(quiet, 0, nullptr).errors_logged, 0u);
  });

  // Memory held from before the check is not the check's leak.
  auto held = std::make_unique<std::string>(200, 'y');
  // held lives across the call but was allocated before it, so it stays outside what this check is
  // charged with.
  EXPECT_FALSE(check_runner::runOneCheck(quiet, 0, nullptr).leaked);
}

TEST(RunOneCheckState, ReleasingOlderMemoryIsNotBalanced) {
  g_kept = new int(1);
  const CheckEntry entry{"runner.releases", releasesOlderMemory};
  // The count goes below zero: the check changed the heap, which a leak check must not hide.
  EXPECT_TRUE(check_runner::runOneCheck(entry, 0, nullptr).leaked);
  // The counter still holds the last check's count after runOneCheck returns; here one delete with
  // no matching new leaves it negative.
  EXPECT_LT(check_runner::outstandingAllocations(), 0);
}

// Seed 42 run twice must give the same two draws, and seed 7 must give a different first draw.
TEST(RunOneCheckState, RandomStateIsReseededForEveryCheck) {
  const CheckEntry entry{"runner.random", drawsRandom};
  (void)check_runner::runOneCheck(entry, 42, nullptr);
  const std::uint32_t first = g_first_random;
  const std::uint32_t second = g_second_random;
  EXPECT_NE(first, second) << "the stream does not advance";

  (void)check_runner::runOneCheck(entry, 7, nullptr);
  EXPECT_NE(g_first_random, first) << "the seed is not used";

  (void)check_runner::runOneCheck(entry, 42, nullptr);
  EXPECT_EQ(g_first_random, first);
  EXPECT_EQ(g_second_random, second);
}

// A null result pointer is accepted, and the verdict still reflects the check's failure.
TEST(RunOneCheckState, NullResultIsAllowed) {
  const CheckEntry entry{"runner.fails", failsTruth};
  EXPECT_EQ(check_runner::runOneCheck(entry, 0, nullptr).verdict, Verdict::Failed);
}

}  // namespace
