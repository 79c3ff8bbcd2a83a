/*
 * Tests the absolute-tolerance assertion and expectTrue from outside. Each case calls the
 * assertion with standard error captured, then compares the returned CheckResult (failed or not,
 * its error, its trace of places) and the captured text. Table-driven suites cover the pass and
 * fail edges for double and float, the exact failure text, and the place a failure records. A
 * negative tolerance is tested as a death test, since it ends the process instead of returning.
 */
#include "check_runner/assertions.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <limits>
#include <ostream>
#include <string>

#include "case_name.hpp"
#include "stderr_capture.hpp"

namespace {

using check_runner::CheckError;
using check_runner::CheckResult;
using check_runner::expectApproxEqAbs;
using test_support::captureStderr;

using test_support::PrintTo;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr float kInfF = std::numeric_limits<float>::infinity();
constexpr float kNaNF = std::numeric_limits<float>::quiet_NaN();

// One table row: the three arguments in the assertion's order, and whether the call must pass;
// `name` labels the row.
template <typename Float>
struct ApproxCase {
  const char* name;
  Float expected;
  Float actual;
  Float tolerance;
  bool passes;
};

using DoubleCase = ApproxCase<double>;
using FloatCase = ApproxCase<float>;

// A passing case writes nothing; a failing one returns TestExpectedApproxEqAbs and writes its
// failure text (checked byte for byte below).
template <typename Float>
void expectOutcome(const ApproxCase<Float>& c) {
  CheckResult result;
  // The assertion runs inside the capture, so its failure text is collected rather than shown;
  // `result` is assigned from within the lambda and read after it.
  const std::string text =
      captureStderr([&] { result = expectApproxEqAbs(c.expected, c.actual, c.tolerance); });
  // failed() false means the row passed, so the row's expectation can be compared with it
  // directly.
  EXPECT_EQ(!result.failed(), c.passes);
  if (c.passes) {
    EXPECT_EQ(text, "");
  } else {
    EXPECT_EQ(result.error(), CheckError::TestExpectedApproxEqAbs);
    EXPECT_NE(text, "");
  }
}

// 2^53 + 1 is not a double: the difference 2^53 - (-1) rounds to 2^53 in double precision, so
// the tolerance 2^53 admits it there, and only there. The float cases do the same at 2^24.
constexpr double kTwo53 = 9007199254740992.0;
constexpr float kTwo24 = 16777216.0f;

// Worked edges: a zero tolerance passes only when |expected - actual| is exactly 0, which holds
// for 0 against -0. A tolerance of -0.0 is not below zero, so it is accepted. inf - (-inf) is inf,
// so it is within an infinite tolerance but not within 1e308. 0.49999999999999994 is the double
// just below 0.5, so a difference of exactly 0.5 fails it. NaN compares false with everything, so
// a NaN on either side fails even against an infinite tolerance.
const DoubleCase kDoubleCases[] = {
    {"equal", 1.0, 1.0, 0.0, true},
    {"positive_infinities", kInf, kInf, 0.0, true},
    {"negative_infinities", -kInf, -kInf, 0.0, true},
    {"zero_against_negative_zero", 0.0, -0.0, 0.0, true},
    {"negative_zero_against_zero", -0.0, 0.0, 0.0, true},
    {"negative_zero_tolerance", 2.0, 2.0, -0.0, true},
    {"nan_both", kNaN, kNaN, kInf, false},
    {"nan_expected", kNaN, 1.0, kInf, false},
    {"nan_actual", 1.0, kNaN, kInf, false},
    {"tolerance_boundary_exact", 1.0, 1.5, 0.5, true},
    {"tolerance_boundary_below", 1.0, 1.5, 0.49999999999999994, false},
    {"tolerance_boundary_other_side", 1.5, 1.0, 0.5, true},
    {"opposite_infinities_infinite_tolerance", kInf, -kInf, kInf, true},
    {"opposite_infinities_finite_tolerance", kInf, -kInf, 1e308, false},
    {"difference_rounded_in_double", kTwo53, -1.0, kTwo53, true},
    {"zero_tolerance_differs", 1.0, 1.0000000000000002, 0.0, false},
};

class ApproxEqAbsDouble : public testing::TestWithParam<DoubleCase> {};

TEST_P(ApproxEqAbsDouble, PassesOrFailsWithItsError) {
  expectOutcome(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Cases, ApproxEqAbsDouble, testing::ValuesIn(kDoubleCases),
                         test_support::CaseName());

// The same edges in single precision: 0.49999997f is the float just below 0.5, and 2^24 - (-1)
// rounds to 2^24 in float arithmetic.
const FloatCase kFloatCases[] = {
    {"equal", 1.0f, 1.0f, 0.0f, true},
    {"positive_infinities", kInfF, kInfF, 0.0f, true},
    {"zero_against_negative_zero", 0.0f, -0.0f, 0.0f, true},
    {"nan_actual", 1.0f, kNaNF, kInfF, false},
    {"nan_expected", kNaNF, 1.0f, kInfF, false},
    {"tolerance_boundary_exact", 1.0f, 1.5f, 0.5f, true},
    {"tolerance_boundary_below", 1.0f, 1.5f, 0.49999997f, false},
    {"difference_rounded_in_float", kTwo24, -1.0f, kTwo24, true},
};

class ApproxEqAbsFloat : public testing::TestWithParam<FloatCase> {};

TEST_P(ApproxEqAbsFloat, PassesOrFailsWithItsError) {
  expectOutcome(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Cases, ApproxEqAbsFloat, testing::ValuesIn(kFloatCases),
                         test_support::CaseName());

// One row of the message suite: a function that fails an assertion, and the exact text that the
// failure must write.
struct MessageCase {
  const char* name;
  CheckResult (*fail)();
  const char* text;
};

// The values are printed actual, tolerance, expected, each in the shortest form that reads back
// as the same value of the assertion's own precision.
const MessageCase kMessageCases[] = {
    {"simple", [] { return expectApproxEqAbs(1.0, 1.5, 0.25); },
     "actual 1.5, not within absolute tolerance 0.25 of expected 1\n"},
    {"shortest_double", [] { return expectApproxEqAbs(0.1, 0.30000000000000004, 0.1); },
     "actual 0.30000000000000004, not within absolute tolerance 0.1 of expected 0.1\n"},
    {"float_in_float_digits", [] { return expectApproxEqAbs(0.1f, 0.3f, 0.1f); },
     "actual 0.3, not within absolute tolerance 0.1 of expected 0.1\n"},
    {"exponents", [] { return expectApproxEqAbs(-2.5e-300, 1e300, 1e-5); },
     "actual 1e+300, not within absolute tolerance 1e-05 of expected -2.5e-300\n"},
    {"nan_and_infinity", [] { return expectApproxEqAbs(-kInf, kNaN, kInf); },
     "actual nan, not within absolute tolerance inf of expected -inf\n"},
    {"longest_double", [] { return expectApproxEqAbs(-2.2250738585072014e-308, 1.0, 0.0); },
     "actual 1, not within absolute tolerance 0 of expected -2.2250738585072014e-308\n"},
    {"negative_zero", [] { return expectApproxEqAbs(-0.0, 1.0, 0.5); },
     "actual 1, not within absolute tolerance 0.5 of expected -0\n"},
};

// 0.3f prints as "0.3" because the shortest form is sought in float; widened to double, it would
// need many more digits. 1e300 and 1e-5 show the exponent form, with its sign and two digits at
// least. -0.0 keeps its sign as "-0".
class ApproxEqAbsMessage : public testing::TestWithParam<MessageCase> {};

TEST_P(ApproxEqAbsMessage, IsWrittenByteForByte) {
  CheckResult result;
  // The text is compared whole, trailing newline included, so an extra prefix or a second line
  // fails the case.
  const std::string text = captureStderr([&] { result = GetParam().fail(); });
  EXPECT_TRUE(result.failed());
  EXPECT_EQ(text, GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Cases, ApproxEqAbsMessage, testing::ValuesIn(kMessageCases),
                         test_support::CaseName());

// The one recorded place is the test's own calling line, which `line` captures as __LINE__ + 1; no
// entry is added for a frame inside the assertion.
TEST(ApproxEqAbs, FailureTraceStartsAtTheCaller) {
  CheckResult result;
  const unsigned line = __LINE__ + 1;
  (void)captureStderr([&] { result = expectApproxEqAbs(1.0f, 2.0f, 0.5f); });
  ASSERT_TRUE(result.failed());
  ASSERT_EQ(result.trace().size(), 1u);
  EXPECT_EQ(result.trace()[0].line(), line);
  EXPECT_STREQ(result.trace()[0].file_name(), __FILE__);
}

// A call that passes a negative tolerance; it does not return normally, so it runs only inside
// EXPECT_EXIT.
struct NegativeToleranceCase {
  const char* name;
  void (*call)();
};

// Checked before equality: a wrong tolerance is a fault of the check even where the values agree.
const NegativeToleranceCase kNegativeToleranceCases[] = {
    {"double_equal_values", [] { (void)expectApproxEqAbs(1.0, 1.0, -1.0); }},
    {"double_smallest", [] { (void)expectApproxEqAbs(1.0, 2.0, -5e-324); }},
    {"double_negative_infinity", [] { (void)expectApproxEqAbs(0.0, 0.0, -kInf); }},
    {"float_equal_values", [] { (void)expectApproxEqAbs(1.0f, 1.0f, -1.0f); }},
};

// The rows reach both ends, -5e-324 (the negative double nearest zero) and -inf. Both are still
// below zero and refused, even where the values are equal.
class ApproxEqAbsNegativeTolerance : public testing::TestWithParam<NegativeToleranceCase> {};

// The panic's trace of places names the line of the check that passed the tolerance, before the
// stack trace's first frame ("{file}:{line}: 0x{pc} in ...").
TEST_P(ApproxEqAbsNegativeTolerance, EndsTheProcessThroughUnreachable) {
  // The threadsafe style runs the death test in a fresh run of the test binary, rather than in a
  // plain fork of this multi-threaded process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // [0-9]+ stands for whichever line each row's lambda is on, so one pattern serves every row.
  EXPECT_EXIT(GetParam().call(), testing::KilledBySignal(SIGABRT),
              "reached unreachable code\n[^\n]*assertions_test\\.cpp:[0-9]+: in [^\n]*\n");
}

INSTANTIATE_TEST_SUITE_P(Cases, ApproxEqAbsNegativeTolerance,
                         testing::ValuesIn(kNegativeToleranceCases), test_support::CaseName());

// expectTrue fails silently; only the error and the recorded place, this test's line, tell what
// went wrong.
TEST(ExpectTrue, FailsWithUnexpectedResultAndWritesNothing) {
  CheckResult result;
  const unsigned line = __LINE__ + 1;
  const std::string text = captureStderr([&] { result = check_runner::expectTrue(false); });
  ASSERT_TRUE(result.failed());
  EXPECT_EQ(result.error(), CheckError::TestUnexpectedResult);
  EXPECT_EQ(text, "");
  ASSERT_EQ(result.trace().size(), 1u);
  EXPECT_EQ(result.trace()[0].line(), line);
}

TEST(ExpectTrue, PassesOnTrue) {
  const std::string text =
      captureStderr([] { EXPECT_FALSE(check_runner::expectTrue(true).failed()); });
  EXPECT_EQ(text, "");
}

}  // namespace
