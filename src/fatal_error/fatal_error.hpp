// The fatal-error path: the end of the process after a programming error or a fault signal. This
// header holds what the kernel and every panicking caller need, the panic family; the fault
// signals' handlers are installed through fatal_error/fault_signals.hpp, and the stack trace is
// written by fatal_error/stack_trace.hpp.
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

}  // namespace fatal_error
