// The local socket road of the default runtime: a table of listeners by log tag, and
// connections to other processes' servers.
#include "socket/socket_runtime.h"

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

struct Listeners {
  Mutex mutex;
  std::map<std::string, std::shared_ptr<SocketListener>> by_tag GUARDED_BY(mutex);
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
  if (path.empty()) {
    const std::string chosen = GetEndpoint();
    path = chosen.empty() ? DefaultEndpoint(logTag, false) : ChosenEndpoint(chosen, false);
  }
  return ClientConnection::Create(SocketTransport::Connect(logTag, address, path, modules),
                                  modules);
}

void StartListening(const std::string& logTag) {
  Listeners& listeners = GetListeners();
  MutexLock lock(listeners.mutex);
  std::shared_ptr<SocketListener>& listener = listeners.by_tag[logTag];
  if (listener) return;
  try {
    const std::string chosen = GetEndpoint();
    listener =
        SocketListener::Start(logTag, chosen.empty() ? chosen : ChosenEndpoint(chosen, true));
  } catch (...) {
    listeners.by_tag.erase(logTag);
    throw;
  }
}

void StopListening(const std::string& logTag) {
  std::shared_ptr<SocketListener> listener;
  {
    Listeners& listeners = GetListeners();
    MutexLock lock(listeners.mutex);
    auto found = listeners.by_tag.find(logTag);
    if (found == listeners.by_tag.end()) return;
    listener = std::move(found->second);
    listeners.by_tag.erase(found);
  }
  listener->Stop();
}

}  // namespace detail

std::string DefaultEndpoint(const std::string& logTag) {
  return detail::DefaultEndpoint(logTag, false);
}

}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel
