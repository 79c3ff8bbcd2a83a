// A check program like kavren_checks, with tables of its own, for testing the runner from outside.
// The table is named by the environment variable RUNNER_FIXTURE_TABLE, so that every command line
// argument reaches the runner untouched. Lines that a test expects in a trace carry a
// "// mark:NAME" comment; the test finds them by that mark.
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

#include "check_runner/assertions.hpp"
#include "check_runner/log.hpp"
#include "check_runner/run_one_check.hpp"
#include "check_runner/runner.hpp"
#include "fixture_checks.hpp"

namespace {

using check_runner::CheckEntry;
using check_runner::CheckResult;

using fixture_checks::leaks;
using fixture_checks::passes;
using fixture_checks::skips;

int* volatile g_null = nullptr;

CheckResult passesApprox() {
  CHECK_TRY(check_runner::expectApproxEqAbs(1.0, 1.0 + 1e-12, 1e-9));
  return check_runner::expectApproxEqAbs(2.0f, 2.0f, 0.0f);
}

CheckResult logsWarningAndInfo() {
  check_runner::log(check_runner::LogLevel::Warning, "fixture warning line");
  check_runner::log(check_runner::LogLevel::Info, "fixture info line");
  return {};
}

CheckResult approxHelper() {
  CHECK_TRY(check_runner::expectApproxEqAbs(1.0, 1.5, 0.25));  // mark:approx_helper
  return {};
}

CheckResult failsApprox() {
  CHECK_TRY(approxHelper());  // mark:approx_check
  return {};
}

CheckResult failsTruth() {
  CHECK_TRY(check_runner::expectTrue(1 + 1 == 3));  // mark:truth_check
  return {};
}

CheckResult logsError() {
  check_runner::log(check_runner::LogLevel::Error, "fixture error line");
  return {};
}

CheckResult logsTwoErrors() {
  check_runner::log(check_runner::LogLevel::Error, "fixture error line");
  check_runner::log(check_runner::LogLevel::Error, "fixture error line");
  return {};
}

CheckResult sleepsHalfASecond() {
  usleep(500'000);
  return {};
}

// UndefinedBehaviorSanitizer would stop the null store before it faults; the fault is the point.
[[gnu::no_sanitize("null")]] CheckResult faults() {
  *g_null = 1;
  return {};
}

// Logs "random {n}" with the first number of the check's random state.
CheckResult logsRandom() {
  std::array<char, 32> line{'r', 'a', 'n', 'd', 'o', 'm', ' '};
  const auto [end, ec] =
      std::to_chars(line.data() + 7, line.data() + line.size(), check_runner::checkRandom());
  (void)ec;
  check_runner::log(check_runner::LogLevel::Info,
                    {line.data(), static_cast<std::size_t>(end - line.data())});
  return {};
}

// Passes when the soft stack limit is RUNNER_FIXTURE_EXPECT_STACK bytes.
CheckResult hasExpectedStackLimit() {
  const char* expected_text = std::getenv("RUNNER_FIXTURE_EXPECT_STACK");
  CHECK_TRY(check_runner::expectTrue(expected_text != nullptr));
  const std::string_view text = expected_text;
  unsigned long long expected = 0;
  std::from_chars(text.data(), text.data() + text.size(), expected);
  rlimit limit{};
  CHECK_TRY(check_runner::expectTrue(getrlimit(RLIMIT_STACK, &limit) == 0));
  return check_runner::expectTrue(limit.rlim_cur == expected);
}

const CheckEntry kPass[] = {
    {"runner.first", passesApprox},
    {"runner.second", logsWarningAndInfo},
    {"runner.third", passes},
};

const CheckEntry kMixed[] = {
    {"runner.pass_before", passes},      {"runner.fail_approx", failsApprox},
    {"runner.fail_truth", failsTruth},   {"runner.skipped", skips},
    {"runner.pass_after", passesApprox},
};

const CheckEntry kLeak[] = {
    {"runner.leaks", leaks},
    {"runner.after_leak", passes},
};

const CheckEntry kLeakTwice[] = {
    {"runner.leaks", leaks},
    {"runner.leaks_again", leaks},
};

const CheckEntry kLogTwice[] = {
    {"runner.logs_two_errors", logsTwoErrors},
};

const CheckEntry kLog[] = {
    {"runner.logs_error", logsError},
    {"runner.after_log", passes},
};

const CheckEntry kSlow[] = {
    {"runner.slow", sleepsHalfASecond},
    {"runner.fail_after_slow", failsApprox},
    {"runner.slow_last", sleepsHalfASecond},
};

const CheckEntry kFault[] = {
    {"runner.before_fault", passes},
    {"runner.fault", faults},
    {"runner.never_reached", passes},
};

const CheckEntry kSeed[] = {
    {"runner.random", logsRandom},
    {"runner.random_again", logsRandom},
};

const CheckEntry kStack[] = {
    {"runner.stack_limit", hasExpectedStackLimit},
};

struct NamedTable {
  std::string_view name;
  check_runner::CheckTable table;
};

const NamedTable kTables[] = {
    {"pass", kPass}, {"mixed", kMixed},          {"leak", kLeak},          {"log", kLog},
    {"slow", kSlow}, {"fault", kFault},          {"seed", kSeed},          {"stack", kStack},
    {"empty", {}},   {"leak_twice", kLeakTwice}, {"log_twice", kLogTwice},
};

// ---- The progress display's tests: their checks, tables and fixture mode -----------------------

CheckResult sleepsLong() {
  // Long enough for the test to interrupt it, short of the test's own timeout.
  sleep(20);
  return {};
}

// A log line between two waits: the line it erases must be drawn again after it.
CheckResult logsMidway() {
  usleep(500'000);
  check_runner::log(check_runner::LogLevel::Info, "fixture info line");
  usleep(500'000);
  return {};
}

// A name with the non-ASCII character of the real table's names, for the cut at the width.
const CheckEntry kUtf8Name[] = {
    {"runner.S³_slow", sleepsHalfASecond},
};

const CheckEntry kInterrupted[] = {
    {"runner.before_interrupt", passes},
    {"runner.interrupted", sleepsLong},
};

const CheckEntry kLogsMidway[] = {
    {"runner.logs_midway", logsMidway},
};

const NamedTable kProgressTables[] = {
    {"utf8_name", kUtf8Name},
    {"interrupted", kInterrupted},
    {"logs_midway", kLogsMidway},
};

// With RUNNER_FIXTURE_NO_THREAD_ROOM set, the address space is limited to what the process uses
// now and 4 MiB more, too little for a thread's stack: the progress display cannot start.
void leaveNoRoomForAThreadWhenAsked() {
  if (std::getenv("RUNNER_FIXTURE_NO_THREAD_ROOM") == nullptr) return;
  unsigned long pages = 0;
  if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%lu", &pages) != 1) pages = 0;
    std::fclose(statm);
  }
  if (pages == 0) return;
  const rlim_t used = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
  const rlimit limit{used + (rlim_t{4} << 20), used + (rlim_t{4} << 20)};
  (void)setrlimit(RLIMIT_AS, &limit);
}

}  // namespace

int main(int argc, char** argv) {
  const char* wanted = std::getenv("RUNNER_FIXTURE_TABLE");
  const std::string_view name = wanted != nullptr ? wanted : "pass";
  leaveNoRoomForAThreadWhenAsked();
  for (const NamedTable& table : kTables) {
    if (table.name == name) return check_runner::runMain(table.table, argc, argv);
  }
  for (const NamedTable& table : kProgressTables) {
    if (table.name == name) return check_runner::runMain(table.table, argc, argv);
  }
  std::fprintf(stderr, "runner_fixture: no table '%s'\n", wanted);
  return 2;
}
