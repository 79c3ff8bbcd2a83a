// The check table's full names, byte for byte and in table order: the runner announces, reports
// and serves every check under this name, so a changed byte is a changed interface.
//
// Characters outside ASCII are spelled as their UTF-8 bytes, so that neither the encoding of this
// file nor a look-alike character (a hyphen for the minus sign) can slip in. Each escape ends its
// string literal, since a hex escape would swallow a following hex digit.

#include <gtest/gtest.h>

#include <cstddef>
#include <iterator>
#include <string_view>

#include "check_runner/check.hpp"
#include "kavren_kernel/check_table.hpp"

namespace {

constexpr std::string_view kPrefix = "kavren_kernel.test.";

constexpr std::string_view kFullNames[] = {
    "kavren_kernel.test.HomVec4: constructors and cartesian dehomogenization",
    "kavren_kernel.test.HomVec4: normalization on S\xC2\xB3",  // U+00B3
    "kavren_kernel.test.HomVec4: dot product and isSamePoint",
    "kavren_kernel.test.HomVec4: antipodal check Z/2Z",
    "kavren_kernel.test.HomVec4: affine card selection",
    "kavren_kernel.test.Fubini-Study distance: known values",
    "kavren_kernel.test.PGL4: identity action",
    "kavren_kernel.test.PGL4: determinant",
    "kavren_kernel.test.PGL4: translation and scale",
    "kavren_kernel.test.PGL4: Newton-Schulz inverse",
    // U+2192, U+2248
    "kavren_kernel.test.PGL4: normalizeDet \xE2\x86\x92"
    " det \xE2\x89\x88"
    " 1",
    "kavren_kernel.test.PGL4: rotation preserves norm",
    "kavren_kernel.test.SIMD: dot4 and normalize",
    "kavren_kernel.test.CORDIC inverse sqrt",
    // U+2212, U+1D40
    "kavren_kernel.test.Resonance J = A \xE2\x88\x92"
    " A\xE1\xB5\x80"
    " is antisymmetric",
    // U+03A0, U+039B, U+00B2
    "kavren_kernel.test.Projector \xCE\xA0"
    "_\xCE\x9B"
    " is idempotent: \xCE\xA0"
    "\xC2\xB2"
    " = \xCE\xA0",
    // U+03B5
    "kavren_kernel.test.Deformed tensor product: \xCE\xB5"
    "=0 is standard mul",
    "kavren_kernel.test.w_from_distance / s_from_W round-trip",
    "kavren_kernel.test.PGL4 comptime: pglFromHomogeneous rejects singular",
};

TEST(CheckTable, NineteenEntriesWithTheirFullNamesInOrder) {
  const check_runner::CheckTable table = kavren_kernel::checkTable();
  static_assert(std::size(kFullNames) == 19);
  ASSERT_EQ(19u, table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "position " << i + 1);
    EXPECT_EQ(kFullNames[i], table[i].full_name);
    EXPECT_TRUE(table[i].full_name.starts_with(kPrefix));
    EXPECT_NE(nullptr, table[i].run);
  }
}

}  // namespace
