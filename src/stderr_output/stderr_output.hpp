// Standard error, the one channel that every report of the program goes to: the process-wide lock
// under which lines are written, the state of the line that the output ends in, a fixed-size line
// builder, and the write loop.
//
// Nothing here allocates or takes a lock other than the standard-error lock itself, so all of it
// also works in a signal handler and while the heap is broken.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace stderr_output {

// Holds the process-wide standard-error lock for its lifetime. The lock is recursive per thread,
// so a report written while the same thread already holds it (a fault inside a report, a panic
// inside an assertion's output) does not deadlock. Built on atomics and sched_yield, so a signal
// handler may take it.
class StderrLock {
 public:
  StderrLock() noexcept;
  ~StderrLock();
  StderrLock(const StderrLock&) = delete;
  StderrLock& operator=(const StderrLock&) = delete;
};

// Writes all of `text` to standard error, retrying on EINTR and short writes; a descriptor left
// non-blocking by the parent that fails with EAGAIN is waited for with poll(2). Gives up on any
// other failure (EPIPE, a closed descriptor, a full disk): there is nowhere left to report to.
// Leaves errno as it found it. Takes no lock: the caller holds the standard-error lock for as long
// as its line must stay whole.
void writeStderr(std::string_view text) noexcept;

// For a read or write on `fd` that just failed: true when it failed only because it would have
// blocked (EAGAIN, on a descriptor the process inherited in non-blocking mode) and poll(2) has
// since seen `fd` ready for `events` (POLLIN or POLLOUT), hung up or failed, so that the caller
// retries and the retry tells which. False for any other failure, which errno still names.
bool waitIfWouldBlock(int fd, short events) noexcept;

// ---- The line the output ends in ---------------------------------------------------------------
//
// Every report line starts at the beginning of a clean line, whoever wrote last. Each write through
// writeStderr leaves the state Clean or Open by its last byte; the two other states are set by the
// writer that leaves a line open on purpose. Read and changed under the standard-error lock.

enum class LineEnd : std::uint8_t {
  Clean,     // nothing written yet, or the last byte written ended a line
  Open,      // the last write left text without its newline
  Held,      // an open line that its writer means to finish itself (holdLine)
  Erasable,  // a line drawn to be replaced, as the progress display's (markLineErasable)
};

LineEnd lineEnd() noexcept;

// Makes the next write begin a clean line: ends an open or held line with "\n", takes an erasable
// one away with "\r" and ESC[K (erase to the end of the line). Writes nothing on a clean line.
void ensureLineStart() noexcept;

// The line just written is open and its writer will finish it, unless another writer ends it
// first: then resumeHeldLine tells the writer to start it again.
void holdLine() noexcept;

// True when the line held last is still the end of the output: it is then open again, for its
// writer to go on with. False when another write has come since.
bool resumeHeldLine() noexcept;

// The line just written is a drawing that the next writer may take away: ensureLineStart erases
// it instead of ending it.
void markLineErasable() noexcept;

// Erases the line when it is erasable, and leaves any other line as it is.
void eraseErasableLine() noexcept;

// ---- The line builder --------------------------------------------------------------------------

// Room for a line: the longest report line of the runner, a fault report's first line, a server
// message. One byte of it stays free for endLine's newline.
inline constexpr std::size_t kLineCapacity = 512;

// A number to be written in hexadecimal, without prefix.
struct Hex {
  std::uint64_t value;
};

// Builds one line in a fixed buffer on the caller's stack, so that the line goes out in one write
// and a line written by another thread or a signal handler cannot land inside it. Text that does
// not fit is left out: a LineBuilder is for text handed on as a whole. A line of any length that
// must arrive whole is a ReportLine, which makes room by writing out.
class LineBuilder {
 public:
  LineBuilder() noexcept = default;

  LineBuilder& operator<<(std::string_view text) noexcept;
  LineBuilder& operator<<(Hex number) noexcept;

  // In decimal.
  template <std::unsigned_integral Number>
  requires(!std::same_as<Number, bool>) LineBuilder& operator<<(Number number) noexcept {
    return appendDecimal(number);
  }

  // The shortest text that reads back as the same value of the argument's own type, as the plain
  // std::to_chars overload writes it ("1.5", "-0", "inf", "nan", "1e-07").
  LineBuilder& operator<<(double value) noexcept;
  LineBuilder& operator<<(float value) noexcept;

  // "{number} {singular}" when `number` is 1, else "{number} {plural}": the one rule for every
  // count the program prints, e.g. count(n, "check leaked", "checks leaked").
  LineBuilder& count(std::uint64_t number, std::string_view singular,
                     std::string_view plural) noexcept;

  // Appends the final "\n", for which room is always kept.
  LineBuilder& endLine() noexcept;

  // What was built and not yet written out.
  std::string_view view() const noexcept { return {chars_.data(), size_}; }

 private:
  friend class ReportLine;

  // What becomes of text that does not fit.
  enum class Overflow : std::uint8_t {
    Cut,       // left out
    WriteOut,  // the line built so far is written to standard error to make room; only a
               // ReportLine, which holds the standard-error lock, builds so
  };

  explicit LineBuilder(Overflow overflow) noexcept : overflow_(overflow) {}

  LineBuilder& appendDecimal(std::uint64_t number) noexcept;
  template <std::floating_point Float>
  LineBuilder& appendShortest(Float value) noexcept;

  Overflow overflow_ = Overflow::Cut;
  std::size_t size_ = 0;
  std::array<char, kLineCapacity> chars_;
};

// ---- Report lines -------------------------------------------------------------------------------

// Chooses ReportLine's constructor that goes on with a held line.
struct ResumeHeldLine {};

// One report line, written whole: holds the standard-error lock from construction to
// destruction, begins at the start of a clean line, and is built in place, then written by
// send(). Text beyond the fixed buffer is written out ahead under the same lock, so a line of any
// length arrives in order and unbroken by other writers, and in one write whenever it fits.
// Nothing is written without send(). The lock is recursive, so a report written while this thread
// already holds it (a stack trace inside a fault report) works the same. Signal-safe: no
// allocation, no lock but the standard-error lock.
class ReportLine {
 public:
  // Ends an open or held line, or takes an erasable one away, first (ensureLineStart).
  ReportLine() noexcept;

  // Goes on with the line held last when it is still the end of the output (resumed() is then
  // true); otherwise begins a clean line as the plain constructor does.
  explicit ReportLine(ResumeHeldLine) noexcept;

  ReportLine(const ReportLine&) = delete;
  ReportLine& operator=(const ReportLine&) = delete;

  // Whether the constructor went on with a held line.
  bool resumed() const noexcept { return resumed_; }

  template <typename Text>
  ReportLine& operator<<(const Text& text) noexcept {
    line_ << text;
    return *this;
  }

  // As LineBuilder::count.
  ReportLine& count(std::uint64_t number, std::string_view singular,
                    std::string_view plural) noexcept {
    line_.count(number, singular, plural);
    return *this;
  }

  // The text built so far, for a function that appends to any LineBuilder.
  LineBuilder& builder() noexcept { return line_; }

  // Writes what was built, ended by "\n" unless it already ends so; the lock stays held until
  // destruction, so what the caller writes next follows without another writer between.
  void send() noexcept;

  // Writes what was built without a newline and holds the line (holdLine), for its writer to
  // finish through a ReportLine(ResumeHeldLine) later.
  void sendHeld() noexcept;

 private:
  StderrLock lock_;
  bool resumed_ = false;
  LineBuilder line_{LineBuilder::Overflow::WriteOut};
};

}  // namespace stderr_output
