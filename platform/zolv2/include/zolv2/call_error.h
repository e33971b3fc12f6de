/// \file
/// What a call that did not complete raises, and the call settings a program may choose.
///
/// The exception types own only their text. The deadline is process-wide and may be read and
/// set from any thread; the lost-connection flag is kept per thread and tells about the
/// calling thread's last call only.
#ifndef ZOLV2_CALL_ERROR_H_
#define ZOLV2_CALL_ERROR_H_

#include <chrono>
#include <stdexcept>
#include <string>

#include "zolv2/export.h"

namespace qel {
namespace proglibs {
namespace zolv2 {

/// Base of the runtime's exceptions for a call that did not complete. They pass through the
/// module's code to the caller; a lost connection is not one of them (get() reports it and
/// returns empty, and LastCallLostConnection() tells it).
class ZOLV2_EXPORT CallError : public std::runtime_error {
 public:
  /// An error whose what() is `what`.
  explicit CallError(const std::string& what);
  /// Defined in the library, which so holds the type's one vtable and type information.
  ~CallError() override;
  /// Copies the text.
  CallError(const CallError&) = default;
  /// Copies the text.
  CallError& operator=(const CallError&) = default;
};

/// The server's implementation threw while serving the call (or, in one process, the
/// implementation itself threw). what() is the implementation's text, with control characters
/// escaped and its length capped by the server.
class ZOLV2_EXPORT RemoteCallError : public CallError {
 public:
  /// An error whose what() is `what`.
  explicit RemoteCallError(const std::string& what);
  /// Defined in the library, which so holds the type's one vtable and type information.
  ~RemoteCallError() override;
  /// Copies the text.
  RemoteCallError(const RemoteCallError&) = default;
  /// Copies the text.
  RemoteCallError& operator=(const RemoteCallError&) = default;
};

/// The call deadline (SetCallDeadline) passed before the reply came. The connection stays up;
/// the late reply is read and dropped by the runtime.
class ZOLV2_EXPORT DeadlineError : public CallError {
 public:
  /// An error whose what() is `what`.
  explicit DeadlineError(const std::string& what);
  /// Defined in the library, which so holds the type's one vtable and type information.
  ~DeadlineError() override;
  /// Copies the text.
  DeadlineError(const DeadlineError&) = default;
  /// Copies the text.
  DeadlineError& operator=(const DeadlineError&) = default;
};

/// True when the calling thread's last waiting call (a Connect's root request, a get, a
/// Report, a release) got no reply because its connection was lost; false after one that got
/// its reply or raised a CallError. A server that answers with nothing (to a request it cannot
/// serve, say) looks the same: true.
ZOLV2_EXPORT bool LastCallLostConnection();

/// How long a call waits for its reply before it raises DeadlineError, for every connection
/// of the process; zero means no deadline (the default). The environment variable
/// ZOLV2_CALL_DEADLINE_MS (a count of milliseconds) gives the initial value. A negative value
/// counts as zero. Only calls over a socket wait for a reply: a server in the same process is
/// called on the calling thread, with no deadline.
ZOLV2_EXPORT void SetCallDeadline(std::chrono::milliseconds deadline);
/// The call deadline in force (see SetCallDeadline); zero when there is none.
ZOLV2_EXPORT std::chrono::milliseconds GetCallDeadline();

}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel

#endif  // ZOLV2_CALL_ERROR_H_
