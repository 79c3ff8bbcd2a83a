// The regularised Newton-Schulz inverse and the three matrix operators built on the products.
// Expected values are either exact by the arithmetic of the contracts or come from
// reference_values.py, an independent evaluation of the same steps in the same order.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "case_name.hpp"
#include "kavren_kernel/kavren_kernel.hpp"
#include "matrix_expect.hpp"
#include "reference_values.hpp"

namespace {

using kavren_kernel::PGL4;
using namespace kavren_matrices_test;
namespace ref = kavren_matrices_reference;

constexpr std::uint32_t kMaxSteps = std::numeric_limits<std::uint32_t>::max();

// The start iterate is mt / norm_sq by sixteen divisions; a reciprocal multiplication would be
// off by one bit at entry (1, 1), which is what the max_iter 0 case below tells apart.
static_assert(std::bit_cast<std::uint64_t>(ref::kInverseScaleStart[5]) ==
              std::bit_cast<std::uint64_t>(ref::kInverseScaleStartByReciprocal[5]) + 1);

constexpr double kBelowOne = 0x1.fffffffffffffp-1;
static_assert(kBelowOne < 1.0 && kBelowOne + 0x1p-53 == 1.0);

// ---------------------------------------------------------------------------------------------
// Inverse

// inverse(delta, max_iter) of `input` and the iterate it must return.
struct InverseCase {
  const char* name;
  Data16 input;
  double delta;
  std::uint32_t max_iter;
  Data16 expected;
};

class Pgl4Inverse : public testing::TestWithParam<InverseCase> {};

TEST_P(Pgl4Inverse, MatchesTheReferenceIteration) {
  const InverseCase& c = GetParam();
  EXPECT_TRUE(sameMatrix(PGL4::init(c.input).inverse(c.delta, c.max_iter), c.expected));
}

const Data16 kScale234 = diag(2, 3, 4, 1);
const Data16 kDiag1000 = diag(1000, 1, 1, 1);
const Data16 kInfiniteAt4 = with(kIdentity, 4, kInf);  // entry (0, 1)

INSTANTIATE_TEST_SUITE_P(
    Cases, Pgl4Inverse,
    testing::Values(
        // pglScale(2, 3, 4) with delta 1e-10: the loop ends after its 10th step.
        InverseCase{"ScaleStartIsSixteenDivisions", kScale234, 1e-10, 0, ref::kInverseScaleStart},
        InverseCase{"ScaleOneStep", kScale234, 1e-10, 1, ref::kInverseScaleStep1},
        InverseCase{"ScaleNineSteps", kScale234, 1e-10, 9, ref::kInverseScaleStep9},
        InverseCase{"ScaleTenSteps", kScale234, 1e-10, 10, ref::kInverseScaleFinal},
        InverseCase{"ScaleFifteenSteps", kScale234, 1e-10, 15, ref::kInverseScaleFinal},
        InverseCase{"ScaleLargestLimit", kScale234, 1e-10, kMaxSteps, ref::kInverseScaleFinal},
        // The identity with delta 0 ends after step 7 just below 1.
        InverseCase{"IdentitySixSteps", kIdentity, 0.0, 6, ref::kInverseIdentityStep6},
        InverseCase{"IdentitySevenSteps", kIdentity, 0.0, 7,
                    diag(kBelowOne, kBelowOne, kBelowOne, kBelowOne)},
        InverseCase{"IdentityLargestLimit", kIdentity, 0.0, kMaxSteps,
                    diag(kBelowOne, kBelowOne, kBelowOne, kBelowOne)},
        // diag(1000, 1, 1, 1): unresolved after 15 steps, ends after step 25.
        InverseCase{"Diag1000FifteenSteps", kDiag1000, 0.0, 15, ref::kInverseDiag1000Step15},
        InverseCase{"Diag1000TwentyFiveSteps", kDiag1000, 0.0, 25, ref::kInverseDiag1000Final},
        InverseCase{"Diag1000FortySteps", kDiag1000, 0.0, 40, ref::kInverseDiag1000Final},
        // Non-symmetric: the start transposes, and each product keeps its operand order.
        InverseCase{"GeneralStartIsTheTransposeScaled", ref::kGeneral, 0.25, 0,
                    ref::kInverseGeneralStart},
        InverseCase{"GeneralTwoSteps", ref::kGeneral, 0.25, 2, ref::kInverseGeneralStep2},
        InverseCase{"GeneralConverged", ref::kGeneral, 0.25, 200, ref::kInverseGeneralFinal},
        // Degenerate input gives what the arithmetic gives.
        InverseCase{"ZeroStartIsNaN", kZero, 0.0, 0, kAllNaN},
        InverseCase{"ZeroIsNaN", kZero, 0.0, 15, kAllNaN},
        InverseCase{"ShiftedToZeroIsNaN", kIdentity, -1.0, 15, kAllNaN},
        InverseCase{"NaNEntryIsNaN", with(kIdentity, 7, kNaN), 0.0, 15, kAllNaN},
        InverseCase{"NaNEntryStartIsNaN", with(kIdentity, 7, kNaN), 0.0, 0, kAllNaN},
        InverseCase{"NaNDeltaIsNaN", kIdentity, kNaN, 1, kAllNaN},
        InverseCase{"InfiniteEntryStartHasNaNAtTheTransposedPlace", kInfiniteAt4, 0.0, 0,
                    with(kZero, 1, kNaN)},
        InverseCase{"InfiniteEntryIsNaNAfterOneStep", kInfiniteAt4, 0.0, 1, kAllNaN},
        InverseCase{"InfiniteEntryIsNaN", kInfiniteAt4, 0.0, 15, kAllNaN},
        InverseCase{"OverflowingNormStartIsZero", diag(1e200, 1, 1, 1), 0.0, 0, kZero},
        InverseCase{"OverflowingNormStaysZero", diag(1e200, 1, 1, 1), 0.0, 15, kZero},
        InverseCase{"UnderflowingNormIsNaN", diag(1e-170, 1e-170, 1e-170, 1e-170), 0.0, 15,
                    kAllNaN},
        InverseCase{"SingularKeepsItsProjector", diag(1, 1, 1, 0), 0.0, 15, diag(1, 1, 1, 0)}),
    test_support::CaseName{});

TEST(Pgl4Inverse, ScaleTimesItsInverseIsCloseToTheIdentity) {
  const PGL4 scale = kavren_kernel::pglScale(2, 3, 4);
  const PGL4 short_product = scale.mul(scale.inverse(1e-10, 9));
  EXPECT_NEAR(1.0 - short_product.get(3, 3), 3e-8, 1e-8);

  // The shift shows as the largest deviation, about delta / 1 at entry (3, 3).
  const PGL4 product = scale.mul(scale.inverse(1e-10, 15));
  const double worst = std::fabs(product.get(3, 3) - 1.0);
  EXPECT_NEAR(worst, 1e-10, 5e-11);
  for (std::size_t i = 0; i < 16; ++i) {
    EXPECT_LE(std::fabs(product.data[i] - kIdentity[i]), worst) << "data[" << i << "]";
  }
}

// The largest |m * x - I| entry: the inverse's own stop residual for m = M', since m.mul(x)
// forms the same products in the same order as the loop's transposed product.
double residual(const PGL4& m, const PGL4& x) {
  const PGL4 product = m.mul(x);
  double largest = 0.0;
  for (std::size_t i = 0; i < 16; ++i) {
    largest = std::fmax(largest, std::fabs(product.data[i] - kIdentity[i]));
  }
  return largest;
}

// The steps the loop runs before its stop test holds: the smallest limit from which the result
// no longer changes, found by running the kernel under growing limits.
std::uint32_t measuredSteps(const PGL4& m) {
  const PGL4 converged = m.inverse(0.0, kMaxSteps);
  for (std::uint32_t limit = 0; limit < 200; ++limit) {
    if (sameEntries(m.inverse(0.0, limit).data, converged.data, /*payloads=*/true)) return limit;
  }
  return kMaxSteps;
}

// A matrix, its sigma_min^2 (worked out by hand), and the steps the header states for it.
struct StepCountCase {
  const char* name;
  PGL4 matrix;
  double sigma_min_sq;
  std::uint32_t stated_steps;
};

class Pgl4InverseSteps : public testing::TestWithParam<StepCountCase> {};

// sigma_min^2 of a translation by t along one axis: the 2x2 block ((1, t), (0, 1)) has squared
// singular values whose product is 1 and whose sum is 2 + t^2, so the smaller is
// 2 / ((2 + t^2) + t sqrt(t^2 + 4)), written so to keep the difference from cancelling.
double translationSigmaMinSq(double t) {
  return 2.0 / ((2.0 + t * t) + t * std::sqrt(t * t + 4.0));
}

// Catches a contract whose counts, or whose growth rule, the iteration does not keep: each step
// squares the residual, whose largest eigenvalue is 1 - sigma_min^2 / norm_sq, so the stop test
// (1e-12) holds after about log2(norm_sq / sigma_min^2) + log2(ln 1e12) steps, rounded up.
TEST_P(Pgl4InverseSteps, StopsAfterTheStatedStepsAndSilentlyReturnsFewer) {
  const StepCountCase& c = GetParam();
  const std::uint32_t steps = measuredSteps(c.matrix);
  EXPECT_EQ(steps, c.stated_steps);

  double norm_sq = 0.0;
  for (const double entry : c.matrix.data) norm_sq += entry * entry;
  const double rule = std::ceil(std::log2(norm_sq / c.sigma_min_sq) + std::log2(std::log(1e12)));
  EXPECT_EQ(static_cast<double>(steps), rule) << "log2(norm_sq / sigma_min^2) + 4.8, rounded up";

  // The stop test holds after the last step and not before it; the step before returns its
  // iterate as silently as the converged one.
  EXPECT_LT(residual(c.matrix, c.matrix.inverse(0.0, steps)), 1e-12);
  EXPECT_GE(residual(c.matrix, c.matrix.inverse(0.0, steps - 1)), 1e-12);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Pgl4InverseSteps,
    testing::Values(StepCountCase{"Identity", PGL4::identity(), 1.0, 7},
                    StepCountCase{"Diag2341", kavren_kernel::pglScale(2, 3, 4), 1.0, 10},
                    StepCountCase{"TranslateBy1", kavren_kernel::pglTranslate(1, 0, 0),
                                  translationSigmaMinSq(1), 9},
                    StepCountCase{"TranslateBy10", kavren_kernel::pglTranslate(10, 0, 0),
                                  translationSigmaMinSq(10), 19},
                    StepCountCase{"TranslateBy100", kavren_kernel::pglTranslate(100, 0, 0),
                                  translationSigmaMinSq(100), 32},
                    StepCountCase{"Scale1000", kavren_kernel::pglScale(1000, 1, 1), 1.0, 25},
                    StepCountCase{"ScaleThousandth", kavren_kernel::pglScale(1e-3, 1, 1), 1e-6,
                                  27}),
    test_support::CaseName{});

// Too few steps: the result comes back with nothing to mark it, far from the inverse.
TEST(Pgl4InverseSteps, FifteenStepsLeaveTheTranslationBy10FarOff) {
  const PGL4 m = kavren_kernel::pglTranslate(10, 0, 0);
  EXPECT_NEAR(residual(m, m.inverse(0.0, 15)), 0.045, 0.005);
}

// All-NaN iterates have no deviation that counts, so the residual is +0.0 and the loop ends after
// one step even under the largest limit. A residual that let NaN in would run 2^32 - 1 steps,
// minutes of work, and the alarm would end the child.
TEST(Pgl4InverseDeathTest, DegenerateInputStopsAfterOneStep) {
  for (const Data16& input : {kZero, with(kIdentity, 7, kNaN), kInfiniteAt4}) {
    EXPECT_EXIT(
        {
          alarm(20);
          const PGL4 x = PGL4::init(input).inverse(0.0, kMaxSteps);
          std::_Exit(std::isnan(x.data[0]) && std::isnan(x.data[15]) ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
  }
}

// ---------------------------------------------------------------------------------------------
// Resonance J = A - A^T

// computeResonance's input and the exact J expected.
struct ResonanceCase {
  const char* name;
  Data16 input;
  Data16 expected;
};

class Pgl4Resonance : public testing::TestWithParam<ResonanceCase> {};

TEST_P(Pgl4Resonance, IsTheEntryMinusTheTransposedEntry) {
  const ResonanceCase& c = GetParam();
  EXPECT_TRUE(sameMatrix(kavren_kernel::computeResonance(PGL4::init(c.input)), c.expected));
}

// J(r, c) = 3 (c - r) in storage order; +0.0 on the diagonal.
constexpr Data16 kResonance16 = {0, -3, -6, -9, 3, 0, -3, -6, 6, 3, 0, -3, 9, 6, 3, 0};

// Symmetric, with negative zeros off the diagonal and a negative diagonal entry.
constexpr Data16 kSymmetric = {-2, -0.0,  5,    0.5, -0.0, 3, 1e300, 0,
                               5,  1e300, -0.0, 7,   0.5,  0, 7,     1};

INSTANTIATE_TEST_SUITE_P(
    Cases, Pgl4Resonance,
    testing::Values(ResonanceCase{"OneToSixteen", kOneToSixteen, kResonance16},
                    ResonanceCase{"IdentityGivesPositiveZeros", kIdentity, kZero},
                    ResonanceCase{"SymmetricGivesPositiveZeros", kSymmetric, kZero},
                    // NaN at (1, 2): NaN at (1, 2) and (2, 1) only.
                    ResonanceCase{"NaNReachesItsMirror", with(kIdentity, 9, kNaN),
                                  with(with(kZero, 9, kNaN), 6, kNaN)},
                    ResonanceCase{"InfiniteDiagonalIsNaN", with(kIdentity, 10, kInf),
                                  with(kZero, 10, kNaN)},
                    // +inf at (0, 3) against 2 at (3, 0): +inf and -inf.
                    ResonanceCase{"InfiniteOffDiagonalKeepsOppositeSigns",
                                  with(with(kIdentity, 12, kInf), 3, 2.0),
                                  with(with(kZero, 12, kInf), 3, -kInf)}),
    test_support::CaseName{});

TEST(Pgl4Resonance, IsAntisymmetric) {
  const PGL4 j = kavren_kernel::computeResonance(PGL4::init(kOneToSixteen));
  const PGL4 jt = j.transpose();
  for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(jt.data[i], -j.data[i]) << "data[" << i << "]";
}

// ---------------------------------------------------------------------------------------------
// Projector I - J^T (J J^T + 2 delta I)^-1 J, the inverse limited to 8 steps

// computeProjector(jc, delta) and the projector expected.
struct ProjectorCase {
  const char* name;
  Data16 jc;
  double delta;
  Data16 expected;
};

class Pgl4Projector : public testing::TestWithParam<ProjectorCase> {};

TEST_P(Pgl4Projector, MatchesTheReferenceEvaluation) {
  const ProjectorCase& c = GetParam();
  EXPECT_TRUE(sameMatrix(kavren_kernel::computeProjector(PGL4::init(c.jc), c.delta), c.expected));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Pgl4Projector,
    testing::Values(
        ProjectorCase{"OrthogonalIsNearlyZero", ref::kOrthogonal, 1e-8, ref::kProjectorOrthogonal},
        ProjectorCase{"OneAxisIsExactlyTheOtherThree", diag(1, 0, 0, 0), 0.0, diag(0, 1, 1, 1)},
        ProjectorCase{"WeakAxisUnresolvedInEightSteps", diag(1, 0.1, 1, 1), 0.0,
                      ref::kProjectorWeakAxis},
        ProjectorCase{"ResonanceNullSpace", kResonance16, 1e-8, ref::kProjectorResonance16},
        ProjectorCase{"ZeroWithShiftIsIdentity", kZero, 1e-8, kIdentity},
        ProjectorCase{"ZeroWithoutShiftIsNaN", kZero, 0.0, kAllNaN},
        ProjectorCase{"OverflowingNormIsIdentity", diag(1e100, 1, 1, 1), 0.0, kIdentity},
        ProjectorCase{"OverflowingNormWithShiftIsIdentity", diag(1e100, 1, 1, 1), 1e-8, kIdentity},
        ProjectorCase{"OverflowingProductIsNaN", diag(1e200, 1, 1, 1), 0.0, kAllNaN},
        ProjectorCase{"NaNEntryIsNaN", with(kIdentity, 6, kNaN), 1e-8, kAllNaN},
        ProjectorCase{"InfiniteEntryIsNaN", with(kIdentity, 9, kInf), 1e-8, kAllNaN},
        ProjectorCase{"NaNDeltaIsNaN", kIdentity, kNaN, kAllNaN},
        ProjectorCase{"InfiniteDeltaIsNaN", kIdentity, kInf, kAllNaN}),
    test_support::CaseName{});

TEST(Pgl4Projector, ResonanceGivesTheNullSpaceProjector) {
  // The orthogonal projector onto the null space of J(r, c) = 3 (c - r); symmetric.
  constexpr Data16 null_space = {0.3,  -0.4, -0.1, 0.2,  -0.4, 0.7,  -0.2, -0.1,
                                 -0.1, -0.2, 0.7,  -0.4, 0.2,  -0.1, -0.4, 0.3};
  const PGL4 pi = kavren_kernel::computeProjector(PGL4::init(kResonance16), 1e-8);
  for (std::size_t i = 0; i < 16; ++i) {
    EXPECT_NEAR(pi.data[i], null_space[i], 1e-10) << "data[" << i << "]";
  }
}

// jc = diag(1, a, 1, 1) with delta 0 inverts diag(1, a^2, 1, 1)^2 with s = 3 + a^4; choosing
// a^4 = 3 / (ratio - 1) makes s / lambda^2 = ratio on the second axis, which the eight steps leave
// at (1 - 1 / ratio)^256 while the three unit axes converge.
struct ProjectorConvergenceCase {
  const char* name;
  double ratio;  // s / lambda^2 on the second axis
};

class Pgl4ProjectorConvergence : public testing::TestWithParam<ProjectorConvergenceCase> {};

// Catches a contract whose convergence condition the eight steps do not keep, and a step count
// other than eight (seven or nine would square or halve the exponent of the residual factor).
TEST_P(Pgl4ProjectorConvergence, LeavesEachAxisItsResidualFactorAfterEightSteps) {
  const double ratio = GetParam().ratio;
  const double a = std::pow(3.0 / (ratio - 1.0), 0.25);
  const PGL4 pi = kavren_kernel::computeProjector(kavren_kernel::pglScale(1, a, 1), 0.0);
  const double factor = std::pow(1.0 - 1.0 / ratio, 256);
  // Rounding adds about one unit of 1 in the last place (1.1e-16) to the factor.
  EXPECT_NEAR(pi.get(1, 1), factor, factor * 1e-2 + 1e-15);
  EXPECT_LT(std::fabs(pi.get(0, 0)), 1e-15);
  EXPECT_LT(std::fabs(pi.get(3, 3)), 1e-15);
}

INSTANTIATE_TEST_SUITE_P(Cases, Pgl4ProjectorConvergence,
                         testing::Values(
                             // All four eigenvalues equal: converged (after seven steps).
                             ProjectorConvergenceCase{"EqualAxes", 4.0},
                             // Below the bound of about 9.8 the factor is under 1e-12.
                             ProjectorConvergenceCase{"RatioNine", 9.0},
                             ProjectorConvergenceCase{"RatioTen", 10.0},
                             ProjectorConvergenceCase{"RatioTwenty", 20.0},
                             ProjectorConvergenceCase{"RatioHundred", 100.0}),
                         test_support::CaseName{});

// A full-rank jc, whose null space is {0}, so that the projector is the zero matrix; but its
// squared singular values, about 3.1 and 16.6 (each twice), put s / lambda^2 near 60 on the
// weaker pair: the eight steps leave a residual factor near 0.013 there.
TEST(Pgl4ProjectorConvergence, FullRankJcWithSpreadSingularValuesIsFarFromZero) {
  using namespace kavren_kernel;
  const PGL4 jc =
      computeResonance(pglTranslate(1, 2, 3).mul(pglRotateZ(0.5)).mul(pglScale(2, 3, 4)));
  ASSERT_GT(std::fabs(jc.det()), 1.0);
  const PGL4 pi = computeProjector(jc, 1e-9);
  double largest = 0.0;
  for (const double entry : pi.data) largest = std::fmax(largest, std::fabs(entry));
  EXPECT_NEAR(largest, 0.0094, 0.001);
}

// ---------------------------------------------------------------------------------------------
// Deformed product x y + epsilon (x o y)

// deformedTensorProduct(x, y, epsilon) and the entries expected.
struct DeformedCase {
  const char* name;
  Data16 x;
  Data16 y;
  double epsilon;
  Data16 expected;
};

class Pgl4Deformed : public testing::TestWithParam<DeformedCase> {};

TEST_P(Pgl4Deformed, AddsTheWeightedEntryWiseProduct) {
  const DeformedCase& c = GetParam();
  EXPECT_TRUE(
      sameMatrix(kavren_kernel::deformedTensorProduct(PGL4::init(c.x), PGL4::init(c.y), c.epsilon),
                 c.expected));
}

const Data16 kDiag2 = diag(2, 1, 1, 1);
const Data16 kShift3 = with(kIdentity, 12, 3.0);  // y(0, 3) = 3

INSTANTIATE_TEST_SUITE_P(
    Cases, Pgl4Deformed,
    testing::Values(
        DeformedCase{
            "WeightOne", kDiag2, kShift3, 1.0, {4, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 6, 0, 0, 2}},
        DeformedCase{"WeightZeroIsTheProduct",
                     kDiag2,
                     kShift3,
                     0.0,
                     {2, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 6, 0, 0, 1}},
        DeformedCase{"WeightTimesXFirst", ref::kDeformedX, ref::kDeformedY, ref::kDeformedEpsilon,
                     ref::kDeformedGrouped},
        // The product holds +inf at (0, 0) and NaN at (0, 1) and (0, 2); the term is NaN at
        // (0, 0) although the weight is 0.
        DeformedCase{"InfiniteEntryPoisonsItsTerm",
                     diag(kInf, 1, 1, 1),
                     kShift3,
                     0.0,
                     {kNaN, 0, 0, 0, kNaN, 1, 0, 0, kNaN, 0, 1, 0, kInf, 0, 0, 1}},
        DeformedCase{"NaNWeightIsNaN", kDiag2, kShift3, kNaN, kAllNaN}),
    test_support::CaseName{});

TEST(Pgl4Deformed, OtherGroupingIsToldApart) {
  const PGL4 result = kavren_kernel::deformedTensorProduct(
      PGL4::init(ref::kDeformedX), PGL4::init(ref::kDeformedY), ref::kDeformedEpsilon);
  EXPECT_FALSE(sameEntries(result.data, ref::kDeformedOtherGrouping));
}

TEST(Pgl4Deformed, ZeroWeightEqualsTheProductBitForBit) {
  // Negative zeros in the operands give negative-zero terms, which the +0.0-based product absorbs.
  const Data16 x = with(with(ref::kDeformedX, 3, -0.0), 8, -0.0);
  const Data16 y = with(with(ref::kDeformedY, 3, 2.5), 10, -0.0);
  for (const double epsilon : {0.0, -0.0}) {
    const PGL4 product = PGL4::init(x).mul(PGL4::init(y));
    const PGL4 result = kavren_kernel::deformedTensorProduct(PGL4::init(x), PGL4::init(y), epsilon);
    EXPECT_TRUE(sameEntries(result.data, product.data, /*payloads=*/true))
        << "epsilon " << describe(epsilon);
  }
}

}  // namespace
