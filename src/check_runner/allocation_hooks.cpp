// Replacements of every form of the global operator new and delete (plain, array, nothrow,
// aligned, sized), so that each allocation and release of the program is counted. Memory comes
// from malloc and posix_memalign and goes back through free, so any delete form may release what
// any new form returned, as the language allows for matching pairs.
#include <cstddef>
#include <cstdlib>
#include <new>

#include "check_runner/allocation_counter.hpp"

namespace {

// Returns the memory or nullptr once no new-handler is installed; a new-handler may throw
// std::bad_alloc itself, which the throwing forms pass on and the nothrow forms turn into nullptr.
void* allocateOrNull(std::size_t size) {
  if (size == 0) size = 1;  // every successful new returns a distinct pointer
  for (;;) {
    if (void* p = std::malloc(size)) {
      check_runner::noteAllocation();
      return p;
    }
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) return nullptr;
    handler();
  }
}

void* allocateAlignedOrNull(std::size_t size, std::align_val_t align) {
  if (size == 0) size = 1;
  // posix_memalign wants a power of two that is a multiple of sizeof(void*); the language only
  // promises a power of two, so small alignments are raised, which still satisfies them.
  std::size_t alignment = static_cast<std::size_t>(align);
  if (alignment < sizeof(void*)) alignment = sizeof(void*);
  for (;;) {
    void* p = nullptr;
    if (posix_memalign(&p, alignment, size) == 0) {
      check_runner::noteAllocation();
      return p;
    }
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) return nullptr;
    handler();
  }
}

void* allocate(std::size_t size) {
  if (void* p = allocateOrNull(size)) return p;
  throw std::bad_alloc();
}

void* allocateAligned(std::size_t size, std::align_val_t align) {
  if (void* p = allocateAlignedOrNull(size, align)) return p;
  throw std::bad_alloc();
}

void* allocateNothrow(std::size_t size) noexcept {
  try {
    return allocateOrNull(size);
  } catch (...) {
    return nullptr;
  }
}

void* allocateAlignedNothrow(std::size_t size, std::align_val_t align) noexcept {
  try {
    return allocateAlignedOrNull(size, align);
  } catch (...) {
    return nullptr;
  }
}

// Deleting a null pointer releases nothing, so it must not balance an allocation.
void release(void* p) noexcept {
  if (p == nullptr) return;
  check_runner::noteRelease();
  std::free(p);
}

}  // namespace

void* operator new(std::size_t size) {
  return allocate(size);
}
void* operator new[](std::size_t size) {
  return allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return allocateNothrow(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allocateNothrow(size);
}
void* operator new(std::size_t size, std::align_val_t align) {
  return allocateAligned(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align) {
  return allocateAligned(size, align);
}
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return allocateAlignedNothrow(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return allocateAlignedNothrow(size, align);
}

void operator delete(void* p) noexcept {
  release(p);
}
void operator delete[](void* p) noexcept {
  release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  release(p);
}
void operator delete(void* p, std::size_t) noexcept {
  release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  release(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  release(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  release(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  release(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  release(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  release(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  release(p);
}
