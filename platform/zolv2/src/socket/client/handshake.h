// The client's handshakes: the hello of a connection's first socket and the join of each
// further one (a lane, or the liveness thread's socket for pings), and how an answer is read.
//
// Stateless functions; any thread may call, each on a channel it alone reads.
#ifndef ZOLV2_SRC_SOCKET_CLIENT_HANDSHAKE_H_
#define ZOLV2_SRC_SOCKET_CLIENT_HANDSHAKE_H_

#include <memory>
#include <string>
#include <vector>

#include "socket/client/socket_channel.h"
#include "socket/frame/frame_codec.h"
#include "zolv2/byte_stream.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

// kTimedOut: no answer came by the deadline; kFailed: any other failure.
enum class HandshakeResult { kWelcomed, kRefused, kClosed, kTimedOut, kFailed };

// What the read of a handshake's answer (`status`, with `header` and `welcome` for a frame,
// `failure` for what the read said) comes to; `problem` says why when not welcomed, to follow
// the server's name in a message.
HandshakeResult JudgeHandshakeAnswer(SocketChannel::ReadStatus status, const FrameHeader& header,
                                     const std::shared_ptr<ByteStream>& welcome,
                                     const std::string& failure, std::string* problem);

// Sends the first frame of a socket and waits for the server's answer until `deadline`:
// kWelcomed with the welcome's payload in `*welcome`, else `*problem` as above.
HandshakeResult Handshake(SocketChannel& channel, FrameKind kind,
                          const std::vector<unsigned char>& payload,
                          SocketChannel::Clock::time_point deadline,
                          std::shared_ptr<ByteStream>* welcome, std::string* problem);

// The first frame of a further socket of the connection of `ticket`.
std::vector<unsigned char> JoinPayload(const LaneTicket& ticket);

// A connect to `path` that ends by `deadline` as well as by the connect's own bound.
SocketPtr ConnectBy(const std::string& path, SocketChannel::Clock::time_point deadline,
                    std::string* error);

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel

#endif  // ZOLV2_SRC_SOCKET_CLIENT_HANDSHAKE_H_
