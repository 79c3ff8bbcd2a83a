/*
 * Runs one check from a fresh state and holds the stream that checkRandom draws from. runOneCheck
 * re-seeds that state, resets the log and allocation counters and runs the entry. It then turns
 * the outstanding allocations, the logged errors and the result into a CheckOutcome.
 */
#include "check_runner/run_one_check.hpp"

#include <utility>

#include "check_runner/allocation_counter.hpp"
#include "check_runner/log.hpp"

namespace check_runner {
namespace {

constinit std::uint64_t g_random_state = 0;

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
  // Read at once after the check returns, so that a block the check never freed marks it leaked
  // whatever its verdict.
  const std::int64_t outstanding = outstandingAllocations();

  CheckOutcome outcome;
  outcome.leaked = outstanding != 0;
  outcome.errors_logged = loggedErrors();
  if (result.failed()) {
    outcome.error = result.error();
    outcome.verdict = result.error() == CheckError::SkipCheck ? Verdict::Skipped : Verdict::Failed;
  }
  if (result_out != nullptr) *result_out = std::move(result);
  return outcome;
}

}  // namespace check_runner
