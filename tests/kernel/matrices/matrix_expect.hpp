// Bit-level comparisons of matrices and points for the projective matrix tests.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>

#include "kavren_kernel/kavren_kernel.hpp"

namespace kavren_matrices_test {

inline constexpr double kInf = std::numeric_limits<double>::infinity();
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using Data16 = std::array<double, 16>;
using Data4 = std::array<double, 4>;

inline std::uint64_t bitsOf(double value) {
  return std::bit_cast<std::uint64_t>(value);
}

// "%a (0x<bits>)": shows the sign of a zero and the last bit, which the default output hides.
inline std::string describe(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%a (0x%016llx)", value,
                static_cast<unsigned long long>(bitsOf(value)));
  return text;
}

// Same double: bit for bit, except that any NaN matches an expected NaN (the kernel's NaN comes
// from the hardware with a payload of its own, and no contract fixes that payload).
inline bool sameDouble(double actual, double expected) {
  return std::isnan(expected) ? std::isnan(actual) : bitsOf(actual) == bitsOf(expected);
}

// Every position in which `actual` differs from `expected`, under sameDouble, or under plain bit
// equality when `payloads` is set (then a NaN must come back with its own payload and sign).
template <std::size_t N>
testing::AssertionResult sameEntries(const std::array<double, N>& actual,
                                     const std::array<double, N>& expected, bool payloads = false) {
  testing::AssertionResult result = testing::AssertionSuccess();
  bool ok = true;
  for (std::size_t i = 0; i < N; ++i) {
    const bool same =
        payloads ? bitsOf(actual[i]) == bitsOf(expected[i]) : sameDouble(actual[i], expected[i]);
    if (same) continue;
    if (ok) result = testing::AssertionFailure();
    ok = false;
    result << "\n  [" << i << "] actual " << describe(actual[i]) << ", expected "
           << describe(expected[i]);
  }
  return result;
}

inline testing::AssertionResult sameMatrix(const kavren_kernel::PGL4& actual,
                                           const Data16& expected) {
  return sameEntries(actual.data, expected);
}

inline testing::AssertionResult samePoint(const kavren_kernel::HomVec4& actual,
                                          const Data4& expected) {
  return sameEntries(Data4{actual.x, actual.y, actual.z, actual.w}, expected);
}

inline testing::AssertionResult sameScalar(double actual, double expected) {
  if (sameDouble(actual, expected)) return testing::AssertionSuccess();
  return testing::AssertionFailure()
         << "actual " << describe(actual) << ", expected " << describe(expected);
}

// diag(a, b, c, d) in storage order.
constexpr Data16 diag(double a, double b, double c, double d) {
  return {a, 0.0, 0.0, 0.0, 0.0, b, 0.0, 0.0, 0.0, 0.0, c, 0.0, 0.0, 0.0, 0.0, d};
}

inline constexpr Data16 kIdentity = diag(1.0, 1.0, 1.0, 1.0);
inline constexpr Data16 kZero = {};
inline constexpr Data16 kAllNaN = {kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN,
                                   kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN};
// 1, 2, ..., 16 in storage order: column 0 is (1, 2, 3, 4), row 0 is (1, 5, 9, 13).
inline constexpr Data16 kOneToSixteen = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// `base` with entry `index` replaced by `value`.
constexpr Data16 with(Data16 base, std::size_t index, double value) {
  base[index] = value;
  return base;
}

}  // namespace kavren_matrices_test
