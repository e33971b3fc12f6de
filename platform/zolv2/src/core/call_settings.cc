#include "core/call_settings.h"

#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "core/mutex.h"
#include "zolv2/call_error.h"
#include "zolv2/endpoint.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {
namespace {

thread_local bool last_call_lost = false;
// The calling thread's innermost ScopedCallDeadline in milliseconds, or -1 outside any, and the
// scope itself.
thread_local long long scoped_deadline_ms = -1;
thread_local const ScopedCallDeadline* innermost_scope = nullptr;

std::string EnvironmentText(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// A count of milliseconds from the environment; anything else (words, a sign, an overflow)
// is no deadline.
long long DeadlineFromEnvironment() {
  const std::string text = EnvironmentText("ZOLV2_CALL_DEADLINE_MS");
  // strtoll would accept "-5", " 5" and "5s"; the digits-only test turns each into 0 first.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return 0;
  // strtoll leaves errno alone on success, so a stale ERANGE would discard a good value.
  errno = 0;
  const long long value = std::strtoll(text.c_str(), nullptr, 10);
  return errno == ERANGE ? 0 : value;
}

std::atomic<long long>& DeadlineMs() {
  // The environment is read once, on the first get or set; later changes to the variable have no
  // effect.
  static std::atomic<long long> deadline{DeadlineFromEnvironment()};
  return deadline;
}

struct EndpointSetting {
  Mutex mutex;
  std::string address GUARDED_BY(mutex) = EnvironmentText("ZOLV2_ENDPOINT");
};

EndpointSetting& GetEndpointSetting() {
  // Never destroyed: servers of other libraries may stop listening from static destructors.
  static auto* setting = new EndpointSetting;
  return *setting;
}

}  // namespace

void NoteCallLostConnection(bool lost) { last_call_lost = lost; }

std::chrono::steady_clock::time_point CallDeadlineFromNow() {
  const std::chrono::milliseconds deadline = GetCallDeadline();
  if (deadline.count() <= 0) return std::chrono::steady_clock::time_point::max();
  return std::chrono::steady_clock::now() + deadline;
}

}  // namespace detail

CallError::CallError(const std::string& what) : std::runtime_error(what) {}
CallError::~CallError() = default;
RemoteCallError::RemoteCallError(const std::string& what) : CallError(what) {}
RemoteCallError::~RemoteCallError() = default;
DeadlineError::DeadlineError(const std::string& what) : CallError(what) {}
DeadlineError::~DeadlineError() = default;

bool LastCallLostConnection() { return detail::last_call_lost; }

void SetCallDeadline(std::chrono::milliseconds deadline) {
  // Zero and negative deadlines are both stored as 0, which means none.
  detail::DeadlineMs().store(deadline.count() > 0 ? deadline.count() : 0);
}

std::chrono::milliseconds GetCallDeadline() {
  if (detail::scoped_deadline_ms >= 0) return std::chrono::milliseconds(detail::scoped_deadline_ms);
  return std::chrono::milliseconds(detail::DeadlineMs().load());
}

ScopedCallDeadline::ScopedCallDeadline(std::chrono::milliseconds deadline)
    : previous_(detail::scoped_deadline_ms), outer_(detail::innermost_scope) {
  detail::scoped_deadline_ms = deadline.count() > 0 ? deadline.count() : 0;
  detail::innermost_scope = this;
}

ScopedCallDeadline::~ScopedCallDeadline() {
  // Destroyed on its own thread, innermost first, as a local variable is.
  assert(detail::innermost_scope == this);
  detail::scoped_deadline_ms = previous_;
  detail::innermost_scope = outer_;
}

void SetEndpoint(const std::string& address) {
  detail::EndpointSetting& setting = detail::GetEndpointSetting();
  detail::MutexLock lock(setting.mutex);
  setting.address = address;
}

std::string GetEndpoint() {
  detail::EndpointSetting& setting = detail::GetEndpointSetting();
  detail::MutexLock lock(setting.mutex);
  // The copy is made before the lock is released, so a concurrent SetEndpoint cannot change it
  // midway.
  return setting.address;
}

}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel
