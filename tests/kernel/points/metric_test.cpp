// The Fubini-Study distance and the conversions between a distance on the world and a
// homogeneous weight.
//
// Results that come out of the C library's arc cosine or cosine are allowed one unit in the last
// place around the correctly rounded value; everything before that call, and every zero, is
// compared bit for bit. Reference values: reference_values.py.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "float_bits.hpp"
#include "kavren_kernel/kavren_kernel.hpp"

namespace {

using kavren_kernel::fsDistance;
using kavren_kernel::HomVec4;
using kavren_kernel::R_TALUNE_KM;
using kavren_kernel::sFromW;
using kavren_kernel::wFromDistance;
using kavren_kernel_test::kInf;
using kavren_kernel_test::kMax;
using kavren_kernel_test::kNaN;
using kavren_kernel_test::sameBits;
using kavren_kernel_test::withinUlps;

constexpr double kPiOver2 = 0x1.921fb54442d18p+0;
constexpr double kPiOver4 = 0x1.921fb54442d18p-1;
// The double nearest 1/sqrt(2), as HomVec4::normalize leaves the components of (1, 0, 0, 1).
constexpr double kHalfSqrt2 = 0x1.6a09e667f3bccp-1;
constexpr double kRadiusMeters = 5838400.0;
// (2 * 5838400) * acos(-1) and (2 * 5838400) * acos(0).
constexpr double kTwoPiR = 0x1.17dff28c78d35p+25;
constexpr double kPiR = 0x1.17dff28c78d35p+24;

struct DistanceCase {
  const char* what;
  HomVec4 a;
  HomVec4 b;
  double expected;
  std::uint64_t max_ulps;
};

TEST(FsDistance, ClampedArcCosineOfTheAbsoluteCosine) {
  const HomVec4 p{0.1, 0.2, 0.3, 0.4};
  const DistanceCase cases[] = {
      {"unit with itself", {1, 0, 0, 0}, {1, 0, 0, 0}, 0.0, 0},
      {"orthogonal units", {1, 0, 0, 0}, {0, 1, 0, 0}, kPiOver2, 1},
      // Both norms are 1 - 2^-53 and |dot| is their rounded product: d is exactly 1.
      {"normalised point against its negation",
       {kHalfSqrt2, 0, 0, kHalfSqrt2},
       {-kHalfSqrt2, 0, 0, -kHalfSqrt2},
       0.0,
       0},
      {"pi/4", {1, 0, 0, 0}, {kHalfSqrt2, 0, 0, kHalfSqrt2}, kPiOver4, 1},
      // Without the absolute value: 3 pi/4.
      {"sign of the dot product dropped", {1, 0, 0, 0}, {-1, 1, 0, 0}, 0x1.921fb54442d19p-1, 1},
      // d rounds to 1 - 2^-52: acos gives about 2.1e-8, whichever multiple of p stands second.
      {"p with itself", p, p, 0x1.6a09e667f3bcdp-26, 1},
      {"p with -p", p, {-0.1, -0.2, -0.3, -0.4}, 0x1.6a09e667f3bcdp-26, 1},
      {"p with 2p", p, {0.2, 0.4, 0.6, 0.8}, 0x1.6a09e667f3bcdp-26, 1},
      // d rounds to 1 + 2^-52; unclamped, acos would give NaN.
      {"ratio above 1 clamps to 0", {1.1, 2.0, 1.7, 3.9}, {1.1, 2.0, 1.7, 3.9}, 0.0, 0},
      // d is exactly 1; dividing by n1 and then by n2 would give 1 - 2^-53 and about 1.5e-8.
      {"one division by the product of the norms",
       {0.3, 0.2, 2.4, 1.7},
       {0.3, 0.2, 2.4, 1.7},
       0.0,
       0},
      {"first is the zero vector", {0, 0, 0, 0}, {1, 0, 0, 0}, 0.0, 0},
      {"second is the zero vector", {1, 0, 0, 0}, {0, 0, 0, 0}, 0.0, 0},
      // Orthogonal, so anything but the floor's exit would give pi/2.
      {"first norm below the floor", {-9e-16, 0, 0, 0}, {0, 1, 0, 0}, 0.0, 0},
      {"second norm below the floor", {0, 1, 0, 0}, {9e-16, 0, 0, 0}, 0.0, 0},
      {"norm equal to the floor", {1e-15, 0, 0, 0}, {0, 1, 0, 0}, kPiOver2, 1},
      // The NaN ratio must clamp to 1 (std::min(NaN, 1.0) would keep the NaN).
      {"NaN in the first point", {kNaN, 0, 0, 1}, {1, 0, 0, 0}, 0.0, 0},
      {"NaN in the second point", {1, 0, 0, 0}, {1, kNaN, 0, 0}, 0.0, 0},
      {"overflow: inf / inf clamps", {1e200, 0, 0, 0}, {1e200, 0, 0, 0}, 0.0, 0},
      {"overflow: 0 / inf", {1e200, 0, 0, 0}, {0, 1e200, 0, 0}, kPiOver2, 1},
  };
  for (const DistanceCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(withinUlps(c.expected, fsDistance(c.a, c.b), c.max_ulps));
  }
}

TEST(FsDistance, NegationAndScalingGiveTheSelfDistanceBitForBit) {
  const HomVec4 points[] = {{0.1, 0.2, 0.3, 0.4}, {1.9, 0.8, 2.2, 3.3}, {3, 1, 1, 1}, {1, 0, 0, 1}};
  for (const HomVec4& p : points) {
    SCOPED_TRACE(p.x);
    const double self = fsDistance(p, p);
    EXPECT_TRUE(sameBits(self, fsDistance(p, HomVec4{-p.x, -p.y, -p.z, -p.w})));
    EXPECT_TRUE(sameBits(self, fsDistance(p, HomVec4{2 * p.x, 2 * p.y, 2 * p.z, 2 * p.w})));
  }
}

struct ConversionCase {
  const char* what;
  double first;  // s_meters for wFromDistance, W for sFromW
  double radius;
  double expected;
  std::uint64_t max_ulps;
};

TEST(WFromDistance, CosineOfHalfTheCentralAngle) {
  const ConversionCase cases[] = {
      {"zero distance", 0.0, kRadiusMeters, 1.0, 0},
      {"1000 m on Talune", 1000.0, kRadiusMeters, 0x1.ffffffe07ff85p-1, 1},
      {"negative distance folds", -1000.0, kRadiusMeters, 0x1.ffffffe07ff85p-1, 1},
      // cos(8.6e-9) lies within half an ulp of 1.
      {"10 cm is weight 1", 0.1, kRadiusMeters, 1.0, 0},
      {"zero radius", 1000.0, 0.0, kNaN, 0},
      {"zero over zero", 0.0, 0.0, kNaN, 0},
      {"infinite distance", kInf, kRadiusMeters, kNaN, 0},
      // 2 * R overflows first, so the angle is 0; (s / R) / 2 would be 0.5.
      {"divisor formed first", kMax, kMax, 1.0, 0},
  };
  for (const ConversionCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(withinUlps(c.expected, wFromDistance(c.first, c.radius), c.max_ulps));
  }
  EXPECT_TRUE(
      sameBits(wFromDistance(1000.0, kRadiusMeters), wFromDistance(-1000.0, kRadiusMeters)));
}

TEST(SFromW, ClampsTheWeightUpperBoundFirstAndScalesByTwiceTheRadius) {
  const ConversionCase cases[] = {
      {"weight 1", 1.0, kRadiusMeters, 0.0, 0},
      {"weight above 1", 1.5, kRadiusMeters, 0.0, 0},
      {"weight +inf", kInf, kRadiusMeters, 0.0, 0},
      // NaN meets the upper bound first and becomes 1, never -1 and never NaN.
      {"NaN weight", kNaN, kRadiusMeters, 0.0, 0},
      {"negative NaN weight", -kNaN, kRadiusMeters, 0.0, 0},
      {"weight 0", 0.0, kRadiusMeters, kPiR, 1},
      {"weight -1", -1.0, kRadiusMeters, kTwoPiR, 1},
      {"weight below -1", -2.0, kRadiusMeters, kTwoPiR, 1},
      {"weight -inf", -kInf, kRadiusMeters, kTwoPiR, 1},
      {"negative radius", 0.0, -1.0, -0x1.921fb54442d18p+1, 1},
      {"negative radius, weight 1", 1.0, -1.0, -0.0, 0},
      {"NaN radius", 0.5, kNaN, kNaN, 0},
  };
  for (const ConversionCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(withinUlps(c.expected, sFromW(c.first, c.radius), c.max_ulps));
  }
}

TEST(DistanceWeightRoundTrip, ThousandMetresComeBackAboutSevenMicrometresShort) {
  const double radius = R_TALUNE_KM * 1000;
  EXPECT_TRUE(sameBits(kRadiusMeters, radius));
  const double w = wFromDistance(1000.0, radius);
  EXPECT_NEAR(3.7e-9, 1.0 - w, 0.05e-9);
  // One ulp of W near 1 moves the distance by about 1.5e-5 m, and W may differ from the correctly
  // rounded cosine by one ulp.
  EXPECT_NEAR(1000.0 - 7.6e-6, sFromW(w, radius), 1.6e-5);
  EXPECT_TRUE(sameBits(0.0, sFromW(wFromDistance(0.1, radius), radius)));
}

// Catches a resolution that the header states wrongly. Near W = 1 the arc cosine is steep: the
// distances that come back lie about (2R)^2 2^-53 / s apart (0.0151 m^2 / s at this radius), W
// within half an ulp of 1 comes back as 0, and the smallest non-zero distance is that of the
// weight one ulp below 1.
TEST(DistanceWeightRoundTrip, ResolutionNearZeroDistance) {
  const double radius = R_TALUNE_KM * 1000;
  const double spacing_times_s = (2.0 * radius) * (2.0 * radius) * 0x1p-53;
  EXPECT_NEAR(spacing_times_s, 0.0151, 0.0001);
  for (const double s : {1.0, 10.0, 1000.0}) {
    SCOPED_TRACE(s);
    const double w = wFromDistance(s, radius);
    const double step = sFromW(std::nextafter(w, 0.0), radius) - sFromW(w, radius);
    EXPECT_NEAR(step, spacing_times_s / s, 0.05 * spacing_times_s / s);
    // The weight may be off its correctly rounded value by one ulp, so s comes back within one
    // step and a half, not exactly: 1 m as about 0.99954 m.
    EXPECT_NEAR(sFromW(w, radius), s, 1.5 * spacing_times_s / s);
  }
  const double smallest = sFromW(std::nextafter(1.0, 0.0), radius);
  EXPECT_NEAR(smallest, 0.174, 0.001);
  EXPECT_TRUE(sameBits(1.0, wFromDistance(0.12, radius)));
  EXPECT_LT(wFromDistance(0.2, radius), 1.0);
  EXPECT_TRUE(sameBits(smallest, sFromW(wFromDistance(0.2, radius), radius)));
}

}  // namespace
