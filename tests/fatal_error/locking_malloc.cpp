// The C allocator of the static fault helper: a bump allocator over a static arena, behind one
// non-recursive lock. On request it faults while it holds that lock, as a corrupted heap makes
// glibc's malloc fault while it holds an arena lock. From then on every allocation waits forever,
// so a fault report that allocates hangs instead of ending in SIGABRT, and the test that runs the
// helper sees the hang.
//
// Linked only where the helper is one static executable: there glibc takes these definitions
// instead of its own, as it does for any program that supplies malloc, free, calloc and realloc.
#include "locking_malloc.hpp"

#include <malloc.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace locking_malloc {
namespace {

// Enough for everything the helper allocates before it faults; nothing is ever given back.
constexpr std::size_t kArenaBytes = 64u << 20;
constexpr std::size_t kMinAlignment = 16;

alignas(kMinAlignment) unsigned char g_arena[kArenaBytes];
std::size_t g_used = 0;  // guarded by g_locked

// Non-recursive on purpose: the faulting thread itself must not get it a second time.
std::atomic<bool> g_locked{false};
std::atomic<bool> g_fault_in_next_allocation{false};

// Every block starts with its size, which realloc needs.
struct Header {
  std::size_t size;
  std::size_t padding;  // keeps the block after the header 16-byte aligned
};

class HeapLock {
 public:
  HeapLock() noexcept {
    while (g_locked.exchange(true, std::memory_order_acquire)) sched_yield();
  }
  ~HeapLock() { g_locked.store(false, std::memory_order_release); }
  HeapLock(const HeapLock&) = delete;
  HeapLock& operator=(const HeapLock&) = delete;
};

// Faults through a null pointer the way a corrupted free list does.
[[gnu::noinline]] void faultWhileLocked() {
  volatile int* volatile corrupted = nullptr;
  *corrupted = 1;  // faults: inside malloc
}

void* allocate(std::size_t size, std::size_t alignment) noexcept {
  const HeapLock lock;
  if (g_fault_in_next_allocation.exchange(false)) faultWhileLocked();
  if (alignment < kMinAlignment) alignment = kMinAlignment;
  // The header sits just before the block, whatever the block's alignment.
  std::size_t start = (g_used + sizeof(Header) + alignment - 1) / alignment * alignment;
  if (size > kArenaBytes || start > kArenaBytes - size) {
    errno = ENOMEM;
    return nullptr;
  }
  g_used = start + size;
  auto* header = reinterpret_cast<Header*>(g_arena + start) - 1;
  header->size = size;
  return g_arena + start;
}

std::size_t blockSize(const void* block) noexcept {
  return (static_cast<const Header*>(block) - 1)->size;
}

}  // namespace

void faultInsideTheNextAllocation() noexcept {
  g_fault_in_next_allocation.store(true);
}

}  // namespace locking_malloc

extern "C" {

void* malloc(std::size_t size) noexcept {
  return locking_malloc::allocate(size, 0);
}

void free(void* /*block*/) noexcept {
  // A bump allocator gives nothing back; the lock is taken all the same, so that a free on the
  // fault report's path hangs too.
  const locking_malloc::HeapLock lock;
}

void* calloc(std::size_t count, std::size_t size) noexcept {
  if (size != 0 && count > SIZE_MAX / size) {
    errno = ENOMEM;
    return nullptr;
  }
  // The arena is never reused, so a new block is still zero.
  return locking_malloc::allocate(count * size, 0);
}

void* realloc(void* block, std::size_t size) noexcept {
  void* moved = locking_malloc::allocate(size, 0);
  if (block != nullptr && moved != nullptr) {
    const std::size_t old_size = locking_malloc::blockSize(block);
    std::memcpy(moved, block, old_size < size ? old_size : size);
  }
  return moved;
}

void* memalign(std::size_t alignment, std::size_t size) noexcept {
  return locking_malloc::allocate(size, alignment);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  return locking_malloc::allocate(size, alignment);
}

int posix_memalign(void** block, std::size_t alignment, std::size_t size) noexcept {
  void* allocated = locking_malloc::allocate(size, alignment);
  if (allocated == nullptr) return ENOMEM;
  *block = allocated;
  return 0;
}

void* valloc(std::size_t size) noexcept {
  return locking_malloc::allocate(size, static_cast<std::size_t>(sysconf(_SC_PAGESIZE)));
}

void* pvalloc(std::size_t size) noexcept {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return locking_malloc::allocate((size + page - 1) / page * page, page);
}

std::size_t malloc_usable_size(void* block) noexcept {
  return block == nullptr ? 0 : locking_malloc::blockSize(block);
}

}  // extern "C"
