// What a check is, as the check runner sees it: a function without arguments that returns success
// or the error of its first failed assertion, together with the trace of places that passed the
// error on. A check table is an ordered span of (full name, check) entries; the runner knows no
// check by name and runs whatever table it is given.
#pragma once

#include <cstdint>
#include <source_location>
#include <span>
#include <string_view>
#include <utility>

#include "fatal_error/error_trace.hpp"

namespace check_runner {

enum class CheckError : std::uint8_t {
  TestExpectedApproxEqAbs,  // an absolute-tolerance assertion failed
  TestUnexpectedResult,     // a truth assertion failed
  SkipCheck,                // the check declined to run; counted as skipped, not failed
};

// The error's name as the runner reports it, e.g. "TestExpectedApproxEqAbs".
std::string_view errorName(CheckError error) noexcept;

// Success, or an error with its trace. Default construction is success.
class [[nodiscard]] CheckResult {
 public:
  CheckResult() = default;

  // An error created at `where`, the place of the failed assertion's caller.
  static CheckResult failure(CheckError error, std::source_location where) noexcept;

  bool failed() const noexcept { return failed_; }
  // Only meaningful when failed().
  CheckError error() const noexcept { return error_; }
  const fatal_error::ErrorTrace& trace() const noexcept { return trace_; }

  // Records that the error was passed on from `where`; returns *this for `return`.
  CheckResult&& passedOnFrom(std::source_location where) && noexcept;

 private:
  bool failed_ = false;
  CheckError error_ = CheckError::TestUnexpectedResult;
  fatal_error::ErrorTrace trace_;
};

// What a check returns when it declines to run: a SkipCheck error created at `where`, the place of
// the caller, so that the runner counts the check as skipped, not failed. Writes nothing.
CheckResult skipCheck(std::source_location where = std::source_location::current()) noexcept;

using CheckFunction = CheckResult (*)();

struct CheckEntry {
  std::string_view full_name;  // UTF-8, e.g. "kavren_kernel.test.PGL4: determinant"
  CheckFunction run;
};

using CheckTable = std::span<const CheckEntry>;

}  // namespace check_runner

// Evaluates `expr`, a CheckResult; when it failed, returns its error from the enclosing check at
// once, with this place added to its trace. Nothing after a failed assertion runs.
#define CHECK_TRY(expr)                                                                       \
  do {                                                                                        \
    if (::check_runner::CheckResult check_try_result_ = (expr); check_try_result_.failed()) { \
      return std::move(check_try_result_).passedOnFrom(std::source_location::current());      \
    }                                                                                         \
  } while (false)
