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
// process with SIGABRT.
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
// then "(stack trace cut after 100 frames)".
void writeStackTrace(int skip) noexcept;

// Installs the handlers for SIGSEGV, SIGILL, SIGBUS and SIGFPE, which write
// "thread {tid} received signal {SIGNAME} ({description}) at address 0x{si_addr}\n" and a stack
// trace starting at the faulting frame under the standard-error lock and abort with SIGABRT, and
// an empty handler for SIGPIPE, so that a write to a closed pipe fails with EPIPE instead of
// ending the process. The handlers run on an alternate signal stack, so a stack overflow is
// reported too, but only on the calling thread: threads do not inherit that stack.
void installFaultHandlers() noexcept;

}  // namespace fatal_error
