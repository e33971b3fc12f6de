/*
 * Lets two ends agree on the runtime frames and shared-memory lanes inside the ordinary handshake,
 * and codes the text of error replies. The client's marks travel as extra module names, which the
 * server must take off before it numbers modules. The server answers with a four-byte word at the
 * end of its welcome, and the rest of that welcome goes through the plain welcome codec.
 */
#include "socket/frame/runtime_frames.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {
namespace {

// "RTF1": the last four bytes of a marked welcome; "RTF2" when shared-memory lanes are on.
constexpr std::size_t kWordBytes = 4;
constexpr unsigned char kWelcomeWord[kWordBytes] = {'R', 'T', 'F', '1'};
constexpr unsigned char kSharedMemoryWord[kWordBytes] = {'R', 'T', 'F', '2'};

}  // namespace

const std::string& RuntimeFramesMark() {
  // The explicit length is needed because the text starts with a zero byte, at which a plain C
  // string would end.
  static const std::string mark("\0zolv2 runtime frames 1", 23);
  return mark;
}

const std::string& SharedMemoryMark() {
  static const std::string mark("\0zolv2 runtime frames 2", 23);
  return mark;
}

bool MarkHello(Hello* hello, bool sharedMemory) {
  if (hello->modules.size() >= kMaxModules) return false;
  // With 254 modules both marks fit; with 255 only the runtime-frames mark goes in, since the
  // shared-memory one means nothing without it.
  if (sharedMemory && hello->modules.size() + 2 <= kMaxModules) {
    hello->modules.push_back(SharedMemoryMark());
  }
  hello->modules.push_back(RuntimeFramesMark());
  return true;
}

bool TakeHelloMark(Hello* hello, bool* sharedMemory) {
  if (sharedMemory != nullptr) *sharedMemory = false;
  if (hello->modules.empty() || hello->modules.back() != RuntimeFramesMark()) return false;
  hello->modules.pop_back();
  // Marks come off in the reverse of the order they went in. A shared-memory mark without the
  // other behind it stays in the list as a module name.
  if (!hello->modules.empty() && hello->modules.back() == SharedMemoryMark()) {
    hello->modules.pop_back();
    if (sharedMemory != nullptr) *sharedMemory = true;
  }
  return true;
}

std::vector<unsigned char> EncodeMarkedWelcome(bool offered, const LaneTicket& ticket,
                                               bool sharedMemory) {
  std::vector<unsigned char> out;
  if (offered) out = EncodeWelcome(ticket);
  const unsigned char* word = sharedMemory ? kSharedMemoryWord : kWelcomeWord;
  out.insert(out.end(), word, word + kWordBytes);
  return out;
}

bool DecodeAnyWelcome(const unsigned char* data, std::size_t size, bool* offered,
                      LaneTicket* ticket, bool* runtimeFrames, bool* sharedMemory) {
  // Lengths 4 and 28 leave 4 when divided by 8, while 0 and 24 leave 0, so a plain ticket whose
  // secret happens to end in a word's bytes is not misread.
  const bool worded = size >= kWordBytes && size % 8 == kWordBytes;
  const unsigned char* word = worded ? data + size - kWordBytes : nullptr;
  const bool second = worded && std::memcmp(word, kSharedMemoryWord, kWordBytes) == 0;
  *runtimeFrames = second || (worded && std::memcmp(word, kWelcomeWord, kWordBytes) == 0);
  if (sharedMemory != nullptr) *sharedMemory = second;
  // An unknown word is not cut off, so a payload of 4 or 28 bytes reaches the plain decoder whole
  // and is refused there.
  return DecodeWelcome(data, *runtimeFrames ? size - kWordBytes : size, offered, ticket);
}

std::vector<unsigned char> EncodeErrorReply(const std::string& text) {
  const std::size_t kept = std::min(text.size(), kMaxErrorReplyText);
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  return std::vector<unsigned char>(bytes, bytes + kept);
}

std::string DecodeErrorReply(const unsigned char* data, std::size_t size) {
  // The server escaped it; a control byte that still came is shown, not passed on.
  std::string text(reinterpret_cast<const char*>(data), std::min(size, kMaxErrorReplyText));
  // The cast keeps bytes from 0x80 up from counting as negative where char is signed; they pass
  // unchanged, while newlines and tabs become question marks.
  std::replace_if(
      text.begin(), text.end(),
      [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == '\x7f'; }, '?');
  return text;
}

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel
