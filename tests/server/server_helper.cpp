// A check program with a table of known outcomes, one of each kind the server reports, for the
// tests that drive the runner's server mode through pipes.

#include "check_runner/assertions.hpp"
#include "check_runner/log.hpp"
#include "check_runner/runner.hpp"
#include "fixture_checks.hpp"
#include "helper_table.hpp"

namespace {

using check_runner::CheckResult;
using fixture_checks::leaks;
using fixture_checks::passes;
using fixture_checks::skips;

CheckResult fails() {
  CHECK_TRY(check_runner::expectTrue(false));
  return {};
}

CheckResult logsAnError() {
  check_runner::log(check_runner::LogLevel::Error, "the helper's check logs this error");
  return {};
}

constexpr auto& kNames = server_test::kHelperNames;
constexpr check_runner::CheckEntry kTable[] = {
    {kNames[0], passes}, {kNames[1], passes},      {kNames[2], fails},  {kNames[3], skips},
    {kNames[4], leaks},  {kNames[5], logsAnError}, {kNames[6], passes},
};
static_assert(std::size(kTable) == kNames.size());

}  // namespace

int main(int argc, char** argv) {
  return check_runner::runMain(kTable, argc, argv);
}
