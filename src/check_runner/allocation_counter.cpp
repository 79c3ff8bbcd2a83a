#include "check_runner/allocation_counter.hpp"

#include <atomic>

namespace check_runner {
namespace {

// Constant-initialised, so the replacements of operator new may use it before any dynamic
// initialisation of the program has run.
constinit std::atomic<std::int64_t> g_outstanding{0};

}  // namespace

std::int64_t outstandingAllocations() noexcept {
  return g_outstanding.load(std::memory_order_relaxed);
}

void resetAllocationCount() noexcept {
  g_outstanding.store(0, std::memory_order_relaxed);
}

void noteAllocation() noexcept {
  g_outstanding.fetch_add(1, std::memory_order_relaxed);
}

void noteRelease() noexcept {
  g_outstanding.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace check_runner
