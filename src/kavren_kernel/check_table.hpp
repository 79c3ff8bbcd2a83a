// The kernel's table of named property checks, in the order the check runner runs them.
#pragma once

#include "check_runner/check.hpp"

namespace kavren_kernel {

// The 19 checks; each full name is "kavren_kernel.test." followed by the check's short name.
check_runner::CheckTable checkTable() noexcept;

}  // namespace kavren_kernel
