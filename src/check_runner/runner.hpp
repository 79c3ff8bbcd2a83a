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
  bool leaked = false;              // allocations were still outstanding when the check returned
  std::uint32_t errors_logged = 0;  // error-level lines written through the runner's log
  std::optional<CheckError> error;  // the error the check returned, if any
};

// Runs `entry` once from the fresh state: the check's random state re-seeded with `seed`, the log
// and allocation counters reset (the allocation counter last, so that nothing of the runner's own
// is counted). The check counts as leaked when allocations are outstanding right after it returns,
// whatever its result. A SkipCheck error makes it skipped, any other error failed. Stores the
// check's result in *result_out when given; a failed check's report (error name and trace) is the
// caller's.
CheckOutcome runOneCheck(const CheckEntry& entry, std::uint32_t seed, CheckResult* result_out);

// The next number of the running check's random state, a splitmix64 stream that runOneCheck
// re-seeds from its seed before every check, so that a check sees the same numbers whatever ran
// before it. For the thread that runs the check only.
std::uint32_t checkRandom() noexcept;

// The program's whole life, in this order: start-up, which raises the soft stack limit towards
// 16 MiB (never above the hard limit, never lowering it) and installs the fault handlers, before
// anything is written; then parses the command line (a refused argument: a message on standard
// error and status 1), and runs `table` in server mode for "--listen=-", else in terminal mode.
// Returns the exit status.
//
// Terminal mode runs the checks in table order on the calling thread; a failure does not stop the
// run. When standard error is not a terminal, each check gets the line
//   "{pos}/{total} {full name}...{OK|FAIL ({error name})|SKIP}[, LEAK][, logged {n} error(s)]"
// whose prefix is written before the check runs (if the check writes lines of its own, the line is
// written again whole after them). On a terminal only the lines of failed, skipped, leaking or
// error-logging checks appear, and a progress line shows the running check where TERM allows it.
// A failed check's line is followed by its trace. Last comes
//   "{passed} passed, {failed} failed, {skipped} skipped\n"
// then "{n} checks leaked memory\n" and "{n} errors were logged\n" when not 0 ("1 check leaked
// memory", "1 error was logged": every count printed takes the singular for 1 only). Status 0 when
// no check failed, leaked or logged an error, else 1.
int runMain(CheckTable table, int argc, char** argv);

}  // namespace check_runner
