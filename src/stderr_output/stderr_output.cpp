#include "stderr_output/stderr_output.hpp"

#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace stderr_output {
namespace {

// The lock word: owner's kernel thread id in the high half, recursion depth in the low half, 0
// when free. One word, so that a signal handler interrupting its own thread between "became
// owner" and "counted the depth" cannot see a half-taken lock.
constinit std::atomic<std::uint64_t> g_lock_word{0};
constexpr std::uint64_t kDepthMask = 0xffff'ffffu;

std::uint64_t ownerBits() noexcept {
  return static_cast<std::uint64_t>(static_cast<std::uint32_t>(gettid())) << 32;
}

// Meant to change only under the standard-error lock; atomic all the same, so that a writer that
// forgot the lock garbles a line, not the program.
constinit std::atomic<LineEnd> g_line_end{LineEnd::Clean};

constexpr std::string_view kEraseLine = "\r\x1b[K";

}  // namespace

StderrLock::StderrLock() noexcept {
  const std::uint64_t self = ownerBits();
  const std::uint64_t word = g_lock_word.load(std::memory_order_relaxed);
  if ((word & ~kDepthMask) == self) {
    // Only this thread (or a handler running on it, which restores the word before returning)
    // writes the word while it owns the lock, so no read-modify-write is needed.
    g_lock_word.store(word + 1, std::memory_order_relaxed);
    return;
  }
  std::uint64_t expected = 0;
  while (!g_lock_word.compare_exchange_weak(expected, self | 1, std::memory_order_acquire,
                                            std::memory_order_relaxed)) {
    expected = 0;
    // The holder writes a few lines at most; giving up the processor lets it finish even when
    // both threads share one CPU. Both sched_yield and the atomics are safe in a signal handler,
    // a std::mutex is not.
    sched_yield();
  }
}

StderrLock::~StderrLock() {
  const std::uint64_t word = g_lock_word.load(std::memory_order_relaxed);
  if ((word & kDepthMask) == 1) {
    g_lock_word.store(0, std::memory_order_release);
  } else {
    g_lock_word.store(word - 1, std::memory_order_relaxed);
  }
}

bool waitIfWouldBlock(int fd, short events) noexcept {
  if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
  const int would_block = errno;
  pollfd ready{fd, events, 0};
  for (;;) {
    if (::poll(&ready, 1, -1) >= 0) return true;
    if (errno != EINTR) break;
  }
  errno = would_block;
  return false;
}

void writeStderr(std::string_view text) noexcept {
  // Restored so that a signal handler which writes and returns leaves errno as it found it.
  const int saved_errno = errno;
  const char* next = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t written = ::write(STDERR_FILENO, next, left);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && waitIfWouldBlock(STDERR_FILENO, POLLOUT)) continue;
    if (written <= 0) break;
    next += written;
    left -= static_cast<std::size_t>(written);
  }
  if (!text.empty()) {
    g_line_end.store(text.back() == '\n' ? LineEnd::Clean : LineEnd::Open,
                     std::memory_order_relaxed);
  }
  errno = saved_errno;
}

LineEnd lineEnd() noexcept {
  return g_line_end.load(std::memory_order_relaxed);
}

void ensureLineStart() noexcept {
  switch (lineEnd()) {
    case LineEnd::Clean:
      return;
    case LineEnd::Open:
    case LineEnd::Held:
      writeStderr("\n");
      return;
    case LineEnd::Erasable:
      writeStderr(kEraseLine);
      g_line_end.store(LineEnd::Clean, std::memory_order_relaxed);
      return;
  }
}

void holdLine() noexcept {
  g_line_end.store(LineEnd::Held, std::memory_order_relaxed);
}

bool resumeHeldLine() noexcept {
  LineEnd held = LineEnd::Held;
  return g_line_end.compare_exchange_strong(held, LineEnd::Open, std::memory_order_relaxed);
}

void markLineErasable() noexcept {
  g_line_end.store(LineEnd::Erasable, std::memory_order_relaxed);
}

void eraseErasableLine() noexcept {
  if (lineEnd() == LineEnd::Erasable) ensureLineStart();
}

LineBuilder& LineBuilder::operator<<(std::string_view text) noexcept {
  // One byte always stays free for endLine.
  constexpr std::size_t kRoom = kLineCapacity - 1;
  if (text.size() > kRoom - size_ && overflow_ == Overflow::WriteOut) {
    writeStderr(view());
    size_ = 0;
    if (text.size() > kRoom) {
      writeStderr(text);
      return *this;
    }
  }
  const std::size_t n = text.size() < kRoom - size_ ? text.size() : kRoom - size_;
  std::memcpy(chars_.data() + size_, text.data(), n);
  size_ += n;
  return *this;
}

LineBuilder& LineBuilder::appendDecimal(std::uint64_t number) noexcept {
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
  return *this << std::string_view(digits, static_cast<std::size_t>(end - digits));
}

LineBuilder& LineBuilder::operator<<(Hex number) noexcept {
  char digits[16];
  const auto end = std::to_chars(digits, digits + sizeof digits, number.value, 16).ptr;
  return *this << std::string_view(digits, static_cast<std::size_t>(end - digits));
}

// The plain overload, without a format or precision: the shortest round trip. 32 characters hold
// the longest of a double ("-2.2250738585072014e-308") and of a float.
template <std::floating_point Float>
LineBuilder& LineBuilder::appendShortest(Float value) noexcept {
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  return *this << std::string_view(text, static_cast<std::size_t>(end - text));
}

LineBuilder& LineBuilder::operator<<(double value) noexcept {
  return appendShortest(value);
}

LineBuilder& LineBuilder::operator<<(float value) noexcept {
  return appendShortest(value);
}

LineBuilder& LineBuilder::count(std::uint64_t number, std::string_view singular,
                                std::string_view plural) noexcept {
  return *this << number << " " << (number == 1 ? singular : plural);
}

LineBuilder& LineBuilder::endLine() noexcept {
  // Room for one newline is kept; a second one is left out.
  if (size_ < kLineCapacity) chars_[size_++] = '\n';
  return *this;
}

ReportLine::ReportLine() noexcept {
  ensureLineStart();
}

ReportLine::ReportLine(ResumeHeldLine) noexcept : resumed_(resumeHeldLine()) {
  if (!resumed_) ensureLineStart();
}

void ReportLine::send() noexcept {
  const std::string_view built = line_.view();
  if (built.empty() || built.back() != '\n') line_.endLine();
  writeStderr(line_.view());
  line_.size_ = 0;
}

void ReportLine::sendHeld() noexcept {
  writeStderr(line_.view());
  line_.size_ = 0;
  holdLine();
}

}  // namespace stderr_output
