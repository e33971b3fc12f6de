// The local socket road of the default runtime: a table of listeners by log tag, and
// connections to other processes' servers.
#include "socket/socket_runtime.h"

#include <condition_variable>
#include <exception>
#include <map>
#include <utility>

#include "connection/client_connection.h"
#include "core/mutex.h"
#include "os/socket_os.h"
#include "socket/client/socket_transport.h"
#include "socket/server/socket_listener.h"
#include "zolv2/connect_error.h"
#include "zolv2/default_endpoint.h"
#include "zolv2/endpoint.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {
namespace {

// The listeners by log tag. A tag's listener is started outside the mutex (taking its endpoint
// may wait for another process, kEndpointLockWaitMs at most): its entry is null meanwhile, and
// a start or stop of the same tag waits for that one to finish, while other tags go on.
struct Listeners {
  Mutex mutex;
  std::condition_variable_any started;  // a start finished, or failed
  std::map<std::string, std::shared_ptr<SocketListener>> by_tag GUARDED_BY(mutex);

  // Waits while `logTag` is being started; the entry of the tag then, or end().
  std::map<std::string, std::shared_ptr<SocketListener>>::iterator Settled(
      UniqueLock& lock, const std::string& logTag) REQUIRES(mutex) {
    for (;;) {
      auto found = by_tag.find(logTag);
      if (found == by_tag.end() || found->second) return found;
      started.wait(lock);
    }
  }
};

Listeners& GetListeners() {
  // Never destroyed: connectors of other libraries unregister from their static destructors.
  static Listeners* listeners = new Listeners;
  return *listeners;
}

}  // namespace

std::shared_ptr<ConnectionHandler> ConnectOverSocket(const std::string& logTag,
                                                     const std::string& address,
                                                     const std::vector<std::string>& modules) {
  std::string path = address;
  // A caller's address wins, then the endpoint from GetEndpoint(), then the tag's default. Connect
  // still gets the original `address`, empty or not, beside the resolved path.
  if (path.empty()) {
    const std::string chosen = GetEndpoint();
    path = chosen.empty() ? DefaultEndpoint(logTag, false) : ChosenEndpoint(chosen, false);
  }
  return ClientConnection::Create(SocketTransport::Connect(logTag, address, path, modules),
                                  modules);
}

void StartListening(const std::string& logTag) {
  Listeners& listeners = GetListeners();
  {
    UniqueLock lock(listeners.mutex);
    if (listeners.Settled(lock, logTag) != listeners.by_tag.end()) return;
    listeners.by_tag.emplace(logTag, nullptr);  // being started, by this thread
  }
  std::shared_ptr<SocketListener> listener;
  std::exception_ptr failure;
  try {
    const std::string chosen = GetEndpoint();
    listener =
        SocketListener::Start(logTag, chosen.empty() ? chosen : ChosenEndpoint(chosen, true));
  } catch (...) {
    failure = std::current_exception();
  }
  {
    MutexLock lock(listeners.mutex);
    if (listener) {
      listeners.by_tag[logTag] = listener;
    } else {
      listeners.by_tag.erase(logTag);
    }
  }
  listeners.started.notify_all();
  if (failure) std::rethrow_exception(failure);
}

void StopListening(const std::string& logTag) {
  std::shared_ptr<SocketListener> listener;
  {
    Listeners& listeners = GetListeners();
    UniqueLock lock(listeners.mutex);
    auto found = listeners.Settled(lock, logTag);
    if (found == listeners.by_tag.end()) return;
    listener = std::move(found->second);
    listeners.by_tag.erase(found);
  }
  listener->Stop();
}

}  // namespace detail

// Ignores an endpoint set for GetEndpoint(), unlike ConnectOverSocket.
std::string DefaultEndpoint(const std::string& logTag) {
  return detail::DefaultEndpoint(logTag, false);
}

}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel
