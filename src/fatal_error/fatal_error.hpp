// The fatal-error path: the end of the process after a programming error or a fault signal.
//
// Nothing here allocates once the process runs: the reports are formatted into buffers on the
// stack and written through stderr_output under the standard-error lock, so they also work from a
// signal handler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace fatal_error {

// Only declared here: the kernel includes this header for its index guards and needs no more.
// Callers that pass a trace include fatal_error/error_trace.hpp.
class ErrorTrace;

// Writes "thread {tid} panic: {message}\n", then `trace` when given, then a stack trace read from
// the executable's own debug information, all under the standard-error lock, and aborts the
// process with SIGABRT. SIGPIPE and SIGXFSZ are blocked first, so the process dies of SIGABRT
// even when standard error is a closed pipe or a file past RLIMIT_FSIZE and no handler for them
// is installed.
[[noreturn]] void panic(std::string_view message, const ErrorTrace* trace = nullptr) noexcept;

// panic("index out of bounds: index {index}, len {len}").
[[noreturn]] void panicIndexOutOfBounds(std::size_t index, std::size_t len) noexcept;

// panic("integer overflow").
[[noreturn]] void panicIntegerOverflow() noexcept;

// panic("reached unreachable code").
[[noreturn]] void unreachable() noexcept;

// Writes a stack trace of the calling thread to standard error (no lock taken), resolved from the
// executable's debug information, innermost frame first: "{file}:{line}: 0x{pc} in {function}"
// with the function demangled, followed by the source line as writeSourceLine writes it; a frame
// without line information is "0x{pc} in {symbol}" ("???" when even the symbol is unknown).
// With `skip` 0 the trace starts at the caller of writeStackTrace; each unit of `skip` leaves out
// one more physical frame (with the functions inlined into it). At most 100 frames are written,
// then "(stack trace cut after 100 frames)". When the executable cannot be read (no /proc, no
// address space left) libbacktrace's complaint is written once, "stack trace: failed to read
// executable information" among them, and every frame as "0x{pc} in ???".
void writeStackTrace(int skip) noexcept;

// Installs the handlers for SIGSEGV, SIGILL, SIGBUS and SIGFPE, which write
// "thread {tid} received signal {SIGNAME} ({description}) at address 0x{si_addr}\n" and a stack
// trace starting at the faulting frame under the standard-error lock and abort with SIGABRT, and
// an empty handler for SIGPIPE and SIGXFSZ, so that a write to a closed pipe or past RLIMIT_FSIZE
// fails with EPIPE or EFBIG instead of ending the process. The four fault signals are unblocked
// in the calling thread, so that a mask inherited from the parent cannot turn a fault into the
// kernel's default action. A signal that no fault raised (si_code SI_USER, SI_QUEUE, SI_TKILL:
// kill, sigqueue, raise) is "... received signal {SIGNAME} ({description}) sent by process
// {si_pid}".
//
// The handlers run on an alternate signal stack, so a stack overflow is reported too, but only on
// the calling thread and on threads that hold a ThreadFaultStack: threads do not inherit it.
// Prepares the stack traces as well (libbacktrace's state, the unwinder's sorted frame tables),
// so that no report allocates. A handler or the stack that cannot be installed is said in one
// line, "fault handlers: {what} ({system call}: {error}): {what a fault then does}", and the
// program runs on.
void installFaultHandlers() noexcept;

// Gives the calling thread an alternate signal stack for its lifetime, so that a stack overflow on
// it is reported as on the thread that installed the handlers, and unblocks the fault signals
// in it, as installFaultHandlers does in its own thread. Construct it first in the start
// function of every thread the program starts. The stacks come from a small fixed pool, so this
// allocates nothing; when none is left, or sigaltstack refuses, that is said in one line and the
// thread runs without.
class ThreadFaultStack {
 public:
  ThreadFaultStack() noexcept;
  ~ThreadFaultStack();
  ThreadFaultStack(const ThreadFaultStack&) = delete;
  ThreadFaultStack& operator=(const ThreadFaultStack&) = delete;

 private:
  int slot_;  // -1: none was given
  // The stack the thread had before (stack_t's fields, without <signal.h> in this header, which
  // the kernel includes), given back on destruction.
  void* previous_sp_;
  std::size_t previous_size_;
  int previous_flags_;
};

}  // namespace fatal_error
