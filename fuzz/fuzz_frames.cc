// Fuzz target: the frame header and handshake payload decoders (hello, refusal, welcome, join)
// on arbitrary bytes, each on its own and behind the buffered frame reader of a real socket
// (SocketChannel over a socketpair), the way a server or a client reads what its peer sends.
//
// Beyond "no crash, no read past the buffer" (the sanitizers' part) it checks what the
// decoders promise: a decoded header or hello encodes back to exactly the bytes it came from,
// a length above its kind's cap is refused, a frame read off the socket carries exactly the
// payload bytes that followed its header.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bytes.h"
#include "socket/client/socket_channel.h"
#include "socket/frame/frame_codec.h"
#include "zolv2/byte_stream.h"

namespace {

namespace wire = qel::proglibs::zolv2::detail;

// More than a whole socket buffer would block the writer: the reader runs after it.
constexpr std::size_t kChannelInputCap = 32 * 1024;

void Check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "fuzz_frames: %s\n", what);
  std::abort();
}

void CheckHeader(const std::uint8_t* data, std::size_t size) {
  wire::FrameHeader header;
  const wire::HeaderStatus status = wire::DecodeFrameHeader(data, size, &header);
  Check(wire::DescribeHeaderStatus(status) != nullptr, "a header status without a text");
  if (size < wire::kFrameHeaderSize) {
    Check(status == wire::HeaderStatus::kIncomplete, "a short header was not incomplete");
    return;
  }
  switch (status) {
    case wire::HeaderStatus::kComplete: {
      Check(header.length <= wire::MaxPayloadOf(header.kind), "a length above the cap passed");
      unsigned char again[wire::kFrameHeaderSize];
      wire::EncodeFrameHeader(header, again);
      Check(std::memcmp(again, data, sizeof again) == 0, "a header does not encode back");
      break;
    }
    case wire::HeaderStatus::kTooLong: {
      const auto kind = static_cast<wire::FrameKind>(tavk_test::Uint32At(data + 4));
      Check(tavk_test::Uint32At(data + 12) > wire::MaxPayloadOf(kind),
            "a length within the cap refused");
      break;
    }
    case wire::HeaderStatus::kBadMagic:
      Check(tavk_test::Uint32At(data) != wire::kFrameMagic, "the right magic refused");
      break;
    case wire::HeaderStatus::kBadKind:
      Check(tavk_test::Uint32At(data) == wire::kFrameMagic, "a bad magic reported as a bad kind");
      break;
    case wire::HeaderStatus::kIncomplete:
      Check(false, "a whole header reported incomplete");
      break;
  }
}

void CheckHello(const std::uint8_t* data, std::size_t size) {
  wire::Hello hello;
  std::string problem;
  if (!wire::DecodeHello(data, size, &hello, &problem)) {
    Check(!problem.empty(), "a refused hello without a problem");
    return;
  }
  Check(hello.protocolVersion == wire::kWireProtocolVersion, "a hello of another protocol");
  Check(hello.logTag.size() <= wire::kMaxNameLength, "a log tag above the cap");
  Check(hello.modules.size() <= wire::kMaxModules, "a module list above the cap");
  for (const std::string& module : hello.modules) {
    Check(module.size() <= wire::kMaxNameLength, "a module name above the cap");
  }
  const std::vector<unsigned char> again = wire::EncodeHello(hello);
  Check(again.size() == size && std::equal(again.begin(), again.end(), data),
        "a hello does not encode back");
}

void CheckRefusal(const std::uint8_t* data, std::size_t size) {
  const std::string reason = wire::DecodeRefusal(data, size);
  Check(reason.size() <= wire::kMaxNameLength, "a refusal reason above the cap");
  if (size < 4) return;
  const std::uint32_t length = tavk_test::Uint32At(data);
  if (length > wire::kMaxNameLength || length > size - 4) return;  // unreadable
  const std::vector<unsigned char> again = wire::EncodeRefusal(reason);
  Check(again.size() == 4 + length && std::equal(again.begin(), again.end(), data),
        "a readable refusal does not encode back");
}

// A welcome is empty or a ticket, a join a protocol and a ticket; what decodes encodes back.
void CheckLanePayloads(const std::uint8_t* data, std::size_t size) {
  bool offered = false;
  wire::LaneTicket ticket;
  if (wire::DecodeWelcome(data, size, &offered, &ticket)) {
    const std::vector<unsigned char> again =
        offered ? wire::EncodeWelcome(ticket) : std::vector<unsigned char>();
    Check(again.size() == size && std::equal(again.begin(), again.end(), data),
          "a welcome does not encode back");
  }
  wire::Join join;
  std::string problem;
  if (!wire::DecodeJoin(data, size, &join, &problem)) {
    Check(!problem.empty(), "a refused join without a problem");
    return;
  }
  Check(join.protocolVersion == wire::kWireProtocolVersion, "a join of another protocol");
  const std::vector<unsigned char> again = wire::EncodeJoin(join);
  Check(again.size() == size && std::equal(again.begin(), again.end(), data),
        "a join does not encode back");
}

// Sends the bytes down one end of a socketpair and reads frames off the other until the
// stream ends or turns malformed.
void CheckChannel(const std::uint8_t* data, std::size_t size) {
  size = std::min(size, kChannelInputCap);
  wire::SocketPtr reader;
  wire::SocketPtr writer;
  Check(wire::MakeSocketPair(&reader, &writer), "no socketpair");
  Check(size == 0 || wire::SendAll(*writer, data, size, nullptr, 0),
        "writing to the socketpair failed");
  writer.reset();

  wire::SocketChannel channel(std::move(reader));
  std::size_t offset = 0;  // where the next frame's header starts in `data`
  for (;;) {
    wire::FrameHeader header;
    std::shared_ptr<qel::proglibs::zolv2::ByteStream> payload;
    std::string problem;
    const wire::SocketChannel::ReadStatus status = channel.ReadFrame(&header, &payload, &problem);
    if (status == wire::SocketChannel::ReadStatus::kClosed) {
      Check(offset == size, "the stream ended early");
      return;
    }
    if (status == wire::SocketChannel::ReadStatus::kMalformed) {
      Check(!problem.empty(), "a malformed frame without a problem");
      return;
    }
    Check(status == wire::SocketChannel::ReadStatus::kFrame, "a socketpair broke");
    Check(payload != nullptr && payload->Size() == header.length, "a payload of the wrong size");
    Check(header.length <= wire::MaxPayloadOf(header.kind), "a frame above its cap");
    offset += wire::kFrameHeaderSize;
    Check(header.length <= size - offset, "a payload longer than the bytes sent");
    Check(header.length == 0 || std::memcmp(payload->Data(), data + offset, header.length) == 0,
          "a payload differs from the bytes sent");
    offset += header.length;
    if (header.kind == wire::FrameKind::kHello) CheckHello(payload->Data(), payload->Size());
    if (header.kind == wire::FrameKind::kRefusal) CheckRefusal(payload->Data(), payload->Size());
    if (header.kind == wire::FrameKind::kWelcome || header.kind == wire::FrameKind::kJoin) {
      CheckLanePayloads(payload->Data(), payload->Size());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  CheckHeader(data, size);
  CheckHello(data, size);
  CheckRefusal(data, size);
  CheckLanePayloads(data, size);
  // The payload decoders also see the bytes after a header, as a reader hands them over.
  if (size >= wire::kFrameHeaderSize) {
    CheckHello(data + wire::kFrameHeaderSize, size - wire::kFrameHeaderSize);
    CheckRefusal(data + wire::kFrameHeaderSize, size - wire::kFrameHeaderSize);
    CheckLanePayloads(data + wire::kFrameHeaderSize, size - wire::kFrameHeaderSize);
  }
  CheckChannel(data, size);
  return 0;
}
