// The session's side of a shared-memory lane where no lane is ever agreed (Windows, until its
// events and handover are built): the welcome never says "RTF2", so the lane's frames are
// refused by the header check before they come here, and no segment is ever held.
#include <string>

#include "socket/server/socket_session.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

void SocketSession::OnLaneFrame(const FrameHeader& header, const ByteStream&) {
  End("unexpected frame kind " + std::to_string(static_cast<std::uint32_t>(header.kind)) +
      " after the handshake");
}

void SocketSession::DropLane() {}

void SocketSession::DropUnexpectedDescriptors() {}

bool SocketSession::Respond(ServerShmLane*, FrameKind kind, std::uint32_t tag,
                            std::shared_ptr<ByteStream> payload, bool* sent) {
  return Queue(kind, tag, std::move(payload), sent);
}

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel
