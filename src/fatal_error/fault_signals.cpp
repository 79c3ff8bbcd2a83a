#include "fatal_error/fault_signals.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "fatal_error/report.hpp"
#include "fatal_error/stack_trace.hpp"
#include "stderr_output/stderr_output.hpp"

namespace fatal_error {

namespace {

using stderr_output::Hex;
using stderr_output::LineBuilder;
using stderr_output::ReportLine;

// Names as in <signal.h> and descriptions as glibc's strsignal gives them; strsignal itself may
// format into a thread-local buffer and is not safe in a signal handler.
struct FaultSignal {
  int number;
  std::string_view name;
  std::string_view description;
};

constexpr FaultSignal kFaultSignals[] = {
    {SIGSEGV, "SIGSEGV", "Segmentation fault"},
    {SIGILL, "SIGILL", "Illegal instruction"},
    {SIGBUS, "SIGBUS", "Bus error"},
    {SIGFPE, "SIGFPE", "Floating point exception"},
};

// Signal-safe: no allocation, no lock but standard error's.
void appendSignal(LineBuilder& line, int signal_number) noexcept {
  for (const FaultSignal& signal : kFaultSignals) {
    if (signal.number == signal_number) {
      line << signal.name << " (" << signal.description << ")";
      return;
    }
  }
  line << "unknown signal";
}

// Signal-safe: no allocation, no lock but standard error's.
// The handler of the four fault signals, on the thread's alternate stack where it has one.
__attribute__((no_sanitize("address"))) void onFault(int signal_number, siginfo_t* info,
                                                     void* /*context*/) {
  blockWriteSignals();
  ReportLine line;
  beginReport(line);
  line << " received signal ";
  appendSignal(line.builder(), signal_number);
  if (info->si_code <= 0) {
    // Sent with kill, sigqueue, raise or tgkill (SI_USER, SI_QUEUE, SI_TKILL), not raised by a
    // fault: there is no address, and the fields that would hold it hold the sender's pid and uid.
    line << " sent by process " << static_cast<std::uint32_t>(info->si_pid);
  } else {
    line << " at address 0x" << Hex{std::bit_cast<std::uintptr_t>(info->si_addr)};
  }
  line.send();
  // Leaves out this handler and the kernel's signal-return trampoline that called it, so the
  // trace starts at the faulting instruction.
  writeStackTrace(2);
  abortProcess();
}

// Signal-safe: no allocation, no lock but standard error's.
// For SIGPIPE and SIGXFSZ. Its only purpose is to not be SIG_IGN: a write to a closed pipe, or
// past RLIMIT_FSIZE, then fails with EPIPE or EFBIG instead of killing the process, and unlike
// SIG_IGN a handler is reset by exec, so children started by the checks get the default
// behaviour they expect.
void onFailedWrite(int /*signal_number*/) {}

// Signal-safe, but called at installation and thread start only.
// A signal blocked in the mask that the thread was started with (a shell, a supervisor or a test
// harness may hand one down) is one that Linux delivers, when a fault raises it, by resetting it
// to its default action: the process would die of the raw signal without a report.
void unblockFaultSignals() noexcept {
  sigset_t faults;
  sigemptyset(&faults);
  for (const FaultSignal& signal : kFaultSignals) sigaddset(&faults, signal.number);
  pthread_sigmask(SIG_UNBLOCK, &faults, nullptr);
}

// Install time only: never runs in a fault handler.
// A part of the fault handling that could not be set up: "fault handlers: {subject} ({cause}):
// {consequence}". Said, not fatal: the program's own work is unharmed, only a later fault's
// report is lost, and the line tells which.
void sayNotInstalled(std::string_view subject, std::string_view cause,
                     std::string_view consequence) noexcept {
  ReportLine line;
  line << "fault handlers: " << subject << " (" << cause << "): " << consequence;
  line.send();
}

// ---- Alternate signal stacks --------------------------------------------------------------------

// Big enough for a stack overflow's report: libbacktrace's first read of the debug information
// and the demangler's arrays both run on this stack.
constexpr std::size_t kFaultStackBytes = 256 * 1024;

// The installing thread's stack and a few for the threads the program starts. A fixed pool, so
// that giving a thread its stack allocates nothing; untouched pages of it cost no memory.
constexpr std::size_t kFaultStackCount = 4;
alignas(16) char fault_stacks[kFaultStackCount][kFaultStackBytes];
constinit std::atomic<bool> fault_stack_taken[kFaultStackCount]{};

// Install time only: never runs in a fault handler.
void sayNoFaultStack(std::string_view cause) noexcept {
  LineBuilder subject;
  subject << "thread " << static_cast<std::uint32_t>(gettid()) << " has no alternate signal stack";
  sayNotInstalled(subject.view(), cause,
                  "a stack overflow on it will end the process without a report");
}

// Install time only: never runs in a fault handler.
// True when the calling thread already runs with one of the pool's stacks.
bool hasPooledFaultStack() noexcept {
  stack_t current{};
  if (sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) != 0) return false;
  const auto sp = std::bit_cast<std::uintptr_t>(current.ss_sp);
  const auto pool = std::bit_cast<std::uintptr_t>(&fault_stacks[0][0]);
  return sp >= pool && sp < pool + sizeof fault_stacks;
}

// Not signal-safe (std::strerror): install time only.
// Gives the calling thread a free stack of the pool and returns its slot, with the stack the
// thread had before in `previous`; -1, said on standard error, when none is free or sigaltstack
// refuses.
int takeFaultStack(stack_t* previous) noexcept {
  for (std::size_t slot = 0; slot < kFaultStackCount; ++slot) {
    if (fault_stack_taken[slot].exchange(true, std::memory_order_acquire)) continue;
    stack_t alternate{};
    alternate.ss_sp = fault_stacks[slot];
    alternate.ss_size = kFaultStackBytes;
    if (sigaltstack(&alternate, previous) == 0) return static_cast<int>(slot);
    const int error = errno;
    fault_stack_taken[slot].store(false, std::memory_order_release);
    LineBuilder cause;
    cause << "sigaltstack: " << std::strerror(error);
    sayNoFaultStack(cause.view());
    return -1;
  }
  LineBuilder cause;
  cause << "all " << kFaultStackCount << " are in use";
  sayNoFaultStack(cause.view());
  return -1;
}

// Not signal-safe (std::strerror): install time only.
void installHandler(int signal_number, std::string_view name, const struct sigaction& action,
                    std::string_view consequence) noexcept {
  if (sigaction(signal_number, &action, nullptr) == 0) return;
  const int error = errno;
  LineBuilder subject;
  subject << name << " is not handled";
  LineBuilder cause;
  cause << "sigaction: " << std::strerror(error);
  sayNotInstalled(subject.view(), cause.view(), consequence);
}

}  // namespace

// Not signal-safe (std::strerror): install time only.
void installFaultHandlers() noexcept {
  // Called again, as a program that runs its runner more than once does, the thread keeps the
  // stack it has.
  if (!hasPooledFaultStack()) takeFaultStack(nullptr);
  prepareStackTraces();

  struct sigaction fault {};
  fault.sa_sigaction = onFault;
  fault.sa_flags = SA_SIGINFO | SA_ONSTACK;
  // A second fault while reporting the first is not reported again: with every fault signal
  // blocked, the kernel ends the process at once instead of recursing into the handler.
  sigemptyset(&fault.sa_mask);
  for (const FaultSignal& signal : kFaultSignals) sigaddset(&fault.sa_mask, signal.number);
  for (const FaultSignal& signal : kFaultSignals) {
    installHandler(signal.number, signal.name, fault,
                   "such a fault will end the process without a report");
  }

  unblockFaultSignals();

  struct sigaction failed_write {};
  failed_write.sa_handler = onFailedWrite;
  sigemptyset(&failed_write.sa_mask);
  failed_write.sa_flags = SA_RESTART;
  installHandler(SIGPIPE, "SIGPIPE", failed_write, "a write to a closed pipe will end the process");
  installHandler(SIGXFSZ, "SIGXFSZ", failed_write,
                 "a write past the file size limit will end the process");
}

// Not signal-safe (std::strerror): thread start only.
ThreadFaultStack::ThreadFaultStack() noexcept {
  // A thread starts with its creator's mask, which may block the fault signals.
  unblockFaultSignals();
  slot_ = takeFaultStack(&previous_);
}

// Thread end only: never runs in a fault handler.
ThreadFaultStack::~ThreadFaultStack() {
  if (slot_ < 0) return;
  // Given back before the thread ends, so that nothing (a sanitizer's thread exit, which unmaps
  // the stack it finds) mistakes the pool's memory for its own.
  stack_t previous = previous_;
  previous.ss_flags &= SS_DISABLE;
  sigaltstack(&previous, nullptr);
  fault_stack_taken[slot_].store(false, std::memory_order_release);
}

}  // namespace fatal_error
