// The runtime frames of the socket wire (pings, error replies) and how the two ends of a
// connection find out that both know them without ever sending a frame an older end would
// close the connection for. docs/wire.md, "Runtime frames", gives the rules.
//
// Plain functions over handshake values and byte buffers. Thread-safe: no state.
#ifndef ZOLV2_SRC_SOCKET_RUNTIME_FRAMES_H_
#define ZOLV2_SRC_SOCKET_RUNTIME_FRAMES_H_

#include <cstddef>
#include <string>
#include <vector>

#include "core/call_settings.h"
#include "socket/frame/frame_codec.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

// The last entry of a hello's module list by which a client says it knows the runtime frames.
// An older server takes it for one more module name, which no request ever names; the zero
// byte keeps it apart from any name a module is given.
const std::string& RuntimeFramesMark();
// The entry before it by which a client also offers shared-memory lanes (docs/wire.md, "A
// shared-memory lane"). A server that knows only the first mark takes this one for a module
// name as well, which no request names.
const std::string& SharedMemoryMark();

// Adds the mark to `hello`, unless its module list is full already (the client then speaks
// today's frames only), and with `sharedMemory` the shared-memory mark before it when both
// fit. True when the runtime-frames mark went in.
bool MarkHello(Hello* hello, bool sharedMemory = false);
// Takes the marks off `hello` (so that module ids stay what the client's list says): true
// when the runtime-frames mark was there; `*sharedMemory` (when not null) says whether the
// shared-memory mark stood before it.
bool TakeHelloMark(Hello* hello, bool* sharedMemory = nullptr);

// The welcome a server gives a marked hello: the lane ticket when `offered`, then a word that
// says the server knows the runtime frames ("RTF1"), or with `sharedMemory` the runtime frames
// and the shared-memory lanes ("RTF2"). Its length (4 or 28 bytes) is one that an older
// client never gets, so only a client that marked its hello ever sees it.
std::vector<unsigned char> EncodeMarkedWelcome(bool offered, const LaneTicket& ticket,
                                               bool sharedMemory = false);
// Any welcome: today's (0 or 24 bytes, `*runtimeFrames` false) or a marked one, whose word
// says whether `*sharedMemory` (when not null). False when the payload is none of them.
bool DecodeAnyWelcome(const unsigned char* data, std::size_t size, bool* offered,
                      LaneTicket* ticket, bool* runtimeFrames, bool* sharedMemory = nullptr);

// Most bytes of the text an error reply carries (the server's cap of RemoteCallError's text).
constexpr std::size_t kMaxErrorReplyText = kMaxCallErrorText;
std::vector<unsigned char> EncodeErrorReply(const std::string& text);
// The text of an error reply, escaped again on this end (a peer's text) and capped.
std::string DecodeErrorReply(const unsigned char* data, std::size_t size);

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel

#endif  // ZOLV2_SRC_SOCKET_RUNTIME_FRAMES_H_
