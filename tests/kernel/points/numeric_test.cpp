// The fast inverse square root and the four-lane single-precision operations.
//
// The inverse square root uses no library function, so every result is fixed to the bit by its
// bit-level estimate and three Newton steps; the four-lane results are fixed to the bit by
// single-precision rounding. Reference values: reference_values.py.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "float_bits.hpp"
#include "kavren_kernel/kavren_kernel.hpp"

namespace {

using kavren_kernel::cordicInvSqrt;
using kavren_kernel::f32x4;
using kavren_kernel::simdDot4;
using kavren_kernel::simdNormalize3;
using kavren_kernel::SimdVec4;
using kavren_kernel_test::kInf;
using kavren_kernel_test::kInff;
using kavren_kernel_test::kNaN;
using kavren_kernel_test::kNaNf;
using kavren_kernel_test::sameBits;

struct InvSqrtCase {
  const char* what;
  double x;
  double expected;
};

TEST(CordicInvSqrt, BitLevelEstimateAndExactlyThreeNewtonSteps) {
  const InvSqrtCase cases[] = {
      // Two steps would leave a relative error of about 4.3e-6, four would reach 0.5 exactly.
      {"4", 4.0, 0x1.ffffffffc342dp-2},
      {"1", 1.0, 0x1.ffffffffc342dp-1},
      {"9", 9.0, 0x1.555555554cef5p-2},
      {"2", 2.0, 0x1.6a09e667f3b79p-1},
      {"0.1", 0.1, 0x1.94c583ad7f9a7p+1},
      {"1e300", 1e300, 0x1.a2fe76a3e4283p-499},
      {"1e-300", 1e-300, 0x1.38d352e4e4867p+498},
      {"smallest normal", 0x1p-1022, 0x1.ffffffffc342dp+510},
      // Far from 1/sqrt(x) = 2^537: the estimate is poor below the normal range.
      {"smallest subnormal", 0x1p-1074, 0x1.3568c2880e6f6p+513},
      // 1/sqrt(+inf) = +0. Left to the Newton steps, half_x is +inf and every factor is -inf,
      // so the sign alternates and lands on -inf after an odd number of steps.
      {"+inf", kInf, 0.0},
      {"largest finite", std::numeric_limits<double>::max(), 0x1.ffffffffc342ep-513},
      {"+0", 0.0, 0.0},
      {"-0", -0.0, 0.0},
      {"-1", -1.0, 0.0},
      {"negative subnormal", -0x1p-1074, 0.0},
      {"-inf", -kInf, 0.0},
      {"NaN", kNaN, kNaN},
      {"signalling NaN", std::bit_cast<double>(std::uint64_t{0x7FF0000000000001}), kNaN},
  };
  for (const InvSqrtCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(sameBits(c.expected, cordicInvSqrt(c.x)));
  }
}

TEST(CordicInvSqrt, StaysJustBelowTheTrueValueAtFourOneAndNine) {
  const double arguments[] = {4.0, 1.0, 9.0};
  const double truths[] = {0.5, 1.0, 1.0 / 3.0};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(arguments[i]);
    const double result = cordicInvSqrt(arguments[i]);
    EXPECT_LT(result, truths[i]);
    EXPECT_LT((truths[i] - result) / truths[i], 3e-11);
  }
}

TEST(CordicInvSqrt, NegativeNaNReturnsAQuietNaN) {
  const double inputs[] = {-kNaN, std::bit_cast<double>(std::uint64_t{0xFFF0000000000001}),
                           std::bit_cast<double>(std::uint64_t{0xFFFFFFFFFFFFFFFF})};
  for (const double x : inputs) {
    SCOPED_TRACE(std::bit_cast<std::uint64_t>(x));
    const double result = cordicInvSqrt(x);
    EXPECT_TRUE(std::isnan(result));
    EXPECT_NE(0u, std::bit_cast<std::uint64_t>(result) & (std::uint64_t{1} << 51)) << "not quiet";
  }
}

struct Lanes {
  float l0, l1, l2, l3;
};

SimdVec4 vec(Lanes lanes) {
  return f32x4(lanes.l0, lanes.l1, lanes.l2, lanes.l3);
}

void expectLanes(Lanes expected, SimdVec4 actual) {
  EXPECT_TRUE(sameBits(expected.l0, actual[0])) << "lane 0";
  EXPECT_TRUE(sameBits(expected.l1, actual[1])) << "lane 1";
  EXPECT_TRUE(sameBits(expected.l2, actual[2])) << "lane 2";
  EXPECT_TRUE(sameBits(expected.l3, actual[3])) << "lane 3";
}

TEST(F32x4, FillsLanesZeroToThreeInParameterOrder) {
  constexpr SimdVec4 v = f32x4(1.0f, -0.0f, 3.5f, -4.0f);
  expectLanes({1.0f, -0.0f, 3.5f, -4.0f}, v);
  static_assert(sizeof(SimdVec4) == 16);
}

struct Dot4Case {
  const char* what;
  Lanes a;
  Lanes b;
  float expected;
};

TEST(SimdDot4, LaneProductsSummedInLaneOrderInSinglePrecision) {
  const Dot4Case cases[] = {
      {"unit with itself", {1, 0, 0, 0}, {1, 0, 0, 0}, 1.0f},
      {"signed, no absolute value", {1, 0, 0, 0}, {-1, 0, 0, 0}, -1.0f},
      {"lane 3 counts", {0, 0, 0, 2}, {0, 0, 0, 2}, 4.0f},
      // Each 2^-24 is half an ulp of 1 and ties back to 1; a pairwise tree gives 1 + 2^-23 and
      // the reverse order 1 + 2^-22.
      {"lane order, not a tree", {1, 0x1p-24f, 0x1p-24f, 0x1p-24f}, {1, 1, 1, 1}, 1.0f},
      // Pairwise or with fused multiply-adds: 0x1.c7ae16p+0.
      {"single rounding per operation",
       {0.4f, 0.9f, 0.3f, 0.8f},
       {0.4f, 0.5f, 3.1f, 0.3f},
       0x1.c7ae14p+0f},
      {"sum of negative zeros stays -0", {-1, -1, -1, -1}, {0, 0, 0, 0}, -0.0f},
      {"overflow", {1e20f, 0, 0, 0}, {1e20f, 0, 0, 0}, kInff},
      {"NaN passes through", {kNaNf, 0, 0, 0}, {1, 0, 0, 0}, kNaNf},
  };
  for (const Dot4Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(sameBits(c.expected, simdDot4(vec(c.a), vec(c.b))));
  }
}

struct Normalize3Case {
  const char* what;
  Lanes v;
  Lanes expected;
};

TEST(SimdNormalize3, DividesAllFourLanesByTheLengthAboveASinglePrecisionFloor) {
  const Normalize3Case cases[] = {
      {"3-0-0-4", {3, 0, 0, 4}, {0.6f, 0, 0, 0.8f}},
      // Multiplying by 1/sqrt(12) gives 0x1.bb67aep-1 in lane 0.
      {"true divisions, not a reciprocal",
       {3, 1, 1, 1},
       {0x1.bb67bp-1f, 0x1.279a74p-2f, 0x1.279a74p-2f, 0x1.279a74p-2f}},
      {"squared length 1e-16 is below the floor", {1e-8f, 0, 0, 0}, {0, 0, 0, 1}},
      {"squared length about 1.02e-15 is above", {3.2e-8f, 0, 0, 0}, {1, 0, 0, 0}},
      {"zero vector", {0, 0, 0, 0}, {0, 0, 0, 1}},
      {"fallback is (0, 0, 0, 1) whatever the signs", {-1e-8f, 0, 0, -1e-8f}, {0, 0, 0, 1}},
      {"lane 3 alone, divided", {0, 0, 0, -2}, {0, 0, 0, -1}},
      // Lane 0 squares to the float just below 1e-15f; lane 3 lifts the sum to exactly 1e-15f,
      // which the strict floor lets through.
      {"squared length equal to the floor",
       {0x1.0fa338p-25f, 0, 0, 0x1.4p-37f},
       {1, 0, 0, 0x1.2d940cp-12f}},
      {"squared length one ulp below the floor", {0x1.0fa338p-25f, 0, 0, 0}, {0, 0, 0, 1}},
      {"NaN lane", {kNaNf, 1, 0, 0}, {kNaNf, kNaNf, kNaNf, kNaNf}},
      {"squares overflow, finite lanes", {1e20f, 1, 0, -2}, {0, 0, 0, -0.0f}},
      {"infinite lane", {kInff, 1, 0, 0}, {kNaNf, 0, 0, 0}},
  };
  for (const Normalize3Case& c : cases) {
    SCOPED_TRACE(c.what);
    expectLanes(c.expected, simdNormalize3(vec(c.v)));
  }
  // The rounded squares of 0.6f and 0.8f add up to 1 + 2^-24, which ties to even: exactly 1.
  const SimdVec4 unit = simdNormalize3(f32x4(3, 0, 0, 4));
  EXPECT_TRUE(sameBits(1.0f, simdDot4(unit, unit)));
}

}  // namespace
