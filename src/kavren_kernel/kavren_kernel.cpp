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
  // Four true divisions by the length, not a multiplication by its reciprocal.
  const float length = std::sqrt(d);
  return v / length;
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
  // Under +inf half_x is +inf and every Newton factor 1.5 - inf is -inf, so the steps would end on
  // -inf; 1/sqrt(+inf) is +0. One integer comparison, taken before the estimate is formed.
  if (bits == std::bit_cast<std::uint64_t>(std::numeric_limits<double>::infinity())) return +0.0;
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
