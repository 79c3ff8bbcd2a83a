// The fault signals of the fatal-error path: their handlers, the alternate signal stacks that the
// handlers run on, and their installation. Included by the program's start-up and the threads it
// starts, never by the kernel, whose public header stays free of <signal.h>.
#pragma once

#include <signal.h>

namespace fatal_error {

// Not signal-safe (std::strerror): install time only.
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

// Not signal-safe (std::strerror): thread start and end only.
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
  // The stack the thread had before, given back on destruction.
  stack_t previous_{};
};

}  // namespace fatal_error
