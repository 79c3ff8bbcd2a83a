// The kernel's ordinary functions. Every product goes through detail::rounded so that it is
// rounded on its own before the sum it joins; see kavren_kernel.hpp.

#include "kavren_kernel/kavren_kernel.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

namespace kavren_kernel {

using detail::absValue;
using detail::rounded;
using detail::ZERO_FLOOR;

// ---------------------------------------------------------------------------------------------
// Four-lane single-precision vectors

SimdVec4 simdNormalize3(SimdVec4 v) noexcept {
  const float d = simdDot4(v, v);
  if (d < 1e-15f) return f32x4(0.0f, 0.0f, 0.0f, 1.0f);
  // The length itself, not its reciprocal: the lanes are divided by it, four true divisions.
  const float inv_len = std::sqrt(d);
  return v / inv_len;
}

// ---------------------------------------------------------------------------------------------
// Points

double HomVec4::norm() const noexcept {
  return std::sqrt(((rounded(x * x) + rounded(y * y)) + rounded(z * z)) + rounded(w * w));
}

std::array<double, 3> HomVec4::cartesian3() const noexcept {
  if (absValue(w) < W_EPS) {
    // At infinity the divisor is the length of all four components, not of x, y, z alone.
    const double n = norm();
    if (n < ZERO_FLOOR) return {0.0, 0.0, 0.0};
    return {x / n, y / n, z / n};
  }
  return {x / w, y / w, z / w};
}

HomVec4 HomVec4::normalize() const noexcept {
  const double n = norm();
  if (n < ZERO_FLOOR) return init(0.0, 0.0, 0.0, 1.0);
  return init(x / n, y / n, z / n, w / n);
}

bool HomVec4::isSamePoint(HomVec4 b, double tol) const noexcept {
  const double n1 = norm();
  const double n2 = b.norm();
  if (n1 < tol) return false;
  if (n2 < tol) return false;
  const double d = absValue(dot(b)) / rounded(n1 * n2);
  return d > 1.0 - tol;
}

bool HomVec4::isAntipodalTo(HomVec4 b, double tol) const noexcept {
  return isSamePoint(init(-b.x, -b.y, -b.z, -b.w), tol);
}

AffineCard HomVec4::pickBestCard() const noexcept {
  const double aw = absValue(w);
  const double ax = absValue(x);
  const double ay = absValue(y);
  const double az = absValue(z);
  if (aw >= ax && aw >= ay && aw >= az) return AffineCard::UW;
  if (ax >= ay && ax >= az) return AffineCard::UX;
  if (ay >= az) return AffineCard::UY;
  return AffineCard::UZ;
}

// ---------------------------------------------------------------------------------------------
// Projective matrices

HomVec4 PGL4::apply(HomVec4 v) const noexcept {
  const double v_comp[4] = {v.x, v.y, v.z, v.w};
  double result[4] = {+0.0, +0.0, +0.0, +0.0};
  for (std::size_t row = 0; row < 4; ++row) {
    for (std::size_t col = 0; col < 4; ++col) {
      result[row] = result[row] + rounded(get(row, col) * v_comp[col]);
    }
  }
  return HomVec4::init(result[0], result[1], result[2], result[3]);
}

PGL4 PGL4::mul(PGL4 b) const noexcept {
  PGL4 result{};
  for (std::size_t col = 0; col < 4; ++col) {
    for (std::size_t row = 0; row < 4; ++row) {
      double sum = +0.0;
      for (std::size_t k = 0; k < 4; ++k) sum = sum + rounded(get(row, k) * b.get(k, col));
      result.set(row, col, sum);
    }
  }
  return result;
}

PGL4 PGL4::transpose() const noexcept {
  PGL4 result{};
  for (std::size_t row = 0; row < 4; ++row) {
    for (std::size_t col = 0; col < 4; ++col) result.set(row, col, get(col, row));
  }
  return result;
}

PGL4 PGL4::normalizeDet() const noexcept {
  const double d = det();
  if (absValue(d) < ZERO_FLOOR) return *this;
  // det(k * M) = k^4 * det(M), so k = |d|^(-1/4) brings the determinant to d / |d|.
  const double det_scale = std::pow(absValue(d), -0.25);
  PGL4 result = *this;
  for (std::size_t i = 0; i < 16; ++i) result.data[i] = rounded(result.data[i] * det_scale);
  return result;
}

PGL4 PGL4::inverse(double delta, std::uint32_t max_iter) const noexcept {
  const PGL4 I4 = identity();

  PGL4 m_reg = *this;
  for (std::size_t i = 0; i < 4; ++i) m_reg.set(i, i, m_reg.get(i, i) + delta);

  const PGL4 mt = m_reg.transpose();
  double norm_sq = +0.0;
  for (std::size_t i = 0; i < 16; ++i) norm_sq = norm_sq + rounded(m_reg.data[i] * m_reg.data[i]);

  // Sixteen true divisions: a multiplication by 1 / norm_sq differs in the last bit.
  PGL4 x = mt;
  for (std::size_t i = 0; i < 16; ++i) x.data[i] = x.data[i] / norm_sq;

  const std::size_t step_limit = max_iter;
  for (std::size_t step = 0; step < step_limit; ++step) {
    const PGL4 mx = m_reg.mul(x);
    PGL4 two_i_minus_mx{};
    for (std::size_t i = 0; i < 16; ++i) {
      two_i_minus_mx.data[i] = rounded(2.0 * I4.data[i]) - mx.data[i];
    }
    x = x.mul(two_i_minus_mx);

    const PGL4 residual_check = m_reg.mul(x);
    double residual = +0.0;
    for (std::size_t i = 0; i < 16; ++i) {
      const double d = absValue(residual_check.data[i] - I4.data[i]);
      // A NaN deviation fails the comparison and is skipped, so residual is never NaN.
      if (d > residual) residual = d;
    }
    if (residual < 1e-12) break;
  }
  return x;
}

// ---------------------------------------------------------------------------------------------
// Fubini-Study metric and distance conversion

double fsDistance(HomVec4 a, HomVec4 b) noexcept {
  const double n1 = a.norm();
  const double n2 = b.norm();
  if (n1 < ZERO_FLOOR) return +0.0;
  if (n2 < ZERO_FLOOR) return +0.0;
  const double d = absValue(a.dot(b)) / rounded(n1 * n2);
  // Rounding can push d a little above 1, whose arc cosine would be NaN; 1 gives exactly 0.
  const double cos_theta = detail::minAgainst(d, 1.0);
  return std::acos(cos_theta);
}

double wFromDistance(double s_meters, double R_meters) noexcept {
  return std::cos(s_meters / rounded(2.0 * R_meters));
}

double sFromW(double W, double R_meters) noexcept {
  const double W_clamped = detail::maxAgainst(detail::minAgainst(W, 1.0), -1.0);
  return rounded(rounded(2.0 * R_meters) * std::acos(W_clamped));
}

// ---------------------------------------------------------------------------------------------
// Inverse square root

double cordicInvSqrt(double x) noexcept {
  if (x <= 0.0) return +0.0;
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
  // Only a NaN with its sign bit set gets here with the top bit set; its shifted pattern would
  // exceed the magic constant and wrap. A NaN in gives a NaN out.
  if ((bits >> 63) != 0) return std::numeric_limits<double>::quiet_NaN();
  constexpr std::uint64_t magic = 0x5FE6EB50C7B537A9;
  const std::uint64_t y_bits = magic - (bits >> 1);
  double y = std::bit_cast<double>(y_bits);
  const double half_x = rounded(0.5 * x);
  for (int newton_step = 0; newton_step < 3; ++newton_step) {
    y = rounded(y * (1.5 - rounded(rounded(half_x * y) * y)));
  }
  return y;
}

// ---------------------------------------------------------------------------------------------
// Matrix operators

PGL4 computeResonance(PGL4 a) noexcept {
  const PGL4 at = a.transpose();
  PGL4 result{};
  for (std::size_t i = 0; i < 16; ++i) result.data[i] = a.data[i] - at.data[i];
  return result;
}

PGL4 computeProjector(PGL4 jc, double delta) noexcept {
  const PGL4 I4 = PGL4::identity();
  const PGL4 jct = jc.transpose();
  PGL4 jjt = jc.mul(jct);
  for (std::size_t i = 0; i < 4; ++i) jjt.set(i, i, jjt.get(i, i) + delta);
  // The inverse adds delta to the diagonal once more: the matrix inverted is J J^T + 2 delta I.
  const PGL4 jjt_inv = jjt.inverse(delta, 8);
  const PGL4 middle = jct.mul(jjt_inv);
  const PGL4 projector_part = middle.mul(jc);
  PGL4 pi_lambda = I4;
  for (std::size_t i = 0; i < 16; ++i) {
    pi_lambda.data[i] = pi_lambda.data[i] - projector_part.data[i];
  }
  return pi_lambda;
}

PGL4 deformedTensorProduct(PGL4 x, PGL4 y, double epsilon) noexcept {
  const PGL4 linear = x.mul(y);
  PGL4 result = linear;
  for (std::size_t i = 0; i < 16; ++i) {
    result.data[i] = result.data[i] + rounded(rounded(epsilon * x.data[i]) * y.data[i]);
  }
  return result;
}

// ---------------------------------------------------------------------------------------------
// Transformation builders

PGL4 pglScale(double sx, double sy, double sz) noexcept {
  return PGL4::init({sx, 0.0, 0.0, 0.0,  //
                     0.0, sy, 0.0, 0.0,  //
                     0.0, 0.0, sz, 0.0,  //
                     0.0, 0.0, 0.0, 1.0});
}

PGL4 pglTranslate(double tx, double ty, double tz) noexcept {
  return PGL4::init({1.0, 0.0, 0.0, 0.0,  //
                     0.0, 1.0, 0.0, 0.0,  //
                     0.0, 0.0, 1.0, 0.0,  //
                     tx, ty, tz, 1.0});
}

PGL4 pglRotateZ(double angle) noexcept {
  const double c = std::cos(angle);
  const double s = std::sin(angle);
  return PGL4::init({c, s, 0.0, 0.0,      //
                     -s, c, 0.0, 0.0,     //
                     0.0, 0.0, 1.0, 0.0,  //
                     0.0, 0.0, 0.0, 1.0});
}

}  // namespace kavren_kernel
