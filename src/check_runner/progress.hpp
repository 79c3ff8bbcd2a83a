// The progress display of terminal mode: drawn by a thread of its own while the checks run on the
// main thread, as an erasable line of standard error, so that the next writer's ensureLineStart
// takes it away before its own line.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstddef>

#include "check_runner/check.hpp"

namespace check_runner {

// One progress line for one run of `table`, from construction to destruction. While it runs, a
// drawing thread shows "[{pos}/{total}] {full name}" of the check shown with show(), cut so that
// the terminal's last column stays free (nothing at all on a terminal one column wide). It looks
// every 80 ms and draws only when the line changed or another writer took it away, each time under
// the standard-error lock.
//
// While the thread runs, SIGINT, SIGTERM and SIGHUP (those the process did not inherit ignored or
// caught) erase a drawn line and then end the process by the same signal's default action, so that
// an interrupted run leaves no progress line under the shell's prompt.
class ProgressDisplay {
 public:
  // Starts the drawing thread when a display is wanted: `standard_error_is_terminal`, and TERM
  // set, non-empty and not "dumb", for a terminal that understands carriage return and ESC[K
  // (erase to the end of the line).
  ProgressDisplay(CheckTable table, bool standard_error_is_terminal) noexcept;

  // Stops and joins the drawing thread, which erases its line when one is drawn, then gives the
  // three signals back their inherited action.
  ~ProgressDisplay();

  ProgressDisplay(const ProgressDisplay&) = delete;
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;

  // True when a display was wanted and its thread could not be started: the terminal then shows
  // nothing of the running check.
  bool failedToStart() const noexcept { return failed_to_start_; }

  // The check now running, as an index into the table. The drawer picks it up at its next draw.
  void show(std::size_t index) noexcept;

  // Shows no check until the next show(): terminal mode calls it before writing a check's report,
  // so that the drawer cannot draw between the report line and the trace that follows it (the
  // trace takes the lock place by place, not for the whole of it).
  void hide() noexcept;

 private:
  static void* drawLoop(void* display) noexcept;
  void draw() noexcept;
  void installSignalEnds() noexcept;
  void restoreSignalEnds() noexcept;

  CheckTable table_;
  bool failed_to_start_ = false;

  // The drawer is a raw pthread, not a std::thread: std::thread allocates its start state with
  // operator new and releases it on the new thread at an unknown time, which the allocation
  // counter would charge to whichever check runs then.
  pthread_t thread_{};
  bool running_ = false;  // only the constructor and the destructor change it

  pthread_mutex_t stop_mutex_ = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t stop_cond_ = PTHREAD_COND_INITIALIZER;
  bool stop_ = false;  // guarded by stop_mutex_

  std::atomic<std::size_t> shown_;

  // The check whose line is drawn, while the line stays erasable; guarded by the standard-error
  // lock.
  std::size_t drawn_index_;

  // The inherited actions of SIGINT, SIGTERM and SIGHUP, and which of them this display replaced.
  struct sigaction inherited_[3] = {};
  bool replaced_[3] = {};
};

}  // namespace check_runner
