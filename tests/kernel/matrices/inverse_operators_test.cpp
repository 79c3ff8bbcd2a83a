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
