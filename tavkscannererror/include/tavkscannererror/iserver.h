// IServer: the module's one remote interface. A server process derives from it and registers
// an instance; a client connects and calls get() on the proxy it receives.
//
// Implementations and proxies are owned by std::shared_ptr. get() may be called from several
// threads at once on one proxy; a server implementation must be safe for as many threads as
// the runtime delivers requests on. The static members are thread-safe, except that a
// registration change must not overlap another one.
#ifndef TAVKSCANNERERROR_ISERVER_H_
#define TAVKSCANNERERROR_ISERVER_H_

#include <memory>

#include "tavk/ierror_server.h"
#include "tavkscannererror/export.h"

namespace qel {
namespace iface {
namespace tavkscannererror {

struct InterfaceBrokers;

struct IServer {
  // The error server this server hands out (possibly empty).
  virtual std::shared_ptr<tavk::IErrorServer> get() = 0;
  virtual ~IServer() = default;

  // Connects to the server registered for the module and returns its root object; an empty
  // pointer when the root object could not be decoded or the connection was lost on the way.
  // Throws the runtime's exception when no server can be reached.
  TAVKSCANNERERROR_EXPORT static std::shared_ptr<IServer> Connect();
  // As Connect, with the caller's brokers record deciding which proxies stand for references.
  TAVKSCANNERERROR_EXPORT static std::shared_ptr<IServer> ConnectUsingBrokers(
      std::shared_ptr<InterfaceBrokers> brokers);

 protected:
  // Makes `server` the module's root object for every client; replaces an earlier one. Throws
  // the runtime's exception when it cannot serve (a live server holds the endpoint); then no
  // registration is left and the module has let go of `server`.
  TAVKSCANNERERROR_EXPORT static void RegisterServer(std::shared_ptr<IServer> server);
  TAVKSCANNERERROR_EXPORT static void RegisterServerUsingBrokers(
      std::shared_ptr<IServer> server, std::shared_ptr<InterfaceBrokers> brokers);
  // Withdraws the registration and lets go of the registered implementation. Returns once no
  // root stub is being made for it: none is made after.
  TAVKSCANNERERROR_EXPORT static void UnregisterServer();
};

}  // namespace tavkscannererror
}  // namespace iface
}  // namespace qel

#endif  // TAVKSCANNERERROR_ISERVER_H_
