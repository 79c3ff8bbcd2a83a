// The checks that both fixture programs hold, the runner's (runner_fixture.cpp) and the server's
// (tests/server/server_helper.cpp): one that passes, one that declines to run and one that leaks.
// Each program puts them in tables of its own, beside checks of its own.
#pragma once

#include "check_runner/check.hpp"

namespace fixture_checks {

// Passes: one truth assertion that holds.
check_runner::CheckResult passes();

// Declines to run, so that the runner counts it as skipped.
check_runner::CheckResult skips();

// Passes, leaving one allocation outstanding per run. The allocations stay reachable, so that the
// runner counts them while LeakSanitizer, in the sanitized build, sees nothing lost.
check_runner::CheckResult leaks();

}  // namespace fixture_checks
