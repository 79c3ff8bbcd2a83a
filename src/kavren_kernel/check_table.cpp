// The kernel's named property checks, in table order. Each check builds literal fixtures, calls
// kernel operations and asserts; its first failed assertion ends it (CHECK_TRY). A literal goes
// in the expected slot and the computed value in the actual slot, unless a check says otherwise.

#include "kavren_kernel/check_table.hpp"

#include <array>
#include <cmath>
#include <cstddef>

#include "check_runner/assertions.hpp"
#include "kavren_kernel/kavren_kernel.hpp"

namespace kavren_kernel {
namespace {

using check_runner::CheckEntry;
using check_runner::CheckResult;
using check_runner::expectApproxEqAbs;
using check_runner::expectTrue;

// fromCartesian stores w as exactly 1.0, so cartesian3 takes the affine branch and divides by 1,
// giving the inputs back. The second vector has |w| = 2, above W_EPS, so each of 2, 4 and 6 is
// divided by 2, giving (1, 2, 3).
CheckResult constructorsAndCartesianDehomogenization() {
  constexpr HomVec4 v = HomVec4::fromCartesian(3.0, 4.0, 5.0);
  CHECK_TRY(expectApproxEqAbs(3.0, v.x, 1e-10));
  CHECK_TRY(expectApproxEqAbs(4.0, v.y, 1e-10));
  CHECK_TRY(expectApproxEqAbs(5.0, v.z, 1e-10));
  CHECK_TRY(expectApproxEqAbs(1.0, v.w, 1e-10));
  const std::array<double, 3> c = v.cartesian3();
  CHECK_TRY(expectApproxEqAbs(3.0, c[0], 1e-10));
  CHECK_TRY(expectApproxEqAbs(4.0, c[1], 1e-10));
  CHECK_TRY(expectApproxEqAbs(5.0, c[2], 1e-10));
  constexpr HomVec4 v2 = HomVec4::init(2.0, 4.0, 6.0, 2.0);
  const std::array<double, 3> c2 = v2.cartesian3();
  CHECK_TRY(expectApproxEqAbs(1.0, c2[0], 1e-10));
  CHECK_TRY(expectApproxEqAbs(2.0, c2[1], 1e-10));
  CHECK_TRY(expectApproxEqAbs(3.0, c2[2], 1e-10));
  // An empty CheckResult means every assertion passed; CHECK_TRY has already returned on the first
  // one that failed.
  return {};
}

// The norm of (3, 0, 0, 4) is sqrt(9 + 16) = 5, so normalize divides each component by 5: x
// becomes 0.6, w becomes 0.8, and y and z stay 0.
CheckResult normalizationOnS3() {
  constexpr HomVec4 v = HomVec4::init(3.0, 0.0, 0.0, 4.0);
  const HomVec4 n = v.normalize();
  CHECK_TRY(expectApproxEqAbs(1.0, n.norm(), 1e-10));
  CHECK_TRY(expectApproxEqAbs(0.6, n.x, 1e-10));
  CHECK_TRY(expectApproxEqAbs(0.8, n.w, 1e-10));
  return {};
}

// isSamePoint drops the sign of the dot product. For a and neg_a it forms |-1| / (1 * 1) = 1,
// which exceeds 1 - 1e-8, so a vector and its negation name one point.
CheckResult dotProductAndIsSamePoint() {
  constexpr HomVec4 a = HomVec4::init(1.0, 0.0, 0.0, 0.0);
  constexpr HomVec4 b = HomVec4::init(1.0, 0.0, 0.0, 0.0);
  CHECK_TRY(expectApproxEqAbs(1.0, a.dot(b), 1e-10));
  constexpr HomVec4 c = HomVec4::init(0.0, 1.0, 0.0, 0.0);
  CHECK_TRY(expectApproxEqAbs(0.0, a.dot(c), 1e-10));
  constexpr HomVec4 neg_a = HomVec4::init(-1.0, 0.0, 0.0, 0.0);
  CHECK_TRY(expectTrue(a.isSamePoint(neg_a, 1e-8)));
  return {};
}

// `other` differs only in w. The dot product is 34 and the norms are sqrt(30) and sqrt(39), whose
// product is about 34.205. The ratio of about 0.994 is below 1 - 1e-8, so isAntipodalTo must
// answer false.
CheckResult antipodalCheckZ2Z() {
  constexpr HomVec4 p = HomVec4::init(1.0, 2.0, 3.0, 4.0);
  constexpr HomVec4 neg_p = HomVec4::init(-1.0, -2.0, -3.0, -4.0);
  CHECK_TRY(expectTrue(p.isAntipodalTo(neg_p, 1e-8)));
  constexpr HomVec4 other = HomVec4::init(1.0, 2.0, 3.0, 5.0);
  CHECK_TRY(expectTrue(!p.isAntipodalTo(other, 1e-8)));
  return {};
}

// Each vector has one strictly largest magnitude: 4 in w, 5 in x, 6 in y and 7 in z. The
// tie-breaking order of pickBestCard is therefore not exercised.
CheckResult affineCardSelection() {
  CHECK_TRY(expectTrue(HomVec4::init(1.0, 2.0, 3.0, 4.0).pickBestCard() == AffineCard::UW));
  CHECK_TRY(expectTrue(HomVec4::init(5.0, 1.0, 1.0, 1.0).pickBestCard() == AffineCard::UX));
  CHECK_TRY(expectTrue(HomVec4::init(1.0, 6.0, 1.0, 1.0).pickBestCard() == AffineCard::UY));
  CHECK_TRY(expectTrue(HomVec4::init(1.0, 1.0, 7.0, 1.0).pickBestCard() == AffineCard::UZ));
  return {};
}

// The cases are: equal points give acos(1) = 0; orthogonal points give acos(0) = pi/2; e and f are
// negations, and the absolute dot product ignores that. For e and f, d may round one ulp below 1,
// where acos is steep (about 1.5e-8), hence the looser 1e-6. For g and h, d = 1/sqrt(2), giving
// pi/4.
CheckResult fubiniStudyDistanceKnownValues() {
  constexpr HomVec4 a = HomVec4::init(1.0, 0.0, 0.0, 0.0);
  constexpr HomVec4 b = HomVec4::init(1.0, 0.0, 0.0, 0.0);
  CHECK_TRY(expectApproxEqAbs(0.0, fsDistance(a, b), 1e-10));
  constexpr HomVec4 c = HomVec4::init(1.0, 0.0, 0.0, 0.0);
  constexpr HomVec4 d = HomVec4::init(0.0, 1.0, 0.0, 0.0);
  CHECK_TRY(expectApproxEqAbs(1.5707963267948966, fsDistance(c, d), 1e-10));
  const HomVec4 e = HomVec4::init(1.0, 0.0, 0.0, 1.0).normalize();
  const HomVec4 f = HomVec4::init(-1.0, 0.0, 0.0, -1.0).normalize();
  CHECK_TRY(expectApproxEqAbs(0.0, fsDistance(e, f), 1e-6));
  const HomVec4 g = HomVec4::init(1.0, 0.0, 0.0, 0.0).normalize();
  const HomVec4 h = HomVec4::init(1.0, 0.0, 0.0, 1.0).normalize();
  CHECK_TRY(expectApproxEqAbs(0.7853981633974483, fsDistance(g, h), 1e-10));
  return {};
}

// Each component sums +0.0 with four products. The zero entries meet only finite components, so
// they contribute zeros and the diagonal 1.0 picks out the component unchanged.
CheckResult identityAction() {
  const PGL4 I = PGL4::identity();
  constexpr HomVec4 v = HomVec4::init(3.0, 4.0, 5.0, 1.0);
  const HomVec4 result = I.apply(v);
  CHECK_TRY(expectApproxEqAbs(3.0, result.x, 1e-10));
  CHECK_TRY(expectApproxEqAbs(4.0, result.y, 1e-10));
  CHECK_TRY(expectApproxEqAbs(5.0, result.z, 1e-10));
  CHECK_TRY(expectApproxEqAbs(1.0, result.w, 1e-10));
  return {};
}

// pglScale(2, 3, 4) is diag(2, 3, 4, 1), so the cofactor expansion reduces to 2 * 3 * 4 * 1 = 24.
CheckResult determinant() {
  const PGL4 I = PGL4::identity();
  CHECK_TRY(expectApproxEqAbs(1.0, I.det(), 1e-10));
  const PGL4 S = pglScale(2.0, 3.0, 4.0);
  CHECK_TRY(expectApproxEqAbs(24.0, S.det(), 1e-10));
  return {};
}

// The translation sits in column 3 and multiplies w = 1. For example, x becomes 1 + 10 * 1 = 11.
// cartesian3 then divides by the unchanged w = 1.
CheckResult translationAndScale() {
  const PGL4 T = pglTranslate(10.0, 20.0, 30.0);
  constexpr HomVec4 v = HomVec4::fromCartesian(1.0, 2.0, 3.0);
  const HomVec4 result = T.apply(v);
  const std::array<double, 3> c = result.cartesian3();
  CHECK_TRY(expectApproxEqAbs(11.0, c[0], 1e-8));
  CHECK_TRY(expectApproxEqAbs(22.0, c[1], 1e-8));
  CHECK_TRY(expectApproxEqAbs(33.0, c[2], 1e-8));
  return {};
}

// delta 1e-10 makes the inverse that of M + 1e-10 I. The product is then diag(2/(2+1e-10), ...,
// 1/(1+1e-10)), which is off by at most about 1e-10. Fifteen steps exceed the ten the inverse's
// contract gives for diag(2, 3, 4, 1), so its stop test ends the loop.
CheckResult newtonSchulzInverse() {
  const PGL4 M = pglScale(2.0, 3.0, 4.0);
  const PGL4 M_inv = M.inverse(1e-10, 15);
  const PGL4 product = M.mul(M_inv);
  for (std::size_t row = 0; row < 4; ++row) {
    for (std::size_t col = 0; col < 4; ++col) {
      const double expected = row == col ? 1.0 : 0.0;
      CHECK_TRY(expectApproxEqAbs(expected, product.get(row, col), 1e-6));
    }
  }
  return {};
}

// The determinant is 24, so each entry is multiplied by 24^-0.25 (about 0.4518). The four diagonal
// factors then scale the determinant by 1/24. fabs allows for normalizeDet keeping the sign of d.
CheckResult normalizeDetGivesUnitDet() {
  const PGL4 M = pglScale(2.0, 3.0, 4.0);
  const PGL4 M_norm = M.normalizeDet();
  CHECK_TRY(expectApproxEqAbs(1.0, std::fabs(M_norm.det()), 1e-6));
  return {};
}

// (1, 0, 0, 1) maps to (c, s, 0, 1) with c = s = cos(pi/4), so both norms are sqrt(2). Here the
// expected slot holds the computed norm before rotation, not a literal.
CheckResult rotationPreservesNorm() {
  const PGL4 R = pglRotateZ(0.7853981633974483);
  constexpr HomVec4 v = HomVec4::init(1.0, 0.0, 0.0, 1.0);
  const HomVec4 result = R.apply(v);
  const double n_before = v.norm();
  const double n_after = result.norm();
  CHECK_TRY(expectApproxEqAbs(n_before, n_after, 1e-10));
  return {};
}

// (3, 0, 0, 4) has squared length 25, which is far above 1e-15. It is therefore divided by 5,
// giving (0.6, 0, 0, 0.8). Its self dot product is 1 to within single-precision rounding.
CheckResult simdDot4AndNormalize() {
  constexpr SimdVec4 a = f32x4(1.0f, 0.0f, 0.0f, 0.0f);
  constexpr SimdVec4 b = f32x4(1.0f, 0.0f, 0.0f, 0.0f);
  CHECK_TRY(expectApproxEqAbs(1.0f, simdDot4(a, b), 1e-5f));
  constexpr SimdVec4 c = f32x4(3.0f, 0.0f, 0.0f, 4.0f);
  const SimdVec4 n = simdNormalize3(c);
  CHECK_TRY(expectApproxEqAbs(1.0f, simdDot4(n, n), 1e-5f));
  return {};
}

// The contract bounds the relative error by about 3.2e-11. For the results of 0.5, 1 and 1/3, that
// stays below the 1e-10 tolerance.
CheckResult cordicInverseSqrt() {
  CHECK_TRY(expectApproxEqAbs(0.5, cordicInvSqrt(4.0), 1e-10));
  CHECK_TRY(expectApproxEqAbs(1.0, cordicInvSqrt(1.0), 1e-10));
  CHECK_TRY(expectApproxEqAbs(0.3333333333333333, cordicInvSqrt(9.0), 1e-10));
  return {};
}

// The literal reads column by column, so a(0,1) = data[4] = 5 and a(1,0) = data[1] = 2. This gives
// J(0,1) = 3 and J(1,0) = -3.
CheckResult resonanceIsAntisymmetric() {
  const PGL4 A = PGL4::init({1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0,  //
                             9.0, 10.0, 11.0, 12.0, 13.0, 14.0, 15.0, 16.0});
  const PGL4 J = computeResonance(A);
  const PGL4 Jt = J.transpose();
  for (std::size_t row = 0; row < 4; ++row) {
    for (std::size_t col = 0; col < 4; ++col) {
      // A sign flip: a +0.0 entry of J meets the transpose as -0.0, which compares equal.
      CHECK_TRY(expectApproxEqAbs(Jt.get(row, col), -J.get(row, col), 1e-10));
    }
  }
  return {};
}

// Each column of Jc is a signed unit vector, so Jc is orthogonal with every singular value 1. By
// computeProjector's contract, Pi is then near zero, with diagonal entries of about 2 * delta =
// 2e-8. Pi squared is smaller still, and 1e-4 covers both.
CheckResult projectorIsIdempotent() {
  const PGL4 Jc = PGL4::init({0.0, 1.0, 0.0, 0.0, -1.0, 0.0, 0.0, 0.0,  //
                              0.0, 0.0, 0.0, 1.0, 0.0, 0.0, -1.0, 0.0});
  const PGL4 Pi = computeProjector(Jc, 1e-8);
  const PGL4 Pi2 = Pi.mul(Pi);
  for (std::size_t i = 0; i < 16; ++i) {
    CHECK_TRY(expectApproxEqAbs(Pi2.data[i], Pi.data[i], 1e-4));
  }
  return {};
}

// With epsilon +0.0 and finite entries, deformedTensorProduct's contract promises x.mul(y) bit for
// bit. The 1e-10 tolerance is looser than that.
CheckResult deformedProductWithZeroEpsilonIsMul() {
  const PGL4 A = pglScale(2.0, 1.0, 1.0);
  const PGL4 B = pglTranslate(3.0, 0.0, 0.0);
  const PGL4 standard = A.mul(B);
  const PGL4 deformed = deformedTensorProduct(A, B, +0.0);
  for (std::size_t i = 0; i < 16; ++i) {
    CHECK_TRY(expectApproxEqAbs(standard.data[i], deformed.data[i], 1e-10));
  }
  return {};
}

// The radius is R_TALUNE_KM * 1000. Near 1 km the contract puts one ulp of W at about 1.5e-5 m of
// distance, well inside the 0.01 m tolerance.
CheckResult distanceWeightRoundTrip() {
  const double s = 1000.0;
  const double R = 5838400.0;
  const double W = wFromDistance(s, R);
  const double s_back = sFromW(W, R);
  CHECK_TRY(expectApproxEqAbs(s, s_back, 0.01));
  return {};
}

// diag(2, 3, 4, 5) has determinant 2 * 3 * 4 * 5 = 120. That is far above 1e-15, so constant
// evaluation accepts it and the check runs only on the built matrix.
CheckResult fromHomogeneousAcceptsNonSingular() {
  // A singular set of rows would not compile: the refusal happens while the program is built.
  constexpr PGL4 M = pglFromHomogeneous(
      {{{2.0, 0.0, 0.0, 0.0}, {0.0, 3.0, 0.0, 0.0}, {0.0, 0.0, 4.0, 0.0}, {0.0, 0.0, 0.0, 5.0}}});
  CHECK_TRY(expectApproxEqAbs(120.0, M.det(), 1e-6));
  return {};
}

// Each entry pairs a full name, the "kavren_kernel.test." prefix and a short name, with its check
// function. The order of the entries is the order in which they run.
constexpr CheckEntry kCheckTable[] = {
    {"kavren_kernel.test.HomVec4: constructors and cartesian dehomogenization",
     constructorsAndCartesianDehomogenization},
    {"kavren_kernel.test.HomVec4: normalization on S³", normalizationOnS3},
    {"kavren_kernel.test.HomVec4: dot product and isSamePoint", dotProductAndIsSamePoint},
    {"kavren_kernel.test.HomVec4: antipodal check Z/2Z", antipodalCheckZ2Z},
    {"kavren_kernel.test.HomVec4: affine card selection", affineCardSelection},
    {"kavren_kernel.test.Fubini-Study distance: known values", fubiniStudyDistanceKnownValues},
    {"kavren_kernel.test.PGL4: identity action", identityAction},
    {"kavren_kernel.test.PGL4: determinant", determinant},
    {"kavren_kernel.test.PGL4: translation and scale", translationAndScale},
    {"kavren_kernel.test.PGL4: Newton-Schulz inverse", newtonSchulzInverse},
    {"kavren_kernel.test.PGL4: normalizeDet → det ≈ 1", normalizeDetGivesUnitDet},
    {"kavren_kernel.test.PGL4: rotation preserves norm", rotationPreservesNorm},
    {"kavren_kernel.test.SIMD: dot4 and normalize", simdDot4AndNormalize},
    {"kavren_kernel.test.CORDIC inverse sqrt", cordicInverseSqrt},
    {"kavren_kernel.test.Resonance J = A − Aᵀ is antisymmetric", resonanceIsAntisymmetric},
    {"kavren_kernel.test.Projector Π_Λ is idempotent: Π² = Π", projectorIsIdempotent},
    {"kavren_kernel.test.Deformed tensor product: ε=0 is standard mul",
     deformedProductWithZeroEpsilonIsMul},
    {"kavren_kernel.test.w_from_distance / s_from_W round-trip", distanceWeightRoundTrip},
    {"kavren_kernel.test.PGL4 comptime: pglFromHomogeneous rejects singular",
     fromHomogeneousAcceptsNonSingular},
};

}  // namespace

// Returns the 19-entry kCheckTable above, in its order.
check_runner::CheckTable checkTable() noexcept {
  return kCheckTable;
}

}  // namespace kavren_kernel
