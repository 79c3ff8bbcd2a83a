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
//
// Infinities and subnormal numbers are ordinary operands. "Infinite" in a contract below means
// either sign unless a sign is named. Subnormal operands and results stay as IEEE 754 gradual
// underflow gives them (the processor's flush-to-zero and denormals-are-zero modes are off, as
// they are when a program starts): results below the normal range lose precision, and those too
// small for a subnormal round to zero, as each contract's examples show.
//
// This header is the contract. The bodies of the inline matrix operations, written on packed
// lanes of doubles, are in kavren_kernel_lanes.hpp, which it includes at its end.
#pragma once

#include <array>
#include <bit>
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

// A point whose |w| is below this lies at infinity for HomVec4::cartesian3: an absolute bound,
// the same whatever the scale of x, y and z.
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

// Whether `value` is a NaN, read from its bits: exponent all ones and a non-zero fraction. The
// same in constant evaluation, where std::isnan is not available before C++23, and free of the
// self-comparison that -Wfloat-equal reports.
constexpr bool isNaN(double value) noexcept {
  return std::bit_cast<std::uint64_t>(absValue(value)) > std::uint64_t{0x7ff0000000000000};
}

// The smaller of `value` and `bound`; `bound` when `value` is NaN (std::min would return NaN).
constexpr double minAgainst(double value, double bound) noexcept {
  return value < bound ? value : bound;
}

// The larger of `value` and `bound`; `bound` when `value` is NaN (std::max would return NaN).
constexpr double maxAgainst(double value, double bound) noexcept {
  return value > bound ? value : bound;
}

}  // namespace detail

// Marks every function whose body depends on the lane width, so that each width has names of its
// own. Inline functions are emitted once per file that does not inline them and the linker keeps
// one copy per name: without the tag, a program that compiles one file for AVX and another for
// SSE2 only (run-time dispatch on the processor) could run the AVX copy on a processor without it.
#ifdef __AVX__
#define KAVREN_LANE_WIDTH [[gnu::abi_tag("kavren_lanes4")]]
#else
#define KAVREN_LANE_WIDTH [[gnu::abi_tag("kavren_lanes2")]]
#endif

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
// not as a pairwise tree. All four lanes count; no absolute value; overflow and NaN pass through:
// an infinite lane product gives an infinite sum, or NaN where an infinite lane meets a zero lane
// (inf * 0) or an infinite product of the other sign. Lane products below the single-precision
// normal range round to subnormals or to zero: (1e-20f)^2 gives the subnormal 0x1.16c2p-133f.
inline float simdDot4(SimdVec4 a, SimdVec4 b) noexcept {
  const SimdVec4 t = detail::rounded(a * b);
  return ((t[0] + t[1]) + t[2]) + t[3];
}

// v divided lane by lane by its four-lane length sqrt(simdDot4(v, v)): one single-precision
// square root and four true divisions. When the squared length is below 1e-15 (compared in single
// precision, strictly) the result is (0, 0, 0, 1); so is it for the zero vector and every vector
// shorter than about 3.2e-8, whose lanes, subnormal ones among them, square to little. A NaN
// lane makes every lane NaN; squares that overflow, or an infinite lane, make the squared length
// +inf, so finite lanes become zeros of their own sign and an infinite lane NaN.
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
  // root. No rescaling: a sum of squares that overflows gives +inf, as does an infinite
  // component; a NaN component gives NaN. Squares of components below about 1.5e-154 are
  // subnormal and lose precision, those below about 2.2e-162 vanish: the norm of
  // (1e-160, 0, 0, 0) is about 9.99994e-161, that of (1e-200, 0, 0, 0) is +0.
  double norm() const noexcept;

  // ((a.x*b.x + a.y*b.y) + a.z*b.z) + a.w*b.w with a = *this, left to right from the first
  // product, signed. An infinite component gives an infinite result, or NaN where it meets a
  // zero (inf * 0) or an infinite product of the other sign; products below the normal range
  // round to subnormals or to zero.
  constexpr double dot(HomVec4 b) const noexcept {
    using detail::rounded;
    return ((rounded(x * b.x) + rounded(y * b.y)) + rounded(z * b.z)) + rounded(w * b.w);
  }

  // The affine coordinates (x/w, y/w, z/w), three divisions; or, when |w| < W_EPS (strict), the
  // point at infinity's direction (x/n, y/n, z/n) with n the length of all four components, w
  // included, and (+0, +0, +0) when n < 1e-15. A NaN w divides and gives three NaN; a NaN in
  // x, y or z at infinity makes n NaN, which passes the floor and gives NaN coordinates.
  //
  // The test on w is absolute, not relative to x, y and z, so the answer depends on the scale of
  // the vector although every non-zero multiple names the same point: (1e-7, 2e-7, 3e-7, 1e-7)
  // is treated as a direction and gives about (0.258, 0.516, 0.775), while (1, 2, 3, 1) gives the
  // point (1, 2, 3). A subnormal w lies at infinity. An infinite w divides: finite coordinates
  // give zeros, signed as the quotients, infinite ones NaN. An infinite x, y or z gives an
  // infinite coordinate under a finite w; at infinity it makes n +inf, so that coordinate is NaN
  // and the finite ones zeros.
  std::array<double, 3> cartesian3() const noexcept;

  // The point scaled to length 1 by four divisions by norm(); (0, 0, 0, 1) when the norm is below
  // 1e-15, as it is for components whose squares underflow ((1e-200, 0, 0, 0) among them). A NaN
  // norm gives NaN components; an infinite norm (an infinite component, or squares that overflow)
  // gives +-0 for finite components and NaN for infinite ones.
  HomVec4 normalize() const noexcept;

  // Whether *this (a) and b name the same projective point within `tol`. Both norms are formed
  // first; false when |a| < tol, then when |b| < tol; otherwise |a.dot(b)| / (|a| * |b|), the
  // product formed first and not clamped, must exceed 1 - tol strictly. The sign of the dot
  // product is dropped, so b and any non-zero multiple of it answer alike. NaN anywhere: false.
  // So is an infinite component in either point (the quotient is inf / inf or NaN), and, for tol
  // below 1, a norm or product of norms that overflows (the quotient is 0 or NaN); a point whose
  // squares underflow has norm 0 and gives false even with tol 0. An infinite tol gives false
  // for either sign: +inf fails the length tests, -inf makes 1 - tol +inf.
  bool isSamePoint(HomVec4 b, double tol) const noexcept;

  // isSamePoint(-b, tol), b negated by sign flips. Equal to isSamePoint(b, tol) for every input,
  // bit for bit, so a point is antipodal to itself.
  bool isAntipodalTo(HomVec4 b, double tol) const noexcept;

  // The chart of the coordinate of largest magnitude, comparing |w|, then |x|, then |y| with >=
  // in that order: ties go to w, then x, then y. A NaN magnitude never wins, and every coordinate
  // compared with it loses that comparison too. An infinite coordinate has the largest magnitude,
  // and infinite ones tie as any equal magnitudes do; subnormals compare as any other number.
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
  // formed (0 * inf gives NaN) and added in that order; a zero result is +0.0, never -0.0. An
  // infinite entry or component gives an infinite sum, or NaN where it meets a zero or an
  // infinite term of the other sign: the identity applied to (inf, 1, 1, 1) gives
  // (inf, NaN, NaN, NaN). Products and sums may overflow to infinities; products below the
  // normal range round to subnormals or to zero.
  KAVREN_LANE_WIDTH HomVec4 apply(HomVec4 v) const noexcept;

  // *this * b: entry (r, c) is ((((+0.0 + a(r,0)*b(0,c)) + a(r,1)*b(1,c)) + a(r,2)*b(2,c)) +
  // a(r,3)*b(3,c)) with a = *this; every product formed; a zero result is +0.0. Infinite
  // entries, overflow and underflow go as in apply.
  KAVREN_LANE_WIDTH PGL4 mul(PGL4 b) const noexcept;

  // The transpose; moves values only.
  KAVREN_LANE_WIDTH PGL4 transpose() const noexcept;

  // The determinant by cofactor expansion along row 0: ((g0*M0 - g1*M1) + g2*M2) - g3*M3 with gj
  // = entry (0, j) and Mj the minor without row 0 and column j, each 3x3 minor written out as
  // (s00*(s11*s22 - s12*s21) - s01*(s10*s22 - s12*s20)) + s02*(s10*s21 - s11*s20). No pivoting,
  // no guard: NaN anywhere gives NaN; an infinite entry gives an infinite determinant, or NaN
  // where it meets a zero factor (diag(inf, 1, 1, 1) gives +inf, diag(1, inf, 1, 1) NaN); large
  // entries may overflow to +-inf, and a determinant below the subnormal range rounds to zero
  // (diag(1e-100, 1e-100, 1e-100, 1e-100) gives +0).
  constexpr double det() const noexcept;

  // *this with every entry multiplied by pow(|d|, -0.25), d = det(), so that the result's
  // determinant is +-1 with the sign of d. Returned unchanged, bit for bit, when |d| < 1e-15
  // (strict), zero and subnormal d among them. A NaN d makes every entry NaN; an infinite d (an
  // infinite entry, or a determinant that overflows) makes the scale +0, finite entries zeros of
  // their own sign and infinite or NaN entries NaN.
  KAVREN_LANE_WIDTH PGL4 normalizeDet() const noexcept;

  // The regularised Newton-Schulz inverse of M' = *this + delta * I.
  //
  // Starts from X = M'^T with each entry divided by the sum of the squares of M''s sixteen
  // entries (taken in storage order from +0.0), then repeats X <- X * (2I - M' * X), the whole
  // product formed before it replaces X, at most `max_iter` times. After each step it stops when
  // the largest |M' * X - I| entry, NaN entries skipped, is below 1e-12. No step runs for
  // `max_iter` 0. No status: the last iterate is returned whether it converged or not.
  //
  // Steps. In exact arithmetic each step squares the residual I - M' * X, whose largest
  // eigenvalue at the start is 1 - sigma_min^2 / norm_sq (sigma_min the smallest singular value
  // of M', norm_sq the sum of squares above). A non-singular M' therefore meets the stop test
  // after about log2(norm_sq / sigma_min^2) + log2(ln 1e12), that is + 4.8, steps, rounded up:
  // the count grows with the logarithm of norm_sq / sigma_min^2. With delta 0 it is 7 for the
  // identity, 10 for diag(2, 3, 4, 1), 9 for pglTranslate(1, 0, 0), 19 for
  // pglTranslate(10, 0, 0), 32 for pglTranslate(100, 0, 0), 25 for pglScale(1000, 1, 1) and 27
  // for pglScale(1e-3, 1, 1). A `max_iter` below the count returns the last iterate as silently
  // as a converged one, however far off: pglTranslate(10, 0, 0) after 15 steps leaves
  // max |M' * X - I| at about 0.045. A singular M' never meets the test and runs every step.
  //
  // Zero, NaN and infinite inputs give what the arithmetic gives: sixteen NaN after one step for
  // a zero M', a NaN or infinite entry or delta, or a sum of squares that underflows to 0
  // (entries below about 1e-162); the zero matrix after all steps when the sum of squares of
  // finite entries overflows.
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

// ---------------------------------------------------------------------------------------------
// The constructor from constant rows

namespace detail {
// Deliberately not constexpr: reaching it in constant evaluation stops the build, and its name is
// the compiler's message.
void pglFromHomogeneous_refuses_singular_rows_whose_absolute_determinant_is_below_1e_15();
}  // namespace detail

// PGL4::fromRowMajor(rows), for rows known while the program is built. The rows are refused at
// build time when |det| < 1e-15 or the determinant is NaN: the call is then not a constant
// expression and the compiler stops, naming the refusal. Subnormal and zero determinants are
// refused so. Infinite entries lie outside what it decides: an infinite determinant is accepted
// (diag(+-inf, 1, 1, 1)); where an infinite entry meets a zero (diag(1, inf, 1, 1)), constant
// evaluation produces a NaN and the compiler stops without the refusal's name, and GCC stops so
// on any product that overflows as well. Nothing of it runs at run time.
consteval PGL4 pglFromHomogeneous(RowMajor4x4 rows) {
  const PGL4 matrix = PGL4::fromRowMajor(rows);
  // NaN entries are refused before the determinant is formed: some compilers stop at the first
  // NaN that constant evaluation produces, which would hide the refusal's name.
  bool has_nan_entry = false;
  for (const double entry : matrix.data) has_nan_entry = has_nan_entry || detail::isNaN(entry);
  if (has_nan_entry || !(detail::absValue(matrix.det()) >= detail::ZERO_FLOOR)) {
    detail::pglFromHomogeneous_refuses_singular_rows_whose_absolute_determinant_is_below_1e_15();
  }
  return matrix;
}

// ---------------------------------------------------------------------------------------------
// Fubini-Study metric and distance conversion

// The Fubini-Study distance in radians, in [0, pi/2] and never NaN: acos(min(d, 1)) with
// d = |a.dot(b)| / (|a| * |b|), both norms formed before either is tested and their product
// before the one division. +0.0 when either norm is below 1e-15 (a first), as for points whose
// squares underflow; a NaN component makes d NaN, which the clamp turns into 1, so the distance
// is 0. So does an infinite component (d is inf / inf or NaN): (inf, 0, 0, 0) lies at distance 0
// from (0, 1, 0, 0). Norms are not rescaled: when a norm or their product overflows, d is 0 or
// NaN and the distance pi/2 or 0, whatever the angle ((1e300, 1e300, 0, 0) against
// (1, 0, 0, 0) gives pi/2, not pi/4).
double fsDistance(HomVec4 a, HomVec4 b) noexcept;

// The homogeneous weight W = cos(s_meters / (2 * R_meters)), the divisor formed first. No
// guard: a zero radius, an infinite distance or a radius so small (subnormal) that the quotient
// overflows gives NaN; an infinite radius or a subnormal distance gives 1; -s, and -R, give the
// weight of s. Near s = 0 the weight is coarse: cos rounds to 1 for every s below about 0.123 m
// at R = 5838400 m; see sFromW for what comes back.
double wFromDistance(double s_meters, double R_meters) noexcept;

// (2 * R_meters) * acos(W_clamped), W_clamped = max(min(W, 1), -1) with the upper bound first,
// so a NaN W counts as 1 (distance 0), +inf as 1 and -inf as -1 (2 pi R); a subnormal W gives
// pi R. The radius is not guarded: an infinite one gives an infinite distance, or NaN for a
// W_clamped of 1 (inf * 0).
//
// Resolution near 0. The arc cosine is steep at 1: one ulp of W there (2^-53) is a step of about
// (2R)^2 * 2^-53 / s in the distance returned near distance s, 0.0151 m^2 / s at R = 5838400 m:
// about 1.5e-5 m at 1 km and 1.5 cm at 1 m. So sFromW(wFromDistance(s, R), R) gives 1 m back as
// about 0.99954 m; the smallest non-zero distance it returns there is about 0.174 m (W one ulp
// below 1), and every s below about 0.123 m, for which W is exactly 1, comes back as 0.
double sFromW(double W, double R_meters) noexcept;

// ---------------------------------------------------------------------------------------------
// Inverse square root

// 1/sqrt(x) from the bit-level estimate 0x5FE6EB50C7B537A9 - (bits(x) >> 1) refined by exactly
// three Newton steps y <- y * (1.5 - ((0.5x * y) * y)); no square root, no division. +0.0 for
// x <= 0 (-0.0 and -inf included) and for +inf, whose 1/sqrt is +0 (the steps alone would give
// -inf); NaN for NaN, whatever its sign bit.
//
// For positive normal x, the largest finite included, the relative error lies between about
// 3.2e-11 below 1/sqrt(x) and 3e-16 above it (rounding only). For subnormal x the bit-level
// estimate is poorer: the result is finite, positive and below 1/sqrt(x), never above
// 0x1.3568c2880e6f6p+513 (about 3.2e154), so its relative error grows as x falls, from about
// 3e-11 at the largest subnormal (7e-6 at 2^-1023) to nearly 1 at the smallest, 2^-1074, whose
// 1/sqrt is 2^537.
double cordicInvSqrt(double x) noexcept;

// ---------------------------------------------------------------------------------------------
// Matrix operators

// J = a - a^T, entry by entry in storage order: J(r, c) = a(r, c) - a(c, r). Exactly
// antisymmetric for finite entries, with +0 on the diagonal and wherever a(r, c) = a(c, r). A
// NaN reaches its own place and its mirror only. An infinite diagonal entry gives NaN there
// (inf - inf); an infinite a(r, c) gives J(r, c) and J(c, r) infinite with opposite signs,
// unless a(c, r) is the same infinity, which gives NaN at both.
KAVREN_LANE_WIDTH inline PGL4 computeResonance(PGL4 a) noexcept;

// The regularised projector I - jc^T * X * jc, associated as (jc^T * X) * jc, where X is
// (jc * jc^T + delta * I).inverse(delta, 8): the inverse shifts the diagonal once more, so the
// matrix inverted is jc * jc^T + 2 delta I, the two additions rounded separately.
//
// What the eight steps give. Let A be that matrix, s the sum of the squares of its sixteen
// entries (the sum of its four squared eigenvalues) and, for each singular value sigma of jc,
// lambda = sigma^2 + 2 delta, A's eigenvalue in that direction. In exact arithmetic the result
// keeps every direction that jc maps to zero, whatever the steps, and scales the direction of
// a sigma > 0 by (2 delta + sigma^2 r) / (sigma^2 + 2 delta) with the residual factor
// r = (1 - lambda^2 / s)^(2^8) (fewer steps where the inverse's stop test ends it early). So the
// result is within about e of the orthogonal projector onto the null space of jc only when, for
// every sigma > 0, both 2 delta / sigma^2 and r are below e. r falls below 1e-12 only when
// s / lambda^2 is below about 9.8 (log2 about 3.3): every non-zero lambda must be close to the
// largest, as for an orthogonal jc (s / lambda^2 = 4, converged after 7 steps) or a jc whose
// non-zero singular values are equal. Otherwise the result is returned as silently as the
// inverse's: for diag(1, 0.1, 1, 1) and delta 0, s / lambda^2 is about 3e4 and the second
// diagonal entry about 0.99 instead of 0; for jc = computeResonance(pglTranslate(1, 2, 3) *
// pglRotateZ(0.5) * pglScale(2, 3, 4)) and delta 1e-9 (full rank, squared singular values about
// 3.1 and 16.6, each twice, so the projector is zero) s / lambda^2 is about 60, r about 0.013, and
// the largest |entry| about 0.0094.
//
// No guard: a NaN or infinite entry or delta gives sixteen NaN, as does a zero jc with delta 0,
// or entries of jc * jc^T that overflow; when only s overflows (diag(1e100, 1, 1, 1)) the
// inverse's iterates are zero and the result is exactly the identity.
KAVREN_LANE_WIDTH inline PGL4 computeProjector(PGL4 jc, double delta) noexcept;

// x * y + epsilon * (x o y), o the entry-wise product: each entry of x.mul(y) plus
// (epsilon * x[i]) * y[i], grouped so. With epsilon 0 and finite entries it equals x.mul(y) bit
// for bit; an infinite or NaN entry makes its term NaN even then. An infinite epsilon makes
// the term NaN wherever the entry-wise product is zero (inf * 0), and infinite elsewhere.
KAVREN_LANE_WIDTH inline PGL4 deformedTensorProduct(PGL4 x, PGL4 y, double epsilon) noexcept;

// ---------------------------------------------------------------------------------------------
// Transformation builders

// diag(sx, sy, sz, 1): the parameters copied in unchanged, infinities and subnormals included,
// the other entries +0.0.
PGL4 pglScale(double sx, double sy, double sz) noexcept;

// The identity with (tx, ty, tz) in column 3 (data[12], data[13], data[14]), copied in
// unchanged.
PGL4 pglTranslate(double tx, double ty, double tz) noexcept;

// The rotation about z by `angle` radians, c = cos(angle) and s = sin(angle) with no reduction
// beforehand: data (c, s, 0, 0, -s, c, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1), -s a sign flip, so angle 0
// puts -0.0 at entry (0, 1). A positive angle turns the x axis towards the y axis. An infinite
// or NaN angle makes c and s NaN (four NaN entries); a subnormal angle gives c = 1 and s = angle.
PGL4 pglRotateZ(double angle) noexcept;

}  // namespace kavren_kernel

// The bodies of the inline matrix operations declared above.
#include "kavren_kernel/kavren_kernel_lanes.hpp"
