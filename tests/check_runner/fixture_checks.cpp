#include "fixture_checks.hpp"

#include "check_runner/assertions.hpp"

namespace fixture_checks {
namespace {

struct LeakedNode {
  LeakedNode* next;
};
// Volatile, so that the compiler cannot drop the allocations that the check exists for.
LeakedNode* volatile g_leaked = nullptr;

}  // namespace

check_runner::CheckResult passes() {
  return check_runner::expectTrue(1 + 1 == 2);
}

check_runner::CheckResult skips() {
  return check_runner::skipCheck();
}

check_runner::CheckResult leaks() {
  g_leaked = new LeakedNode{g_leaked};
  return {};
}

}  // namespace fixture_checks
