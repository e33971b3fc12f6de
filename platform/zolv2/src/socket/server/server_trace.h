// The server's trace lines: a client accepted, welcomed (or joined as a lane), disconnected.
// They go through the diagnostics library at kServerTraceLevel (3), as trace lines of the
// runtime ("ZOLV2"); the text is not even built while that level is off.
//
// Plain functions; thread-safe. None throws: with no memory for the text, a line is dropped.
#ifndef ZOLV2_SRC_SOCKET_SERVER_SERVER_TRACE_H_
#define ZOLV2_SRC_SOCKET_SERVER_SERVER_TRACE_H_

#include <string>

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

constexpr int kServerTraceLevel = 3;

bool ServerTraceOn();
void ServerTrace(const char* file, int line, const char* pretty_function,
                 const std::string& text) noexcept;

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel

// A trace line from the function it is written in; `text` is built only while tracing is on.
#define ZOLV2_SERVER_TRACE(text)                                                             \
  do {                                                                                       \
    if (::qel::proglibs::zolv2::detail::ServerTraceOn()) {                                   \
      try {                                                                                  \
        ::qel::proglibs::zolv2::detail::ServerTrace(__FILE__, __LINE__, __PRETTY_FUNCTION__, \
                                                    (text));                                 \
      } catch (...) {                                                                        \
        /* No memory for the text: the line is dropped. */                                   \
      }                                                                                      \
    }                                                                                        \
  } while (false)

#endif  // ZOLV2_SRC_SOCKET_SERVER_SERVER_TRACE_H_
