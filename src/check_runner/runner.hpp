// The check runner: runs a check table in terminal mode or serves it to a build system, and turns
// the outcomes into the process's exit status.
#pragma once

#include <cstdint>
#include <optional>

#include "check_runner/check.hpp"

namespace check_runner {

// What one run of one check produced.
struct CheckOutcome {
  bool failed = false;
  bool skipped = false;
  bool leaked = false;                // allocations were still outstanding when the check returned
  std::uint32_t errors_logged = 0;    // error-level lines written through the runner's log
  std::optional<CheckError> error;    // the error the check returned, if any
};

// Runs `entry` once from the fresh state: allocation and log counters reset, the check's random
// state re-seeded with `seed`. A failed check's report (error name and trace) is the caller's.
CheckOutcome runOneCheck(const CheckEntry& entry, std::uint32_t seed, CheckResult* result_out);

// The program's whole life after start-up: parses the command line, prepares the process (stack
// limit, fault handlers), and runs `table` in terminal or server mode. Returns the exit status.
int runMain(CheckTable table, int argc, char** argv);

}  // namespace check_runner
