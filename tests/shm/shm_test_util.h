// What the shared-memory lane's tests share: the bound of every wait on an event, and the check
// that two mappings of one segment are one memory.
#ifndef TAVKSCANNERERROR_TESTS_SHM_SHM_TEST_UTIL_H_
#define TAVKSCANNERERROR_TESTS_SHM_SHM_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <chrono>

#include "os/shm_os.h"
#include "socket/shm/shm_segment.h"

namespace tavk_test {

// How long a test waits for something that comes at once unless the code is wrong.
constexpr auto kShmEventBound = std::chrono::seconds(10);

// Two mappings of one segment: each sees what the other writes, at both ends of the layout.
inline void ExpectSameMemory(qel::proglibs::zolv2::detail::SharedSegment& made,
                             qel::proglibs::zolv2::detail::SharedSegment& taken) {
  namespace zd = qel::proglibs::zolv2::detail;
  ASSERT_EQ(zd::SegmentSize(taken), zd::kShmSegmentBytes);
  unsigned char* ours = zd::SegmentBase(made);
  unsigned char* theirs = zd::SegmentBase(taken);
  EXPECT_NE(ours, theirs);  // two mappings, one memory
  EXPECT_EQ(theirs[100], 0);
  ours[100] = 0x5A;
  theirs[zd::kShmSegmentBytes - 1] = 0xA5;
  EXPECT_EQ(theirs[100], 0x5A);
  EXPECT_EQ(ours[zd::kShmSegmentBytes - 1], 0xA5);
}

}  // namespace tavk_test

#endif  // TAVKSCANNERERROR_TESTS_SHM_SHM_TEST_UTIL_H_
