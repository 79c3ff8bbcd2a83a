// The fault helper's own C allocator, in its static build: see locking_malloc.cpp.
#pragma once

namespace locking_malloc {

// The next malloc, calloc, realloc or aligned allocation faults (SIGSEGV) while it holds the
// allocator's lock, which it never gives back.
void faultInsideTheNextAllocation() noexcept;

}  // namespace locking_malloc
