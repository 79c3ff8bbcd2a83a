// The progress display of terminal mode: drawn by a thread of its own while the checks run on the
// main thread, as an erasable line of standard error, so that the next writer's ensureLineStart
// takes it away before its own line.
#pragma once

#include <cstddef>

#include "check_runner/check.hpp"

namespace check_runner {

// True when standard error is a terminal and TERM is set, non-empty and not "dumb": a terminal
// that understands carriage return and ESC[K (erase to the end of the line).
bool progressDisplayWanted() noexcept;

// Starts the one drawing thread for `table`. Every 80 ms it draws "[{pos}/{total}] {full name}" of
// the check shown with showProgressOf on one line, cut so that the terminal's last column stays
// free (nothing at all on a terminal one column wide), taking the standard-error lock for each
// draw. Returns false, and draws nothing, when the thread cannot be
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

}  // namespace check_runner
