// The pool of alternate signal stacks behind installFaultHandlers and ThreadFaultStack: four
// stacks, each given back when its thread ends.
#include <gtest/gtest.h>
#include <unistd.h>

#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "case_name.hpp"
#include "fatal_error/fatal_error.hpp"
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

// Called again on the same thread, as by a program that runs its runner twice, the handlers keep
// the stack the thread has rather than take another of the pool.
TEST(InstallFaultHandlers, KeepsTheThreadsStackWhenCalledAgain) {
  const std::string text = test_support::captureStderr([] {
    for (int i = 0; i < kPoolSize + 1; ++i) fatal_error::installFaultHandlers();
  });
  EXPECT_EQ(text, "");
}
