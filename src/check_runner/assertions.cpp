#include "check_runner/assertions.hpp"

#include <cmath>

#include "fatal_error/error_trace.hpp"
#include "fatal_error/fatal_error.hpp"
#include "stderr_output/stderr_output.hpp"

namespace check_runner {
namespace {

template <typename Float>
bool withinAbsoluteTolerance(Float expected, Float actual, Float tolerance) noexcept {
  if (expected == actual) return true;  // also equal infinities, whose difference is NaN
  if (std::isnan(expected) || std::isnan(actual)) return false;
  // The difference is rounded to Float before the comparison, as the caller's own arithmetic in
  // that precision would be.
  const Float difference = expected - actual;
  return std::fabs(difference) <= tolerance;
}

template <typename Float>
CheckResult expectApproxEqAbsIn(Float expected, Float actual, Float tolerance,
                                std::source_location where) noexcept {
  // A negative tolerance admits nothing, not even equality: the check itself is wrong, and the
  // report names the line of the check that passed it.
  if (tolerance < Float(0)) {
    fatal_error::ErrorTrace trace;
    trace.add(where);
    fatal_error::panic("reached unreachable code", &trace);
  }
  if (withinAbsoluteTolerance(expected, actual, tolerance)) return {};

  // The plain shortest round trip of the assertion's own precision for each value.
  {
    stderr_output::ReportLine message;
    message << "actual " << actual << ", not within absolute tolerance " << tolerance
            << " of expected " << expected;
    message.send();
  }
  return CheckResult::failure(CheckError::TestExpectedApproxEqAbs, where);
}

}  // namespace

CheckResult expectApproxEqAbs(double expected, double actual, double tolerance,
                              std::source_location where) {
  return expectApproxEqAbsIn(expected, actual, tolerance, where);
}

CheckResult expectApproxEqAbs(float expected, float actual, float tolerance,
                              std::source_location where) {
  return expectApproxEqAbsIn(expected, actual, tolerance, where);
}

CheckResult expectTrue(bool ok, std::source_location where) {
  if (ok) return {};
  return CheckResult::failure(CheckError::TestUnexpectedResult, where);
}

}  // namespace check_runner
