// Text from elsewhere (a peer process, an exception) made fit for one report line.
//
// A plain function; thread-safe.
#ifndef WIB_ESCAPE_H_
#define WIB_ESCAPE_H_

#include <string>

#include "wib/export.h"

namespace wib {

// Every report's text is cut to this many bytes (and the note of the cut): far more than any
// message needs, far less than a peer could send.
constexpr unsigned kMaxReportTextBytes = 2048;

// `text` with each control character (below 0x20, and 0x7f) shown as \xNN, so that it cannot
// end a line or steer a terminal, and cut after `maxBytes` bytes with a note of how many
// more there were. Backslashes stay as they are: escaping what was escaped already changes
// nothing, so a text may pass through here more than once.
WIB_EXPORT std::string EscapeText(const std::string& text, unsigned maxBytes = kMaxReportTextBytes);

}  // namespace wib

#endif  // WIB_ESCAPE_H_
