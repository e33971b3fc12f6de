// The frames of the local socket wire: a fixed 16-byte header (magic, kind, tag, length, each a
// little-endian u32) followed by `length` payload bytes, and the payloads of the handshake.
// docs/wire.md describes the format.
//
// Plain functions over byte buffers; they never read outside the bytes they are given and
// check every length before anything is allocated. Thread-safe: no state.
#ifndef ZOLV2_SRC_FRAME_CODEC_H_
#define ZOLV2_SRC_FRAME_CODEC_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#ifdef _WIN32
#include "os/shm_os.h"
#endif

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

// "ZOL2" in the first four bytes of every frame.
constexpr std::uint32_t kFrameMagic = 0x324C4F5Au;
// Raised whenever the meaning of a frame or a handshake payload changes.
constexpr std::uint32_t kWireProtocolVersion = 1;
constexpr std::size_t kFrameHeaderSize = 16;
// No frame carries more; the reader refuses a larger length before allocating.
constexpr std::uint32_t kMaxFramePayload = 16u * 1024 * 1024;
// Handshake frames are small; a larger one is refused as malformed.
constexpr std::uint32_t kMaxHandshakePayload = 64u * 1024;
// A module list longer than the byte-sized module ids can number is refused.
constexpr std::uint32_t kMaxModules = 256;
constexpr std::uint32_t kMaxNameLength = 1024;
// Each end waits this long at most for the other's handshake frame: a peer that answers
// nothing by then is not one of ours, and must not hold a thread or a descriptor longer.
constexpr int kHandshakeTimeoutMs = 5000;

enum class FrameKind : std::uint32_t {
  kHello = 1,    // client -> server, first frame: protocol, log tag, module list
  kWelcome = 2,  // server -> client: handshake accepted
  kRefusal = 3,  // server -> client: handshake refused, payload is the reason text
  kRequest = 4,  // client -> server: request whose reply the client waits for
  kOneWay = 5,   // client -> server: request without a reply
  kReply = 6,    // server -> client: the reply to the request of the same tag
  kNoReply = 7,  // server -> client: the request of the same tag had nothing to answer
  kJoin = 8,     // client -> server, first frame of a further lane: the welcome's ticket
  // client -> server: a request whose reply the client waits for before it sends anything else
  // on this socket; sent only to a server whose welcome offered lanes
  kSerialRequest = 9,
  // Runtime frames (runtime_frames.h), sent only to a peer that said in its handshake that it
  // knows them: client -> server "are you there", answered by the server's reader at once
  kPing = 10,
  kPong = 11,  // server -> client: the answer to the ping of the same tag
  // server -> client: the request of the same tag failed in the server's implementation; the
  // payload is the failure's text
  kErrorReply = 12,
  // Shared-memory lanes (docs/wire.md, "A shared-memory lane"), sent only after a welcome that
  // said the server knows them. client -> server: a segment for this socket's calls, handed
  // over with the frame's first byte; payload u32 version, u32 segment bytes
  kSegmentOffer = 13,
  kSegmentTaken = 14,      // server -> client: this socket's calls go through the segment now
  kSegmentRefused = 15,    // server -> client: they stay on the socket; payload the reason text
  kRing = 16,              // either way: look at the segment, a frame waits there
  kSegmentGivenBack = 17,  // client -> server: the segment is unmapped; calls are on the socket
};
// The last kind a frame may have.
constexpr FrameKind kLastFrameKind = FrameKind::kSegmentGivenBack;

struct FrameHeader {
  FrameKind kind = FrameKind::kRequest;
  std::uint32_t tag = 0;
  std::uint32_t length = 0;
};

enum class HeaderStatus {
  kComplete,    // a valid header was decoded
  kIncomplete,  // fewer than kFrameHeaderSize bytes
  kBadMagic,
  kBadKind,
  kTooLong,  // length above the cap for its kind
};

// Writes the 16 header bytes to `out`.
void EncodeFrameHeader(const FrameHeader& header, unsigned char* out);

// Decodes the header at the start of `data` (`size` bytes available) and checks it.
HeaderStatus DecodeFrameHeader(const unsigned char* data, std::size_t size, FrameHeader* header);

// A short text for a status other than kComplete, for reports.
const char* DescribeHeaderStatus(HeaderStatus status);

// The largest payload a frame of `kind` may carry.
std::uint32_t MaxPayloadOf(FrameKind kind);

struct Hello {
  std::uint32_t protocolVersion = kWireProtocolVersion;
  std::string logTag;
  std::vector<std::string> modules;
};

std::vector<unsigned char> EncodeHello(const Hello& hello);
// False (with `problem` set) when the payload is malformed; `hello` is then unspecified.
bool DecodeHello(const unsigned char* data, std::size_t size, Hello* hello, std::string* problem);

// What a welcome gives the client: the name of its connection and a secret, with which further
// sockets of the same client join the connection as lanes. A server that offers no lanes sends
// an empty welcome.
constexpr std::size_t kLaneSecretSize = 16;
// Most sockets of one connection, the first included: a server refuses joins past it, a client
// opens no more. Each lane is a connection to the server's budgets (descriptors, the connection
// cap); this many serve as many callers at once as a connection runs requests.
constexpr int kMaxLanesPerConnection = 8;
struct LaneTicket {
  std::uint64_t connectionId = 0;
  std::array<unsigned char, kLaneSecretSize> secret{};
};
// Whether two tickets are the same, in a time that does not depend on where they differ.
bool SameTicket(const LaneTicket& a, const LaneTicket& b);

std::vector<unsigned char> EncodeWelcome(const LaneTicket& ticket);
// False when the payload is neither empty nor a ticket; `*offered` says whether it is a ticket.
bool DecodeWelcome(const unsigned char* data, std::size_t size, bool* offered, LaneTicket* ticket);

struct Join {
  std::uint32_t protocolVersion = kWireProtocolVersion;
  LaneTicket ticket;
};
std::vector<unsigned char> EncodeJoin(const Join& join);
// False (with `problem` set) when the payload is malformed.
bool DecodeJoin(const unsigned char* data, std::size_t size, Join* join, std::string* problem);

// Text a peer sent, fit for a report or an error message: control characters and bytes
// outside printable ASCII as escapes (\n, \xNN), so that it cannot forge lines, and cut to
// kMaxPeerTextInReport bytes of the original.
constexpr std::size_t kMaxPeerTextInReport = 200;
std::string EscapePeerText(const std::string& text);

// The reason text of a refusal, capped at kMaxNameLength bytes on both ends.
std::vector<unsigned char> EncodeRefusal(const std::string& reason);
std::string DecodeRefusal(const unsigned char* data, std::size_t size);

// The payload of a segment offer: the layout's version and the segment's size, which the
// receiving end compares with its own before it maps anything; on Windows then the client's
// process id and the values of the segment's section and events in it (os/shm_os.h).
#ifdef _WIN32
constexpr std::uint32_t kSegmentOfferBytes = 8 + 4 + 8 * (1 + kSegmentEvents);
#else
constexpr std::uint32_t kSegmentOfferBytes = 8;
#endif
constexpr std::uint32_t kSegmentLayoutVersion = 1;
struct SegmentOffer {
  std::uint32_t version = kSegmentLayoutVersion;
  std::uint32_t bytes = 0;
#ifdef _WIN32
  SegmentHandles handles;
#endif
};
std::vector<unsigned char> EncodeSegmentOffer(const SegmentOffer& offer);
// False when the payload is not an offer's.
bool DecodeSegmentOffer(const unsigned char* data, std::size_t size, SegmentOffer* offer);

// Called by every reader of frames in the process, the client's and the server's, with a
// frame's header once it passed its checks and before its payload is allocated; it may throw,
// as a failing allocation would. Null (the default) for none. Thread-safe.
using BeforeFrameAllocationHook = void (*)(const FrameHeader& header);
void SetBeforeFrameAllocationHookForTesting(BeforeFrameAllocationHook hook);
// Calls that hook, if any.
void BeforeFrameAllocation(const FrameHeader& header);

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel

#endif  // ZOLV2_SRC_FRAME_CODEC_H_
