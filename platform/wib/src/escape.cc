/*
 * Escapes byte by byte; the cap counts input bytes, so the result can be four times as long, plus
 * the note.
 */
#include "wib/escape.h"

#include <algorithm>

namespace wib {

std::string EscapeText(const std::string& text, unsigned maxBytes) {
  static const char kHex[] = "0123456789abcdef";
  const std::size_t kept = std::min<std::size_t>(text.size(), maxBytes);
  std::string escaped;
  escaped.reserve(kept);
  for (std::size_t i = 0; i < kept; ++i) {
    // Unsigned, or bytes from 0x80 up could be negative and index outside kHex.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) {
      escaped += "\\x";
      escaped += kHex[c >> 4];
      escaped += kHex[c & 15];
    } else {
      escaped += static_cast<char>(c);
    }
  }
  if (kept < text.size()) escaped += "... (" + std::to_string(text.size() - kept) + " more bytes)";
  return escaped;
}

}  // namespace wib
