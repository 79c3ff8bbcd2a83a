// Server mode: the check runner driven by a build system over standard input and output.
#pragma once

#include <cstdint>

#include "check_runner/check.hpp"

namespace check_runner {

// Serves `table` over the descriptors `in_fd` and `out_fd` until an exit request (returns 0) or
// bad input from the peer (writes a clear message to standard error and returns 1).
int runServerMode(CheckTable table, int in_fd, int out_fd, std::uint32_t seed);

}  // namespace check_runner
