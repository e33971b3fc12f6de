// The server functions: the CServer behind a handle, and which handle is registered.
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "c_error_server.h"
#include "c_server.h"
#include "core/mutex.h"
#include "failure.h"
#include "tavkscannererror_c/tavkscannererror_c.h"
#include "zolv2/connect_error.h"

struct tavkscan_server {
  std::shared_ptr<tavkscan::CServer> server;
};

using qel::proglibs::zolv2::detail::Mutex;
using qel::proglibs::zolv2::detail::MutexLock;
using tavkscan::Fail;
using tavkscan::FailWithCurrentException;

namespace {

// The handle registered last through these functions, or none. The module keeps one
// registration per process; this says whose it is, and its lock keeps registration changes
// one at a time, which the module asks of its callers.
class Registered {
 public:
  // Registers `server`'s CServer, replacing any registration. A registration that fails
  // leaves none in force.
  void Register(const tavkscan_server* server) {
    MutexLock lock(mutex_);
    handle_ = nullptr;
    server->server->Register();
    handle_ = server;
  }

  // Withdraws the registration if `server` holds it.
  bool UnregisterIfRegistered(const tavkscan_server* server) {
    MutexLock lock(mutex_);
    if (handle_ != server) return false;
    tavkscan::CServer::Unregister();
    handle_ = nullptr;
    return true;
  }

 private:
  Mutex mutex_;
  const tavkscan_server* handle_ GUARDED_BY(mutex_) = nullptr;
};

Registered& GetRegistered() {
  // Never destroyed: a server handle may be released while the process exits.
  static auto* registered = new Registered;
  return *registered;
}

// The callbacks struct as this version knows it: members that the caller's `size` does not
// cover stay zero.
bool TakeCallbacks(const tavkscan_server_callbacks* given, tavkscan_server_callbacks* taken) {
  const std::size_t needed = offsetof(tavkscan_server_callbacks, report) + sizeof given->report;
  if (given == nullptr || given->size < needed) return false;
  *taken = tavkscan_server_callbacks();
  std::memcpy(taken, given, given->size < sizeof *taken ? given->size : sizeof *taken);
  taken->size = sizeof *taken;
  return taken->report != nullptr;
}

}  // namespace

extern "C" {

tavkscan_status TAVKSCAN_CALL tavkscan_server_register(const tavkscan_server_callbacks* callbacks,
                                                       tavkscan_server** server) {
  tavkscan_server_callbacks taken;
  if (!TakeCallbacks(callbacks, &taken)) {
    return Fail(TAVKSCAN_BAD_ARGUMENT, "callbacks is NULL, too small, or has no report function");
  }
  if (server == nullptr) return Fail(TAVKSCAN_BAD_ARGUMENT, "server is NULL");
  std::shared_ptr<tavkscan::CErrorServer> errorServer;
  try {
    std::unique_ptr<tavkscan_server> made(new tavkscan_server);
    errorServer = std::make_shared<tavkscan::CErrorServer>(taken);
    made->server = std::make_shared<tavkscan::CServer>(errorServer);
    GetRegistered().Register(made.get());
    *server = made.release();
    return TAVKSCAN_OK;
  } catch (const qel::proglibs::zolv2::ConnectError& e) {
    // The endpoint could not be had: not a server missing, as for a client.
    if (errorServer) errorServer->Disown();
    return Fail(TAVKSCAN_FAILED, e.what());
  } catch (...) {
    // A failed registration leaves nothing that holds the server (the module let go of it),
    // and the program keeps `user`.
    if (errorServer) errorServer->Disown();
    return FailWithCurrentException();
  }
}

tavkscan_status TAVKSCAN_CALL tavkscan_server_unregister(tavkscan_server* server) {
  if (server == nullptr) return Fail(TAVKSCAN_BAD_ARGUMENT, "server is NULL");
  try {
    if (!GetRegistered().UnregisterIfRegistered(server)) {
      return Fail(TAVKSCAN_NOT_REGISTERED, "this server is not the registered one");
    }
    return TAVKSCAN_OK;
  } catch (...) {
    return FailWithCurrentException();
  }
}

void TAVKSCAN_CALL tavkscan_server_release(tavkscan_server* server) {
  if (server == nullptr) return;
  try {
    GetRegistered().UnregisterIfRegistered(server);
  } catch (...) {
    // Released all the same; the runtime has reported what failed.
  }
  delete server;
}

}  // extern "C"
