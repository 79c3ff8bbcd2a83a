// The runner's side of standard error in terminal mode: the progress display drawn by a thread of
// its own while the checks run on the main thread, and the rule that every report line starts at
// the beginning of a clean line.
//
// Every function here that writes expects the caller to hold the standard-error lock, except
// startProgressDisplay and stopProgressDisplay, which take it themselves.
#pragma once

#include <cstddef>

#include "check_runner/check.hpp"

namespace check_runner {

// True when standard error is a terminal and TERM is set, non-empty and not "dumb": a terminal
// that understands carriage return and ESC[K (erase to the end of the line).
bool progressDisplayWanted() noexcept;

// Starts the one drawing thread for `table`. Every 80 ms it draws "[{pos}/{total}] {full name}" of
// the check shown with showProgressOf on one line, cut to the terminal's width, taking the
// standard-error lock for each draw. Returns false, and draws nothing, when the thread cannot be
// started or a display is already running.
bool startProgressDisplay(CheckTable table) noexcept;

// The check now running, as an index into the table. The drawer picks it up at its next draw.
void showProgressOf(std::size_t index) noexcept;

// Shows no check until the next showProgressOf: the runner calls it before writing a check's
// report, so that the drawer cannot draw between the report line and the trace that follows it
// (the trace is written without the lock).
void hideProgress() noexcept;

// Stops and joins the drawing thread; the progress line is cleared when one is drawn. Does nothing
// when no display runs.
void stopProgressDisplay() noexcept;

// Makes the next write to standard error begin a clean line: ends a pending report prefix with a
// newline, or erases the drawn progress line ("\r" then ESC[K). The caller holds the
// standard-error lock. Every writer of lines during a check (assertions, log) calls it, so that no
// line is glued to the progress text or to the runner's "{pos}/{total} {name}..." prefix.
void ensureLineStart() noexcept;

// The runner wrote "{pos}/{total} {name}..." without a newline and means to finish the line with
// the check's outcome. The caller holds the standard-error lock.
void notePendingReportPrefix() noexcept;

// True when the prefix noted last is still the end of the output, so that the outcome may follow
// on the same line; clears the note. The caller holds the standard-error lock.
bool takePendingReportPrefix() noexcept;

}  // namespace check_runner
