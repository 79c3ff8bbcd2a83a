// The assertion library that checks use. Each assertion returns success, or an error that the
// check passes on with CHECK_TRY; the error's trace starts at the assertion's caller.
#pragma once

#include <source_location>

#include "check_runner/check.hpp"

namespace check_runner {

// Absolute-tolerance approximate equality, in double or in single precision.
//
// Passes when `expected` == `actual` (so +inf against +inf passes, and +0 against -0), fails when
// either is NaN, and otherwise passes when |expected - actual| <= tolerance, the difference taken
// in the assertion's own precision. A tolerance below 0 is a programming error and ends the
// process through the fatal-error path ("reached unreachable code", with the assertion's caller
// as the trace of places before the stack trace). On failure it writes, under the standard-error
// lock, "actual {}, not within absolute tolerance {} of expected {}\n" with each value in its
// shortest round-trip form, and returns TestExpectedApproxEqAbs.
CheckResult expectApproxEqAbs(double expected, double actual, double tolerance,
                              std::source_location where = std::source_location::current());
CheckResult expectApproxEqAbs(float expected, float actual, float tolerance,
                              std::source_location where = std::source_location::current());

// Passes when `ok` is true; otherwise returns TestUnexpectedResult and writes nothing.
CheckResult expectTrue(bool ok, std::source_location where = std::source_location::current());

}  // namespace check_runner
