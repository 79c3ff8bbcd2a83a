#include "fatal_error/report.hpp"

#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>

namespace fatal_error {

// Signal-safe: no allocation, no lock but standard error's.
void blockWriteSignals() noexcept {
  sigset_t write_signals;
  sigemptyset(&write_signals);
  sigaddset(&write_signals, SIGPIPE);
  sigaddset(&write_signals, SIGXFSZ);
  pthread_sigmask(SIG_BLOCK, &write_signals, nullptr);
}

// Signal-safe: no allocation, no lock but standard error's.
void beginReport(stderr_output::ReportLine& line) noexcept {
  line << "thread " << static_cast<std::uint32_t>(gettid());
}

// Signal-safe: no allocation, no lock but standard error's.
// abort() alone is not enough: the checks or a library may have installed a SIGABRT handler or
// blocked the signal, and the process must die of SIGABRT so that the runner's parent and the
// shell see a crash, not an exit status.
//
// Left alone by AddressSanitizer, as is onFault, which calls it: before a call that does not
// return, the sanitizer inserts one that looks up the thread's stack in /proc/self/maps when it
// runs on the alternate signal stack, and a process without /proc or address space would die
// there, of the sanitizer's CHECK, instead of SIGABRT.
[[noreturn]] __attribute__((no_sanitize("address"))) void abortProcess() noexcept {
  std::signal(SIGABRT, SIG_DFL);
  sigset_t abort_only;
  sigemptyset(&abort_only);
  sigaddset(&abort_only, SIGABRT);
  pthread_sigmask(SIG_UNBLOCK, &abort_only, nullptr);
  std::abort();
}

}  // namespace fatal_error
