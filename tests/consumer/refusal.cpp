// pglFromHomogeneous applied to one set of constant rows, chosen by the macro that the compile
// test defines. The refused cases must stop the compiler; the accepted ones must compile, and
// their static_asserts pin what the accepted matrix holds.
//
// Refused: KAVREN_ROWS_ZERO (the zero matrix), KAVREN_ROWS_EQUAL (two equal rows, determinant
// exactly 0), KAVREN_ROWS_ZERO_ROW (a row of zeros), KAVREN_ROWS_NAN (a NaN entry, so a NaN
// determinant), KAVREN_ROWS_BELOW_FLOOR (diag(1, 1, 1, t), determinant exactly t, with t the
// double just below 1e-15).
// Accepted: KAVREN_ROWS_DIAG (diag(2, 3, 4, 5), determinant 120), KAVREN_ROWS_AT_FLOOR
// (diag(1, 1, 1, 1e-15): the floor itself is not singular), KAVREN_ROWS_NEGATIVE (rows 0 and 1
// of a translation swapped, determinant -1: the test is on |det|).

#include <bit>
#include <cstdint>
#include <limits>

#include "kavren_kernel/kavren_kernel.hpp"

namespace {

using kavren_kernel::PGL4;
using kavren_kernel::pglFromHomogeneous;

#if defined(KAVREN_ROWS_ZERO)
constexpr PGL4 kMatrix = pglFromHomogeneous({});
#elif defined(KAVREN_ROWS_EQUAL)
constexpr PGL4 kMatrix = pglFromHomogeneous(
    {{{1.0, 2.0, 3.0, 4.0}, {0.5, 6.0, 7.0, 8.0}, {1.0, 2.0, 3.0, 4.0}, {9.0, 1.0, 2.0, 5.0}}});
#elif defined(KAVREN_ROWS_ZERO_ROW)
constexpr PGL4 kMatrix = pglFromHomogeneous(
    {{{2.0, 0.0, 0.0, 0.0}, {0.0, 3.0, 0.0, 0.0}, {0.0, 0.0, 0.0, 0.0}, {0.0, 0.0, 0.0, 5.0}}});
#elif defined(KAVREN_ROWS_NAN)
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr PGL4 kMatrix = pglFromHomogeneous(
    {{{2.0, 0.0, 0.0, 0.0}, {0.0, 3.0, 0.0, 0.0}, {0.0, 0.0, 4.0, kNaN}, {0.0, 0.0, 0.0, 5.0}}});
#elif defined(KAVREN_ROWS_BELOW_FLOOR)
// The double next below 1e-15 (bits 0x3CD203AF9EE75615), spelled exactly.
constexpr double kBelowFloor = 0x1.203af9ee75615p-50;
static_assert(kBelowFloor < 1e-15);
constexpr PGL4 kMatrix = pglFromHomogeneous({{{1.0, 0.0, 0.0, 0.0},
                                              {0.0, 1.0, 0.0, 0.0},
                                              {0.0, 0.0, 1.0, 0.0},
                                              {0.0, 0.0, 0.0, kBelowFloor}}});
#elif defined(KAVREN_ROWS_DIAG)
constexpr PGL4 kMatrix = pglFromHomogeneous(
    {{{2.0, 0.0, 0.0, 0.0}, {0.0, 3.0, 0.0, 0.0}, {0.0, 0.0, 4.0, 0.0}, {0.0, 0.0, 0.0, 5.0}}});
static_assert(kMatrix.data[0] == 2.0 && kMatrix.data[5] == 3.0 && kMatrix.data[10] == 4.0 &&
              kMatrix.data[15] == 5.0);
static_assert(kMatrix.det() == 120.0);
#elif defined(KAVREN_ROWS_AT_FLOOR)
static_assert(std::bit_cast<std::uint64_t>(1e-15) == 0x3CD203AF9EE75616);
constexpr PGL4 kMatrix = pglFromHomogeneous(
    {{{1.0, 0.0, 0.0, 0.0}, {0.0, 1.0, 0.0, 0.0}, {0.0, 0.0, 1.0, 0.0}, {0.0, 0.0, 0.0, 1e-15}}});
static_assert(kMatrix.det() == 1e-15);
#elif defined(KAVREN_ROWS_NEGATIVE)
constexpr PGL4 kMatrix = pglFromHomogeneous(
    {{{0.0, 1.0, 0.0, 7.0}, {1.0, 0.0, 0.0, 6.0}, {0.0, 0.0, 1.0, 8.0}, {0.0, 0.0, 0.0, 1.0}}});
// Entry (row, col) at data[col * 4 + row], signed zeros as written.
static_assert(kMatrix.data[1] == 1.0 && kMatrix.data[4] == 1.0 && kMatrix.data[12] == 7.0 &&
              kMatrix.data[13] == 6.0 && kMatrix.data[14] == 8.0);
static_assert(kMatrix.det() == -1.0);
#else
#error "define one KAVREN_ROWS_ case"
#endif

}  // namespace

// Keeps kMatrix used in every case.
double firstEntry() {
  return kMatrix.data[0];
}
