/// \file
/// IServer: the module's one remote interface. A server process derives from it and registers
/// an instance; a client, in another process of the same user or in the same process, connects
/// and calls get() on the proxy it receives:
///
/// \code
///   std::shared_ptr<IServer> server = IServer::Connect();  // throws ConnectError if none
///   std::shared_ptr<tavk::IErrorServer> errors = server ? server->get() : nullptr;
///   if (errors) errors->Report(4711, "paper jam");
/// \endcode
///
/// Implementations and proxies are owned by std::shared_ptr. A proxy may be shared: get() may be
/// called from several threads at once on one proxy, and a server implementation must be safe
/// for as many threads as the runtime delivers requests on. The static members are thread-safe,
/// except that a registration change must not overlap another one.
///
/// Blocking: Connect, get() and dropping the last copy of a proxy (which releases the server's
/// stub) each wait for one round trip to the server on the calling thread. Over a socket the
/// wait ends by the call deadline (zolv2/call_error.h: SetCallDeadline, ScopedCallDeadline,
/// ZOLV2_CALL_DEADLINE_MS), with DeadlineError (ConnectError for Connect's handshake); with no
/// deadline, a server that answers no pings (stopped or hung) loses the connection within the
/// runtime's liveness bound of about 10 s, while a slow implementation is waited for. An
/// implementation that throws gives RemoteCallError, an answer cut short StreamError; a lost
/// connection throws nothing (the README, "The calls", has each call's outcomes).
#ifndef TAVKSCANNERERROR_ISERVER_H_
#define TAVKSCANNERERROR_ISERVER_H_

#include <memory>

#include "tavk/ierror_server.h"
#include "tavkscannererror/export.h"
#include "zolv2/connect_error.h"  // ConnectError, thrown by Connect and RegisterServer

namespace qel {
namespace iface {
namespace tavkscannererror {

struct InterfaceBrokers;

/// The module's interface: a server implements get() and registers itself with
/// RegisterServer(); a client reaches it with Connect(). Owned by std::shared_ptr.
struct IServer {
  /// The error server this server hands out. On a proxy, empty when the server handed out none,
  /// or when the connection is lost (then with a fatal report): a lost connection does not
  /// come back, a new Connect is needed.
  virtual std::shared_ptr<tavk::IErrorServer> get() = 0;
  virtual ~IServer() = default;

  /// Connects to the server registered for the module (in this process if one is registered
  /// here, else over the user's local endpoint) and returns its root object as a proxy; an
  /// empty pointer when the root object could not be decoded or the connection was lost on the
  /// way. A server whose interface version differs gives a fatal report; its proxy is still
  /// returned. Throws qel::proglibs::zolv2::ConnectError when no server can be reached.
  TAVKSCANNERERROR_EXPORT static std::shared_ptr<IServer> Connect();
  /// As Connect, with the caller's brokers record deciding which proxies stand for references.
  TAVKSCANNERERROR_EXPORT static std::shared_ptr<IServer> ConnectUsingBrokers(
      std::shared_ptr<InterfaceBrokers> brokers);

 protected:
  /// Makes `server` the module's root object for every client; replaces an earlier one. Sets up
  /// the module's local endpoint (a Unix socket in the user's private runtime directory on
  /// Linux, a loopback port named in that directory on Windows) and the runtime's threads that
  /// serve its clients. Throws qel::proglibs::zolv2::ConnectError when the endpoint cannot be
  /// had: a live server holds it, or the runtime directory is unsafe or cannot be made; then no
  /// registration is left and the module has let go of `server`. On Windows the DLL stays
  /// loaded from the first call until the process ends (FreeLibrary no longer unloads it).
  TAVKSCANNERERROR_EXPORT static void RegisterServer(std::shared_ptr<IServer> server);
  /// As RegisterServer, with the caller's brokers record deciding which stubs serve references.
  TAVKSCANNERERROR_EXPORT static void RegisterServerUsingBrokers(
      std::shared_ptr<IServer> server, std::shared_ptr<InterfaceBrokers> brokers);
  /// Withdraws the registration: the endpoint goes, the connections of its clients end, and
  /// the registered implementation is let go of. Returns once no root stub is being made for
  /// it: none is made after.
  TAVKSCANNERERROR_EXPORT static void UnregisterServer();
};

}  // namespace tavkscannererror
}  // namespace iface
}  // namespace qel

#endif  // TAVKSCANNERERROR_ISERVER_H_
