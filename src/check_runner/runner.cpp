#include "check_runner/runner.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <string_view>

#include "check_runner/allocation_counter.hpp"
#include "check_runner/command_line.hpp"
#include "check_runner/log.hpp"
#include "check_runner/progress.hpp"
#include "check_runner/server.hpp"
#include "fatal_error/error_trace.hpp"
#include "fatal_error/fatal_error.hpp"
#include "stderr_output/stderr_output.hpp"

namespace check_runner {
namespace {

constinit std::uint64_t g_random_state = 0;

// Deep recursion in a check should meet a generous limit before the guard page.
constexpr rlim_t kWantedStackBytes = rlim_t{16} << 20;

void raiseStackLimit() noexcept {
  rlimit limit{};
  if (getrlimit(RLIMIT_STACK, &limit) != 0) return;
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= kWantedStackBytes) return;
  rlim_t wanted = kWantedStackBytes;
  if (limit.rlim_max != RLIM_INFINITY && wanted > limit.rlim_max) wanted = limit.rlim_max;
  if (wanted <= limit.rlim_cur) return;
  limit.rlim_cur = wanted;
  // On failure the old limit stays, and the checks run with it.
  (void)setrlimit(RLIMIT_STACK, &limit);
}

using stderr_output::LineBuilder;

void appendReportPrefix(LineBuilder& line, std::size_t pos, std::size_t total,
                        std::string_view name) noexcept {
  line << pos << "/" << total << " " << name << "...";
}

void appendOutcome(LineBuilder& line, const CheckOutcome& outcome) noexcept {
  if (outcome.failed) {
    line << "FAIL (" << errorName(outcome.error.value_or(CheckError::TestUnexpectedResult)) << ")";
  } else if (outcome.skipped) {
    line << "SKIP";
  } else {
    line << "OK";
  }
  if (outcome.leaked) line << ", LEAK";
  if (outcome.errors_logged != 0) {
    line << ", logged ";
    line.count(outcome.errors_logged, "error", "errors");
  }
  line.endLine();
}

struct Totals {
  std::uint64_t passed = 0;
  std::uint64_t failed = 0;
  std::uint64_t skipped = 0;
  std::uint64_t leaked = 0;
  std::uint64_t errors_logged = 0;
};

// The counts line, then the leak and logged-error lines where they are not 0, in one write.
void writeSummary(const Totals& totals) noexcept {
  stderr_output::ReportLine summary;
  summary << totals.passed << " passed, " << totals.failed << " failed, " << totals.skipped
          << " skipped\n";
  if (totals.leaked != 0) {
    summary.count(totals.leaked, "check leaked memory", "checks leaked memory") << "\n";
  }
  if (totals.errors_logged != 0) {
    summary.count(totals.errors_logged, "error was logged", "errors were logged") << "\n";
  }
  summary.send();
}

int runTerminalMode(CheckTable table, std::uint32_t seed) noexcept {
  const bool terminal = isatty(STDERR_FILENO) == 1;
  if (terminal && progressDisplayWanted()) (void)startProgressDisplay(table);

  Totals totals;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const CheckEntry& entry = table[i];
    // Off a terminal the prefix goes out first, so that a check that hangs or crashes is named
    // by the last line of the log.
    if (!terminal) {
      stderr_output::ReportLine prefix;
      appendReportPrefix(prefix.builder(), i + 1, table.size(), entry.full_name);
      prefix.sendHeld();
    }
    showProgressOf(i);

    CheckResult result;
    const CheckOutcome outcome = runOneCheck(entry, seed, &result);
    hideProgress();

    if (outcome.failed) {
      ++totals.failed;
    } else if (outcome.skipped) {
      ++totals.skipped;
    } else {
      ++totals.passed;
    }
    if (outcome.leaked) ++totals.leaked;
    totals.errors_logged += outcome.errors_logged;

    const bool noteworthy =
        outcome.failed || outcome.skipped || outcome.leaked || outcome.errors_logged != 0;
    if (!terminal || noteworthy) {
      stderr_output::ReportLine line{stderr_output::ResumeHeldLine{}};
      // The check wrote lines of its own after the prefix: the line starts again, whole.
      if (!line.resumed()) appendReportPrefix(line.builder(), i + 1, table.size(), entry.full_name);
      appendOutcome(line.builder(), outcome);
      line.send();
    }
    if (outcome.failed) fatal_error::writeErrorTrace(result.trace());
  }

  stopProgressDisplay();
  writeSummary(totals);
  return totals.failed == 0 && totals.leaked == 0 && totals.errors_logged == 0 ? 0 : 1;
}

}  // namespace

std::uint32_t checkRandom() noexcept {
  // splitmix64: every seed, 0 included, starts a full-period stream.
  g_random_state += 0x9e3779b97f4a7c15u;
  std::uint64_t z = g_random_state;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
  z ^= z >> 31;
  return static_cast<std::uint32_t>(z >> 32);
}

CheckOutcome runOneCheck(const CheckEntry& entry, std::uint32_t seed, CheckResult* result_out) {
  g_random_state = seed;
  resetLoggedErrors();
  resetAllocationCount();
  CheckResult result = entry.run();
  const std::int64_t outstanding = outstandingAllocations();

  CheckOutcome outcome;
  outcome.leaked = outstanding != 0;
  outcome.errors_logged = loggedErrors();
  if (result.failed()) {
    outcome.error = result.error();
    outcome.skipped = result.error() == CheckError::SkipCheck;
    outcome.failed = !outcome.skipped;
  }
  if (result_out != nullptr) *result_out = std::move(result);
  return outcome;
}

int runMain(CheckTable table, int argc, char** argv) {
  // Start-up before anything is written: a refusal written to a closed pipe must fail with EPIPE
  // and end with status 1, not kill the process with SIGPIPE.
  raiseStackLimit();
  fatal_error::installFaultHandlers();
  const CommandLineParse parse = parseCommandLine(argc, argv);
  if (parse.problem != CommandLineProblem::None) {
    writeCommandLineProblem(parse);
    return 1;
  }
  if (parse.command_line.server_mode) {
    return runServerMode(table, STDIN_FILENO, STDOUT_FILENO, parse.command_line.seed);
  }
  return runTerminalMode(table, parse.command_line.seed);
}

}  // namespace check_runner
