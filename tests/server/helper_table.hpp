// The names of the helper program's check table, shared by the helper and the tests that speak to
// it, in table order. The outcomes each check must produce are spelled out by the tests alone.
#pragma once

#include <array>
#include <string_view>

namespace server_test {

inline constexpr std::array<std::string_view, 7> kHelperNames = {
    "kavren_kernel.test.passes: 1 + 1 = 2",
    "kavren_kernel.test.Projector Π_Λ is idempotent: Π² = Π",
    "kavren_kernel.test.fails: expectTrue(false)",
    "kavren_kernel.test.skips: declines to run",
    "kavren_kernel.test.leaks: new without delete",
    "kavren_kernel.test.logs an error",
    "kavren_kernel.test.passes after the others: ε ≤ 2⁻⁵²",
};

}  // namespace server_test
