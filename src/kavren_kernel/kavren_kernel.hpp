// kavren_kernel: a numeric kernel for real projective three-space.
//
// Points are homogeneous four-vectors of doubles (`HomVec4`); projective transformations are 4x4
// matrices of doubles stored column by column (`PGL4`, entry (row, col) at data[col * 4 + row]),
// acting on points as column vectors, so M.apply(p) is M * p and in a.mul(b) the matrix b acts
// first. Four-lane single-precision vectors (`SimdVec4`) carry the two four-lane operations.
//
// Every operation is a pure function of its arguments: no allocation, no state, no I/O, no
// exceptions. Degenerate input yields a stated fallback value, or, where an operation has no
// guard, whatever IEEE 754 arithmetic yields. The only way out of the kernel is the fatal-error
// path, taken when an index guard of PGL4::get or PGL4::set fails (a programming error).
//
// Exactness. Every product, sum, difference, quotient and square root is one IEEE 754 operation
// in its own precision, rounded to nearest even; sums run in the order each contract states. No
// two operations are fused and no intermediate is held in wider precision, whatever flags the
// including program is compiled with (see detail::rounded). -ffast-math, -Ofast and anything
// else that licenses reassociation or approximate reciprocals are outside these promises.
#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "fatal_error/fatal_error.hpp"

#if !defined(__x86_64__) || !defined(__SSE2_MATH__)
#error "kavren_kernel's exact results are defined for x86-64 with SSE2 floating-point arithmetic"
#endif

namespace kavren_kernel {

// ---------------------------------------------------------------------------------------------
// Constants

// A point whose |w| is below this lies at infinity for HomVec4::cartesian3.
inline constexpr double W_EPS = 1e-6;

// The radius of the world Talune in kilometres. Operations in metres take the radius as a
// parameter; callers pass R_TALUNE_KM * 1000, which is exactly 5838400 in double precision.
inline constexpr double R_TALUNE_KM = 5838.4;

namespace detail {

// A norm, or an absolute determinant, below this counts as zero where an operation guards
// against a zero vector or matrix.
inline constexpr double ZERO_FLOOR = 1e-15;

// Returns `product` unchanged, after hiding it from the optimiser.
//
// Written around every product of the kernel: rounded(a * b). The product is then rounded to its
// own precision before it meets the next addition or subtraction, so no compiler can contract the
// two into a fused multiply-add. Flags cannot undo this: GCC contracts across statements under
// -ffp-contract=fast (its default outside ISO mode, and with -march=x86-64-v3 the FMA instruction
// is there), clang contracts within an expression by default, and function attributes or pragmas
// that turn contraction off do not survive inlining into a caller compiled with it on. An empty
// asm statement that claims to change the value is opaque to every optimiser and costs nothing
// but a register constraint. Constant evaluation never contracts, so it skips the barrier.
template <typename T>
constexpr T rounded(T product) noexcept {
  if (!std::is_constant_evaluated()) asm("" : "+x"(product));
  return product;
}

// |value| by clearing the sign bit, nothing else: NaN payloads stay, -0.0 becomes +0.0.
constexpr double absValue(double value) noexcept {
  return std::bit_cast<double>(std::bit_cast<std::uint64_t>(value) & ~(std::uint64_t{1} << 63));
}

// The smaller of `value` and `bound`; `bound` when `value` is NaN (std::min would return NaN).
constexpr double minAgainst(double value, double bound) noexcept {
  return value < bound ? value : bound;
}

// The larger of `value` and `bound`; `bound` when `value` is NaN (std::max would return NaN).
constexpr double maxAgainst(double value, double bound) noexcept {
  return value > bound ? value : bound;
}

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

// Marks every function whose body depends on the lane width, so that each width has names of its
// own. Inline functions are emitted once per file that does not inline them and the linker keeps
// one copy per name: without the tag, a program that compiles one file for AVX and another for
// SSE2 only (run-time dispatch on the processor) could run the AVX copy on a processor without it.
#ifdef __AVX__
#define KAVREN_LANE_WIDTH [[gnu::abi_tag("kavren_lanes4")]]
#else
#define KAVREN_LANE_WIDTH [[gnu::abi_tag("kavren_lanes2")]]
#endif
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
  return (Lanes)((LaneMask)value & 0x7fffffffffffffff);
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
// Four-lane single-precision vectors

// Four single-precision lanes in one 128-bit vector, lane 0 first. Lane-wise arithmetic is one
// SSE operation per lane, rounded on its own.
using SimdVec4 = float __attribute__((vector_size(16)));

// The vector (x, y, z, w), lanes 0 to 3. With constant arguments, a constant.
constexpr SimdVec4 f32x4(float x, float y, float z, float w) noexcept {
  return SimdVec4{x, y, z, w};
}

// ((t0 + t1) + t2) + t3 over the lane products t = a * b, in single precision and in lane order,
// not as a pairwise tree. All four lanes count; no absolute value; overflow and NaN pass through.
inline float simdDot4(SimdVec4 a, SimdVec4 b) noexcept {
  const SimdVec4 t = detail::rounded(a * b);
  return ((t[0] + t[1]) + t[2]) + t[3];
}

// v divided lane by lane by its four-lane length sqrt(simdDot4(v, v)): one single-precision
// square root and four true divisions. When the squared length is below 1e-15 (compared in single
// precision, strictly) the result is (0, 0, 0, 1); so is it for the zero vector. A NaN lane makes
// every lane NaN; squares that overflow make finite lanes 0 and an infinite lane NaN.
SimdVec4 simdNormalize3(SimdVec4 v) noexcept;

// ---------------------------------------------------------------------------------------------
// Points

// The four affine charts, each named by the coordinate that is non-zero on it.
enum class AffineCard : std::uint8_t { UW = 0, UX = 1, UY = 2, UZ = 3 };

// A point of real projective three-space in homogeneous coordinates. Any non-zero multiple, the
// negation included, names the same point. No invariant: zero, infinite and NaN fields are valid.
struct HomVec4 {
  double x;
  double y;
  double z;
  double w;  // the homogeneous weight; exactly 1 for a point made by fromCartesian

  // (X, Y, Z, W) as given.
  static constexpr HomVec4 init(double X, double Y, double Z, double W) noexcept {
    return HomVec4{X, Y, Z, W};
  }

  // The affine point (x, y, z): (x, y, z, 1.0).
  static constexpr HomVec4 fromCartesian(double x, double y, double z) noexcept {
    return HomVec4{x, y, z, 1.0};
  }

  // sqrt(((x*x + y*y) + z*z) + w*w), summed left to right, then one correctly rounded square
  // root. No rescaling: a sum of squares that overflows gives +inf, a NaN component NaN.
  double norm() const noexcept;

  // ((a.x*b.x + a.y*b.y) + a.z*b.z) + a.w*b.w with a = *this, left to right from the first
  // product, signed.
  constexpr double dot(HomVec4 b) const noexcept {
    using detail::rounded;
    return ((rounded(x * b.x) + rounded(y * b.y)) + rounded(z * b.z)) + rounded(w * b.w);
  }

  // The affine coordinates (x/w, y/w, z/w), three divisions; or, when |w| < W_EPS (strict), the
  // point at infinity's direction (x/n, y/n, z/n) with n the length of all four components, w
  // included, and (+0, +0, +0) when n < 1e-15. A NaN w divides and gives three NaN; a NaN in
  // x, y or z at infinity makes n NaN, which passes the floor and gives NaN coordinates.
  std::array<double, 3> cartesian3() const noexcept;

  // The point scaled to length 1 by four divisions by norm(); (0, 0, 0, 1) when the norm is below
  // 1e-15. A NaN norm gives NaN components; an infinite norm gives +-0 for finite components and
  // NaN for infinite ones.
  HomVec4 normalize() const noexcept;

  // Whether *this (a) and b name the same projective point within `tol`. Both norms are formed
  // first; false when |a| < tol, then when |b| < tol; otherwise |a.dot(b)| / (|a| * |b|), the
  // product formed first and not clamped, must exceed 1 - tol strictly. The sign of the dot
  // product is dropped, so b and any non-zero multiple of it answer alike. NaN anywhere: false.
  bool isSamePoint(HomVec4 b, double tol) const noexcept;

  // isSamePoint(-b, tol), b negated by sign flips. Equal to isSamePoint(b, tol) for every input,
  // bit for bit, so a point is antipodal to itself.
  bool isAntipodalTo(HomVec4 b, double tol) const noexcept;

  // The chart of the coordinate of largest magnitude, comparing |w|, then |x|, then |y| with >=
  // in that order: ties go to w, then x, then y. A NaN magnitude never wins, and every coordinate
  // compared with it loses that comparison too.
  AffineCard pickBestCard() const noexcept;
};

// ---------------------------------------------------------------------------------------------
// Projective matrices

// A 4x4 array of doubles written row by row: rows[r][c] is entry (row r, column c).
using RowMajor4x4 = std::array<std::array<double, 4>, 4>;

// A projective transformation: sixteen doubles, column-major, entry (row, col) at
// data[col * 4 + row]. Points are column vectors, so a translation sits in column 3 (data[12],
// data[13], data[14]). A plain value; no invariant binds the entries.
struct PGL4 {
  std::array<double, 16> data;

  // 1.0 at data[0], data[5], data[10], data[15]; +0.0 elsewhere.
  static constexpr PGL4 identity() noexcept {
    return PGL4{{1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0}};
  }

  // The sixteen entries in storage order, so a literal list reads column by column.
  static constexpr PGL4 init(std::array<double, 16> data) noexcept { return PGL4{data}; }

  // Entry (row, col) = m[row][col]. Moves values only: signed zeros and NaN payloads stay.
  static constexpr PGL4 fromRowMajor(RowMajor4x4 m) noexcept {
    PGL4 result{};
    for (std::size_t col = 0; col < 4; ++col) {
      for (std::size_t row = 0; row < 4; ++row) result.set(row, col, m[row][col]);
    }
    return result;
  }

  // data[col * 4 + row]. Guards the flat index only: col * 4 and col * 4 + row must not overflow
  // (else "integer overflow") and the index must be below 16 (else "index out of bounds: index N,
  // len 16"); a failed guard ends the process through the fatal-error path, or stops the
  // compiler in constant evaluation. A row above 3 with a flat index below 16 reaches another
  // entry, as the index rule says; no caller passes one.
  //
  // Inlined into the caller at every optimisation level, flatIndex too, so that a failed guard's
  // trace is looked up in the caller's own code rather than in an inline copy: GNU ld points the
  // debug information of each discarded copy at the kept one, and GCC 12's libbacktrace, given
  // two units claiming one copy, may find no line for it.
  [[gnu::always_inline]] constexpr double get(std::size_t row, std::size_t col) const noexcept {
    return data[flatIndex(row, col)];
  }

  // Writes `val` to data[col * 4 + row] and nothing else; guarded and inlined as get.
  [[gnu::always_inline]] constexpr void set(std::size_t row, std::size_t col, double val) noexcept {
    data[flatIndex(row, col)] = val;
  }

  // M * v: component r is ((((+0.0 + M(r,0)*x) + M(r,1)*y) + M(r,2)*z) + M(r,3)*w), every product
  // formed (0 * inf gives NaN) and added in that order; a zero result is +0.0, never -0.0.
  KAVREN_LANE_WIDTH HomVec4 apply(HomVec4 v) const noexcept;

  // *this * b: entry (r, c) is ((((+0.0 + a(r,0)*b(0,c)) + a(r,1)*b(1,c)) + a(r,2)*b(2,c)) +
  // a(r,3)*b(3,c)) with a = *this; every product formed; a zero result is +0.0.
  KAVREN_LANE_WIDTH PGL4 mul(PGL4 b) const noexcept;

  // The transpose; moves values only.
  KAVREN_LANE_WIDTH PGL4 transpose() const noexcept;

  // The determinant by cofactor expansion along row 0: ((g0*M0 - g1*M1) + g2*M2) - g3*M3 with gj
  // = entry (0, j) and Mj the minor without row 0 and column j, each 3x3 minor written out as
  // (s00*(s11*s22 - s12*s21) - s01*(s10*s22 - s12*s20)) + s02*(s10*s21 - s11*s20). No pivoting,
  // no guard: NaN anywhere gives NaN, large entries may overflow to +-inf.
  constexpr double det() const noexcept;

  // *this with every entry multiplied by pow(|d|, -0.25), d = det(), so that the result's
  // determinant is +-1 with the sign of d. Returned unchanged, bit for bit, when |d| < 1e-15
  // (strict). A NaN d makes every entry NaN; an infinite d makes the scale +0, finite entries
  // zeros of their own sign and infinite or NaN entries NaN.
  KAVREN_LANE_WIDTH PGL4 normalizeDet() const noexcept;

  // The regularised Newton-Schulz inverse of M' = *this + delta * I.
  //
  // Starts from X = M'^T with each entry divided by the sum of the squares of M''s sixteen
  // entries (taken in storage order from +0.0), then repeats X <- X * (2I - M' * X), the whole
  // product formed before it replaces X, at most `max_iter` times. After each step it stops when
  // the largest |M' * X - I| entry, NaN entries skipped, is below 1e-12. No step runs for
  // `max_iter` 0. No status: the last iterate is returned whether it converged or not. Zero, NaN
  // and infinite inputs give what the arithmetic gives (sixteen NaN after one step, or the zero
  // matrix after all steps when the sum of squares overflows).
  KAVREN_LANE_WIDTH PGL4 inverse(double delta, std::uint32_t max_iter) const noexcept;

 private:
  [[gnu::always_inline]] static constexpr std::size_t flatIndex(std::size_t row,
                                                                std::size_t col) noexcept {
    std::size_t col_offset = 0;
    std::size_t index = 0;
    if (__builtin_mul_overflow(col, std::size_t{4}, &col_offset)) {
      fatal_error::panicIntegerOverflow();
    }
    if (__builtin_add_overflow(col_offset, row, &index)) fatal_error::panicIntegerOverflow();
    if (index >= 16) fatal_error::panicIndexOutOfBounds(index, 16);
    return index;
  }
};

inline HomVec4 PGL4::apply(HomVec4 v) const noexcept {
  const double v_comp[4] = {v.x, v.y, v.z, v.w};
  double result[4];
#pragma GCC unroll 16
  for (std::size_t row = 0; row < 4; row += detail::LANE_COUNT) {
    detail::storeLanes(&result[row], detail::timesColumn(data, row, v_comp));
  }
  return HomVec4::init(result[0], result[1], result[2], result[3]);
}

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

constexpr double PGL4::det() const noexcept {
  using detail::rounded;
  // Entry (row, col), read at its constant index.
  const auto m = [this](std::size_t row, std::size_t col) { return data[col * 4 + row]; };
  // The 2x2 minors of rows 2 and 3 over the columns p < q: m(2,p)*m(3,q) - m(2,q)*m(3,p). Every
  // bracket of the four 3x3 minors is one of these six, the same products in the same order, so
  // each is formed once.
  const auto pair = [&m](std::size_t p, std::size_t q) {
    return rounded(m(2, p) * m(3, q)) - rounded(m(2, q) * m(3, p));
  };
  const double d01 = pair(0, 1), d02 = pair(0, 2), d03 = pair(0, 3);
  const double d12 = pair(1, 2), d13 = pair(1, 3), d23 = pair(2, 3);
  // (s00*b0 - s01*b1) + s02*b2 for the minor over rows 1 to 3 and the columns c0 < c1 < c2,
  // b0 = d(c1,c2), b1 = d(c0,c2), b2 = d(c0,c1).
  const auto minor3 = [&m](std::size_t c0, std::size_t c1, std::size_t c2, double b0, double b1,
                           double b2) {
    return (rounded(m(1, c0) * b0) - rounded(m(1, c1) * b1)) + rounded(m(1, c2) * b2);
  };
  const double M0 = minor3(1, 2, 3, d23, d13, d12);
  const double M1 = minor3(0, 2, 3, d23, d03, d02);
  const double M2 = minor3(0, 1, 3, d13, d03, d01);
  const double M3 = minor3(0, 1, 2, d12, d02, d01);
  return ((rounded(m(0, 0) * M0) - rounded(m(0, 1) * M1)) + rounded(m(0, 2) * M2)) -
         rounded(m(0, 3) * M3);
}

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
// The constructor from constant rows

namespace detail {
// Deliberately not constexpr: reaching it in constant evaluation stops the build, and its name is
// the compiler's message.
void pglFromHomogeneous_refuses_singular_rows_whose_absolute_determinant_is_below_1e_15();
}  // namespace detail

// PGL4::fromRowMajor(rows), for rows known while the program is built. The rows are refused at
// build time when |det| < 1e-15 or the determinant is NaN: the call is then not a constant
// expression and the compiler stops, naming the refusal. Nothing of it runs at run time.
consteval PGL4 pglFromHomogeneous(RowMajor4x4 rows) {
  const PGL4 matrix = PGL4::fromRowMajor(rows);
  // NaN entries are refused before the determinant is formed: some compilers stop at the first
  // NaN that constant evaluation produces, which would hide the refusal's name.
  bool has_nan_entry = false;
  for (const double entry : matrix.data) has_nan_entry = has_nan_entry || entry != entry;
  if (has_nan_entry || !(detail::absValue(matrix.det()) >= detail::ZERO_FLOOR)) {
    detail::pglFromHomogeneous_refuses_singular_rows_whose_absolute_determinant_is_below_1e_15();
  }
  return matrix;
}

// ---------------------------------------------------------------------------------------------
// Fubini-Study metric and distance conversion

// The Fubini-Study distance in radians, in [0, pi/2] and never NaN: acos(min(d, 1)) with
// d = |a.dot(b)| / (|a| * |b|), both norms formed before either is tested and their product
// before the one division. +0.0 when either norm is below 1e-15 (a first); a NaN component makes
// d NaN, which the clamp turns into 1, so the distance is 0.
double fsDistance(HomVec4 a, HomVec4 b) noexcept;

// The homogeneous weight W = cos(s_meters / (2 * R_meters)), the divisor formed first. No
// guard: a zero radius or an infinite distance gives NaN; -s gives the weight of s.
double wFromDistance(double s_meters, double R_meters) noexcept;

// (2 * R_meters) * acos(W_clamped), W_clamped = max(min(W, 1), -1) with the upper bound first,
// so a NaN W counts as 1 (distance 0). The radius is not guarded.
double sFromW(double W, double R_meters) noexcept;

// ---------------------------------------------------------------------------------------------
// Inverse square root

// 1/sqrt(x) from the bit-level estimate 0x5FE6EB50C7B537A9 - (bits(x) >> 1) refined by exactly
// three Newton steps y <- y * (1.5 - ((0.5x * y) * y)); no square root, no division. Relative
// error at most about 3e-11 for positive normal x, on either side. +0.0 for x <= 0 (-0.0 and
// -inf included); NaN for NaN, whatever its sign bit.
double cordicInvSqrt(double x) noexcept;

// ---------------------------------------------------------------------------------------------
// Matrix operators

// J = a - a^T, entry by entry in storage order: J(r, c) = a(r, c) - a(c, r). Exactly
// antisymmetric for finite entries, with +0 on the diagonal and wherever a(r, c) = a(c, r).
KAVREN_LANE_WIDTH inline PGL4 computeResonance(PGL4 a) noexcept {
  const PGL4 at = a.transpose();
  return detail::entrywiseDifference(a, at);
}

// The regularised projector I - jc^T * X * jc, associated as (jc^T * X) * jc, where X is
// (jc * jc^T + delta * I).inverse(delta, 8): the inverse shifts the diagonal once more, so the
// matrix inverted is jc * jc^T + 2 delta I, the two additions rounded separately. Close to the
// orthogonal projector onto the null space of jc when 2 delta is small against every non-zero
// squared singular value. No guard: NaN or infinite input gives sixteen NaN.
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

// x * y + epsilon * (x o y), o the entry-wise product: each entry of x.mul(y) plus
// (epsilon * x[i]) * y[i], grouped so. With epsilon 0 and finite entries it equals x.mul(y) bit
// for bit; an infinite or NaN entry makes its term NaN even then.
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

// ---------------------------------------------------------------------------------------------
// Transformation builders

// diag(sx, sy, sz, 1): the parameters copied in unchanged, the other entries +0.0.
PGL4 pglScale(double sx, double sy, double sz) noexcept;

// The identity with (tx, ty, tz) in column 3 (data[12], data[13], data[14]).
PGL4 pglTranslate(double tx, double ty, double tz) noexcept;

// The rotation about z by `angle` radians, c = cos(angle) and s = sin(angle) with no reduction
// beforehand: data (c, s, 0, 0, -s, c, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1), -s a sign flip, so angle 0
// puts -0.0 at entry (0, 1). A positive angle turns the x axis towards the y axis.
PGL4 pglRotateZ(double angle) noexcept;

}  // namespace kavren_kernel
