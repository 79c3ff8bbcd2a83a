// Bit-level comparisons of floating-point results for the kernel tests. The kernel's results are
// exact under its rounding rules, so the tests compare bit patterns, not magnitudes; only results
// of the C library's arc cosine and cosine, which may differ from the correctly rounded value by
// one unit in the last place, are compared with an allowance in units in the last place.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <type_traits>

namespace kavren_kernel_test {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();
inline constexpr double kMax = std::numeric_limits<double>::max();
inline constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();
inline constexpr float kInff = std::numeric_limits<float>::infinity();

// `value` as a C99 hex float with its bit pattern, e.g. "0x1p+0 [3ff0000000000000]".
inline std::string describe(double value) {
  char text[96];
  std::snprintf(text, sizeof text, "%a [%016llx]", value,
                static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(value)));
  return text;
}

inline std::string describe(float value) {
  char text[96];
  std::snprintf(text, sizeof text, "%a [%08x]", static_cast<double>(value),
                static_cast<unsigned>(std::bit_cast<std::uint32_t>(value)));
  return text;
}

// Success when `actual` has exactly the bits of `expected` (so +0.0 and -0.0 differ), or when
// both are NaN: no contract fixes the sign or payload of a NaN result.
template <typename T>
::testing::AssertionResult sameBits(T expected, T actual) {
  static_assert(std::is_same_v<T, double> || std::is_same_v<T, float>);
  using Bits = std::conditional_t<std::is_same_v<T, double>, std::uint64_t, std::uint32_t>;
  if (std::isnan(expected) && std::isnan(actual)) return ::testing::AssertionSuccess();
  if (std::bit_cast<Bits>(expected) == std::bit_cast<Bits>(actual)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "expected " << describe(expected) << ", actual " << describe(actual);
}

// Success when `actual` lies at most `max_ulps` representable doubles away from `expected`;
// with `max_ulps` 0 the bits must match exactly, the sign of zero included. Both NaN also pass.
inline ::testing::AssertionResult withinUlps(double expected, double actual,
                                             std::uint64_t max_ulps) {
  if (max_ulps == 0) return sameBits(expected, actual);
  if (std::isnan(expected) || std::isnan(actual)) return sameBits(expected, actual);
  // Maps the doubles onto a line of integers in their numeric order: adjacent doubles differ by
  // one, and both zeros land on 0.
  const auto key = [](double value) {
    const auto bits = std::bit_cast<std::uint64_t>(value);
    const auto magnitude = static_cast<std::int64_t>(bits & ~(std::uint64_t{1} << 63));
    return (bits >> 63) != 0 ? -magnitude : magnitude;
  };
  const std::int64_t a = key(expected);
  const std::int64_t b = key(actual);
  const auto distance =
      a > b ? static_cast<std::uint64_t>(a - b) : static_cast<std::uint64_t>(b - a);
  if (distance <= max_ulps) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "expected " << describe(expected) << " within " << max_ulps << " ulp, actual "
         << describe(actual) << " (" << distance << " ulp away)";
}

}  // namespace kavren_kernel_test
