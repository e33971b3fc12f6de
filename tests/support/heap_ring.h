// HeapRing: one ring of a shared-memory lane in this process's heap, for tests and fuzz
// targets that play both ends or a hostile peer: its control words zeroed and its bytes a heap
// block of exactly its capacity, so a sanitizer sees any access past them.
//
// Owned by the test; the ring's ends follow their own threading rules (shm_ring.h).
#ifndef TAVKSCANNERERROR_TESTS_SUPPORT_HEAP_RING_H_
#define TAVKSCANNERERROR_TESTS_SUPPORT_HEAP_RING_H_

#include <cstddef>
#include <memory>

#include "socket/shm/shm_segment.h"

namespace tavk_test {

struct HeapRing {
  explicit HeapRing(std::size_t capacity) : data(new unsigned char[capacity]()) {
    view.control = &control;
    view.data = data.get();
    view.capacity = capacity;
  }
  qel::proglibs::zolv2::detail::ShmRingControl control{};
  std::unique_ptr<unsigned char[]> data;
  qel::proglibs::zolv2::detail::ShmRingView view;
};

}  // namespace tavk_test

#endif  // TAVKSCANNERERROR_TESTS_SUPPORT_HEAP_RING_H_
