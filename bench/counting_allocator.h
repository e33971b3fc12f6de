// A counting replacement of the global operator new for the benchmark program: while counting
// is on, every heap allocation of the process through operator new is counted, those of the
// shared libraries included (they call the program's replacement).
//
// Thread-safe: a relaxed atomic flag and counter.
#ifndef TAVKSCANNERERROR_BENCH_COUNTING_ALLOCATOR_H_
#define TAVKSCANNERERROR_BENCH_COUNTING_ALLOCATOR_H_

namespace tavk_bench {

void StartCountingAllocations();
// Stops counting; the number of allocations since StartCountingAllocations.
long long StopCountingAllocations();

}  // namespace tavk_bench

#endif  // TAVKSCANNERERROR_BENCH_COUNTING_ALLOCATOR_H_
