// Counts the allocations made through the global operator new and released through operator
// delete, so that the runner can tell a check that leaks. The counting replacements live in their
// own library, linked into a program that runs checks; without it the count stays 0.
#pragma once

#include <cstdint>

namespace check_runner {

// Allocations made minus allocations released since the last reset. Negative when memory that was
// allocated before the reset has been released since.
std::int64_t outstandingAllocations() noexcept;
void resetAllocationCount() noexcept;

// Called by the replacements of operator new and delete for every successful allocation and for
// every release of a non-null pointer. Relaxed atomics: the count orders no other memory; it is
// read by the thread that ran the check, after the check returned.
void noteAllocation() noexcept;
void noteRelease() noexcept;

}  // namespace check_runner
