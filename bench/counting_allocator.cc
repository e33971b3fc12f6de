// A translation unit of its own, so that the compiler never inlines the replacement into a
// caller and takes the malloc/free pair for a mismatched new/delete.
#include "counting_allocator.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<bool> counting{false};
std::atomic<long long> allocations{0};
long long startCount = 0;  // written and read by the benchmark's thread only
}  // namespace

namespace tavk_bench {

void StartCountingAllocations() {
  startCount = allocations.load();
  counting = true;
}

long long StopCountingAllocations() {
  counting = false;
  return allocations.load() - startCount;
}

}  // namespace tavk_bench

void* operator new(std::size_t size) {
  if (counting.load(std::memory_order_relaxed)) {
    allocations.fetch_add(1, std::memory_order_relaxed);
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
