// PGL4 storage, accessors, action on points, products, transpose, determinant, its normalisation
// and the transformation builders. Expected values are either exact by the arithmetic of the
// contracts or come from reference_values.py, an independent evaluation in the stated order.
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numbers>

#include "case_name.hpp"
#include "kavren_kernel/kavren_kernel.hpp"
#include "matrix_expect.hpp"
#include "reference_values.hpp"

namespace {

using kavren_kernel::HomVec4;
using kavren_kernel::PGL4;
using kavren_kernel::RowMajor4x4;
using namespace kavren_matrices_test;
namespace ref = kavren_matrices_reference;

// Quiet NaNs with payloads of their own: moving operations must carry them bit for bit.
const double kPayloadNaN = std::bit_cast<double>(std::uint64_t{0x7ff8000000000abcULL});
const double kNegativePayloadNaN = std::bit_cast<double>(std::uint64_t{0xfff8000000012345ULL});

// The translation by (10, 20, 30) and the uniform scale by 2, as literal storage.
constexpr Data16 kTranslate102030 = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 10, 20, 30, 1};
// Diagonal with 1 in the last place, so it scales x, y and z and leaves w alone. A diagonal matrix
// has the same storage whether it is read by rows or by columns.
constexpr Data16 kScale2 = diag(2.0, 2.0, 2.0, 1.0);
// The identity with columns 0 and 1 exchanged: determinant -1.
constexpr Data16 kSwap01 = {0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// These are rows, not storage. The diagonal 2, 3, 4, 5 reads the same either way, and its
// determinant is the product 2·3·4·5 = 120.
constexpr RowMajor4x4 kDiag2345Rows = {{{2, 0, 0, 0}, {0, 3, 0, 0}, {0, 0, 4, 0}, {0, 0, 0, 5}}};

// The determinant and the index rule are usable in constant evaluation.
static_assert(PGL4::identity().det() == 1.0);
// Exchanging two columns flips the sign of the identity's determinant, so this is exactly -1.
static_assert(PGL4::init(kSwap01).det() == -1.0);
static_assert(kavren_kernel::pglFromHomogeneous(kDiag2345Rows).det() == 120.0);
// Storage is column-major with index col * 4 + row: (1, 3) reads data[13], which in kOneToSixteen
// holds 14.
static_assert(PGL4::init(kOneToSixteen).get(1, 3) == 14.0);

// ---------------------------------------------------------------------------------------------
// Storage and accessors

TEST(Pgl4Storage, IdentityHasOnesOnTheDiagonalAndPositiveZerosElsewhere) {
  EXPECT_TRUE(sameMatrix(PGL4::identity(), kIdentity));
}

// Each entry checks the index rule col * 4 + row against kOneToSixteen, whose data[i] is i + 1:
// (0, 1) reads data[4] = 5, (2, 1) reads data[6] = 7, and (3, 3) reads data[15] = 16.
TEST(Pgl4Storage, GetReadsColumnMajorStorage) {
  const PGL4 a = PGL4::init(kOneToSixteen);
  struct Entry {
    std::size_t row, col;
    double value;
  };
  for (const Entry& e : {Entry{0, 0, 1}, Entry{0, 1, 5}, Entry{1, 0, 2}, Entry{1, 3, 14},
                         Entry{3, 0, 4}, Entry{2, 1, 7}, Entry{3, 3, 16}}) {
    EXPECT_EQ(a.get(e.row, e.col), e.value) << "entry (" << e.row << ", " << e.col << ")";
  }
}

TEST(Pgl4Storage, SetWritesOnlyItsEntry) {
  PGL4 m = PGL4::identity();
  // Row 1, column 3 is storage index 3 * 4 + 1 = 13, the only entry the expected matrix changes.
  m.set(1, 3, 7.5);
  EXPECT_TRUE(sameMatrix(m, with(kIdentity, 13, 7.5)));
}

TEST(Pgl4Storage, FromRowMajorIsInitOfTheRowsTransposed) {
  const RowMajor4x4 rows = {{{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}, {13, 14, 15, 16}}};
  const PGL4 m = PGL4::fromRowMajor(rows);
  // The first row's entries 1, 2, 3, 4 land at storage 0, 4, 8, 12, so column 0 of storage reads
  // 1, 5, 9, 13.
  EXPECT_TRUE(sameMatrix(m, {1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 4, 8, 12, 16}));
  // kOneToSixteen read as storage is the transpose of these rows, so transposing it must give the
  // same storage.
  EXPECT_TRUE(sameMatrix(m, PGL4::init(kOneToSixteen).transpose().data));
}

// Operations that only move values: every bit arrives, signed zeros and NaN payloads included.
struct MoveCase {
  const char* name;
  // A capture-free lambda converts to this function pointer; it builds the matrix and returns its
  // raw storage.
  Data16 (*actual)();
  Data16 expected;
};

// Distinct specials at (0, 1), (2, 0), (3, 3) and (1, 2), finite values elsewhere.
const Data16 kSpecials = {1, 2,     kPayloadNaN, 4,  -0.0, 6,  7,  8,
                          9, -kInf, 11,          12, 13,   14, 15, kNegativePayloadNaN};

class Pgl4Moves : public testing::TestWithParam<MoveCase> {};

TEST_P(Pgl4Moves, KeepEveryBit) {
  // Payloads are compared too because these operations copy values without arithmetic, so even NaN
  // bits must survive.
  EXPECT_TRUE(sameEntries(GetParam().actual(), GetParam().expected, /*payloads=*/true));
}

// Scale puts its factors on the diagonal, and translate puts its offsets at storage 12, 13 and 14,
// which is column 3. Neither may round or normalise them, so -0.0, infinities and NaN payloads
// must appear unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, Pgl4Moves,
    testing::Values(
        MoveCase{"TransposeTwice",
                 [] { return PGL4::init(kSpecials).transpose().transpose().data; }, kSpecials},
        MoveCase{"TransposeOnce",
                 [] { return PGL4::init(kSpecials).transpose().data; },
                 {1, -0.0, 9, 13, 2, 6, -kInf, 14, kPayloadNaN, 7, 11, 15, 4, 8, 12,
                  kNegativePayloadNaN}},
        MoveCase{"FromRowMajor",
                 [] {
                   // These rows are kSpecials read row by row: row r, column c is kSpecials[c * 4
                   // + r], so the result must equal kSpecials exactly.
                   return PGL4::fromRowMajor({{{1, -0.0, 9, 13},
                                               {2, 6, -kInf, 14},
                                               {kPayloadNaN, 7, 11, 15},
                                               {4, 8, 12, kNegativePayloadNaN}}})
                       .data;
                 },
                 kSpecials},
        MoveCase{"SetKeepsPayload",
                 [] {
                   PGL4 m = PGL4::identity();
                   // (2, 0) is storage index 2 and (0, 1) is index 4, the two entries the expected
                   // storage replaces.
                   m.set(2, 0, kPayloadNaN);
                   m.set(0, 1, -0.0);
                   return m.data;
                 },
                 with(with(kIdentity, 2, kPayloadNaN), 4, -0.0)},
        MoveCase{"ScaleCopiesItsParameters",
                 [] { return kavren_kernel::pglScale(-0.0, kPayloadNaN, -kInf).data; },
                 diag(-0.0, kPayloadNaN, -kInf, 1.0)},
        MoveCase{"TranslateCopiesItsParameters",
                 [] { return kavren_kernel::pglTranslate(kNegativePayloadNaN, -0.0, kInf).data; },
                 {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, kNegativePayloadNaN, -0.0, kInf, 1}}),
    test_support::CaseName{});

// ---------------------------------------------------------------------------------------------
// Action on points: M * p, each component summed from +0.0 over the columns in order.

// One point, the matrix applied to it, and the exact components expected.
struct ApplyCase {
  const char* name;
  // Builds the matrix when the case runs; the identity cases pass PGL4::identity directly.
  PGL4 (*matrix)();
  Data4 point;
  Data4 expected;
};

class Pgl4Apply : public testing::TestWithParam<ApplyCase> {};

TEST_P(Pgl4Apply, MatchesTheOrderedSum) {
  const ApplyCase& c = GetParam();
  // The point is built from four raw components, w included, so points at infinity (w = 0) and NaN
  // weights can be tested.
  const HomVec4 p = HomVec4::init(c.point[0], c.point[1], c.point[2], c.point[3]);
  EXPECT_TRUE(samePoint(c.matrix().apply(p), c.expected));
}

// Each sum starts at +0.0. The identity on (-0.0, 1, 1, 1) gives +0.0 + 1·(-0.0) + 0 + 0 = +0.0.
// On (inf, 0, 0, 1), rows 1 to 3 meet 0·inf = NaN while row 0 gives inf. Scale·translate on (1, 2,
// 3, 1) first translates to (11, 22, 33) and then doubles to (22, 44, 66). Translate·scale gives
// (2, 4, 6) + (10, 20, 30) = (12, 24, 36). A w = 0 point keeps its components under translation
// because column 3 is multiplied by 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, Pgl4Apply,
    testing::Values(
        ApplyCase{"FirstBasisVectorGivesColumn0",
                  [] { return PGL4::init(kOneToSixteen); },
                  {1, 0, 0, 0},
                  {1, 2, 3, 4}},
        ApplyCase{"LastBasisVectorGivesColumn3",
                  [] { return PGL4::init(kOneToSixteen); },
                  {0, 0, 0, 1},
                  {13, 14, 15, 16}},
        ApplyCase{"TranslationSitsInColumn3",
                  [] { return PGL4::init(kTranslate102030); },
                  {1, 2, 3, 1},
                  {11, 22, 33, 1}},
        ApplyCase{"IdentityKeepsAnAffinePoint", PGL4::identity, {3, 4, 5, 1}, {3, 4, 5, 1}},
        ApplyCase{
            "IdentityTurnsNegativeZeroPositive", PGL4::identity, {-0.0, 1, 1, 1}, {0.0, 1, 1, 1}},
        ApplyCase{"SumOfNegativeZerosIsPositiveZero",
                  PGL4::identity,
                  {-0.0, -0.0, -0.0, -0.0},
                  {0.0, 0.0, 0.0, 0.0}},
        ApplyCase{"ZeroTimesInfinityIsNaNInsideTheSum",
                  PGL4::identity,
                  {kInf, 0, 0, 1},
                  {kInf, kNaN, kNaN, kNaN}},
        ApplyCase{"NaNWeightReachesEveryComponent",
                  PGL4::identity,
                  {1, 2, 3, kNaN},
                  {kNaN, kNaN, kNaN, kNaN}},
        ApplyCase{"SumsLeftToRight",
                  [] { return PGL4::init(ref::kMulSumOrderA); },
                  {1e16, 1, -1e16, 1},
                  {1, 1, -1e16, 1}},
        ApplyCase{"RoundsEachProductBeforeTheSum",
                  [] { return PGL4::init(ref::kMulFusedA); },
                  {1 + 0x1p-26, 1 + 0x1p-27, 0, 0},
                  {0.0, 1 + 0x1p-27, 0, 0}},
        ApplyCase{"ScaleAfterTranslation",
                  [] { return PGL4::init(kScale2).mul(PGL4::init(kTranslate102030)); },
                  {1, 2, 3, 1},
                  {22, 44, 66, 1}},
        ApplyCase{"TranslationAfterScale",
                  [] { return PGL4::init(kTranslate102030).mul(PGL4::init(kScale2)); },
                  {1, 2, 3, 1},
                  {12, 24, 36, 1}},
        ApplyCase{"TranslateMovesAnAffinePoint",
                  [] { return kavren_kernel::pglTranslate(10, 20, 30); },
                  {1, 2, 3, 1},
                  {11, 22, 33, 1}},
        ApplyCase{"TranslateKeepsAPointAtInfinity",
                  [] { return kavren_kernel::pglTranslate(10, 20, 30); },
                  {1, 2, 3, 0},
                  {1, 2, 3, 0}},
        ApplyCase{"RotateQuarterPi",
                  [] { return kavren_kernel::pglRotateZ(std::numbers::pi / 4); },
                  {1, 0, 0, 1},
                  ref::kRotateQuarterPiApplied},
        ApplyCase{"RotateHalfPiTurnsXIntoY",
                  [] { return kavren_kernel::pglRotateZ(std::numbers::pi / 2); },
                  {1, 0, 0, 0},
                  {ref::kCosHalfPi, 1, 0, 0}}),
    test_support::CaseName{});

// ---------------------------------------------------------------------------------------------
// Products: entry (r, c) of a * b summed from +0.0 over k in order.

// a.mul(b) and the exact product expected, storage order.
struct MulCase {
  const char* name;
  Data16 a;
  Data16 b;
  Data16 expected;
};

// Storage 6 is row 2, column 1. Multiplying by the identity sums +0.0 with terms 1·(-0.0) and 0·x,
// giving +0.0 there.
const Data16 kWithNegativeZero = with(kOneToSixteen, 6, -0.0);
// Storage 5 is (1, 1). In identity · this matrix, entry (r, 1) includes I(r, 1)·inf: for r ≠ 1
// that is 0·inf = NaN, giving NaN at storage 4, 6 and 7, while (1, 1) is 1·inf = inf. The other
// columns never see the infinity.
const Data16 kWithInfinity = with(kOneToSixteen, 5, kInf);
// Every product is ±0·(-0.0), and a sum started at +0.0 stays +0.0, so the product holds only
// positive zeros.
constexpr Data16 kAllNegativeZero = {-0.0, -0.0, -0.0, -0.0, -0.0, -0.0, -0.0, -0.0,
                                     -0.0, -0.0, -0.0, -0.0, -0.0, -0.0, -0.0, -0.0};

class Pgl4Mul : public testing::TestWithParam<MulCase> {};

TEST_P(Pgl4Mul, MatchesTheOrderedSum) {
  const MulCase& c = GetParam();
  // a.mul(b) is a · b, so b acts on a point first, as the scale and translation cases check.
  EXPECT_TRUE(sameMatrix(PGL4::init(c.a).mul(PGL4::init(c.b)), c.expected));
}

// Entry (0, 0) of kOneToSixteen squared is row 0 (1, 5, 9, 13) dotted with column 0 (1, 2, 3, 4) =
// 1 + 10 + 27 + 52 = 90. Scale · translate doubles the translation column to 20, 40, 60, while
// translate · scale keeps 10, 20, 30.
INSTANTIATE_TEST_SUITE_P(
    Cases, Pgl4Mul,
    testing::Values(
        MulCase{"OneToSixteenSquared",
                kOneToSixteen,
                kOneToSixteen,
                {90, 100, 110, 120, 202, 228, 254, 280, 314, 356, 398, 440, 426, 484, 542, 600}},
        MulCase{"RightOperandActsFirst",
                kScale2,
                kTranslate102030,
                {2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 20, 40, 60, 1}},
        MulCase{"LeftOperandActsLast",
                kTranslate102030,
                kScale2,
                {2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 10, 20, 30, 1}},
        MulCase{"TimesIdentity", kOneToSixteen, kIdentity, kOneToSixteen},
        MulCase{"IdentityTimes", kIdentity, kOneToSixteen, kOneToSixteen},
        MulCase{"NegativeZeroComesBackPositiveOnTheRight", kWithNegativeZero, kIdentity,
                with(kOneToSixteen, 6, 0.0)},
        MulCase{"NegativeZeroComesBackPositiveOnTheLeft", kIdentity, kWithNegativeZero,
                with(kOneToSixteen, 6, 0.0)},
        MulCase{"SumOfNegativeZerosIsPositiveZero", kIdentity, kAllNegativeZero, kZero},
        MulCase{"InfinityPoisonsItsColumn",
                kIdentity,
                kWithInfinity,
                {1, 2, 3, 4, kNaN, kInf, kNaN, kNaN, 9, 10, 11, 12, 13, 14, 15, 16}},
        MulCase{"SumsLeftToRight", ref::kMulSumOrderA, ref::kMulSumOrderB, ref::kMulSumOrder},
        MulCase{"RoundsEachProductBeforeTheSum", ref::kMulFusedA, ref::kMulFusedB, ref::kMulFused}),
    test_support::CaseName{});

// ---------------------------------------------------------------------------------------------
// Determinant

// A matrix and its exact determinant.
struct DetCase {
  const char* name;
  PGL4 (*matrix)();
  double expected;
};

class Pgl4Det : public testing::TestWithParam<DetCase> {};

TEST_P(Pgl4Det, IsTheRow0Expansion) {
  EXPECT_TRUE(sameScalar(GetParam().matrix().det(), GetParam().expected));
}

// The translation must give exactly 1 although one entry is 1e300. In diag(1e200, 1e200, 1, 1),
// 1e200 · 1e200 exceeds the largest double and becomes inf. The columns of kOneToSixteen differ by
// the constant step (4, 4, 4, 4), so it is singular and must give exactly 0. The rotation expects
// cos² + sin² as rounded, which need not be 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, Pgl4Det,
    testing::Values(
        DetCase{"Identity", PGL4::identity, 1.0},
        DetCase{"Scale234", [] { return kavren_kernel::pglScale(2, 3, 4); }, 24.0},
        DetCase{"FromHomogeneousDiag2345",
                [] { return kavren_kernel::pglFromHomogeneous(kDiag2345Rows); }, 120.0},
        DetCase{"Translation", [] { return kavren_kernel::pglTranslate(0.1, -7.3, 1e300); }, 1.0},
        DetCase{"ColumnSwapIsAReflection", [] { return PGL4::init(kSwap01); }, -1.0},
        DetCase{"RotationIsCosSquaredPlusSinSquared", [] { return kavren_kernel::pglRotateZ(0.5); },
                ref::kCosHalf* ref::kCosHalf + ref::kSinHalf* ref::kSinHalf},
        DetCase{"GeneralMatrixInTheStatedOrder", [] { return PGL4::init(ref::kDetInput); },
                ref::kDetGeneral},
        DetCase{"OverflowsToInfinity", [] { return PGL4::init(diag(1e200, 1e200, 1, 1)); }, kInf},
        DetCase{"Singular", [] { return PGL4::init(kOneToSixteen); }, 0.0}),
    test_support::CaseName{});

TEST(Pgl4Det, NaNAnywhereGivesNaN) {
  // The NaN goes into each storage slot of the identity in turn. Where it meets a zero, 0·NaN is
  // still NaN, so every slot must reach the result.
  for (std::size_t i = 0; i < 16; ++i) {
    EXPECT_TRUE(std::isnan(PGL4::init(with(kIdentity, i, kNaN)).det()))
        << "NaN at data[" << i << "]";
  }
}

// ---------------------------------------------------------------------------------------------
// Normalisation of the determinant

// normalizeDet's input and the exact entries it must return.
struct NormalizeCase {
  const char* name;
  Data16 input;
  Data16 expected;
};

class Pgl4NormalizeDet : public testing::TestWithParam<NormalizeCase> {};

// Scaling every entry of a 4×4 matrix by s scales the determinant by s⁴. So s = |det|^(-1/4)
// brings it to ±1 and keeps its sign: diag(2, 3, 4, 1) has det 24 and s ≈ 0.452.
TEST_P(Pgl4NormalizeDet, ScalesByTheInverseFourthRootOrKeepsTheInput) {
  const NormalizeCase& c = GetParam();
  EXPECT_TRUE(sameMatrix(PGL4::init(c.input).normalizeDet(), c.expected));
}

// Its determinant is exactly 1, so the storage must come back unchanged despite the 1e300 entry.
const Data16 kTranslateGeneral = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0.1, -7.3, 1e300, 1};

// Determinants with magnitude below 1e-15 are returned as they are, and 1e-15 itself is scaled. An
// infinite determinant gives a scale of 0: finite entries become zeros with the sign of the
// product (-1·0 = -0.0), and an infinite entry becomes inf·0 = NaN. A NaN determinant turns every
// entry into NaN.
INSTANTIATE_TEST_SUITE_P(
    Cases, Pgl4NormalizeDet,
    testing::Values(
        NormalizeCase{"Scale234", diag(2, 3, 4, 1), ref::kNormalizedScale234},
        NormalizeCase{"ReflectionStaysAReflection", diag(-2, 3, 4, 1),
                      ref::kNormalizedScaleMinus234},
        NormalizeCase{"IdentityUnchanged", kIdentity, kIdentity},
        NormalizeCase{"TranslationUnchanged", kTranslateGeneral, kTranslateGeneral},
        NormalizeCase{"DeterminantMinusOneUnchanged", kSwap01, kSwap01},
        NormalizeCase{"ExactlyAtTheFloorIsScaled", diag(1e-15, 1, 1, 1), ref::kNormalizedAtFloor},
        NormalizeCase{"JustBelowTheFloorUnchanged", diag(0x1.203af9ee75615p-50, 1, 1, 1),
                      diag(0x1.203af9ee75615p-50, 1, 1, 1)},
        NormalizeCase{"NegativeBelowTheFloorUnchanged", diag(-1e-16, 1, 1, 1),
                      diag(-1e-16, 1, 1, 1)},
        NormalizeCase{"SingularScaleUnchanged", diag(-0.0, 1, 1, 1), diag(-0.0, 1, 1, 1)},
        NormalizeCase{"ZeroMatrixUnchanged", kZero, kZero},
        NormalizeCase{"NaNDeterminantGivesNaN", diag(kNaN, 1, 1, 1), kAllNaN},
        NormalizeCase{"OverflowingDeterminantGivesPositiveZeros", diag(1e200, 1e200, 1, 1), kZero},
        NormalizeCase{"OverflowKeepsTheSignOfEachZero", diag(1e200, 1e200, -1, 1),
                      diag(0.0, 0.0, -0.0, 0.0)},
        NormalizeCase{"InfiniteEntryBecomesNaN", diag(kInf, 1, 1, 1), diag(kNaN, 0, 0, 0)}),
    test_support::CaseName{});

// 0x1.203af9ee75615p-50 is the double just below 1e-15.
static_assert(0x1.203af9ee75615p-50 < 1e-15 && 0x1.203af9ee75616p-50 == 1e-15);

TEST(Pgl4NormalizeDet, DeterminantBecomesPlusOrMinusOne) {
  // After normalisation the determinant is ±1 only up to rounding, hence the tolerance.
  EXPECT_NEAR(PGL4::init(ref::kNormalizedScale234).det(), 1.0, 1e-6);
  EXPECT_NEAR(PGL4::init(ref::kNormalizedScaleMinus234).det(), -1.0, 1e-6);
  // Storage 15 is the w entry 1, scaled by 24^(-1/4) ≈ 0.452.
  EXPECT_NEAR(kavren_kernel::pglScale(2, 3, 4).normalizeDet().data[15], 0.45, 0.01);
  // Storage 5 is the 1 at (1, 1). Det 1e-15 gives s = (1e-15)^(-1/4) = 10^3.75, so its log10 is
  // 3.75.
  EXPECT_NEAR(std::log10(kavren_kernel::pglScale(1e-15, 1, 1).normalizeDet().data[5]), 3.75, 1e-9);
}

// ---------------------------------------------------------------------------------------------
// Builders: storage layout

// A builder call and the storage it must produce.
struct BuilderCase {
  const char* name;
  // The builder call under test, written as a capture-free lambda.
  PGL4 (*build)();
  Data16 expected;
};

class Pgl4Builders : public testing::TestWithParam<BuilderCase> {};

TEST_P(Pgl4Builders, StoreTheirEntriesColumnMajor) {
  EXPECT_TRUE(sameMatrix(GetParam().build(), GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Pgl4Builders,
    testing::Values(
        BuilderCase{"Scale234", [] { return kavren_kernel::pglScale(2, 3, 4); }, diag(2, 3, 4, 1)},
        BuilderCase{"UnitScaleIsIdentity", [] { return kavren_kernel::pglScale(1, 1, 1); },
                    kIdentity},
        BuilderCase{"Translate", [] { return kavren_kernel::pglTranslate(10, 20, 30); },
                    kTranslate102030},
        BuilderCase{"ZeroTranslateIsIdentity", [] { return kavren_kernel::pglTranslate(0, 0, 0); },
                    kIdentity},
        BuilderCase{"RotateZeroHasNegativeZeroAtRow0Column1",
                    [] { return kavren_kernel::pglRotateZ(0); }, with(kIdentity, 4, -0.0)},
        BuilderCase{"RotateHalf",
                    [] { return kavren_kernel::pglRotateZ(0.5); },
                    {ref::kCosHalf, ref::kSinHalf, 0, 0, -ref::kSinHalf, ref::kCosHalf, 0, 0, 0, 0,
                     1, 0, 0, 0, 0, 1}},
        BuilderCase{"RotateNaN",
                    [] { return kavren_kernel::pglRotateZ(kNaN); },
                    {kNaN, kNaN, 0, 0, kNaN, kNaN, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}},
        BuilderCase{"RotateInfinity",
                    [] { return kavren_kernel::pglRotateZ(kInf); },
                    {kNaN, kNaN, 0, 0, kNaN, kNaN, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}},
        BuilderCase{"FromHomogeneousDiag2345",
                    [] { return kavren_kernel::pglFromHomogeneous(kDiag2345Rows); },
                    diag(2, 3, 4, 5)},
        BuilderCase{"FromHomogeneousTranslationRows",
                    [] {
                      return kavren_kernel::pglFromHomogeneous(
                          {{{1, 0, 0, 1.5}, {0, 1, 0, -2.25}, {0, 0, 1, 1e300}, {0, 0, 0, 1}}});
                    },
                    kavren_kernel::pglTranslate(1.5, -2.25, 1e300).data}),
    test_support::CaseName{});

TEST(Pgl4Builders, FromHomogeneousEqualsFromRowMajor) {
  constexpr RowMajor4x4 rows = {
      {{1.5, -0.0, 3, 0.25}, {0, 2, -1, 7}, {4, 0.5, 1, 0}, {-3, 0, 2, 1}}};
  // Both read the same rows and must agree bit for bit, the -0.0 included.
  EXPECT_TRUE(sameEntries(kavren_kernel::pglFromHomogeneous(rows).data,
                          PGL4::fromRowMajor(rows).data, /*payloads=*/true));
}

// ---------------------------------------------------------------------------------------------
// Accessor guards: a failed guard ends the process with SIGABRT and one panic line on stderr.

// An out-of-range accessor call and the panic message it must end with.
struct GuardCase {
  const char* name;
  bool write;  // PGL4::set rather than PGL4::get
  std::size_t row;
  std::size_t col;
  const char* message;
};

// 2^64 - 1 on the 64-bit words the static_assert below requires; the printed index
// 18446744073709551615 is this value.
constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();

// The DeathTest suffix makes GoogleTest run these suites before the others.
class Pgl4AccessorGuardDeathTest : public testing::TestWithParam<GuardCase> {};

TEST_P(Pgl4AccessorGuardDeathTest, PanicsWithItsMessage) {
  const GuardCase& c = GetParam();
  // Volatile, so that the compiler sees neither the indices nor a dead read.
  volatile std::size_t row = c.row;
  volatile std::size_t col = c.col;
  volatile double sink = 0.0;
  PGL4 m = PGL4::identity();
  // The panic line may follow other output, so it must start the text or follow a newline, carry a
  // thread number, and end with the message.
  const std::string pattern = std::string("(^|\n)thread [0-9]+ panic: ") + c.message + "\n";
  // The block runs in a child process, which must die by SIGABRT with stderr matching the pattern.
  EXPECT_EXIT(
      {
        if (c.write) {
          m.set(row, col, 1.0);
        } else {
          sink = m.get(row, col);
        }
        sink = sink + m.data[0];
      },
      testing::KilledBySignal(SIGABRT), testing::ContainsRegex(pattern));
}

// The index is col * 4 + row, with overflow checked at each step. (0, 4) gives 16, one past the 16
// entries. (0, kMax/4 + 1) overflows in the multiplication at 2^64. (4, kMax/4) gives kMax/4·4 =
// 2^64 - 4, and adding 4 overflows. (kMax, 1) gives 4 + kMax, which would wrap to 3, inside the
// range, so only an overflow check catches it.
INSTANTIATE_TEST_SUITE_P(
    Cases, Pgl4AccessorGuardDeathTest,
    testing::Values(
        GuardCase{"GetColumn4", false, 0, 4, "index out of bounds: index 16, len 16"},
        GuardCase{"GetRow16", false, 16, 0, "index out of bounds: index 16, len 16"},
        GuardCase{"GetHugeRow", false, kMax, 0,
                  "index out of bounds: index 18446744073709551615, len 16"},
        GuardCase{"GetColumnTimesFourOverflows", false, 0, kMax / 4 + 1, "integer overflow"},
        GuardCase{"GetColumnPlusRowOverflows", false, 4, kMax / 4, "integer overflow"},
        GuardCase{"GetRowWrapsIntoRange", false, kMax, 1, "integer overflow"},
        GuardCase{"SetColumn4", true, 0, 4, "index out of bounds: index 16, len 16"},
        GuardCase{"SetColumnTimesFourOverflows", true, 0, kMax / 4 + 1, "integer overflow"},
        GuardCase{"SetColumnPlusRowOverflows", true, 4, kMax / 4, "integer overflow"}),
    test_support::CaseName{});

// The expected messages print kMax as 2^64 - 1, and the overflow cases rely on 64-bit index
// arithmetic.
static_assert(sizeof(std::size_t) == 8, "the guard cases assume 64-bit machine words");

}  // namespace
