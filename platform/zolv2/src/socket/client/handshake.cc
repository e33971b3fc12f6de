/*
 * Opens a client connection: connects within a deadline, sends one handshake frame, reads one
 * answer and sorts it into a HandshakeResult. Handshake does the channel's reading and writing,
 * then hands the status, header and body to JudgeHandshakeAnswer, which touches no socket. Each
 * problem text starts with a space or a colon, so it reads on from a name put before it.
 */
#include "socket/client/handshake.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "os/socket_os.h"
#include "socket/frame/runtime_frames.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

HandshakeResult JudgeHandshakeAnswer(SocketChannel::ReadStatus status, const FrameHeader& header,
                                     const std::shared_ptr<ByteStream>& welcome,
                                     const std::string& failure, std::string* problem) {
  switch (status) {
    case SocketChannel::ReadStatus::kFrame:
      break;
    case SocketChannel::ReadStatus::kClosed:
      *problem = " closed the connection during the handshake";
      return HandshakeResult::kClosed;
    case SocketChannel::ReadStatus::kTimedOut:
    case SocketChannel::ReadStatus::kStalled:
      *problem =
          ": handshake failed: the handshake did not come in time; the server is stopped "
          "or hung (" +
          failure + ")";
      return HandshakeResult::kTimedOut;
    default:
      *problem = ": handshake failed: " + failure;
      return HandshakeResult::kFailed;
  }
  // Only a whole frame gets this far, so header and welcome are filled in. The refusal's words
  // come from the peer and are escaped before they enter the report.
  if (header.kind == FrameKind::kRefusal) {
    *problem = " refused the connection: " +
               EscapePeerText(DecodeRefusal(welcome->Data(), welcome->Size()));
    return HandshakeResult::kRefused;
  }
  if (header.kind != FrameKind::kWelcome) {
    *problem = " answered the handshake with frame kind " +
               std::to_string(static_cast<std::uint32_t>(header.kind));
    return HandshakeResult::kFailed;
  }
  return HandshakeResult::kWelcomed;
}

HandshakeResult Handshake(SocketChannel& channel, FrameKind kind,
                          const std::vector<unsigned char>& payload,
                          SocketChannel::Clock::time_point deadline,
                          std::shared_ptr<ByteStream>* welcome, std::string* problem) {
  channel.SetReadDeadline(deadline);
  if (!channel.WriteFrame(kind, 0, payload.data(), payload.size())) {
    *problem = ": handshake not sent: " + LastErrorText();
    return HandshakeResult::kFailed;
  }
  FrameHeader header;
  std::string failure;
  const SocketChannel::ReadStatus status = channel.ReadFrame(&header, welcome, &failure);
  // Lifted whatever the read returned: later reads on this channel would otherwise still run
  // against the handshake's deadline.
  channel.SetReadDeadline(SocketChannel::Clock::time_point::max());
  return JudgeHandshakeAnswer(status, header, *welcome, failure, problem);
}

std::vector<unsigned char> JoinPayload(const LaneTicket& ticket) {
  Join join;
  join.ticket = ticket;
  return EncodeJoin(join);
}

SocketPtr ConnectBy(const std::string& path, SocketChannel::Clock::time_point deadline,
                    std::string* error) {
  long long limit = kConnectTimeoutMs;
  // The clock's maximum stands for no deadline; the full kConnectTimeoutMs then applies.
  if (deadline != SocketChannel::Clock::time_point::max()) {
    const long long left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - SocketChannel::Clock::now())
            .count();
    // A deadline can shorten the usual limit but not lengthen it. Rounding up turns 0.3 ms left
    // into 1, and a deadline 5 ms past gives -5, raised to 1, so the connect gets a positive
    // limit.
    limit = std::max(1LL, std::min(limit, left));
  }
  return ConnectToEndpoint(path, error, static_cast<int>(limit));
}

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel
