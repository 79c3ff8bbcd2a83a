// Terminal mode: the whole check table run on the calling thread, its report and summary on
// standard error, and the progress display while it runs.
#pragma once

#include <cstdint>

#include "check_runner/check.hpp"

namespace check_runner {

// Runs the checks in table order on the calling thread, each from the fresh state seeded with
// `seed`; a failure does not stop the run. When standard error is not a terminal, each check gets
// the line
//   "{pos}/{total} {full name}...{OK|FAIL ({error name})|SKIP}[, LEAK][, logged {n} error(s)]"
// whose prefix is written before the check runs (if the check writes lines of its own, the line is
// written again whole after them). On a terminal only the lines of failed, skipped, leaking or
// error-logging checks appear, and a progress line shows the running check where TERM allows it;
// where the progress display was wanted but could not start, every check gets its line as off a
// terminal, so that the running check is still named. A failed check's line is followed by its
// trace. Last comes
//   "{passed} passed, {failed} failed, {skipped} skipped\n"
// then "{n} checks leaked memory\n" and "{n} errors were logged\n" when not 0 ("1 check leaked
// memory", "1 error was logged": every count printed takes the singular for 1 only). Returns 0
// when no check failed, leaked or logged an error, else 1.
int runTerminalMode(CheckTable table, std::uint32_t seed) noexcept;

}  // namespace check_runner
