// The packed-lane bodies of the kernel's inline matrix operations, whose contracts are in
// kavren_kernel.hpp; that header includes this one at its end, and this one includes it.
//
// Everything here computes what the contracts state, bit for bit: the lanes decide only which
// independent entries are formed side by side (see detail::Lanes), and every product passes
// through detail::rounded as the contract header explains.
#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "kavren_kernel/kavren_kernel.hpp"

namespace kavren_kernel {

namespace detail {

// Packed double lanes for the matrix operations: two in an SSE2 register, four in an AVX register
// where the compiler is told that the target has AVX; lane 0 first.
//
// Why the lanes are exact: a packed IEEE 754 operation is, lane by lane, the scalar operation on
// that lane's operands, rounded to nearest even on its own, and no lane sees another. So a packed
// product passed through rounded() and then added lane by lane gives each lane the bits of the
// scalar product and sum. The lanes only decide which independent entries are computed side by
// side; every sum still runs in its stated order, one packed step per term.
//
// The fixed loops of the matrix operations carry `#pragma GCC unroll` (GCC and clang both honour
// it): at -O2 neither compiler unrolls them whole, and a rolled loop over columns and terms costs
// more in counters and branches than the arithmetic it carries.
#ifdef __AVX__
using Lanes = double __attribute__((vector_size(32)));
#else
using Lanes = double __attribute__((vector_size(16)));
#endif

// The doubles in one Lanes: 2 or 4.
inline constexpr std::size_t LANE_COUNT = sizeof(Lanes) / sizeof(double);

// The LANE_COUNT doubles from `from` on, in lane order; `from` needs no alignment.
KAVREN_LANE_WIDTH inline Lanes loadLanes(const double* from) noexcept {
  Lanes lanes;
  __builtin_memcpy(&lanes, from, sizeof lanes);
  return lanes;
}

// Writes the lanes to `to` and the LANE_COUNT - 1 doubles after it.
KAVREN_LANE_WIDTH inline void storeLanes(double* to, Lanes lanes) noexcept {
  __builtin_memcpy(to, &lanes, sizeof lanes);
}

// The lane-wise result of a comparison of Lanes: all bits set where it holds, clear elsewhere.
using LaneMask = decltype(Lanes{} < Lanes{});

// absValue lane by lane: each sign bit cleared, nothing else.
KAVREN_LANE_WIDTH inline Lanes absLanes(Lanes value) noexcept {
  return std::bit_cast<Lanes>(std::bit_cast<LaneMask>(value) & 0x7fffffffffffffff);
}

// ((((+0.0 + columns[0]*factors[0]) + columns[1]*factors[1]) + columns[2]*factors[2]) +
// columns[3]*factors[3]) lane by lane, every product formed and rounded before its addition: the
// lanes of one column of a matrix product, from the lanes of the left factor's columns and the
// right factor's column.
KAVREN_LANE_WIDTH inline Lanes combineColumns(const Lanes (&columns)[4],
                                              const double* factors) noexcept {
  Lanes sum = {};
#pragma GCC unroll 16
  for (std::size_t k = 0; k < 4; ++k) sum = sum + rounded(columns[k] * factors[k]);
  return sum;
}

// Rows `first_row` to first_row + LANE_COUNT - 1 of a * column, a sixteen entries column-major:
// lane j is ((((+0.0 + a(r,0)*column[0]) + a(r,1)*column[1]) + a(r,2)*column[2]) +
// a(r,3)*column[3]) with r = first_row + j.
KAVREN_LANE_WIDTH inline Lanes timesColumn(const std::array<double, 16>& a, std::size_t first_row,
                                           const double (&column)[4]) noexcept {
  const Lanes columns[4] = {loadLanes(&a[first_row]), loadLanes(&a[4 + first_row]),
                            loadLanes(&a[8 + first_row]), loadLanes(&a[12 + first_row])};
  return combineColumns(columns, column);
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Matrix operations

// PGL4::apply: each group of LANE_COUNT rows is one packed column product.
inline HomVec4 PGL4::apply(HomVec4 v) const noexcept {
  const double v_comp[4] = {v.x, v.y, v.z, v.w};
  double result[4];
#pragma GCC unroll 16
  for (std::size_t row = 0; row < 4; row += detail::LANE_COUNT) {
    detail::storeLanes(&result[row], detail::timesColumn(data, row, v_comp));
  }
  return HomVec4::init(result[0], result[1], result[2], result[3]);
}

// PGL4::mul: column by column, each group of LANE_COUNT rows one packed column product.
inline PGL4 PGL4::mul(PGL4 b) const noexcept {
  PGL4 result;
#pragma GCC unroll 16
  for (std::size_t col = 0; col < 4; ++col) {
    const double b_col[4] = {b.data[col * 4], b.data[col * 4 + 1], b.data[col * 4 + 2],
                             b.data[col * 4 + 3]};
#pragma GCC unroll 16
    for (std::size_t row = 0; row < 4; row += detail::LANE_COUNT) {
      detail::storeLanes(&result.data[col * 4 + row], detail::timesColumn(data, row, b_col));
    }
  }
  return result;
}

// PGL4::transpose, by register shuffles on four lanes and plain moves on two.
inline PGL4 PGL4::transpose() const noexcept {
  using detail::Lanes;
  using detail::loadLanes;
  using detail::storeLanes;
  PGL4 result;
#ifdef __AVX__
  // The four columns, each one register; the usual 4x4 exchange of pairs, then of halves.
  const Lanes c0 = loadLanes(&data[0]), c1 = loadLanes(&data[4]);
  const Lanes c2 = loadLanes(&data[8]), c3 = loadLanes(&data[12]);
  const Lanes low01 = __builtin_shufflevector(c0, c1, 0, 4, 2, 6);
  const Lanes high01 = __builtin_shufflevector(c0, c1, 1, 5, 3, 7);
  const Lanes low23 = __builtin_shufflevector(c2, c3, 0, 4, 2, 6);
  const Lanes high23 = __builtin_shufflevector(c2, c3, 1, 5, 3, 7);
  storeLanes(&result.data[0], __builtin_shufflevector(low01, low23, 0, 1, 4, 5));
  storeLanes(&result.data[4], __builtin_shufflevector(high01, high23, 0, 1, 4, 5));
  storeLanes(&result.data[8], __builtin_shufflevector(low01, low23, 2, 3, 6, 7));
  storeLanes(&result.data[12], __builtin_shufflevector(high01, high23, 2, 3, 6, 7));
#else
  // Entry by entry: on two lanes the compiler pairs these moves into whole-register loads,
  // unpacks and stores by itself, and schedules them better than a written-out exchange.
#pragma GCC unroll 16
  for (std::size_t row = 0; row < 4; ++row) {
#pragma GCC unroll 16
    for (std::size_t col = 0; col < 4; ++col) result.data[col * 4 + row] = data[row * 4 + col];
  }
#endif
  return result;
}

// PGL4::normalizeDet: one packed product by the scale per LANE_COUNT entries.
inline PGL4 PGL4::normalizeDet() const noexcept {
  const double d = det();
  if (detail::absValue(d) < detail::ZERO_FLOOR) return *this;
  // det(k * M) = k^4 * det(M), so k = |d|^(-1/4) brings the determinant to d / |d|.
  const double det_scale = std::pow(detail::absValue(d), -0.25);
  PGL4 result;
#pragma GCC unroll 16
  for (std::size_t i = 0; i < 16; i += detail::LANE_COUNT) {
    detail::storeLanes(&result.data[i], detail::rounded(detail::loadLanes(&data[i]) * det_scale));
  }
  return result;
}

namespace detail {

// a - b entry by entry: one IEEE subtraction per entry, a's entry first.
KAVREN_LANE_WIDTH inline PGL4 entrywiseDifference(const PGL4& a, const PGL4& b) noexcept {
  PGL4 difference;
#pragma GCC unroll 16
  for (std::size_t i = 0; i < 16; i += LANE_COUNT) {
    storeLanes(&difference.data[i], loadLanes(&a.data[i]) - loadLanes(&b.data[i]));
  }
  return difference;
}

// Whether the largest |m(r, c) - I(r, c)| over the sixteen entries, NaN deviations skipped, lies
// below `bound` (strictly): the inverse's stop test. The largest lies below the bound exactly when
// no deviation reaches it, and a NaN deviation reaches nothing, so the entries are tested all at
// once and no largest is formed.
KAVREN_LANE_WIDTH inline bool deviatesFromIdentityBelow(const PGL4& m, double bound) noexcept {
  const PGL4 I4 = PGL4::identity();
  LaneMask reaches = {};
#pragma GCC unroll 16
  for (std::size_t i = 0; i < 16; i += LANE_COUNT) {
    reaches = reaches | (absLanes(loadLanes(&m.data[i]) - loadLanes(&I4.data[i])) >= bound);
  }
  auto any_reaches = reaches[0];
#pragma GCC unroll 16
  for (std::size_t lane = 1; lane < LANE_COUNT; ++lane) any_reaches = any_reaches | reaches[lane];
  return any_reaches == 0;
}

}  // namespace detail

// PGL4::inverse, the iteration run on transposes (see below), with a four-lane form under AVX.
inline PGL4 PGL4::inverse(double delta, std::uint32_t max_iter) const noexcept {
  using detail::loadLanes;
  using detail::rounded;
  using detail::storeLanes;
  const PGL4 I4 = identity();

  PGL4 m_reg = *this;
  for (std::size_t i = 0; i < 4; ++i) m_reg.set(i, i, m_reg.get(i, i) + delta);

  const PGL4 mt = m_reg.transpose();
  double norm_sq = +0.0;
#pragma GCC unroll 16
  for (std::size_t i = 0; i < 16; ++i) norm_sq = norm_sq + rounded(m_reg.data[i] * m_reg.data[i]);

  // The iteration runs on the transposes: xt = X^T, mxt = (M' * X)^T = xt * M'^T and, per step,
  // xt <- (2I - M' * X)^T * xt. Each entry is the same products in the same order of terms as in
  // X * (2I - M' * X) and M' * X; only the two factors of each product trade places, which
  // rounding does not see. What it buys is speed: the broadcast factor of each product is an
  // entry of M'^T or of the previous xt, ready long before the step needs it, so the chain from
  // step to step is one sum of products after another and nothing else. And M' * X of each stop
  // test is the M' * X that the next step starts from, so it is formed once and carried over.
  //
  // X^T starts as M' itself with each entry divided by norm_sq: sixteen true divisions, as a
  // multiplication by 1 / norm_sq differs in the last bit.
  PGL4 xt;
#pragma GCC unroll 16
  for (std::size_t i = 0; i < 16; i += detail::LANE_COUNT) {
    storeLanes(&xt.data[i], loadLanes(&m_reg.data[i]) / norm_sq);
  }
  PGL4 mxt = xt.mul(mt);
  PGL4 two_i;
#pragma GCC unroll 16
  for (std::size_t i = 0; i < 16; i += detail::LANE_COUNT) {
    storeLanes(&two_i.data[i], rounded(2.0 * loadLanes(&I4.data[i])));
  }
  const std::size_t step_limit = max_iter;
#ifdef __AVX__
  // Four lanes hold a whole column, so the columns of mxt and of 2I - mxt, the packed factors on
  // the chain from step to step, stay in registers; carried through PGL4 values, every product
  // would put a store and a load on that chain. The broadcast factors are read from memory, xt's
  // from the copy that each step stores: a broadcast load costs no arithmetic unit, and that copy
  // is needed only once the next step's 2I - mxt is formed. On two lanes the columns do not fit
  // the registers, and the plain form below is the faster one.
  using detail::Lanes;
  Lanes mxt_cols[4];
#pragma GCC unroll 16
  for (std::size_t c = 0; c < 4; ++c) mxt_cols[c] = loadLanes(&mxt.data[c * 4]);
  for (std::size_t step = 0; step < step_limit; ++step) {
    Lanes two_i_minus_mxt[4];
#pragma GCC unroll 16
    for (std::size_t k = 0; k < 4; ++k) {
      two_i_minus_mxt[k] = loadLanes(&two_i.data[k * 4]) - mxt_cols[k];
    }
    // xt <- (2I - mxt) * xt: column c is the sum over k of column k of 2I - mxt times xt(k, c).
    Lanes xt_cols[4];
#pragma GCC unroll 16
    for (std::size_t c = 0; c < 4; ++c) {
      xt_cols[c] = detail::combineColumns(two_i_minus_mxt, &xt.data[c * 4]);
    }
    // mxt <- xt * M'^T: column c is the sum over k of column k of xt times M'^T(k, c).
#pragma GCC unroll 16
    for (std::size_t c = 0; c < 4; ++c) {
      mxt_cols[c] = detail::combineColumns(xt_cols, &mt.data[c * 4]);
      storeLanes(&mxt.data[c * 4], mxt_cols[c]);
      storeLanes(&xt.data[c * 4], xt_cols[c]);
    }
    if (detail::deviatesFromIdentityBelow(mxt, 1e-12)) break;
  }
#else
  for (std::size_t step = 0; step < step_limit; ++step) {
    const PGL4 two_i_minus_mxt = detail::entrywiseDifference(two_i, mxt);
    xt = two_i_minus_mxt.mul(xt);
    mxt = xt.mul(mt);
    if (detail::deviatesFromIdentityBelow(mxt, 1e-12)) break;
  }
#endif
  return xt.transpose();
}

// ---------------------------------------------------------------------------------------------
// Matrix operators

// computeResonance: the transpose, then one packed difference per LANE_COUNT entries.
KAVREN_LANE_WIDTH inline PGL4 computeResonance(PGL4 a) noexcept {
  const PGL4 at = a.transpose();
  return detail::entrywiseDifference(a, at);
}

// computeProjector, in the order its contract states.
KAVREN_LANE_WIDTH inline PGL4 computeProjector(PGL4 jc, double delta) noexcept {
  const PGL4 I4 = PGL4::identity();
  const PGL4 jct = jc.transpose();
  PGL4 jjt = jc.mul(jct);
  for (std::size_t i = 0; i < 4; ++i) jjt.set(i, i, jjt.get(i, i) + delta);
  // The inverse adds delta to the diagonal once more: the matrix inverted is J J^T + 2 delta I.
  const PGL4 jjt_inv = jjt.inverse(delta, 8);
  const PGL4 middle = jct.mul(jjt_inv);
  const PGL4 projector_part = middle.mul(jc);
  const PGL4 pi_lambda = detail::entrywiseDifference(I4, projector_part);
  return pi_lambda;
}

// deformedTensorProduct: the product, then one packed weighted term per LANE_COUNT entries.
KAVREN_LANE_WIDTH inline PGL4 deformedTensorProduct(PGL4 x, PGL4 y, double epsilon) noexcept {
  using detail::loadLanes;
  using detail::rounded;
  const PGL4 linear = x.mul(y);
  PGL4 result;
#pragma GCC unroll 16
  for (std::size_t i = 0; i < 16; i += detail::LANE_COUNT) {
    const detail::Lanes term =
        rounded(rounded(epsilon * loadLanes(&x.data[i])) * loadLanes(&y.data[i]));
    detail::storeLanes(&result.data[i], loadLanes(&linear.data[i]) + term);
  }
  return result;
}

}  // namespace kavren_kernel
