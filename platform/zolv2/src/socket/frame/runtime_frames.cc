#include "socket/frame/runtime_frames.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {
namespace {

// "RTF1": the last four bytes of a marked welcome.
constexpr unsigned char kWelcomeWord[4] = {'R', 'T', 'F', '1'};

}  // namespace

const std::string& RuntimeFramesMark() {
  static const std::string mark("\0zolv2 runtime frames 1", 23);
  return mark;
}

bool MarkHello(Hello* hello) {
  if (hello->modules.size() >= kMaxModules) return false;
  hello->modules.push_back(RuntimeFramesMark());
  return true;
}

bool TakeHelloMark(Hello* hello) {
  if (hello->modules.empty() || hello->modules.back() != RuntimeFramesMark()) return false;
  hello->modules.pop_back();
  return true;
}

std::vector<unsigned char> EncodeMarkedWelcome(bool offered, const LaneTicket& ticket) {
  std::vector<unsigned char> out;
  if (offered) out = EncodeWelcome(ticket);
  out.insert(out.end(), std::begin(kWelcomeWord), std::end(kWelcomeWord));
  return out;
}

bool DecodeAnyWelcome(const unsigned char* data, std::size_t size, bool* offered,
                      LaneTicket* ticket, bool* runtimeFrames) {
  const std::size_t word = sizeof kWelcomeWord;
  *runtimeFrames =
      size >= word && size % 8 == word && std::memcmp(data + size - word, kWelcomeWord, word) == 0;
  return DecodeWelcome(data, *runtimeFrames ? size - word : size, offered, ticket);
}

std::vector<unsigned char> EncodeErrorReply(const std::string& text) {
  const std::size_t kept = std::min(text.size(), kMaxErrorReplyText);
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  return std::vector<unsigned char>(bytes, bytes + kept);
}

std::string DecodeErrorReply(const unsigned char* data, std::size_t size) {
  // The server escaped it; a control byte that still came is shown, not passed on.
  std::string text(reinterpret_cast<const char*>(data), std::min(size, kMaxErrorReplyText));
  std::replace_if(
      text.begin(), text.end(),
      [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == '\x7f'; }, '?');
  return text;
}

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel
