#include "check_runner/progress.hpp"

#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <iterator>
#include <limits>
#include <string_view>

#include "fatal_error/fault_signals.hpp"
#include "stderr_output/stderr_output.hpp"

namespace check_runner {
namespace {

constexpr std::size_t kNoCheck = std::numeric_limits<std::size_t>::max();
constexpr long kDrawIntervalNanoseconds = 80'000'000;

// The signals that end an interrupted run, in the order of ProgressDisplay's inherited_.
constexpr int kEndingSignals[3] = {SIGINT, SIGTERM, SIGHUP};

sigset_t endingSignalSet() noexcept {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : kEndingSignals) sigaddset(&set, signal);
  return set;
}

bool displayWanted(bool standard_error_is_terminal) noexcept {
  if (!standard_error_is_terminal) return false;
  const char* term = std::getenv("TERM");
  return term != nullptr && *term != '\0' && std::string_view(term) != "dumb";
}

// Runs in a signal handler: async-signal-safe, no allocation, no lock but standard error's.
// Erases the progress line under the standard-error lock and dies by `signal` while still holding
// it, so that the drawer cannot draw again in between. The drawing thread blocks these signals,
// so this runs on a thread that is not in the middle of a draw; the lock is recursive, so a main
// thread interrupted inside a report line of its own still gets through (its line is then not
// erasable, and stays as it is).
void eraseAndEndBy(int signal) noexcept {
  const stderr_output::StderrLock lock;
  stderr_output::eraseErasableLine();
  struct sigaction default_action = {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(signal, &default_action, nullptr);
  // The handler runs with `signal` blocked: unblocked, the raise ends the process inside raise,
  // with the lock still held, instead of after the handler has let the lock go.
  sigset_t just_this;
  sigemptyset(&just_this);
  sigaddset(&just_this, signal);
  pthread_sigmask(SIG_UNBLOCK, &just_this, nullptr);
  raise(signal);
}

// The longest leading part of `text` that takes at most `columns` code points, cut before a
// UTF-8 lead byte so that no character is split. Counts one column per code point, which is
// right for the names this runner shows.
std::string_view leadingColumns(std::string_view text, std::size_t columns) noexcept {
  std::size_t starts = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool continuation = (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
    if (!continuation && ++starts > columns) return text.substr(0, i);
  }
  return text;
}

// 0 when the width is not known, and then nothing is cut.
std::size_t terminalColumns() noexcept {
  winsize size{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

}  // namespace

ProgressDisplay::ProgressDisplay(CheckTable table, bool standard_error_is_terminal) noexcept
    : table_(table), shown_(kNoCheck), drawn_index_(kNoCheck) {
  if (!displayWanted(standard_error_is_terminal)) return;
  // Before the thread starts, so that no line is ever drawn that an interrupt would leave behind.
  installSignalEnds();
  // The drawer inherits the three signals blocked, so that an interrupt is taken on another
  // thread, never in the middle of a draw.
  const sigset_t ending = endingSignalSet();
  sigset_t previous_mask;
  pthread_sigmask(SIG_BLOCK, &ending, &previous_mask);
  const int started = pthread_create(&thread_, nullptr, drawLoop, this);
  pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  if (started != 0) {
    restoreSignalEnds();
    failed_to_start_ = true;
    return;
  }
  running_ = true;
}

ProgressDisplay::~ProgressDisplay() {
  if (!running_) return;
  pthread_mutex_lock(&stop_mutex_);
  stop_ = true;
  pthread_cond_signal(&stop_cond_);
  pthread_mutex_unlock(&stop_mutex_);
  pthread_join(thread_, nullptr);
  restoreSignalEnds();
}

void ProgressDisplay::show(std::size_t index) noexcept {
  shown_.store(index, std::memory_order_relaxed);
}

void ProgressDisplay::hide() noexcept {
  shown_.store(kNoCheck, std::memory_order_relaxed);
}

void ProgressDisplay::installSignalEnds() noexcept {
  struct sigaction action = {};
  action.sa_handler = eraseAndEndBy;
  action.sa_mask = endingSignalSet();
  for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
    if (sigaction(kEndingSignals[i], nullptr, &inherited_[i]) != 0) continue;
    // An ignored signal stays ignored (nohup, a background job), and a handler of the program's
    // own stays its own.
    if ((inherited_[i].sa_flags & SA_SIGINFO) != 0 || inherited_[i].sa_handler != SIG_DFL) {
      continue;
    }
    replaced_[i] = sigaction(kEndingSignals[i], &action, nullptr) == 0;
  }
}

void ProgressDisplay::restoreSignalEnds() noexcept {
  for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
    if (replaced_[i]) (void)sigaction(kEndingSignals[i], &inherited_[i], nullptr);
    replaced_[i] = false;
  }
}

void ProgressDisplay::draw() noexcept {
  using stderr_output::LineEnd;
  const stderr_output::StderrLock lock;
  const std::size_t index = shown_.load(std::memory_order_relaxed);
  if (index == kNoCheck || index >= table_.size()) return;
  const bool drawn = stderr_output::lineEnd() == LineEnd::Erasable;
  if (drawn && drawn_index_ == index) return;

  stderr_output::LineBuilder text;
  text << "[" << index + 1 << "/" << table_.size() << "] " << table_[index].full_name;
  std::string_view shown = text.view();
  // The last column stays free: writing into it makes some terminals wrap at once, and the
  // erase would then clear only the new, empty row. A terminal narrower than "[{pos}/{total}] "
  // gets the count cut too.
  if (const std::size_t columns = terminalColumns(); columns != 0) {
    shown = leadingColumns(shown, columns - 1);
    if (shown.empty()) return;
  }
  // Text that another writer left open keeps its line; a drawing before replaces its own.
  if (!drawn) stderr_output::ensureLineStart();
  stderr_output::LineBuilder line;
  // ESC[K erases what a longer name drawn before left to the right.
  line << "\r" << shown << "\x1b[K";
  stderr_output::writeStderr(line.view());
  stderr_output::markLineErasable();
  drawn_index_ = index;
}

void* ProgressDisplay::drawLoop(void* display_address) noexcept {
  ProgressDisplay& display = *static_cast<ProgressDisplay*>(display_address);
  // A stack overflow of the drawer is reported like one of the checks.
  const fatal_error::ThreadFaultStack fault_stack;
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  pthread_mutex_lock(&display.stop_mutex_);
  for (;;) {
    deadline.tv_nsec += kDrawIntervalNanoseconds;
    if (deadline.tv_nsec >= 1'000'000'000) {
      deadline.tv_nsec -= 1'000'000'000;
      ++deadline.tv_sec;
    }
    // The first draw waits one interval too, so a run that ends at once does not flicker.
    while (!display.stop_) {
      if (pthread_cond_clockwait(&display.stop_cond_, &display.stop_mutex_, CLOCK_MONOTONIC,
                                 &deadline) != 0) {
        break;  // timed out
      }
    }
    if (display.stop_) break;
    pthread_mutex_unlock(&display.stop_mutex_);
    display.draw();
    pthread_mutex_lock(&display.stop_mutex_);
  }
  pthread_mutex_unlock(&display.stop_mutex_);
  const stderr_output::StderrLock lock;
  stderr_output::eraseErasableLine();
  return nullptr;
}

}  // namespace check_runner
