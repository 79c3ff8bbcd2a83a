// The pool of alternate signal stacks behind installFaultHandlers and ThreadFaultStack: four
// stacks, each given back when its thread ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "case_name.hpp"
#include "fatal_error/fault_signals.hpp"
#include "stderr_capture.hpp"

namespace {

constexpr int kPoolSize = 4;

std::string noStackLine(pid_t tid) {
  return "fault handlers: thread " + std::to_string(tid) +
         " has no alternate signal stack (all 4 are in use): a stack overflow on it will end the "
         "process without a report\n";
}

}  // namespace

// A runner that starts and stops its progress display again and again must not run dry.
TEST(ThreadFaultStack, GivesItsStackBackWhenTheThreadEnds) {
  const std::string text = test_support::captureStderr([] {
    for (int i = 0; i < 3 * kPoolSize; ++i) {
      std::thread([] { const fatal_error::ThreadFaultStack stack; }).join();
    }
  });
  EXPECT_EQ(text, "");
}

TEST(ThreadFaultStack, SaysSoWhenAllStacksAreTaken) {
  std::barrier all_hold(kPoolSize + 1);
  std::barrier may_end(kPoolSize + 1);
  std::vector<std::thread> holders;
  for (int i = 0; i < kPoolSize; ++i) {
    holders.emplace_back([&] {
      const fatal_error::ThreadFaultStack stack;
      all_hold.arrive_and_wait();
      may_end.arrive_and_wait();
    });
  }
  all_hold.arrive_and_wait();
  const std::string text =
      test_support::captureStderr([] { const fatal_error::ThreadFaultStack none_left; });
  may_end.arrive_and_wait();
  for (std::thread& holder : holders) holder.join();
  EXPECT_EQ(text, noStackLine(gettid()));
}

// A thread inherits its creator's mask: one started while the fault signals were blocked (by a
// library, or by a thread of the program's parent) would lose a fault's report to the default
// action, which is how Linux delivers a blocked fault signal.
TEST(ThreadFaultStack, UnblocksTheFaultSignals) {
  const int fault_signals[] = {SIGSEGV, SIGILL, SIGBUS, SIGFPE};
  std::vector<int> still_blocked;
  std::thread([&] {
    sigset_t blocked;
    sigemptyset(&blocked);
    for (const int signal_number : fault_signals) sigaddset(&blocked, signal_number);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    const fatal_error::ThreadFaultStack stack;
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    for (const int signal_number : fault_signals) {
      if (sigismember(&mask, signal_number) == 1) still_blocked.push_back(signal_number);
    }
  }).join();
  EXPECT_EQ(still_blocked, std::vector<int>{});
}

// Called again on the same thread, as by a program that runs its runner twice, the handlers keep
// the stack the thread has rather than take another of the pool.
TEST(InstallFaultHandlers, KeepsTheThreadsStackWhenCalledAgain) {
  const std::string text = test_support::captureStderr([] {
    for (int i = 0; i < kPoolSize + 1; ++i) fatal_error::installFaultHandlers();
  });
  EXPECT_EQ(text, "");
}
