// The start and the end of every report of the fatal-error path, a panic's and a fault signal's
// alike: what must hold before its first line is written, how that line begins, and how the
// process then dies.
#pragma once

#include "stderr_output/stderr_output.hpp"

namespace fatal_error {

// Signal-safe: no allocation, no lock but standard error's.
// Called before a report's first line: a program that uses the kernel alone has no SIGPIPE or
// SIGXFSZ handler, and a report written to a closed pipe, or to a file past RLIMIT_FSIZE, must
// still end in SIGABRT rather than in the signal of its first write; blocked, the signal stays
// pending and the write fails with EPIPE or EFBIG.
void blockWriteSignals() noexcept;

// Signal-safe: no allocation, no lock but standard error's.
// Every report's first line starts "thread {tid}", to which the caller adds the rest. As a
// ReportLine it begins a line of its own even when it interrupts a report line that the runner
// has begun but not ended ("3/19 name..." before the check runs), or the progress display.
void beginReport(stderr_output::ReportLine& line) noexcept;

// Signal-safe: no allocation, no lock but standard error's.
// The end of every fatal path: the process dies of SIGABRT, whatever SIGABRT handler or mask the
// checks or a library have set.
[[noreturn]] void abortProcess() noexcept;

}  // namespace fatal_error
