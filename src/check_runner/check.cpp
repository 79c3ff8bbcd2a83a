/*
 * Names each check error for reports and builds failed results. failure starts an error's trace at
 * the assertion's caller, and passedOnFrom adds each place that passes it on, so the trace grows
 * outward from the assertion.
 */
#include "check_runner/check.hpp"

namespace check_runner {

std::string_view errorName(CheckError error) noexcept {
  switch (error) {
    case CheckError::TestExpectedApproxEqAbs:
      return "TestExpectedApproxEqAbs";
    case CheckError::TestUnexpectedResult:
      return "TestUnexpectedResult";
    case CheckError::SkipCheck:
      return "SkipCheck";
  }
  return "UnknownCheckError";  // only for a value cast from outside the enumeration
}

CheckResult CheckResult::failure(CheckError error, std::source_location where) noexcept {
  CheckResult result;
  result.failed_ = true;
  result.error_ = error;
  result.trace_.add(where);
  return result;
}

CheckResult skipCheck(std::source_location where) noexcept {
  return CheckResult::failure(CheckError::SkipCheck, where);
}

// Callable only on an rvalue, as CHECK_TRY's temporary is, which is then returned as it stands.
CheckResult&& CheckResult::passedOnFrom(std::source_location where) && noexcept {
  trace_.add(where);
  return std::move(*this);
}

}  // namespace check_runner
