// Standard error's module in this process: the lock between threads and signal handlers, the write
// loop on pipes that interrupt, shorten and refuse writes, the line state and the line builder.
#include "stderr_output/stderr_output.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <thread>

#include "case_name.hpp"
#include "stderr_capture.hpp"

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

struct PipeCase {
  const char* name;
  bool nonblocking;                // the write end in O_NONBLOCK, as a parent may leave it
  bool interrupt;                  // SIGUSR2 to the writer every 8 reads
  std::chrono::milliseconds idle;  // before the reader's first read
};

// A signal without SA_RESTART makes a blocking pipe write return early: with EINTR when nothing
// was written yet, with a short count otherwise. A non-blocking pipe whose reader is idle fails
// with EAGAIN once full. Every byte must still arrive, once, in order.
const PipeCase kPipeCases[] = {
    {"interrupted_blocking_pipe", false, true, 0ms},
    {"nonblocking_pipe_idle_reader", true, false, 200ms},
    {"nonblocking_pipe_interrupted", true, true, 50ms},
};

class WriteStderr : public testing::TestWithParam<PipeCase> {};

TEST_P(WriteStderr, WritesEverythingThroughInterruptionsShortWritesAndEagain) {
  const PipeCase& c = GetParam();
  struct sigaction action {};
  struct sigaction previous {};
  action.sa_handler = interruptOnly;
  sigaction(SIGUSR2, &action, &previous);

  std::string text(1 << 20, '\0');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i * 7 % 26);

  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  if (c.nonblocking) {
    ASSERT_EQ(fcntl(ends[1], F_SETFL, O_NONBLOCK), 0);
  }
  const int saved = dup(STDERR_FILENO);
  dup2(ends[1], STDERR_FILENO);
  close(ends[1]);

  const pthread_t writer = pthread_self();
  std::string received;
  std::thread reader([&] {
    std::this_thread::sleep_for(c.idle);
    char chunk[1000];
    int reads = 0;
    for (ssize_t got; (got = read(ends[0], chunk, sizeof chunk)) > 0;) {
      received.append(chunk, static_cast<std::size_t>(got));
      if (c.interrupt && ++reads % 8 == 0) pthread_kill(writer, SIGUSR2);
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

INSTANTIATE_TEST_SUITE_P(Cases, WriteStderr, testing::ValuesIn(kPipeCases),
                         test_support::CaseName());

// ---- The line the output ends in ----------------------------------------------------------------

struct LineCase {
  const char* name;
  void (*write)();  // runs with standard error captured, from a clean line
  const char* output;
};

using stderr_output::ensureLineStart;
using stderr_output::writeStderr;

const LineCase kLineCases[] = {
    {"clean_line_gets_nothing",
     [] {
       writeStderr("done\n");
       ensureLineStart();
     },
     "done\n"},
    {"open_line_is_ended",
     [] {
       writeStderr("3/19 name...");
       ensureLineStart();
     },
     "3/19 name...\n"},
    {"open_line_is_ended_once",
     [] {
       writeStderr("open");
       ensureLineStart();
       ensureLineStart();
     },
     "open\n"},
    {"erasable_line_is_erased_not_ended",
     [] {
       writeStderr("\r[1/3] name\x1b[K");
       stderr_output::markLineErasable();
       ensureLineStart();
       writeStderr("next\n");
     },
     "\r[1/3] name\x1b[K\r\x1b[Knext\n"},
    {"held_line_goes_on_when_no_one_wrote",
     [] {
       writeStderr("1/2 a...");
       stderr_output::holdLine();
       EXPECT_TRUE(stderr_output::resumeHeldLine());
       writeStderr("OK\n");
     },
     "1/2 a...OK\n"},
    {"held_line_ended_by_another_writer_is_not_resumed",
     [] {
       writeStderr("1/2 a...");
       stderr_output::holdLine();
       ensureLineStart();
       writeStderr("error: x\n");
       EXPECT_FALSE(stderr_output::resumeHeldLine());
     },
     "1/2 a...\nerror: x\n"},
    {"held_line_glued_to_by_a_careless_writer_is_not_resumed",
     [] {
       writeStderr("1/2 a...");
       stderr_output::holdLine();
       writeStderr("stray");
       EXPECT_FALSE(stderr_output::resumeHeldLine());
       ensureLineStart();
     },
     "1/2 a...stray\n"},
    {"erase_leaves_an_open_line_alone",
     [] {
       writeStderr("open");
       stderr_output::eraseErasableLine();
     },
     "open"},
    {"erase_takes_a_drawing_once",
     [] {
       writeStderr("[1/3]");
       stderr_output::markLineErasable();
       stderr_output::eraseErasableLine();
       stderr_output::eraseErasableLine();
     },
     "[1/3]\r\x1b[K"},
};

class LineEnd : public testing::TestWithParam<LineCase> {};

TEST_P(LineEnd, WritesWhatTheLineNeeds) {
  // The state is the process's: start each case from a clean line.
  writeStderr("\n");
  const std::string text = test_support::captureStderr(GetParam().write);
  EXPECT_EQ(text, GetParam().output);
  writeStderr("\n");
}

INSTANTIATE_TEST_SUITE_P(Cases, LineEnd, testing::ValuesIn(kLineCases), test_support::CaseName());

// ---- The line builder ---------------------------------------------------------------------------

using stderr_output::LineBuilder;

struct CountCase {
  const char* name;
  std::uint64_t count;
  const char* text;
};

// The singular for exactly 1: not for 0, and not for every count below 2.
const CountCase kCountCases[] = {
    {"zero", 0, "0 checks leaked memory"},
    {"one", 1, "1 check leaked memory"},
    {"two", 2, "2 checks leaked memory"},
    {"twenty_one", 21, "21 checks leaked memory"},
};

class Count : public testing::TestWithParam<CountCase> {};

TEST_P(Count, TakesTheSingularForOneOnly) {
  LineBuilder line;
  line.count(GetParam().count, "check leaked memory", "checks leaked memory");
  EXPECT_EQ(line.view(), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Cases, Count, testing::ValuesIn(kCountCases), test_support::CaseName());

TEST(LineBuilder, WritesNumbersWhole) {
  LineBuilder line;
  line << std::uint64_t{18446744073709551615u} << " " << stderr_output::Hex{0} << " "
       << stderr_output::Hex{0xdeadbeef} << " " << 0u << " " << -0.0 << " " << 0.1f;
  EXPECT_EQ(line.view(), "18446744073709551615 0 deadbeef 0 -0 0.1");
}

// A cut line keeps the room for its newline; a line that writes out arrives whole.
TEST(LineBuilder, CutsOrWritesOutWhatDoesNotFit) {
  const std::string long_text(stderr_output::kLineCapacity + 100, 'x');
  LineBuilder cut;
  cut << "a" << long_text;
  cut.endLine();
  EXPECT_EQ(cut.view().size(), stderr_output::kLineCapacity);
  EXPECT_EQ(cut.view().substr(0, 2), "ax");
  EXPECT_EQ(cut.view().back(), '\n');

  const std::string written = test_support::captureStderr([&] {
    stderr_output::ReportLine line;
    line << "head " << long_text << " tail " << std::uint64_t{42};
    line.send();
  });
  EXPECT_EQ(written, "head " + long_text + " tail 42\n");
}

// ---- Report lines -------------------------------------------------------------------------------

using stderr_output::ReportLine;
using stderr_output::ResumeHeldLine;

// A runner's prefix line, held for its outcome.
void holdPrefix(const char* prefix) {
  ReportLine line;
  line << prefix;
  line.sendHeld();
}

// Each case starts on a clean line; what the report line writes, the line before it included.
const LineCase kReportLineCases[] = {
    // Fault caught: a report line glued to the end of another writer's unfinished text.
    {"starts_after_an_open_line",
     [] {
       writeStderr("open");
       ReportLine line;
       line << "report";
       line.send();
     },
     "open\nreport\n"},
    // Fault caught: a report line that leaves the progress drawing in front of it.
    {"erases_a_drawing_first",
     [] {
       writeStderr("[1/3] name");
       stderr_output::markLineErasable();
       ReportLine line;
       line << "report";
       line.send();
     },
     "[1/3] name\r\x1b[Kreport\n"},
    // Fault caught: a second newline after text that already ends its line (the summary's).
    {"ends_the_line_once",
     [] {
       ReportLine line;
       line << "1 passed\n2 checks leaked memory\n";
       line.send();
     },
     "1 passed\n2 checks leaked memory\n"},
    // Fault caught: a line written without send(), half built or twice.
    {"writes_nothing_unsent",
     [] {
       ReportLine line;
       line << "never";
     },
     ""},
    // Fault caught: a held prefix ended by its own outcome line with a second prefix or newline.
    {"held_then_resumed",
     [] {
       holdPrefix("1/2 a...");
       ReportLine outcome{ResumeHeldLine{}};
       EXPECT_TRUE(outcome.resumed());
       outcome << "OK";
       outcome.send();
     },
     "1/2 a...OK\n"},
    // Fault caught: resuming a held line that another writer has ended since.
    {"held_then_interrupted",
     [] {
       holdPrefix("1/2 a...");
       {
         ReportLine log;
         log << "error: x";
         log.send();
       }
       ReportLine outcome{ResumeHeldLine{}};
       EXPECT_FALSE(outcome.resumed());
       outcome << "again";
       outcome.send();
     },
     "1/2 a...\nerror: x\nagain\n"},
};

class ReportLineCase : public testing::TestWithParam<LineCase> {};

TEST_P(ReportLineCase, WritesWhatTheLineNeeds) {
  writeStderr("\n");
  const std::string text = test_support::captureStderr(GetParam().write);
  EXPECT_EQ(text, GetParam().output);
  writeStderr("\n");
}

INSTANTIATE_TEST_SUITE_P(Cases, ReportLineCase, testing::ValuesIn(kReportLineCases),
                         test_support::CaseName());

// The lock is held from construction to destruction, so another thread's line cannot come
// between a report line and what its writer adds after send() (a trace after its first line).
TEST(ReportLine, HoldsTheLockUntilDestroyed) {
  std::atomic<bool> entered{false};
  std::optional<std::thread> other;
  {
    ReportLine line;
    other.emplace([&] {
      stderr_output::StderrLock lock;
      entered = true;
    });
    line << "x";
    std::this_thread::sleep_for(kSettle);
    EXPECT_FALSE(entered);
  }
  other->join();
  EXPECT_TRUE(entered);
}
