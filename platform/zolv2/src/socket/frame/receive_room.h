// How both readers of frames (the client's SocketChannel, the server's FrameReader) make room
// in their buffer of received bytes before the next receive. Plain functions over the
// reader's own buffer; each reader calls them on its one reading thread.
#ifndef ZOLV2_SRC_SOCKET_RECEIVE_ROOM_H_
#define ZOLV2_SRC_SOCKET_RECEIVE_ROOM_H_

#include <cstddef>
#include <vector>

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

// The bytes received and not yet taken are (*buffer)[*begin, *end). Makes room after them: moves
// them to the front when they reach the end, starts an empty buffer small (4 KiB, so that an
// idle connection holds little) and doubles it while receives keep filling it (`*grow`, or a
// full buffer), up to the most one receive should bring (64 KiB). Clears `*grow`; returns the
// room, at buffer->data() + *end.
std::size_t MakeReceiveRoom(std::vector<unsigned char>* buffer, std::size_t* begin,
                            std::size_t* end, bool* grow);

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel

#endif  // ZOLV2_SRC_SOCKET_RECEIVE_ROOM_H_
