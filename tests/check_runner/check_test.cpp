/*
 * Tests CheckResult and the CHECK_TRY macro. A failed assertion stops its check at once, and each
 * function the failure passes through adds one place to the trace, innermost first; an assertion
 * and its CHECK_TRY on one line count once. Also checks the error names, skipCheck, and the direct
 * failure/passedOnFrom calls.
 */
#include "check_runner/check.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

#include "case_name.hpp"
#include "check_runner/assertions.hpp"
#include "stderr_capture.hpp"

namespace {

using check_runner::CheckError;
using check_runner::CheckResult;

using test_support::PrintTo;

struct NameCase {
  CheckError error;
  std::string_view name;
};

// Each error paired with the exact name that errorName must return for it.
const NameCase kNameCases[] = {
    {CheckError::TestExpectedApproxEqAbs, "TestExpectedApproxEqAbs"},
    {CheckError::TestUnexpectedResult, "TestUnexpectedResult"},
    {CheckError::SkipCheck, "SkipCheck"},
};

class ErrorName : public testing::TestWithParam<NameCase> {};

TEST_P(ErrorName, IsTheRunnersName) {
  EXPECT_EQ(check_runner::errorName(GetParam().error), GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(Cases, ErrorName, testing::ValuesIn(kNameCases), test_support::CaseName());

// A default-made result is the success value that checks return with `return {}`.
TEST(CheckResult, DefaultIsSuccessWithEmptyTrace) {
  const CheckResult result;
  EXPECT_FALSE(result.failed());
  EXPECT_EQ(result.trace().size(), 0u);
}

// The lines of interest, recorded by the functions themselves so the expectations below cannot
// drift from the code.
unsigned g_first_try_line = 0;
unsigned g_helper_try_line = 0;
unsigned g_caller_try_line = 0;
// Becomes true only if CHECK_TRY lets execution go on past a failed assertion.
bool g_ran_past_failure = false;

// The first CHECK_TRY fails and returns. The second assertion would fail and write its text, so it
// must never run.
CheckResult firstFailureStops() {
  g_first_try_line = __LINE__ + 1;
  CHECK_TRY(check_runner::expectTrue(false));
  g_ran_past_failure = true;
  CHECK_TRY(check_runner::expectApproxEqAbs(1.0, 2.0, 0.5));
  return {};
}

TEST(CheckTry, StopsAtTheFirstFailedAssertion) {
  g_ran_past_failure = false;
  CheckResult result;
  const std::string text = test_support::captureStderr([&] { result = firstFailureStops(); });
  ASSERT_TRUE(result.failed());
  EXPECT_EQ(result.error(), CheckError::TestUnexpectedResult);
  EXPECT_FALSE(g_ran_past_failure);
  // Empty output is a second sign that the approximate assertion never ran, since a failing one
  // writes its message.
  EXPECT_EQ(text, "") << "the second assertion ran";
}

// The assertion and CHECK_TRY both name the same line, and the trace still holds one entry, which
// also names this function.
TEST(CheckTry, AssertionAndItsPropagationOnOneLineAreOnePlace) {
  CheckResult result;
  (void)test_support::captureStderr([&] { result = firstFailureStops(); });
  ASSERT_EQ(result.trace().size(), 1u);
  EXPECT_EQ(result.trace()[0].line(), g_first_try_line);
  EXPECT_STREQ(result.trace()[0].file_name(), __FILE__);
  EXPECT_NE(std::string_view(result.trace()[0].function_name()).find("firstFailureStops"),
            std::string_view::npos);
}

// The inner level of a two-function chain: its assertion and CHECK_TRY share a line, so together
// they give one place.
CheckResult helperThatFails() {
  g_helper_try_line = __LINE__ + 1;
  CHECK_TRY(check_runner::expectApproxEqAbs(1.0, 3.0, 1.0));
  return {};
}

CheckResult checkCallingHelper() {
  g_caller_try_line = __LINE__ + 1;
  CHECK_TRY(helperThatFails());
  return {};
}

TEST(CheckTry, TraceListsEveryFunctionInnermostFirst) {
  CheckResult result;
  (void)test_support::captureStderr([&] { result = checkCallingHelper(); });
  ASSERT_TRUE(result.failed());
  EXPECT_EQ(result.error(), CheckError::TestExpectedApproxEqAbs);
  // Places are appended as the failure travels outward: index 0 is the helper, index 1 its caller.
  ASSERT_EQ(result.trace().size(), 2u);
  EXPECT_EQ(result.trace()[0].line(), g_helper_try_line);
  EXPECT_EQ(result.trace()[1].line(), g_caller_try_line);
  EXPECT_STREQ(result.trace()[1].file_name(), __FILE__);
}

// On success, CHECK_TRY yields nothing and execution goes on; `reached` shows that both assertions
// passed.
TEST(CheckTry, SuccessRunsOn) {
  bool reached = false;
  const auto check = [&]() -> CheckResult {
    CHECK_TRY(check_runner::expectTrue(true));
    CHECK_TRY(check_runner::expectApproxEqAbs(1.0, 1.0, 0.0));
    reached = true;
    return {};
  };
  EXPECT_FALSE(check().failed());
  EXPECT_TRUE(reached);
}

// The skip is told at the check that declines, not inside the check runner.
TEST(SkipCheck, IsASkipCheckErrorAtItsCaller) {
  const unsigned line = __LINE__ + 1;
  const CheckResult result = check_runner::skipCheck();
  ASSERT_TRUE(result.failed());
  EXPECT_EQ(result.error(), CheckError::SkipCheck);
  ASSERT_EQ(result.trace().size(), 1u);
  EXPECT_EQ(result.trace()[0].line(), line);
  EXPECT_STREQ(result.trace()[0].file_name(), __FILE__);
}

// failure starts a trace with one place. passedOnFrom, taken on an rvalue, appends the given place
// and keeps the error. The lambda's place is on a different line from `here`, so it becomes a
// second entry while the first place stays at index 0.
TEST(CheckResult, FailureRecordsItsPlaceAndPassedOnFromAddsOne) {
  const std::source_location here = std::source_location::current();
  CheckResult result = CheckResult::failure(CheckError::SkipCheck, here);
  ASSERT_TRUE(result.failed());
  EXPECT_EQ(result.error(), CheckError::SkipCheck);
  ASSERT_EQ(result.trace().size(), 1u);
  EXPECT_EQ(result.trace()[0].line(), here.line());

  const auto passOn = [](CheckResult r) {
    return std::move(r).passedOnFrom(std::source_location::current());
  };
  const CheckResult passed = passOn(result);
  ASSERT_EQ(passed.trace().size(), 2u);
  EXPECT_EQ(passed.trace()[0].line(), here.line());
  EXPECT_EQ(passed.error(), CheckError::SkipCheck);
}

}  // namespace
