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
#include "stderr_output/stderr_output.hpp"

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

// The check whose line is drawn, while the line stays erasable; guarded by the standard-error
// lock.
constinit std::size_t g_drawn_index = kNoCheck;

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
  using stderr_output::LineEnd;
  const stderr_output::StderrLock lock;
  const std::size_t index = g_shown.load(std::memory_order_relaxed);
  if (index == kNoCheck || index >= g_table.size()) return;
  const bool drawn = stderr_output::lineEnd() == LineEnd::Erasable;
  if (drawn && g_drawn_index == index) return;

  stderr_output::LineBuilder text;
  text << "[" << index + 1 << "/" << g_table.size() << "] " << g_table[index].full_name;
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
  g_drawn_index = index;
}

void* drawLoop(void*) {
  // A stack overflow of the drawer is reported like one of the checks.
  const fatal_error::ThreadFaultStack fault_stack;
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
  const stderr_output::StderrLock lock;
  stderr_output::eraseErasableLine();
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

}  // namespace check_runner
