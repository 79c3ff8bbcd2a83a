// A consumer that compiles the kernel's header under the strict warnings that projects using GLM
// or Eigen turn into errors. It calls every operation of the header, so that each inline body is
// instantiated and its code generated; the out-of-line operations are called too, so that their
// declarations meet the consumer's argument types. Compiled only, never linked or run.

#include <array>
#include <cstdint>

#include "kavren_kernel/kavren_kernel.hpp"

namespace {

using namespace kavren_kernel;

// Constant evaluation: the constexpr and consteval operations, the refusal's test of NaN entries
// and its determinant included.
constexpr PGL4 kRows = pglFromHomogeneous(
    {{{2.0, 0.0, 0.0, 1.0}, {0.0, 3.0, 0.0, 2.0}, {0.0, 0.0, 4.0, 3.0}, {0.0, 0.0, 0.0, 1.0}}});
constexpr double kDet = kRows.det();
static_assert(kDet > 23.5 && kDet < 24.5);
constexpr double kDot = HomVec4::fromCartesian(1.0, 2.0, 3.0).dot(HomVec4::init(1, 1, 1, 1));
static_assert(kDot > 6.5 && kDot < 7.5);
constexpr PGL4 kGotAndSet = [] {
  PGL4 m = PGL4::init({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
  m.set(1, 2, m.get(2, 1));
  return m;
}();
constexpr SimdVec4 kLanes = f32x4(1.0f, 2.0f, 3.0f, 4.0f);

}  // namespace

// External linkage, so that no call below is dropped as unused before the warnings run.
double callEveryOperation(HomVec4 p, HomVec4 q, double delta, std::uint32_t steps, float f,
                          std::size_t row, std::size_t col);

double callEveryOperation(HomVec4 p, HomVec4 q, double delta, std::uint32_t steps, float f,
                          std::size_t row, std::size_t col) {
  // Points.
  const std::array<double, 3> affine = p.cartesian3();
  const HomVec4 unit = p.normalize();
  const AffineCard card = q.pickBestCard();
  const bool same = p.isSamePoint(q, W_EPS) || p.isAntipodalTo(q, delta);
  const double length = unit.norm() + p.dot(q);

  // Four lanes.
  const SimdVec4 lanes = simdNormalize3(f32x4(f, f, 0.0f, 1.0f) + kLanes);
  const float lane_dot = simdDot4(lanes, kLanes);

  // Matrices.
  PGL4 m = PGL4::fromRowMajor({{{p.x, p.y, p.z, p.w},
                                {q.x, q.y, q.z, q.w},
                                {delta, 1.0, 0.0, 0.0},
                                {0.0, 0.0, 1.0, affine[0]}}});
  m.set(row, col, m.get(col, row) + kGotAndSet.get(row, col));
  const PGL4 builders =
      pglScale(affine[1], 2.0, 3.0).mul(pglTranslate(1.0, affine[2], 3.0)).mul(pglRotateZ(delta));
  const PGL4 product = m.mul(builders).mul(kRows).transpose().normalizeDet();
  const PGL4 inverse = product.inverse(delta, steps);
  const HomVec4 moved = inverse.apply(p);
  const PGL4 projector = computeProjector(computeResonance(inverse), delta);
  const PGL4 deformed = deformedTensorProduct(projector, PGL4::identity(), delta);
  const double matrices = deformed.det() + moved.w + PGL4::init(deformed.data).data[5];

  // Distances and the inverse square root.
  const double metric = fsDistance(p, q) +
                        sFromW(wFromDistance(delta, R_TALUNE_KM * 1000.0), R_TALUNE_KM * 1000.0) +
                        cordicInvSqrt(length);

  return matrices + metric + static_cast<double>(lane_dot) + (same ? 1.0 : 0.0) +
         static_cast<double>(static_cast<std::uint8_t>(card));
}
