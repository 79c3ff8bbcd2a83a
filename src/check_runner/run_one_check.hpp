// The fresh state of one check: its random state, the log and allocation counters, and the
// outcome that one run from that state produced. Terminal mode and server mode both run every
// check through runOneCheck, so a check sees the same start in either.
#pragma once

#include <cstdint>

#include "check_runner/check.hpp"

namespace check_runner {

// What became of a check, said once.
enum class Verdict : std::uint8_t {
  Passed,   // it returned success
  Failed,   // it returned an error other than SkipCheck
  Skipped,  // it returned SkipCheck
};

// What one run of one check produced. Leaks and logged errors stand beside the verdict: a
// passing check may leak, a failing one may log.
struct CheckOutcome {
  Verdict verdict = Verdict::Passed;
  // The error that failed the check; only meaningful when the verdict is Failed.
  CheckError error = CheckError::TestUnexpectedResult;
  bool leaked = false;              // allocations were still outstanding when the check returned
  std::uint32_t errors_logged = 0;  // error-level lines written through the runner's log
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

}  // namespace check_runner
