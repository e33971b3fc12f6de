// The runtime's reports: a request it cannot serve, a malformed frame, a refused peer, a lost
// connection that should not have been lost, an exception a runtime thread caught. Each goes
// through the diagnostics library as a fatal report of the runtime (tag "ZOLV2"), which does
// not end the process; the runtime then goes on.
//
// Plain functions; thread-safe. None throws: with no memory for the text, a report is dropped.
#ifndef ZOLV2_SRC_CORE_REPORT_H_
#define ZOLV2_SRC_CORE_REPORT_H_

#include <string>

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

// Error codes of the runtime's reports.
constexpr int kBadRequest = 11101;     // a request the server end cannot serve
constexpr int kSocketProblem = 11102;  // the socket wire: frames, peers, lost connections

// The level at which the runtime traces what it does for a program (a registration, a
// client accepted, a hello, a disconnect): above the modules' entry points (2), so that those
// can be seen alone.
constexpr int kRuntimeTraceLevel = 3;

// The qualified name of the function whose __PRETTY_FUNCTION__ is `pretty`: no return type,
// no parameters, so that a report names its function the way the module's own reports do.
std::string FunctionName(const char* pretty);

void Report(int code, const char* file, int line, const char* pretty_function,
            const std::string& text) noexcept;

// A trace line of the runtime (tag "ZOLV2") with `text`; callers ask TraceOn first, so that
// the text is built only when tracing is on.
bool TraceOn() noexcept;
void Trace(const char* file, int line, const char* pretty_function,
           const std::string& text) noexcept;

// Reports the exception being handled as "<context>: <its text>"; called from a catch block
// only.
void ReportCurrentException(int code, const char* file, int line, const char* pretty_function,
                            const std::string& context) noexcept;

// The text of the exception being handled: what() of a std::exception, a fixed text for
// anything else. Called from a catch block only. May throw std::bad_alloc itself.
std::string CurrentExceptionText();

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel

// A report from the function it is written in.
#define ZOLV2_REPORT(code, text) \
  ::qel::proglibs::zolv2::detail::Report((code), __FILE__, __LINE__, __PRETTY_FUNCTION__, (text))
// A trace from the function it is written in; `text` is evaluated only when tracing is on.
// Nothing leaves it: with no memory for the text, the line is dropped (the server's loops
// trace too, and no exception may leave their threads).
#define ZOLV2_TRACE(text)                                                                       \
  do {                                                                                          \
    if (::qel::proglibs::zolv2::detail::TraceOn()) {                                            \
      try {                                                                                     \
        ::qel::proglibs::zolv2::detail::Trace(__FILE__, __LINE__, __PRETTY_FUNCTION__, (text)); \
      } catch (...) {                                                                           \
        /* No memory for the text: the line is dropped. */                                      \
      }                                                                                         \
    }                                                                                           \
  } while (false)
#define ZOLV2_REPORT_CURRENT_EXCEPTION(code, context)                                \
  ::qel::proglibs::zolv2::detail::ReportCurrentException((code), __FILE__, __LINE__, \
                                                         __PRETTY_FUNCTION__, (context))

#endif  // ZOLV2_SRC_CORE_REPORT_H_
