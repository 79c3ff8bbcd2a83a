#include "check_runner/runner.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include "check_runner/command_line.hpp"
#include "check_runner/server.hpp"
#include "check_runner/terminal_mode.hpp"
#include "fatal_error/fault_signals.hpp"

namespace check_runner {
namespace {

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

}  // namespace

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
