// Point operations of the kernel: constructors, length, dot product, dehomogenisation,
// normalisation, projective identity, the antipodal test and the choice of affine chart.
//
// Expected values are the exact results of the documented formulas, evaluated operation by
// operation in IEEE double precision (see reference_values.py); each row names the fault that
// would change it.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>

#include "float_bits.hpp"
#include "kavren_kernel/kavren_kernel.hpp"

namespace {

using kavren_kernel::AffineCard;
using kavren_kernel::HomVec4;
using kavren_kernel_test::kInf;
using kavren_kernel_test::kMax;
using kavren_kernel_test::kNaN;
using kavren_kernel_test::sameBits;

void expectSamePoint(HomVec4 expected, HomVec4 actual) {
  EXPECT_TRUE(sameBits(expected.x, actual.x)) << "x";
  EXPECT_TRUE(sameBits(expected.y, actual.y)) << "y";
  EXPECT_TRUE(sameBits(expected.z, actual.z)) << "z";
  EXPECT_TRUE(sameBits(expected.w, actual.w)) << "w";
}

TEST(HomVec4Constructors, FieldsAreCopiedAndFromCartesianSetsUnitWeight) {
  constexpr HomVec4 affine = HomVec4::fromCartesian(3.0, 4.0, 5.0);
  static_assert(affine.x == 3.0 && affine.y == 4.0 && affine.z == 5.0 && affine.w == 1.0);
  expectSamePoint({3.0, 4.0, 5.0, 1.0}, affine);
  expectSamePoint({-0.0, kInf, 0x1p-1074, -2.5}, HomVec4::init(-0.0, kInf, 0x1p-1074, -2.5));
  const std::array<double, 3> c = affine.cartesian3();
  EXPECT_TRUE(sameBits(3.0, c[0]));
  EXPECT_TRUE(sameBits(4.0, c[1]));
  EXPECT_TRUE(sameBits(5.0, c[2]));
}

struct NormCase {
  const char* what;
  HomVec4 p;
  double expected;
};

TEST(HomVec4Norm, SumsAllFourSquaresLeftToRightWithoutRescaling) {
  const NormCase cases[] = {
      {"w is part of the length", {3.0, 0.0, 0.0, 4.0}, 5.0},
      {"only w", {0.0, 0.0, 0.0, -2.0}, 2.0},
      // Summed in reverse, pairwise, with fused multiply-adds or by hypot: ...8d2p+2.
      {"left-to-right order, no fusion", {1.9, 0.8, 2.2, 3.3}, 0x1.1e12d4a13f8d1p+2},
      {"squares overflow to +inf", {1e200, 1e200, 0.0, 0.0}, kInf},
      {"squares underflow to zero, no rescaling", {1e-200, 0.0, 0.0, 0.0}, 0.0},
      {"NaN component", {1.0, kNaN, 0.0, 0.0}, kNaN},
  };
  for (const NormCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(sameBits(c.expected, c.p.norm()));
  }
}

struct DotCase {
  const char* what;
  HomVec4 a;
  HomVec4 b;
  double expected;
};

TEST(HomVec4Dot, SignedSumOfProductsFromTheFirstProduct) {
  const DotCase cases[] = {
      {"unit with itself", {1.0, 0.0, 0.0, 0.0}, {1.0, 0.0, 0.0, 0.0}, 1.0},
      {"orthogonal units", {1.0, 0.0, 0.0, 0.0}, {0.0, 1.0, 0.0, 0.0}, 0.0},
      {"signed, no absolute value", {1.0, 0.0, 0.0, 0.0}, {-1.0, 0.0, 0.0, 0.0}, -1.0},
      {"w counts", {0.0, 0.0, 0.0, 2.0}, {0.0, 0.0, 0.0, 3.0}, 6.0},
      // Any other order of summation, or a fused multiply-add, gives ...5c3p+4.
      {"left-to-right order, no fusion",
       {1.5, 1.6, 2.1, 3.2},
       {3.1, 1.5, 2.7, 2.2},
       0x1.3c28f5c28f5c4p+4},
      // Four products of -0.0: a sum seeded with +0.0 would give +0.0.
      {"sum of negative zeros stays -0.0", {-1.0, -1.0, -1.0, -1.0}, {0.0, 0.0, 0.0, 0.0}, -0.0},
  };
  for (const DotCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(sameBits(c.expected, c.a.dot(c.b)));
  }
}

struct CartesianCase {
  const char* what;
  HomVec4 p;
  std::array<double, 3> expected;
};

TEST(HomVec4Cartesian3, DividesByWOrByTheFourComponentLengthAtInfinity) {
  const CartesianCase cases[] = {
      {"divides by w", {2.0, 4.0, 6.0, 2.0}, {1.0, 2.0, 3.0}},
      {"negative w", {2.0, 4.0, 6.0, -2.0}, {-1.0, -2.0, -3.0}},
      // Multiplying by 1/w gives 0x1.3333333333334p-2 and 0x1.6666666666667p-1.
      {"true divisions, not a reciprocal",
       {3.0, 7.0, 0.0, 10.0},
       {0x1.3333333333333p-2, 0x1.6666666666666p-1, 0.0}},
      {"|w| equal to W_EPS is finite", {1.0, 2.0, 3.0, 1e-6}, {1e6, 2e6, 3e6}},
      {"w equal to -W_EPS is finite", {1.0, 2.0, 3.0, -1e-6}, {-1e6, -2e6, -3e6}},
      // The double just below 1e-6: divided by the length sqrt(14 + w*w).
      {"|w| just below W_EPS is at infinity",
       {1.0, 2.0, 3.0, 0x1.0c6f7a0b5ed8cp-20},
       {0x1.11acee560237ep-2, 0x1.11acee560237ep-1, 0x1.9a8365810353dp-1}},
      // The length of all four components rounds to 5 + 1 ulp; the length of (x, y, z) alone, 5,
      // would give exactly 0.6 and 0.8 (...333p-1, ...99ap-1).
      {"at infinity the divisor includes w",
       {3.0, 4.0, 0.0, 1e-7},
       {0x1.3333333333332p-1, 0x1.9999999999998p-1, 0.0}},
      {"direction at infinity", {1.0, 0.0, 0.0, 0.0}, {1.0, 0.0, 0.0}},
      {"zero vector", {0.0, 0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}},
      {"length below the floor gives +0", {-9e-16, 0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}},
      // sqrt(1e-15 * 1e-15) is 1e-15 exactly: not below the floor.
      {"length equal to the floor divides", {1e-15, 0.0, 0.0, 0.0}, {1.0, 0.0, 0.0}},
      {"NaN w divides", {1.0, 2.0, 3.0, kNaN}, {kNaN, kNaN, kNaN}},
      {"NaN at infinity passes the floor", {kNaN, 1.0, 0.0, 0.0}, {kNaN, kNaN, kNaN}},
      // The test on w is absolute: the point (1, 2, 3) scaled by 1e-7 is taken for a direction,
      // divided by its length sqrt(15) * 1e-7; a test relative to the scale would give (1, 2, 3).
      {"the test on w is absolute: a small multiple is a direction",
       {1e-7, 2e-7, 3e-7, 1e-7},
       {0x1.08654a2d4f6dbp-2, 0x1.08654a2d4f6dbp-1, 0x1.8c97ef43f7248p-1}},
      {"the same point at scale 1 divides", {1.0, 2.0, 3.0, 1.0}, {1.0, 2.0, 3.0}},
      {"subnormal w is at infinity",
       {1.0, 2.0, 3.0, 0x1p-1074},
       {0x1.11acee560242ap-2, 0x1.11acee560242ap-1, 0x1.9a8365810363fp-1}},
      {"infinite w gives zeros signed as the quotients", {1.0, -2.0, 3.0, kInf}, {0.0, -0.0, 0.0}},
      {"infinite x under a finite w stays infinite", {kInf, 2.0, 3.0, 1.0}, {kInf, 2.0, 3.0}},
      {"infinite x at infinity is NaN, the others zeros",
       {kInf, 2.0, -3.0, 0.0},
       {kNaN, 0.0, -0.0}},
  };
  for (const CartesianCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::array<double, 3> actual = c.p.cartesian3();
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(sameBits(c.expected[i], actual[i])) << "index " << i;
  }
}

struct NormalizeCase {
  const char* what;
  HomVec4 p;
  HomVec4 expected;
};

TEST(HomVec4Normalize, DividesByTheLengthOrFallsBackToTheOrigin) {
  const NormalizeCase cases[] = {
      {"3-0-0-4", {3.0, 0.0, 0.0, 4.0}, {0.6, 0.0, 0.0, 0.8}},
      // Multiplying by 1/sqrt(12) gives 0x1.bb67ae8584cacp-1 for x.
      {"true divisions, not a reciprocal",
       {3.0, 1.0, 1.0, 1.0},
       {0x1.bb67ae8584cabp-1, 0x1.279a74590331dp-2, 0x1.279a74590331dp-2, 0x1.279a74590331dp-2}},
      {"zero vector", {0.0, 0.0, 0.0, 0.0}, {0.0, 0.0, 0.0, 1.0}},
      {"length below the floor", {1e-16, 0.0, 0.0, 0.0}, {0.0, 0.0, 0.0, 1.0}},
      {"fallback is +0 whatever the signs", {-1e-16, -0.0, -0.0, -0.0}, {0.0, 0.0, 0.0, 1.0}},
      {"length equal to the floor divides", {1e-15, 0.0, 0.0, 0.0}, {1.0, 0.0, 0.0, 0.0}},
      {"infinite length, finite parts", {kMax, -1.0, 0.0, 0.0}, {0.0, -0.0, 0.0, 0.0}},
      {"infinite component", {kInf, 1.0, 0.0, 0.0}, {kNaN, 0.0, 0.0, 0.0}},
      {"NaN component", {kNaN, 1.0, 1.0, 1.0}, {kNaN, kNaN, kNaN, kNaN}},
  };
  for (const NormalizeCase& c : cases) {
    SCOPED_TRACE(c.what);
    const HomVec4 original = c.p;
    expectSamePoint(c.expected, c.p.normalize());
    expectSamePoint(original, c.p);
  }
  EXPECT_TRUE(sameBits(1.0, HomVec4::init(3.0, 0.0, 0.0, 4.0).normalize().norm()));
}

struct SamePointCase {
  const char* what;
  HomVec4 a;
  HomVec4 b;
  double tol;
  bool same;
};

// Shared by isSamePoint and isAntipodalTo, which must agree on every input.
const SamePointCase kSamePointCases[] = {
    {"negation", {1.0, 0.0, 0.0, 0.0}, {-1.0, 0.0, 0.0, 0.0}, 1e-8, true},
    {"itself", {1.0, 2.0, 3.0, 4.0}, {1.0, 2.0, 3.0, 4.0}, 1e-8, true},
    {"negative multiple", {1.0, 2.0, 3.0, 4.0}, {-2.0, -4.0, -6.0, -8.0}, 1e-8, true},
    {"cosine about 0.99", {1.0, 2.0, 3.0, 4.0}, {1.0, 2.0, 3.0, 5.0}, 1e-8, false},
    {"first is the zero vector", {0.0, 0.0, 0.0, 0.0}, {1.0, 2.0, 3.0, 4.0}, 1e-8, false},
    {"second is the zero vector", {1.0, 2.0, 3.0, 4.0}, {0.0, 0.0, 0.0, 0.0}, 1e-8, false},
    // The directions agree; only the length test can say no.
    {"first shorter than tol", {1e-9, 0.0, 0.0, 0.0}, {1.0, 0.0, 0.0, 0.0}, 1e-8, false},
    {"second shorter than tol", {1.0, 0.0, 0.0, 0.0}, {1e-9, 0.0, 0.0, 0.0}, 1e-8, false},
    // The lengths, not their squares, are compared with tol, and strictly.
    {"first length equal to tol", {0.5, 0.0, 0.0, 0.0}, {1.0, 0.0, 0.0, 0.0}, 0.5, true},
    {"second length equal to tol", {1.0, 0.0, 0.0, 0.0}, {0.5, 0.0, 0.0, 0.0}, 0.5, true},
    // d is exactly 1: not above 1 - 0.
    {"tolerance 0 on equal points", {1.0, 2.0, 3.0, 4.0}, {1.0, 2.0, 3.0, 4.0}, 0.0, false},
    // d rounds to 1 + 2^-52 and is not clamped.
    {"d above 1 is kept", {1.1, 2.0, 1.7, 3.9}, {1.1, 2.0, 1.7, 3.9}, 0.0, true},
    // d = 3/5 rounds to the same double as 1 - tol, and the test is strict.
    {"cosine equal to 1 - tol",
     {1.0, 0.0, 0.0, 0.0},
     {3.0, 4.0, 0.0, 0.0},
     0x1.999999999999ap-2,
     false},
    {"cosine just above 1 - tol",
     {1.0, 0.0, 0.0, 0.0},
     {3.0, 4.0, 0.0, 0.0},
     0x1.999999999999bp-2,
     true},
    // |dot| / (n1 * n2) is exactly 1; dividing by n1 and then by n2 gives 1 - 2^-53 = 1 - tol.
    {"one division by the product of the lengths",
     {0.3, 0.2, 2.4, 1.7},
     {0.3, 0.2, 2.4, 1.7},
     0x1p-53,
     true},
    {"NaN component", {kNaN, 0.0, 0.0, 1.0}, {kNaN, 0.0, 0.0, 1.0}, 1e-8, false},
    {"NaN tolerance", {1.0, 0.0, 0.0, 0.0}, {1.0, 0.0, 0.0, 0.0}, kNaN, false},
};

TEST(HomVec4IsSamePoint, StrictLengthAndCosineTests) {
  for (const SamePointCase& c : kSamePointCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.same, c.a.isSamePoint(c.b, c.tol));
  }
}

TEST(HomVec4IsAntipodalTo, AnswersAsIsSamePointForEveryInput) {
  for (const SamePointCase& c : kSamePointCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.same, c.a.isAntipodalTo(c.b, c.tol));
  }
  EXPECT_TRUE(HomVec4::init(1, 2, 3, 4).isAntipodalTo(HomVec4::init(-1, -2, -3, -4), 1e-8));
  EXPECT_FALSE(HomVec4::init(1, 2, 3, 4).isAntipodalTo(HomVec4::init(1, 2, 3, 5), 1e-8));
}

struct CardCase {
  const char* what;
  HomVec4 p;
  AffineCard expected;
};

TEST(HomVec4PickBestCard, LargestMagnitudeTiesToWThenXThenYAndNaNNeverWins) {
  const CardCase cases[] = {
      {"w largest", {1.0, 2.0, 3.0, 4.0}, AffineCard::UW},
      {"x largest", {5.0, 1.0, 1.0, 1.0}, AffineCard::UX},
      {"magnitude, not value", {-5.0, 1.0, 1.0, 1.0}, AffineCard::UX},
      {"y largest", {1.0, 6.0, 1.0, 1.0}, AffineCard::UY},
      {"z largest", {1.0, 1.0, 7.0, 1.0}, AffineCard::UZ},
      {"all equal", {1.0, 1.0, 1.0, 1.0}, AffineCard::UW},
      {"zero vector", {0.0, 0.0, 0.0, 0.0}, AffineCard::UW},
      {"w ties z", {1.0, 1.0, 2.0, -2.0}, AffineCard::UW},
      {"x ties y", {2.0, 2.0, 1.0, 1.0}, AffineCard::UX},
      {"y ties z", {1.0, 2.0, 2.0, 1.0}, AffineCard::UY},
      {"NaN w", {1.0, 1.0, 1.0, kNaN}, AffineCard::UX},
      {"NaN x", {kNaN, 1.0, 1.0, 1.0}, AffineCard::UY},
      {"NaN y", {1.0, kNaN, 1.0, 1.0}, AffineCard::UZ},
      {"NaN z", {1.0, 1.0, kNaN, 1.0}, AffineCard::UZ},
      {"all NaN", {kNaN, kNaN, kNaN, kNaN}, AffineCard::UZ},
  };
  for (const CardCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(static_cast<int>(c.expected), static_cast<int>(c.p.pickBestCard()));
  }
  static_assert(sizeof(AffineCard) == 1);
  static_assert(static_cast<int>(AffineCard::UW) == 0 && static_cast<int>(AffineCard::UX) == 1 &&
                static_cast<int>(AffineCard::UY) == 2 && static_cast<int>(AffineCard::UZ) == 3);
}

}  // namespace
