#include "check_runner/assertions.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <string_view>

#include "check_runner/progress.hpp"
#include "fatal_error/fatal_error.hpp"

namespace check_runner {
namespace {

// Room for the fixed text and three values: a shortest round-trip double takes at most 24
// characters ("-2.2250738585072014e-308"), a float at most 15.
constexpr std::size_t kMessageCapacity = 160;

class MessageBuffer {
 public:
  void append(std::string_view text) noexcept {
    const std::size_t n = text.size() < free() ? text.size() : free();
    for (std::size_t i = 0; i < n; ++i) chars_[size_ + i] = text[i];
    size_ += n;
  }

  // The plain std::to_chars overload, without a format or precision: the shortest text that reads
  // back as the same value of the argument's own type.
  template <typename Float>
  void appendValue(Float value) noexcept {
    const auto [end, ec] =
        std::to_chars(chars_.data() + size_, chars_.data() + kMessageCapacity, value);
    if (ec == std::errc()) size_ = static_cast<std::size_t>(end - chars_.data());
  }

  std::string_view view() const noexcept { return {chars_.data(), size_}; }

 private:
  std::size_t free() const noexcept { return kMessageCapacity - size_; }

  std::array<char, kMessageCapacity> chars_;
  std::size_t size_ = 0;
};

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
  // A negative tolerance admits nothing, not even equality: the check itself is wrong.
  if (tolerance < Float(0)) fatal_error::unreachable();
  if (withinAbsoluteTolerance(expected, actual, tolerance)) return {};

  MessageBuffer message;
  message.append("actual ");
  message.appendValue(actual);
  message.append(", not within absolute tolerance ");
  message.appendValue(tolerance);
  message.append(" of expected ");
  message.appendValue(expected);
  message.append("\n");
  {
    const fatal_error::StderrLock lock;
    ensureLineStart();
    fatal_error::writeStderr(message.view());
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
