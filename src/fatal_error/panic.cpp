#include <cstddef>
#include <string_view>

#include "fatal_error/error_trace.hpp"
#include "fatal_error/fatal_error.hpp"
#include "fatal_error/report.hpp"
#include "fatal_error/stack_trace.hpp"
#include "stderr_output/stderr_output.hpp"

namespace fatal_error {

namespace {

// Signal-safe: no allocation, no lock but standard error's.
// `skip` counts the frames of this file between the caller worth showing and panicFrom itself.
[[noreturn, gnu::noinline]] void panicFrom(int skip, std::string_view message,
                                           const ErrorTrace* trace) noexcept {
  blockWriteSignals();
  stderr_output::ReportLine line;
  beginReport(line);
  line << " panic: " << message;
  line.send();
  if (trace != nullptr && trace->size() > 0) writeErrorTrace(*trace);
  writeStackTrace(skip + 1);
  abortProcess();
}

}  // namespace

[[gnu::noinline]] void panic(std::string_view message, const ErrorTrace* trace) noexcept {
  panicFrom(1, message, trace);
}

[[gnu::noinline]] void panicIndexOutOfBounds(std::size_t index, std::size_t len) noexcept {
  stderr_output::LineBuilder message;
  message << "index out of bounds: index " << index << ", len " << len;
  panicFrom(1, message.view(), nullptr);
}

[[gnu::noinline]] void panicIntegerOverflow() noexcept {
  panicFrom(1, "integer overflow", nullptr);
}

[[gnu::noinline]] void unreachable() noexcept {
  panicFrom(1, "reached unreachable code", nullptr);
}

}  // namespace fatal_error
