/*
 * Translates frame headers and payloads between structs and little-endian bytes. Encoders append
 * fields to a vector in wire order; decoders run a bounds-checking cursor over the received bytes
 * in the same order, so the two sides of a pair must change together. A received header is judged
 * first, its length held to the limit for its kind, and the payload then goes to the decoder for
 * that kind. Apart from a testing hook at the end, the code keeps no state between calls.
 */
#include "socket/frame/frame_codec.h"

#include <algorithm>
#include <atomic>

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {
namespace {

// On the wire a ticket is the connection id in eight bytes, then the raw secret with no length
// before it.
constexpr std::size_t kLaneTicketSize = 8 + kLaneSecretSize;

// Least significant byte first whatever the host's byte order: 0x01020304 goes out as 04 03 02 01.
void PutU32(std::uint32_t value, unsigned char* out) {
  out[0] = static_cast<unsigned char>(value);
  out[1] = static_cast<unsigned char>(value >> 8);
  out[2] = static_cast<unsigned char>(value >> 16);
  out[3] = static_cast<unsigned char>(value >> 24);
}

// Each byte is widened before its shift; a plain unsigned char would become a signed int, and 0x80
// or more shifted by 24 would reach the sign bit.
std::uint32_t GetU32(const unsigned char* in) {
  return static_cast<std::uint32_t>(in[0]) | static_cast<std::uint32_t>(in[1]) << 8 |
         static_cast<std::uint32_t>(in[2]) << 16 | static_cast<std::uint32_t>(in[3]) << 24;
}

void AppendU32(std::vector<unsigned char>& out, std::uint32_t value) {
  unsigned char bytes[4];
  PutU32(value, bytes);
  out.insert(out.end(), bytes, bytes + 4);
}

// Low half first, the order in which U64() and Ticket() put the halves together again.
void AppendU64(std::vector<unsigned char>& out, std::uint64_t value) {
  AppendU32(out, static_cast<std::uint32_t>(value));
  AppendU32(out, static_cast<std::uint32_t>(value >> 32));
}

void AppendTicket(std::vector<unsigned char>& out, const LaneTicket& ticket) {
  AppendU64(out, ticket.connectionId);
  out.insert(out.end(), ticket.secret.begin(), ticket.secret.end());
}

// The length is not capped here, while Text() refuses anything above its max_length, so callers
// keep within the reader's limit.
void AppendText(std::vector<unsigned char>& out, const std::string& text) {
  AppendU32(out, static_cast<std::uint32_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

// Reads a payload front to back; every read checks what is left first.
class PayloadReader {
 public:
  PayloadReader(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}

  bool U32(std::uint32_t* value) {
    if (size_ - position_ < 4) return false;
    *value = GetU32(data_ + position_);
    position_ += 4;
    return true;
  }
  bool U64(std::uint64_t* value) {
    std::uint32_t low = 0;
    std::uint32_t high = 0;
    // Asking for all eight bytes up front keeps a failed read from consuming the low half: with
    // six bytes left, U32(&low) alone would succeed and move the position.
    if (size_ - position_ < 8 || !U32(&low) || !U32(&high)) return false;
    *value = static_cast<std::uint64_t>(high) << 32 | low;
    return true;
  }
  bool Ticket(LaneTicket* ticket) {
    // One check covers the id and the secret, so the unchecked reads below stay inside the payload
    // and a short one leaves the ticket untouched.
    if (size_ - position_ < kLaneTicketSize) return false;
    ticket->connectionId = static_cast<std::uint64_t>(GetU32(data_ + position_)) |
                           static_cast<std::uint64_t>(GetU32(data_ + position_ + 4)) << 32;
    for (std::size_t i = 0; i < kLaneSecretSize; ++i) ticket->secret[i] = data_[position_ + 8 + i];
    position_ += kLaneTicketSize;
    return true;
  }
  bool Text(std::string* text, std::uint32_t max_length) {
    std::uint32_t length = 0;
    // The length is compared with what is left rather than added to the position, so a huge value
    // cannot wrap around. When it is refused, the four length bytes are already consumed; callers
    // stop at the first failure.
    if (!U32(&length) || length > max_length || length > size_ - position_) return false;
    text->assign(reinterpret_cast<const char*>(data_ + position_), length);
    position_ += length;
    return true;
  }
  bool AtEnd() const { return position_ == size_; }

 private:
  const unsigned char* data_;
  std::size_t size_;
  // Never passes size_, since it advances only after a check; the subtractions size_ - position_
  // rely on that, being unsigned.
  std::size_t position_ = 0;
};

}  // namespace

// Fills sixteen bytes at out, which the caller provides: magic, kind, tag, length. The length is
// written as given, so a sender must itself respect MaxPayloadOf() or the peer's decoder answers
// kTooLong.
void EncodeFrameHeader(const FrameHeader& header, unsigned char* out) {
  PutU32(kFrameMagic, out);
  PutU32(static_cast<std::uint32_t>(header.kind), out + 4);
  PutU32(header.tag, out + 8);
  PutU32(header.length, out + 12);
}

std::uint32_t MaxPayloadOf(FrameKind kind) {
  switch (kind) {
    case FrameKind::kHello:
    case FrameKind::kWelcome:
    case FrameKind::kRefusal:
    case FrameKind::kJoin:
      return kMaxHandshakePayload;
    case FrameKind::kNoReply:
    case FrameKind::kPing:
    case FrameKind::kPong:
    case FrameKind::kSegmentTaken:
    case FrameKind::kRing:
    case FrameKind::kSegmentGivenBack:
      return 0;
    case FrameKind::kSegmentOffer:
      return kSegmentOfferBytes;
    case FrameKind::kSegmentRefused:
      // Four bytes of length prefix and the longest reason that EncodeRefusal() lets through.
      return 4 + kMaxNameLength;
    case FrameKind::kErrorReply:
      return kMaxHandshakePayload;
    // A kind added without a case of its own lands here and gets the largest limit.
    default:
      return kMaxFramePayload;
  }
}

// Writes to header only on kComplete. Fewer bytes than a header give kIncomplete before anything
// is looked at, even if the first ones are already wrong.
HeaderStatus DecodeFrameHeader(const unsigned char* data, std::size_t size, FrameHeader* header) {
  if (size < kFrameHeaderSize) return HeaderStatus::kIncomplete;
  if (GetU32(data) != kFrameMagic) return HeaderStatus::kBadMagic;
  const std::uint32_t kind = GetU32(data + 4);
  // Checked as a number before the cast, so no value outside the range becomes a FrameKind. A new
  // kind beyond kLastFrameKind is refused until that constant moves.
  if (kind < static_cast<std::uint32_t>(FrameKind::kHello) ||
      kind > static_cast<std::uint32_t>(kLastFrameKind)) {
    return HeaderStatus::kBadKind;
  }
  FrameHeader decoded;
  decoded.kind = static_cast<FrameKind>(kind);
  decoded.tag = GetU32(data + 8);
  decoded.length = GetU32(data + 12);
  // Refused from the header alone, before any payload is needed: a ping that announces one byte is
  // too long, its limit being 0.
  if (decoded.length > MaxPayloadOf(decoded.kind)) return HeaderStatus::kTooLong;
  *header = decoded;
  return HeaderStatus::kComplete;
}

const char* DescribeHeaderStatus(HeaderStatus status) {
  switch (status) {
    case HeaderStatus::kComplete:
      return "complete frame header";
    case HeaderStatus::kIncomplete:
      return "truncated frame header";
    case HeaderStatus::kBadMagic:
      return "bad frame magic";
    case HeaderStatus::kBadKind:
      return "unknown frame kind";
    case HeaderStatus::kTooLong:
      return "frame length above the limit";
  }
  return "unknown frame header status";
}

std::vector<unsigned char> EncodeHello(const Hello& hello) {
  std::vector<unsigned char> out;
  AppendU32(out, hello.protocolVersion);
  AppendText(out, hello.logTag);
  AppendU32(out, static_cast<std::uint32_t>(hello.modules.size()));
  for (const std::string& module : hello.modules) AppendText(out, module);
  return out;
}

namespace {

// The protocol comes first and alone in a hello and a join, so that a peer of another version
// is told so whatever the rest of its frame looks like.
bool ReadProtocolVersion(PayloadReader& reader, const char* what, std::uint32_t* version,
                         std::string* problem) {
  // The version is stored even when it does not match, so the caller can still see what the peer
  // speaks.
  if (!reader.U32(version)) {
    *problem = std::string(what) + " too short for a protocol version";
    return false;
  }
  if (*version != kWireProtocolVersion) {
    *problem = "protocol version " + std::to_string(*version) + " (expected " +
               std::to_string(kWireProtocolVersion) + ")";
    return false;
  }
  return true;
}

}  // namespace

// Fills hello as it goes, so after false it may be half filled and only the problem text is
// meaningful.
bool DecodeHello(const unsigned char* data, std::size_t size, Hello* hello, std::string* problem) {
  PayloadReader reader(data, size);
  if (!ReadProtocolVersion(reader, "hello", &hello->protocolVersion, problem)) return false;
  std::uint32_t count = 0;
  if (!reader.Text(&hello->logTag, kMaxNameLength) || !reader.U32(&count)) {
    *problem = "hello truncated before the module list";
    return false;
  }
  // Bounds the loop below before it starts, whatever count the peer wrote.
  if (count > kMaxModules) {
    *problem = "hello lists " + std::to_string(count) + " modules (at most " +
               std::to_string(kMaxModules) + ")";
    return false;
  }
  hello->modules.clear();
  for (std::uint32_t i = 0; i < count; ++i) {
    std::string module;
    if (!reader.Text(&module, kMaxNameLength)) {
      *problem = "hello module " + std::to_string(i) + " malformed";
      return false;
    }
    hello->modules.push_back(std::move(module));
  }
  if (!reader.AtEnd()) {
    *problem = "hello has trailing bytes";
    return false;
  }
  return true;
}

// Differences are gathered with OR and the loop has no early exit, so its duration does not tell
// how many leading bytes matched. One differing byte, 0x41 against 0x43, leaves 0x02 set to the
// end.
bool SameTicket(const LaneTicket& a, const LaneTicket& b) {
  unsigned char difference = 0;
  for (std::size_t i = 0; i < kLaneSecretSize; ++i) {
    difference = static_cast<unsigned char>(difference | (a.secret[i] ^ b.secret[i]));
  }
  return difference == 0 && a.connectionId == b.connectionId;
}

std::vector<unsigned char> EncodeWelcome(const LaneTicket& ticket) {
  std::vector<unsigned char> out;
  AppendTicket(out, ticket);
  return out;
}

// An empty payload is a valid welcome without a ticket: it returns true with offered false and the
// ticket untouched. For a malformed one offered is already true, so the result must be checked
// first.
bool DecodeWelcome(const unsigned char* data, std::size_t size, bool* offered, LaneTicket* ticket) {
  *offered = size != 0;
  if (size == 0) return true;
  PayloadReader reader(data, size);
  return reader.Ticket(ticket) && reader.AtEnd();
}

std::vector<unsigned char> EncodeJoin(const Join& join) {
  std::vector<unsigned char> out;
  AppendU32(out, join.protocolVersion);
  AppendTicket(out, join.ticket);
  return out;
}

bool DecodeJoin(const unsigned char* data, std::size_t size, Join* join, std::string* problem) {
  PayloadReader reader(data, size);
  if (!ReadProtocolVersion(reader, "join", &join->protocolVersion, problem)) return false;
  // Both a short and an overlong join end here, hence a message that gives the size received and
  // the exact one expected.
  if (!reader.Ticket(&join->ticket) || !reader.AtEnd()) {
    *problem = "join of " + std::to_string(size) + " bytes (expected " +
               std::to_string(4 + kLaneTicketSize) + ")";
    return false;
  }
  return true;
}

std::vector<unsigned char> EncodeRefusal(const std::string& reason) {
  std::vector<unsigned char> out;
  // Cut by bytes to what DecodeRefusal() accepts; a longer reason would otherwise be unreadable to
  // the peer.
  AppendText(out, reason.substr(0, kMaxNameLength));
  return out;
}

// Returns the peer's bytes as they came, so they go through EscapePeerText() before they are
// logged, as OfferSegment() does.
std::string DecodeRefusal(const unsigned char* data, std::size_t size) {
  PayloadReader reader(data, size);
  std::string reason;
  if (!reader.Text(&reason, kMaxNameLength)) return "(unreadable reason)";
  return reason;
}

// OfferSegment() announces kSegmentOfferBytes without measuring this result, so a field added here
// must change that constant too.
std::vector<unsigned char> EncodeSegmentOffer(const SegmentOffer& offer) {
  std::vector<unsigned char> out;
  AppendU32(out, offer.version);
  AppendU32(out, offer.bytes);
#ifdef _WIN32
  AppendU32(out, offer.handles.pid);
  AppendU64(out, offer.handles.section);
  for (std::uint64_t event : offer.handles.events) AppendU64(out, event);
#endif
  return out;
}

// Checks the layout only; version and size are handed on as sent. The handle fields exist only in
// Windows builds, so both ends must be built alike.
bool DecodeSegmentOffer(const unsigned char* data, std::size_t size, SegmentOffer* offer) {
  PayloadReader reader(data, size);
  if (!reader.U32(&offer->version) || !reader.U32(&offer->bytes)) return false;
#ifdef _WIN32
  if (!reader.U32(&offer->handles.pid) || !reader.U64(&offer->handles.section)) return false;
  for (std::uint64_t& event : offer->handles.events) {
    if (!reader.U64(&event)) return false;
  }
#endif
  return reader.AtEnd();
}

std::string EscapePeerText(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string escaped;
  // The limit counts bytes of input; escaped, each may take up to four characters.
  const std::size_t kept = std::min(text.size(), kMaxPeerTextInReport);
  for (std::size_t i = 0; i < kept; ++i) {
    // Plain char may be signed: 0xc3 would turn negative and index kHex out of bounds. As unsigned
    // it becomes \xc3, from 12 and 3.
    const auto c = static_cast<unsigned char>(text[i]);
    // Doubled so that a backslash and an n sent by the peer stay distinct from an escaped newline.
    if (c == '\\') {
      escaped += "\\\\";
    } else if (c == '\n') {
      escaped += "\\n";
    } else if (c == '\r') {
      escaped += "\\r";
    } else if (c == '\t') {
      escaped += "\\t";
    } else if (c < 0x20 || c >= 0x7f) {
      escaped += "\\x";
      escaped += kHex[c >> 4];
      escaped += kHex[c & 15];
    } else {
      escaped += static_cast<char>(c);
    }
  }
  if (kept < text.size()) {
    escaped += "... (" + std::to_string(text.size() - kept) + " more bytes)";
  }
  return escaped;
}

namespace {

std::atomic<BeforeFrameAllocationHook> before_frame_allocation{nullptr};

}  // namespace

void SetBeforeFrameAllocationHookForTesting(BeforeFrameAllocationHook hook) {
  before_frame_allocation.store(hook);
}

void BeforeFrameAllocation(const FrameHeader& header) {
  // Loaded once into a local, so a hook cleared by another thread between the test and the call
  // cannot lead to a call through null.
  if (BeforeFrameAllocationHook hook = before_frame_allocation.load(std::memory_order_relaxed)) {
    hook(header);
  }
}

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel
