#include "check_runner/terminal_mode.hpp"

#include <unistd.h>

#include <string_view>

#include "check_runner/progress.hpp"
#include "check_runner/run_one_check.hpp"
#include "fatal_error/error_trace.hpp"
#include "stderr_output/stderr_output.hpp"

namespace check_runner {
namespace {

using stderr_output::LineBuilder;

void appendReportPrefix(LineBuilder& line, std::size_t pos, std::size_t total,
                        std::string_view name) noexcept {
  line << pos << "/" << total << " " << name << "...";
}

void appendOutcome(LineBuilder& line, const CheckOutcome& outcome) noexcept {
  switch (outcome.verdict) {
    case Verdict::Passed:
      line << "OK";
      break;
    case Verdict::Failed:
      line << "FAIL (" << errorName(outcome.error) << ")";
      break;
    case Verdict::Skipped:
      line << "SKIP";
      break;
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

  void add(const CheckOutcome& outcome) noexcept {
    switch (outcome.verdict) {
      case Verdict::Passed:
        ++passed;
        break;
      case Verdict::Failed:
        ++failed;
        break;
      case Verdict::Skipped:
        ++skipped;
        break;
    }
    if (outcome.leaked) ++leaked;
    errors_logged += outcome.errors_logged;
  }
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

// Every check of `table` with its report; the progress display lives as long as the checks run,
// so its line is gone before the summary.
Totals runChecks(CheckTable table, std::uint32_t seed) noexcept {
  const bool terminal = isatty(STDERR_FILENO) == 1;
  ProgressDisplay progress(table, terminal);
  const bool every_line = !terminal || progress.failedToStart();

  Totals totals;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const CheckEntry& entry = table[i];
    // With every line written, the prefix goes out first, so that a check that hangs or crashes
    // is named by the last line of the log.
    if (every_line) {
      stderr_output::ReportLine prefix;
      appendReportPrefix(prefix.builder(), i + 1, table.size(), entry.full_name);
      prefix.sendHeld();
    }
    progress.show(i);

    CheckResult result;
    const CheckOutcome outcome = runOneCheck(entry, seed, &result);
    progress.hide();
    totals.add(outcome);

    const bool noteworthy =
        outcome.verdict != Verdict::Passed || outcome.leaked || outcome.errors_logged != 0;
    if (every_line || noteworthy) {
      stderr_output::ReportLine line{stderr_output::ResumeHeldLine{}};
      // The check wrote lines of its own after the prefix: the line starts again, whole.
      if (!line.resumed()) appendReportPrefix(line.builder(), i + 1, table.size(), entry.full_name);
      appendOutcome(line.builder(), outcome);
      line.send();
    }
    if (outcome.verdict == Verdict::Failed) fatal_error::writeErrorTrace(result.trace());
  }
  return totals;
}

}  // namespace

int runTerminalMode(CheckTable table, std::uint32_t seed) noexcept {
  const Totals totals = runChecks(table, seed);
  writeSummary(totals);
  return totals.failed == 0 && totals.leaked == 0 && totals.errors_logged == 0 ? 0 : 1;
}

}  // namespace check_runner
