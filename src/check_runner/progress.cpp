#include "check_runner/progress.hpp"

#include <pthread.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "fatal_error/fatal_error.hpp"

namespace check_runner {
namespace {

constexpr std::size_t kNoCheck = std::numeric_limits<std::size_t>::max();
constexpr long kDrawIntervalNanoseconds = 80'000'000;

// The drawer is a raw pthread, not a std::thread: std::thread allocates its start state with
// operator new and releases it on the new thread at an unknown time, which the allocation counter
// would charge to whichever check runs then.
pthread_t g_thread;
bool g_running = false;  // only the main thread starts and stops the display

pthread_mutex_t g_stop_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_stop_cond = PTHREAD_COND_INITIALIZER;
bool g_stop = false;  // guarded by g_stop_mutex

CheckTable g_table;  // written before the drawer starts, read-only while it runs
constinit std::atomic<std::size_t> g_shown{kNoCheck};

// The two kinds of unfinished line. Meant to change only under the standard-error lock; atomic
// all the same, so that a writer that forgot the lock garbles a line, not the program.
constinit std::atomic<bool> g_progress_drawn{false};
constinit std::size_t g_drawn_index = kNoCheck;  // guarded by the standard-error lock
constinit std::atomic<bool> g_pending_prefix{false};

std::size_t decimalDigits(std::size_t value) noexcept {
  std::size_t n = 1;
  while (value >= 10) {
    value /= 10;
    ++n;
  }
  return n;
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

void drawProgress() noexcept {
  const fatal_error::StderrLock lock;
  const std::size_t index = g_shown.load(std::memory_order_relaxed);
  if (index == kNoCheck || index >= g_table.size()) return;
  if (g_progress_drawn.load(std::memory_order_relaxed) && g_drawn_index == index) return;

  const std::size_t pos = index + 1;
  const std::size_t total = g_table.size();
  std::string_view name = g_table[index].full_name;
  // The last column stays free: writing into it makes some terminals wrap at once, and the
  // erase would then clear only the new, empty row.
  if (const std::size_t columns = terminalColumns(); columns != 0) {
    const std::size_t prefix = decimalDigits(pos) + decimalDigits(total) + 4;  // "[/] "
    name = prefix + 1 < columns ? leadingColumns(name, columns - 1 - prefix) : std::string_view();
  }
  fatal_error::writeStderr("\r[");
  fatal_error::writeStderrNumber(pos);
  fatal_error::writeStderr("/");
  fatal_error::writeStderrNumber(total);
  fatal_error::writeStderr("] ");
  fatal_error::writeStderr(name);
  // Erases what a longer name drawn before left to the right.
  fatal_error::writeStderr("\x1b[K");
  g_progress_drawn.store(true, std::memory_order_relaxed);
  g_drawn_index = index;
}

void* drawLoop(void*) {
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  pthread_mutex_lock(&g_stop_mutex);
  for (;;) {
    deadline.tv_nsec += kDrawIntervalNanoseconds;
    if (deadline.tv_nsec >= 1'000'000'000) {
      deadline.tv_nsec -= 1'000'000'000;
      ++deadline.tv_sec;
    }
    // The first draw waits one interval too, so a run that ends at once does not flicker.
    while (!g_stop) {
      if (pthread_cond_clockwait(&g_stop_cond, &g_stop_mutex, CLOCK_MONOTONIC, &deadline) != 0) {
        break;  // timed out
      }
    }
    if (g_stop) break;
    pthread_mutex_unlock(&g_stop_mutex);
    drawProgress();
    pthread_mutex_lock(&g_stop_mutex);
  }
  pthread_mutex_unlock(&g_stop_mutex);
  const fatal_error::StderrLock lock;
  if (g_progress_drawn.exchange(false, std::memory_order_relaxed)) {
    fatal_error::writeStderr("\r\x1b[K");
  }
  return nullptr;
}

}  // namespace

bool progressDisplayWanted() noexcept {
  if (isatty(STDERR_FILENO) != 1) return false;
  const char* term = std::getenv("TERM");
  return term != nullptr && *term != '\0' && std::string_view(term) != "dumb";
}

bool startProgressDisplay(CheckTable table) noexcept {
  if (g_running) return false;
  g_table = table;
  g_shown.store(kNoCheck, std::memory_order_relaxed);
  g_stop = false;
  if (pthread_create(&g_thread, nullptr, drawLoop, nullptr) != 0) return false;
  g_running = true;
  return true;
}

void showProgressOf(std::size_t index) noexcept {
  g_shown.store(index, std::memory_order_relaxed);
}

void hideProgress() noexcept {
  g_shown.store(kNoCheck, std::memory_order_relaxed);
}

void stopProgressDisplay() noexcept {
  if (!g_running) return;
  pthread_mutex_lock(&g_stop_mutex);
  g_stop = true;
  pthread_cond_signal(&g_stop_cond);
  pthread_mutex_unlock(&g_stop_mutex);
  pthread_join(g_thread, nullptr);
  g_running = false;
  g_shown.store(kNoCheck, std::memory_order_relaxed);
}

void ensureLineStart() noexcept {
  if (g_pending_prefix.exchange(false, std::memory_order_relaxed)) fatal_error::writeStderr("\n");
  if (g_progress_drawn.exchange(false, std::memory_order_relaxed)) {
    fatal_error::writeStderr("\r\x1b[K");
  }
}

void notePendingReportPrefix() noexcept {
  g_pending_prefix.store(true, std::memory_order_relaxed);
}

bool takePendingReportPrefix() noexcept {
  return g_pending_prefix.exchange(false, std::memory_order_relaxed);
}

}  // namespace check_runner
