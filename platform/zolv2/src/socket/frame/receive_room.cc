/*
 * Compacts and grows a frame reader's receive buffer before each receive.
 */
#include "socket/frame/receive_room.h"

#include <cstring>

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {
namespace {

constexpr std::size_t kInitialBufferSize = std::size_t{4} * 1024;
constexpr std::size_t kMaxBufferSize = std::size_t{64} * 1024;

}  // namespace

std::size_t MakeReceiveRoom(std::vector<unsigned char>* buffer, std::size_t* begin,
                            std::size_t* end, bool* grow) {
  // Moving comes before growing, so a buffer whose front was already taken gains room without
  // doubling, unless the last receive filled it.
  if (*begin == *end) {
    *begin = *end = 0;
  } else if (*end == buffer->size() && *begin > 0) {
    std::memmove(buffer->data(), buffer->data() + *begin, *end - *begin);
    *end -= *begin;
    *begin = 0;
  }
  if (buffer->empty()) {
    buffer->resize(kInitialBufferSize);
  } else if ((*grow || *end == buffer->size()) && buffer->size() < kMaxBufferSize) {
    // Four doublings take 4096 to exactly 65536, where the size check stops further growth.
    buffer->resize(buffer->size() * 2);
  }
  *grow = false;
  return buffer->size() - *end;
}

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel
