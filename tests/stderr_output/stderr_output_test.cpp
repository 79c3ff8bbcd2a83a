#include "stderr_output/stderr_output.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Long enough for a thread that could take the lock to have taken it.
constexpr auto kSettle = 30ms;

class StderrLockDepth : public testing::TestWithParam<int> {};

std::atomic<bool> handler_took_lock{false};

void takeLockInHandler(int) {
  stderr_output::StderrLock lock;
  handler_took_lock = true;
}

void interruptOnly(int) {}

}  // namespace

TEST_P(StderrLockDepth, ExcludesOtherThreadsUntilTheOutermostRelease) {
  const int depth = GetParam();
  std::optional<stderr_output::StderrLock> levels[3];
  for (int i = 0; i < depth; ++i) levels[i].emplace();

  std::atomic<bool> entered{false};
  std::thread other([&] {
    stderr_output::StderrLock lock;
    entered = true;
  });
  for (int i = depth - 1; i >= 0; --i) {
    std::this_thread::sleep_for(kSettle);
    EXPECT_FALSE(entered) << "other thread got the lock while held " << i + 1 << " deep";
    levels[i].reset();
  }
  other.join();
  EXPECT_TRUE(entered);
}

INSTANTIATE_TEST_SUITE_P(Depths, StderrLockDepth, testing::Values(1, 2, 3));

TEST(StderrLock, IsReentrantFromASignalHandlerOnTheHoldingThread) {
  struct sigaction action {};
  struct sigaction previous {};
  action.sa_handler = takeLockInHandler;
  sigaction(SIGUSR1, &action, &previous);

  std::atomic<bool> entered{false};
  std::optional<std::thread> other;
  {
    stderr_output::StderrLock lock;
    raise(SIGUSR1);  // runs the handler on this thread before returning
    EXPECT_TRUE(handler_took_lock);
    // The handler's release must only undo its own level, not free the lock.
    other.emplace([&] {
      stderr_output::StderrLock lock;
      entered = true;
    });
    std::this_thread::sleep_for(kSettle);
    EXPECT_FALSE(entered);
  }
  other->join();
  EXPECT_TRUE(entered);
  sigaction(SIGUSR1, &previous, nullptr);
}

// A signal without SA_RESTART makes a blocking pipe write return early: with EINTR when nothing
// was written yet, with a short count otherwise. Every byte must still arrive, once, in order.
TEST(WriteStderr, WritesEverythingThroughInterruptionsAndShortWrites) {
  struct sigaction action {};
  struct sigaction previous {};
  action.sa_handler = interruptOnly;
  sigaction(SIGUSR2, &action, &previous);

  std::string text(1 << 20, '\0');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i * 7 % 26);

  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  const int saved = dup(STDERR_FILENO);
  dup2(ends[1], STDERR_FILENO);
  close(ends[1]);

  const pthread_t writer = pthread_self();
  std::string received;
  std::thread reader([&] {
    char chunk[1000];
    int reads = 0;
    for (ssize_t got; (got = read(ends[0], chunk, sizeof chunk)) > 0;) {
      received.append(chunk, static_cast<std::size_t>(got));
      if (++reads % 8 == 0) pthread_kill(writer, SIGUSR2);
    }
  });
  stderr_output::writeStderr(text);
  dup2(saved, STDERR_FILENO);  // closes the pipe's last write end: the reader sees its end
  close(saved);
  reader.join();
  close(ends[0]);
  sigaction(SIGUSR2, &previous, nullptr);

  EXPECT_EQ(received.size(), text.size());
  EXPECT_TRUE(received == text);
}
