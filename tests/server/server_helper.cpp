// A check program with a table of known outcomes, one of each kind the server reports, for the
// tests that drive the runner's server mode through pipes.

#include "check_runner/assertions.hpp"
#include "check_runner/log.hpp"
#include "check_runner/runner.hpp"
#include "helper_table.hpp"

namespace {

using check_runner::CheckResult;

// Each run of the leaking check adds a node that stays reachable from here, so the runner sees
// allocations outstanding while LeakSanitizer, in the sanitized build, sees nothing lost.
// Volatile, so that the compiler cannot drop the allocations that the check exists for.
struct LeakedNode {
  LeakedNode* next;
};
LeakedNode* volatile leaked_allocations = nullptr;

CheckResult passes() {
  return check_runner::expectTrue(1 + 1 == 2);
}

CheckResult fails() {
  CHECK_TRY(check_runner::expectTrue(false));
  return {};
}

CheckResult skips() {
  return check_runner::skipCheck();
}

CheckResult leaks() {
  leaked_allocations = new LeakedNode{leaked_allocations};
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
