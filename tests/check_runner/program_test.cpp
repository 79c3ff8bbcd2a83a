// The runner seen from outside: the fixture program run with standard error on a pipe and on a
// pseudo-terminal, its output read byte for byte, its exit status and signals checked.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "case_name.hpp"
#include "check_runner/command_line.hpp"
#include "check_runner/run_one_check.hpp"
#include "child_process.hpp"

namespace {

using test_support::ChildOptions;
using test_support::ChildRun;

using test_support::PrintTo;

const std::string kFixture = RUNNER_FIXTURE_PATH;

ChildRun runFixture(std::string table, std::vector<std::string> arguments = {},
                    ChildOptions options = {}) {
  options.arguments = std::move(arguments);
  options.environment.emplace_back("RUNNER_FIXTURE_TABLE", std::move(table));
  // Off a terminal a display-capable TERM must change nothing.
  bool term_given = false;
  for (const auto& change : options.environment) term_given = term_given || change.first == "TERM";
  if (!term_given) options.environment.emplace_back("TERM", "xterm");
  return test_support::runChild(kFixture, options);
}

ChildRun runOnTerminal(std::string table, std::optional<std::string> term,
                       unsigned short columns = 200) {
  ChildOptions options = test_support::onTerminal();
  options.columns = columns;
  options.environment.emplace_back("TERM", std::move(term));
  return runFixture(std::move(table), {}, std::move(options));
}

// A line of the fixture's source that carries "// mark:NAME": its number and its code.
struct MarkedLine {
  std::string location;  // "runner_fixture.cpp:{line}"
  std::string code;      // without indentation and comment
};

MarkedLine markedLine(std::string_view mark) {
  std::ifstream source(RUNNER_FIXTURE_SOURCE);
  std::string line;
  const std::string tag = "// mark:" + std::string(mark);
  for (unsigned number = 1; std::getline(source, line); ++number) {
    const std::size_t at = line.find(tag);
    if (at == std::string::npos || at + tag.size() != line.size()) continue;
    std::string code = line.substr(0, at);
    code.erase(0, code.find_first_not_of(' '));
    code.erase(code.find_last_not_of(' ') + 1);
    return {"runner_fixture.cpp:" + std::to_string(number), code};
  }
  ADD_FAILURE() << "no line marked " << mark;
  return {};
}

// Finds each piece after the end of the one before; returns the position after the last, or
// npos (with a test failure naming the missing piece).
std::size_t expectInOrder(const std::string& text, std::size_t from,
                          const std::vector<std::string>& pieces) {
  for (const std::string& piece : pieces) {
    std::size_t at = text.find(piece, from);
    // A location must not be the prefix of a longer line number.
    while (at != std::string::npos && piece.starts_with("runner_fixture.cpp:") &&
           at + piece.size() < text.size() && std::isdigit(text[at + piece.size()])) {
      at = text.find(piece, at + 1);
    }
    if (at == std::string::npos) {
      ADD_FAILURE() << "missing, or out of order: \"" << piece << "\"\nin:\n" << text;
      return std::string::npos;
    }
    from = at + piece.size();
  }
  return from;
}

bool contains(const std::string& text, std::string_view piece) {
  return text.find(piece) != std::string::npos;
}

TEST(TerminalModeOffTerminal, MixedTableReportsEveryCheckAndGoesOn) {
  const ChildRun run = runFixture("mixed");
  EXPECT_TRUE(run.exitedWith(1)) << run.describe();
  const std::string& out = run.output;

  // The assertion's message interrupts the prefix written before the check ran; the whole line
  // then follows the message.
  const std::string head =
      "1/5 runner.pass_before...OK\n"
      "2/5 runner.fail_approx...\n"
      "actual 1.5, not within absolute tolerance 0.25 of expected 1\n"
      "2/5 runner.fail_approx...FAIL (TestExpectedApproxEqAbs)\n";
  EXPECT_TRUE(out.starts_with(head)) << out;

  const MarkedLine helper = markedLine("approx_helper");
  const MarkedLine check = markedLine("approx_check");
  const MarkedLine truth = markedLine("truth_check");
  const std::size_t after = expectInOrder(
      out, 0,
      {head, helper.location, helper.code, check.location, check.code,
       "\n3/5 runner.fail_truth...FAIL (TestUnexpectedResult)\n", truth.location, truth.code});
  if (after != std::string::npos) {
    const std::string tail =
        "\n4/5 runner.skipped...SKIP\n"
        "5/5 runner.pass_after...OK\n"
        "2 passed, 2 failed, 1 skipped\n";
    EXPECT_EQ(out.find(tail, after) + tail.size(), out.size()) << out;
  }
  EXPECT_FALSE(contains(out, "\x1b")) << "progress display without a terminal";
}

struct WholeRunCase {
  const char* name;
  const char* table;
  std::vector<std::string> arguments;
  int status;
  const char* output;
};

// The "pass" table's run: its second check writes a warning and an info line, which end the
// pending prefix, so the report line is written again after them.
const char* const kPassRun =
    "1/3 runner.first...OK\n"
    "2/3 runner.second...\n"
    "warning: fixture warning line\n"
    "info: fixture info line\n"
    "2/3 runner.second...OK\n"
    "3/3 runner.third...OK\n"
    "3 passed, 0 failed, 0 skipped\n";

const WholeRunCase kWholeRunCases[] = {
    {"all_pass", "pass", {}, 0, kPassRun},
    {"leak_fails_the_run",
     "leak",
     {},
     1,
     "1/2 runner.leaks...OK, LEAK\n"
     "2/2 runner.after_leak...OK\n"
     "2 passed, 0 failed, 0 skipped\n"
     "1 check leaked memory\n"},
    {"logged_error_fails_the_run",
     "log",
     {},
     1,
     "1/2 runner.logs_error...\n"
     "error: fixture error line\n"
     "1/2 runner.logs_error...OK, logged 1 error\n"
     "2/2 runner.after_log...OK\n"
     "2 passed, 0 failed, 0 skipped\n"
     "1 error was logged\n"},
    {"empty_table", "empty", {}, 0, "0 passed, 0 failed, 0 skipped\n"},
    // The plural for every count but 1, in the outcome line and the summary alike.
    {"leaks_counted_in_the_plural",
     "leak_twice",
     {},
     1,
     "1/2 runner.leaks...OK, LEAK\n"
     "2/2 runner.leaks_again...OK, LEAK\n"
     "2 passed, 0 failed, 0 skipped\n"
     "2 checks leaked memory\n"},
    {"logged_errors_counted_in_the_plural",
     "log_twice",
     {},
     1,
     "1/1 runner.logs_two_errors...\n"
     "error: fixture error line\n"
     "error: fixture error line\n"
     "1/1 runner.logs_two_errors...OK, logged 2 errors\n"
     "1 passed, 0 failed, 0 skipped\n"
     "2 errors were logged\n"},
};

class WholeRun : public testing::TestWithParam<WholeRunCase> {};

TEST_P(WholeRun, WritesExactlyTheseBytesAndStatus) {
  const WholeRunCase& c = GetParam();
  const ChildRun run = runFixture(c.table, c.arguments);
  EXPECT_TRUE(run.exitedWith(c.status)) << run.describe();
  EXPECT_EQ(run.output, c.output);
}

INSTANTIATE_TEST_SUITE_P(Cases, WholeRun, testing::ValuesIn(kWholeRunCases),
                         test_support::CaseName());

struct CommandLineCase {
  const char* name;
  std::vector<std::string> arguments;
  int status;
  const char* output;  // exact; nullptr: the "pass" table's normal run
};

const CommandLineCase kCommandLineCases[] = {
    {"seed", {"--seed=42"}, 0, nullptr},
    {"seed_largest", {"--seed=4294967295"}, 0, nullptr},
    {"cache_dir_equals", {"--cache-dir=/tmp/x"}, 0, nullptr},
    {"cache_dir_space", {"--cache-dir /tmp/x"}, 0, nullptr},
    {"all_accepted", {"--seed=1", "--cache-dir=/tmp/x"}, 0, nullptr},
    {"seed_too_large",
     {"--seed=4294967296"},
     1,
     "invalid --seed value '4294967296': expected an unsigned 32-bit decimal number\n"},
    {"seed_negative",
     {"--seed=-1"},
     1,
     "invalid --seed value '-1': expected an unsigned 32-bit decimal number\n"},
    {"seed_empty",
     {"--seed="},
     1,
     "invalid --seed value '': expected an unsigned 32-bit decimal number\n"},
    {"seed_trailing_letter",
     {"--seed=12a"},
     1,
     "invalid --seed value '12a': expected an unsigned 32-bit decimal number\n"},
    {"cache_dir_alone", {"--cache-dir"}, 1, "unrecognized command line argument: '--cache-dir'\n"},
    {"bogus", {"--bogus"}, 1, "unrecognized command line argument: '--bogus'\n"},
    {"short_option", {"-x"}, 1, "unrecognized command line argument: '-x'\n"},
    {"refused_after_accepted",
     {"--seed=3", "extra"},
     1,
     "unrecognized command line argument: 'extra'\n"},
};

class CommandLine : public testing::TestWithParam<CommandLineCase> {};

TEST_P(CommandLine, IsAcceptedOrRefusedWithItsMessage) {
  const CommandLineCase& c = GetParam();
  const ChildRun run = runFixture("pass", c.arguments);
  EXPECT_FALSE(run.killedBy(SIGABRT)) << run.describe();
  EXPECT_TRUE(run.exitedWith(c.status)) << run.describe();
  EXPECT_EQ(run.output, c.output != nullptr ? c.output : kPassRun);
}

INSTANTIATE_TEST_SUITE_P(Cases, CommandLine, testing::ValuesIn(kCommandLineCases),
                         test_support::CaseName());

struct ClosedStderrCase {
  const char* name;
  const char* argument;
};

// A refusal is written before any check runs: start-up, which turns SIGPIPE into EPIPE, must come
// first, or the process dies of SIGPIPE (status 141 in the shell) instead of ending with 1.
const ClosedStderrCase kClosedStderrCases[] = {
    {"unrecognized_argument", "--bogus"},
    {"invalid_seed", "--seed=x"},
};

class RefusalToAClosedPipe : public testing::TestWithParam<ClosedStderrCase> {};

TEST_P(RefusalToAClosedPipe, EndsWithStatusOne) {
  ChildOptions options;
  options.arguments = {GetParam().argument};
  options.environment.emplace_back("RUNNER_FIXTURE_TABLE", "pass");
  const ChildRun run = test_support::runIntoClosedPipe(kFixture, options);
  EXPECT_TRUE(run.exitedWith(1)) << run.describe();
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusalToAClosedPipe, testing::ValuesIn(kClosedStderrCases),
                         test_support::CaseName());

TEST(ServerMode, StartsAndAnswersOnStandardOutput) {
  ChildOptions options;
  options.arguments = {"--listen=-"};
  options.standard_input = test_support::Stream::kPipe;
  options.standard_output = test_support::Stream::kPipe;
  test_support::RunningChild child = test_support::startChild(kFixture, options);
  ASSERT_GT(child.pid, 0);
  // The server speaks first; its first message arrives without any request.
  const std::string first = test_support::readSome(child.output, 1, 10'000);
  EXPECT_FALSE(first.empty()) << "server mode wrote nothing";
  test_support::closeEnd(child.input);  // the peer went away
  const std::string more = test_support::readSome(child.output, 1 << 20, 10'000);
  const std::string err = test_support::readSome(child.error, 1 << 20, 10'000);
  int status = 0;
  ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);
  child.waited = true;
  EXPECT_TRUE(WIFEXITED(status)) << "server mode did not end by itself; stderr:\n" << err;
  EXPECT_FALSE(contains(err, "1/3 runner.first")) << "ran terminal mode as well:\n" << err;
}

TEST(FaultSignal, IsReportedThroughTheInstalledHandler) {
  const ChildRun run = runFixture("fault");
  EXPECT_TRUE(run.killedBy(SIGABRT)) << run.describe();
  // The prefix names the check that was running when the process died.
  EXPECT_TRUE(run.output.starts_with("1/3 runner.before_fault...OK\n2/3 runner.fault..."))
      << run.output;
  EXPECT_TRUE(contains(run.output, "SIGSEGV")) << run.output;
  EXPECT_FALSE(contains(run.output, "runner.never_reached")) << run.output;
}

std::uint32_t firstRandomFor(std::uint32_t seed) {
  static std::uint32_t drawn = 0;
  const check_runner::CheckEntry entry{"draw", [] {
                                         drawn = check_runner::checkRandom();
                                         return check_runner::CheckResult();
                                       }};
  (void)check_runner::runOneCheck(entry, seed, nullptr);
  return drawn;
}

struct SeedCase {
  const char* name;
  std::vector<std::string> arguments;
  std::uint32_t seed;
};

const SeedCase kSeedCases[] = {
    {"default", {}, check_runner::kDefaultSeed},
    {"given", {"--seed=42"}, 42},
    {"largest", {"--seed=4294967295"}, 4294967295u},
    {"last_wins", {"--seed=5", "--seed=6"}, 6},
};

class Seed : public testing::TestWithParam<SeedCase> {};

TEST_P(Seed, ReachesEveryCheckFresh) {
  const ChildRun run = runFixture("seed", GetParam().arguments);
  EXPECT_TRUE(run.exitedWith(0)) << run.describe();
  const std::string line = "info: random " + std::to_string(firstRandomFor(GetParam().seed)) + "\n";
  // Both checks draw the same first number: the state is seeded anew for each.
  expectInOrder(run.output, 0,
                {"1/2 runner.random...\n", line, "2/2 runner.random_again...\n", line});
}

INSTANTIATE_TEST_SUITE_P(Cases, Seed, testing::ValuesIn(kSeedCases), test_support::CaseName());

constexpr rlim_t kMiB = rlim_t{1} << 20;

struct StackCase {
  const char* name;
  rlimit given;
  rlim_t expected_soft;
};

const StackCase kStackCases[] = {
    {"raised_to_16_mib", {8 * kMiB, RLIM_INFINITY}, 16 * kMiB},
    {"raised_up_to_the_hard_limit", {8 * kMiB, 12 * kMiB}, 12 * kMiB},
    {"raised_to_an_exact_hard_limit", {1 * kMiB, 16 * kMiB}, 16 * kMiB},
    {"larger_is_kept", {32 * kMiB, RLIM_INFINITY}, 32 * kMiB},
    {"unlimited_is_kept", {RLIM_INFINITY, RLIM_INFINITY}, RLIM_INFINITY},
    {"at_the_hard_limit_already", {4 * kMiB, 4 * kMiB}, 4 * kMiB},
};

class StackLimit : public testing::TestWithParam<StackCase> {};

TEST_P(StackLimit, SoftLimitIsRaisedTowards16MiB) {
  ChildOptions options;
  options.stack_limit = GetParam().given;
  options.environment.emplace_back("RUNNER_FIXTURE_EXPECT_STACK",
                                   std::to_string(GetParam().expected_soft));
  const ChildRun run = runFixture("stack", {}, options);
  EXPECT_TRUE(run.exitedWith(0)) << run.describe();
}

INSTANTIATE_TEST_SUITE_P(Cases, StackLimit, testing::ValuesIn(kStackCases),
                         test_support::CaseName());

TEST(TerminalModeOnTerminal, OnlyNoteworthyChecksAndTheSummaryLast) {
  const ChildRun run = runOnTerminal("mixed", "dumb");
  EXPECT_TRUE(run.exitedWith(1)) << run.describe();
  const std::string& out = run.output;
  const std::string head =
      "actual 1.5, not within absolute tolerance 0.25 of expected 1\n"
      "2/5 runner.fail_approx...FAIL (TestExpectedApproxEqAbs)\n";
  EXPECT_TRUE(out.starts_with(head)) << out;
  const MarkedLine truth = markedLine("truth_check");
  expectInOrder(
      out, 0,
      {head, markedLine("approx_check").location,
       "\n3/5 runner.fail_truth...FAIL (TestUnexpectedResult)\n", truth.location, truth.code});
  const std::string tail = "\n4/5 runner.skipped...SKIP\n2 passed, 2 failed, 1 skipped\n";
  EXPECT_TRUE(out.ends_with(tail)) << out;
  EXPECT_FALSE(contains(out, "...OK")) << out;
  EXPECT_FALSE(contains(out, "runner.pass_before")) << out;
}

TEST(TerminalModeOnTerminal, LeaksAndLoggedErrorsAreShown) {
  const ChildRun leak = runOnTerminal("leak", "dumb");
  EXPECT_TRUE(leak.exitedWith(1)) << leak.describe();
  EXPECT_EQ(leak.output,
            "1/2 runner.leaks...OK, LEAK\n"
            "2 passed, 0 failed, 0 skipped\n"
            "1 check leaked memory\n");
  const ChildRun log = runOnTerminal("log", "dumb");
  EXPECT_TRUE(log.exitedWith(1)) << log.describe();
  EXPECT_EQ(log.output,
            "error: fixture error line\n"
            "1/2 runner.logs_error...OK, logged 1 error\n"
            "2 passed, 0 failed, 0 skipped\n"
            "1 error was logged\n");
}

TEST(ProgressDisplay, DrawsTheRunningCheckAndClearsItBeforeEveryLine) {
  const ChildRun run = runOnTerminal("slow", "xterm");
  EXPECT_TRUE(run.exitedWith(1)) << run.describe();
  const std::string& out = run.output;
  expectInOrder(out, 0,
                {"\r[1/3] runner.slow\x1b[K",
                 // The assertion's message erases the progress line before it is written.
                 "\r\x1b[Kactual 1.5, not within absolute tolerance 0.25 of expected 1\n"
                 "2/3 runner.fail_after_slow...FAIL (TestExpectedApproxEqAbs)\n",
                 markedLine("approx_check").location, "\r[3/3] runner.slow_last\x1b[K"});
  // The display is stopped, and its line erased, before the summary.
  EXPECT_TRUE(out.ends_with("\x1b[K\r\x1b[K2 passed, 1 failed, 0 skipped\n")) << out;
}

TEST(ProgressDisplay, IsCutToTheTerminalWidth) {
  const ChildRun run = runOnTerminal("slow", "xterm", 16);
  EXPECT_TRUE(run.exitedWith(1)) << run.describe();
  // 15 columns: the last one stays free so the terminal does not wrap.
  EXPECT_TRUE(contains(run.output, "\r[1/3] runner.sl\x1b[K")) << run.output;
  EXPECT_FALSE(contains(run.output, "runner.slo")) << run.output;
}

struct NarrowTerminalCase {
  const char* name;
  unsigned short columns;
  std::optional<std::string> drawn;  // nullopt: nothing drawn at all
};

// The last column stays free whatever the width: on a terminal narrower than "[1/3] " the count
// itself is cut, and on one column nothing is drawn.
const NarrowTerminalCase kNarrowTerminalCases[] = {
    {"prefix_and_one_name_column", 8, "\r[1/3] r\x1b[K"},
    {"prefix_to_the_last_column", 7, "\r[1/3] \x1b[K"},
    {"prefix_cut", 6, "\r[1/3]\x1b[K"},
    {"two_columns", 2, "\r[\x1b[K"},
    {"one_column", 1, std::nullopt},
};

class NarrowTerminal : public testing::TestWithParam<NarrowTerminalCase> {};

TEST_P(NarrowTerminal, ProgressKeepsTheLastColumnFree) {
  const NarrowTerminalCase& c = GetParam();
  const ChildRun run = runOnTerminal("slow", "xterm", c.columns);
  EXPECT_TRUE(run.exitedWith(1)) << run.describe();
  if (c.drawn) {
    EXPECT_TRUE(contains(run.output, *c.drawn)) << run.output;
  } else {
    EXPECT_FALSE(contains(run.output, "\r[")) << run.output;
  }
  // No draw is wider than the terminal allows.
  for (std::size_t at = 0; (at = run.output.find("\r[", at)) != std::string::npos; ++at) {
    const std::size_t end = run.output.find("\x1b[K", at);
    ASSERT_NE(end, std::string::npos) << run.output;
    EXPECT_LT(end - at - 1, c.columns) << run.output.substr(at, end - at);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, NarrowTerminal, testing::ValuesIn(kNarrowTerminalCases),
                         test_support::CaseName());

struct Utf8CutCase {
  const char* name;
  unsigned short columns;
  const char* drawn;  // the whole draw
  const char* fault;  // what the cut must not do
};

// "[1/1] runner.S³_slow": "³" is two bytes and one column. The cut counts code points, not bytes,
// and never splits a character.
const Utf8CutCase kUtf8CutCases[] = {
    {"cut_after_the_character", 16, "\r[1/1] runner.S\u00b3\x1b[K",
     "the character counted as no column (every non-ASCII byte a continuation) or as two (bytes "
     "counted)"},
    {"cut_before_the_character", 15, "\r[1/1] runner.S\x1b[K",
     "the character drawn into the last column: its bytes took no column"},
    {"one_column_past_the_character", 17, "\r[1/1] runner.S\u00b3_\x1b[K",
     "the character counted as two columns, or as none"},
};

class ProgressUtf8Cut : public testing::TestWithParam<Utf8CutCase> {};

TEST_P(ProgressUtf8Cut, CountsCodePointsAtTheEdge) {
  const Utf8CutCase& c = GetParam();
  const ChildRun run = runOnTerminal("utf8_name", "xterm", c.columns);
  EXPECT_TRUE(run.exitedWith(0)) << run.describe();
  EXPECT_TRUE(contains(run.output, c.drawn)) << c.fault << ":\n" << run.output;
  // Every draw of the run is that one; nothing else of the name reached the terminal.
  for (std::size_t at = 0; (at = run.output.find("\r[", at)) != std::string::npos; ++at) {
    const std::size_t end = run.output.find("\x1b[K", at);
    ASSERT_NE(end, std::string::npos) << run.output;
    EXPECT_EQ(run.output.substr(at, end + 3 - at), c.drawn) << c.fault;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ProgressUtf8Cut, testing::ValuesIn(kUtf8CutCases),
                         test_support::CaseName());

std::size_t occurrences(const std::string& text, std::string_view piece) {
  std::size_t count = 0;
  for (std::size_t at = 0; (at = text.find(piece, at)) != std::string::npos; at += piece.size()) {
    ++count;
  }
  return count;
}

struct RedrawCase {
  const char* name;
  const char* table;
  int status;
  const char* draw;
  std::size_t draws;
  const char* fault;
};

// A check that runs for many draw periods is drawn once, unless another writer takes its line
// away.
const RedrawCase kRedrawCases[] = {
    {"unchanged_line_drawn_once", "slow", 1, "\r[1/3] runner.slow\x1b[K", 1,
     "an unchanged line drawn again every period"},
    {"last_check_drawn_once", "slow", 1, "\r[3/3] runner.slow_last\x1b[K", 1,
     "an unchanged line drawn again every period"},
    {"drawn_again_after_a_log_line", "logs_midway", 0, "\r[1/1] runner.logs_midway\x1b[K", 2,
     "a line that a log line erased not drawn again"},
};

class ProgressRedraw : public testing::TestWithParam<RedrawCase> {};

TEST_P(ProgressRedraw, DrawsOnlyWhatChanged) {
  const RedrawCase& c = GetParam();
  const ChildRun run = runOnTerminal(c.table, "xterm");
  EXPECT_TRUE(run.exitedWith(c.status)) << run.describe();
  EXPECT_EQ(occurrences(run.output, c.draw), c.draws) << c.fault << ":\n" << run.output;
}

INSTANTIATE_TEST_SUITE_P(Cases, ProgressRedraw, testing::ValuesIn(kRedrawCases),
                         test_support::CaseName());

struct InterruptCase {
  const char* name;
  int signal;
};

const InterruptCase kInterruptCases[] = {
    {"sigint", SIGINT},
    {"sigterm", SIGTERM},
    {"sighup", SIGHUP},
};

class ProgressInterrupted : public testing::TestWithParam<InterruptCase> {};

// The progress line of the fixture's check that waits to be interrupted.
const std::string kInterruptedDrawn = "\r[2/2] runner.interrupted\x1b[K";

// What the child writes to its terminal until `drawn` ends it, or 10 s pass.
std::string readUntilDrawn(const test_support::RunningChild& child, const std::string& drawn) {
  std::string output;
  bool timed_out = false;
  while (!output.ends_with(drawn) && !timed_out) {
    output += test_support::readSome(child.terminal, 1, 10'000, &timed_out);
  }
  return output;
}

// Left drawn, the progress line would stay under the shell's prompt; ended by another way than
// the signal, the shell would not know the run was interrupted.
TEST_P(ProgressInterrupted, ErasesTheLineAndEndsByTheSignal) {
  ChildOptions options = test_support::onTerminal();
  options.environment.emplace_back("TERM", "xterm");
  options.environment.emplace_back("RUNNER_FIXTURE_TABLE", "interrupted");
  test_support::RunningChild child = test_support::startChild(kFixture, options);
  ASSERT_GT(child.pid, 0);
  const std::string before = readUntilDrawn(child, kInterruptedDrawn);
  ASSERT_TRUE(before.ends_with(kInterruptedDrawn)) << "no progress line drawn:\n" << before;

  ASSERT_EQ(kill(child.pid, GetParam().signal), 0);
  const ChildRun run = test_support::finishChild(child);
  const std::string out = before + run.output;
  EXPECT_TRUE(run.killedBy(GetParam().signal)) << run.describe();
  EXPECT_TRUE(out.ends_with(kInterruptedDrawn + "\r\x1b[K")) << out;
}

INSTANTIATE_TEST_SUITE_P(Cases, ProgressInterrupted, testing::ValuesIn(kInterruptCases),
                         test_support::CaseName());

// A shell's background job inherits SIGINT ignored: the display leaves it so, and an interrupt
// does not end the run; SIGTERM still erases the line and ends it.
TEST(ProgressInterrupted, LeavesAnIgnoredSignalIgnored) {
  ChildOptions options = test_support::onTerminal();
  options.arguments = {"-c", "trap '' INT; exec \"$0\"", kFixture};
  options.environment.emplace_back("TERM", "xterm");
  options.environment.emplace_back("RUNNER_FIXTURE_TABLE", "interrupted");
  test_support::RunningChild child = test_support::startChild("/bin/sh", options);
  ASSERT_GT(child.pid, 0);
  const std::string before = readUntilDrawn(child, kInterruptedDrawn);
  ASSERT_TRUE(before.ends_with(kInterruptedDrawn)) << "no progress line drawn:\n" << before;

  ASSERT_EQ(kill(child.pid, SIGINT), 0);
  int status = 0;
  EXPECT_FALSE(test_support::waitUntil(
      child.pid, std::chrono::steady_clock::now() + std::chrono::milliseconds(300), &status))
      << "an ignored SIGINT ended the run";
  ASSERT_EQ(kill(child.pid, SIGTERM), 0);
  const ChildRun run = test_support::finishChild(child);
  EXPECT_TRUE(run.killedBy(SIGTERM)) << run.describe();
  EXPECT_EQ(run.output, "\r\x1b[K");
}

// With no room for the drawing thread, a terminal would show nothing of the running check: the
// run then writes every line as off a terminal.
TEST(ProgressDisplay, ThatCannotStartLeavesTheFullReport) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator needs more address space than the limit leaves";
#endif
  ChildOptions options = test_support::onTerminal();
  options.environment.emplace_back("TERM", "xterm");
  options.environment.emplace_back("RUNNER_FIXTURE_NO_THREAD_ROOM", "1");
  const ChildRun run = runFixture("pass", {}, std::move(options));
  EXPECT_TRUE(run.exitedWith(0)) << run.describe();
  EXPECT_EQ(run.output, kPassRun);
}

struct NoDisplayCase {
  const char* name;
  std::optional<std::string> term;
};

const NoDisplayCase kNoDisplayCases[] = {
    {"dumb", "dumb"},
    {"unset", std::nullopt},
    {"empty", ""},
};

class NoProgressDisplay : public testing::TestWithParam<NoDisplayCase> {};

TEST_P(NoProgressDisplay, WithoutACapableTerm) {
  const ChildRun run = runOnTerminal("slow", GetParam().term);
  EXPECT_TRUE(run.exitedWith(1)) << run.describe();
  EXPECT_FALSE(contains(run.output, "\x1b")) << run.output;
  EXPECT_FALSE(contains(run.output, "\r")) << run.output;
  EXPECT_TRUE(
      run.output.starts_with("actual 1.5, not within absolute tolerance 0.25 of "
                             "expected 1\n2/3 runner.fail_after_slow...FAIL"))
      << run.output;
  EXPECT_TRUE(run.output.ends_with("\n2 passed, 1 failed, 0 skipped\n")) << run.output;
}

INSTANTIATE_TEST_SUITE_P(Cases, NoProgressDisplay, testing::ValuesIn(kNoDisplayCases),
                         test_support::CaseName());

// Standard error and standard output on different kinds of file, under a TERM that allows the
// progress display: the report and the display follow standard error alone.
struct StreamPlacementCase {
  const char* name;
  bool standard_error_on_terminal;   // standard output is then /dev/null, else a pty
  std::vector<std::string> written;  // in this order
  std::vector<std::string> not_written;
};

const StreamPlacementCase kStreamPlacementCases[] = {
    // Decided by standard output, /dev/null here, the run would write the lines of passing
    // checks and draw no progress.
    {"error_on_terminal_output_to_null",
     true,
     {"\r[1/3] runner.slow\x1b[K", "2/3 runner.fail_after_slow...FAIL",
      "2 passed, 1 failed, 0 skipped\n"},
     {"1/3 runner.slow..."}},
    // Decided by standard output, a terminal here, it would leave those lines out or draw the
    // progress into the pipe.
    {"error_to_pipe_output_on_terminal",
     false,
     {"1/3 runner.slow...OK\n", "3/3 runner.slow_last...OK\n", "2 passed, 1 failed, 0 skipped\n"},
     {"\x1b", "\r"}},
};

class StreamPlacement : public testing::TestWithParam<StreamPlacementCase> {};

TEST_P(StreamPlacement, ReportAndProgressFollowStandardErrorAlone) {
  const StreamPlacementCase& c = GetParam();
  ChildOptions options = test_support::withOutputApart(c.standard_error_on_terminal);
  options.environment.emplace_back("TERM", "xterm");
  const ChildRun run = runFixture("slow", {}, std::move(options));
  EXPECT_TRUE(run.exitedWith(1)) << run.describe();
  expectInOrder(run.output, 0, c.written);
  for (const std::string& piece : c.not_written) {
    EXPECT_FALSE(contains(run.output, piece)) << run.output;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, StreamPlacement, testing::ValuesIn(kStreamPlacementCases),
                         test_support::CaseName());

}  // namespace
