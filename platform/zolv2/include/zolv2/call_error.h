/// \file
/// What a call that did not complete raises, and the call settings a program may choose.
///
/// The exception types own only their text. The process-wide deadline may be read and set
/// from any thread; a ScopedCallDeadline is the deadline of the thread that made it, while it
/// lives; the lost-connection flag is kept per thread and tells about the calling thread's last
/// call only.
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

/// The call deadline (SetCallDeadline, ScopedCallDeadline) passed before the call ended: the
/// wait for a free lane, the join of one, the reply or any part of it. The connection stays up;
/// the late reply is read and dropped by the runtime. Until the server is heard from again (a
/// late reply or the answer to the ping sent at once), further calls on that connection, a
/// release included, raise it at once rather than wait out their deadline too.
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

/// How long a call may take before it raises DeadlineError, for every thread of the process
/// that has no ScopedCallDeadline; zero means no deadline (the default: a call then waits as
/// long as its server answers pings, see the liveness bound in the README). The environment
/// variable ZOLV2_CALL_DEADLINE_MS (a count of milliseconds) gives the initial value. A
/// negative value counts as zero. The deadline covers every wait of the call: a free lane, the
/// join of a lane, the request's sending, the whole reply; for a Connect, the connect and the
/// handshake (a ConnectError then), and its root request. Only calls over a socket wait: a
/// server in the same process is called on the calling thread, with no deadline.
ZOLV2_EXPORT void SetCallDeadline(std::chrono::milliseconds deadline);
/// The call deadline in force for the calling thread: its innermost ScopedCallDeadline, else
/// the process-wide one (SetCallDeadline); zero when there is none.
ZOLV2_EXPORT std::chrono::milliseconds GetCallDeadline();

/// The call deadline of the calling thread's calls while this object lives, whatever the
/// process-wide one is: the innermost scope wins, and zero means no deadline in the scope (a
/// thread that makes a call known to be long). The one before comes back when it goes. It
/// belongs to the thread that made it: make and destroy it on that thread, in nested order
/// (as a local variable is).
class ZOLV2_EXPORT ScopedCallDeadline {
 public:
  /// Sets `deadline` (negative counts as zero) for the calling thread's calls.
  explicit ScopedCallDeadline(std::chrono::milliseconds deadline);
  /// Brings back the deadline in force before.
  ~ScopedCallDeadline();
  ScopedCallDeadline(const ScopedCallDeadline&) = delete;
  ScopedCallDeadline& operator=(const ScopedCallDeadline&) = delete;

 private:
  long long previous_;               // the thread's scoped deadline before, or -1 for none
  const ScopedCallDeadline* outer_;  // the thread's scope before (a debug build checks order)
};

}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel

#endif  // ZOLV2_CALL_ERROR_H_
