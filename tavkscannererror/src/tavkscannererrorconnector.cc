#include <utility>

#include "interface_version.h"
#include "iserver_connector.h"
#include "report.h"
#include "tavkscannererror/module_constants.h"
#include "tavkscannererror/server_marshaller.h"
#include "zolv2/marshallers.h"

#if defined(_WIN32) && !defined(TAVKSCANNERERROR_STATIC)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

#ifndef TAVKSCANNERERROR_SERVER_VERSION
#define TAVKSCANNERERROR_SERVER_VERSION InterfaceVersionText
#endif

namespace qel {
namespace iface {
namespace tavkscannererror {

using proglibs::zolv2::ByteMarshaller;
using proglibs::zolv2::ByteStream;
using proglibs::zolv2::ConnectionHandler;
using proglibs::zolv2::IntMarshaller;
using proglibs::zolv2::IStub;
using proglibs::zolv2::StringMarshaller;

namespace {

constexpr int kUnregisterServerTraceLine = 38;
constexpr int kConnectTraceLine = 44;
constexpr int kConnectUsingBrokersTraceLine = 50;
constexpr int kRootReplyLostLine = 97;
constexpr int kVersionMismatchLine = 105;

// The module-wide objects, created at load in this order. The connector goes at unload; the
// two version texts are never destroyed: a root request served while the connector withdraws
// its registration at unload (after the texts' turn) still reads the server's.
std::shared_ptr<IServerConnector> connector(new IServerConnector);
const std::string& clientInterfaceVersion = *new std::string(InterfaceVersionText);
const std::string& serverInterfaceVersion = *new std::string(TAVKSCANNERERROR_SERVER_VERSION);

std::vector<std::string> MakeModuleList() {
  return std::vector<std::string>(std::begin(ModuleList), std::end(ModuleList));
}

#if defined(_WIN32) && !defined(TAVKSCANNERERROR_STATIC)
// A registered server is served by the runtime's threads, which the connector's destructor
// stops and joins. When FreeLibrary runs that destructor, it holds the loader lock, which a
// thread needs to end: the unload would never return. So the first registration keeps the DLL
// loaded until the process ends, when the loader ends every other thread before it runs the
// destructors.
void KeepLoadedWhileServing() {
  static const bool pinned = [] {
    HMODULE self = nullptr;
    return GetModuleHandleExW(
               GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
               reinterpret_cast<LPCWSTR>(&KeepLoadedWhileServing), &self) != 0;
  }();
  static_cast<void>(pinned);
}
#else
void KeepLoadedWhileServing() {}
#endif

}  // namespace

const std::string& ClientInterfaceVersion() { return clientInterfaceVersion; }
const std::string& ServerInterfaceVersion() { return serverInterfaceVersion; }
const std::shared_ptr<IServerConnector>& GetConnector() { return connector; }

IServerConnector::IServerConnector() = default;

IServerConnector::~IServerConnector() {
  // As in UnregisterServer: the registration is withdrawn (and the factory calls under way
  // waited for) before the implementation goes, not later in the base's destructor.
  bool registered;
  {
    std::lock_guard<std::mutex> lock(serverMutex);
    registered = server != nullptr;
  }
  if (registered) {
    try {
      UnregisterServerImpl();
    } catch (...) {
      // A destructor must not throw; the base withdraws again from what it kept.
    }
  }
  // Let go of outside the lock: the implementation's destructor may call an entry point.
  std::shared_ptr<IServer> released = TakeServer();
}

std::shared_ptr<IServer> IServerConnector::Connect(std::shared_ptr<InterfaceBrokers> brokers) {
  return Connect(std::string(), std::move(brokers));
}

std::shared_ptr<IServer> IServerConnector::Connect(std::string address,
                                                   std::shared_ptr<InterfaceBrokers> brokers) {
  std::vector<std::string> modules = MakeModuleList();
  std::shared_ptr<ConnectionHandler> handler = ConnectImpl(LogTag, address, modules);

  std::shared_ptr<ByteStream> request = handler->Allocate(RequestHeaderSize);
  IntMarshaller::Encode(request, 0, handler);
  ByteMarshaller::Encode(request, 0, handler);
  IntMarshaller::Encode(request, MethodConnect, handler);
  std::shared_ptr<ByteStream> reply = handler->Send(std::move(request), true);
  if (!reply) {
    // The connection was lost before the root object arrived: there is nothing to decode.
    detail::ReportFatal(__FILE__, kRootReplyLostLine,
                        "qel::iface::tavkscannererror::IServerConnector::Connect",
                        "The connection was lost unexpectedly during the root request");
    handler->Free(std::move(reply));
    return nullptr;
  }

  std::shared_ptr<IServer> root = ServerMarshaller::Decode(reply, handler, std::move(brokers));
  std::string serverVersion = StringMarshaller::Decode(reply, handler);
  handler->Free(std::move(reply));

  if (serverVersion != ClientInterfaceVersion()) {
    detail::ReportFatal(__FILE__, kVersionMismatchLine,
                        "qel::iface::tavkscannererror::IServerConnector::Connect",
                        "Server version differs from client version (" + serverVersion +
                            " != " + ClientInterfaceVersion() + ")");
  }
  return root;
}

void IServerConnector::RegisterServer(std::shared_ptr<IServer> newServer, bool flag,
                                      std::shared_ptr<InterfaceBrokers> brokers) {
  KeepLoadedWhileServing();
  // The implementation held before goes after the lock is released, when this returns: its
  // destructor may itself call an entry point.
  std::shared_ptr<IServer> previous;
  void* identity = newServer.get();
  {
    std::lock_guard<std::mutex> lock(serverMutex);
    previous = std::exchange(server, std::move(newServer));
  }
  // The factory may outlive the connector in the runtime's hands: it holds it weakly and
  // makes no stub once the connector is going.
  std::weak_ptr<Connector> weakSelf = weak_from_this();
  try {
    SetProtocolChecksum(std::string(ProtocolChecksum));
    std::vector<std::string> modules = MakeModuleList();
    RegisterServerImpl(
        LogTag, flag, RootObjectName, identity,
        [weakSelf, brokers = std::move(brokers)](
            void* object, int id,
            std::shared_ptr<ConnectionHandler> connection) -> std::shared_ptr<IStub> {
          std::shared_ptr<Connector> self = weakSelf.lock();
          if (!self) return nullptr;
          return static_cast<IServerConnector&>(*self).MakeRootStub(object, id,
                                                                    std::move(connection), brokers);
        },
        modules);
  } catch (...) {
    // A failed registration serves nothing: what is left of it is withdrawn and the
    // implementation let go of (after the lock, as the exception leaves), so that it does not
    // live on until a later UnregisterServer.
    try {
      UnregisterServerImpl();
    } catch (...) {
      // The registration's own failure is the one the caller hears of.
    }
    std::shared_ptr<IServer> failed = TakeServer();
    throw;
  }
}

void IServerConnector::UnregisterServer() {
  // No lock is held while the runtime withdraws the registration: closing the connections
  // destroys their stubs on this thread, and an implementation they release may itself call
  // an entry point from its destructor.
  UnregisterServerImpl();
  std::shared_ptr<IServer> released = TakeServer();
}

std::shared_ptr<IServer> IServerConnector::TakeServer() {
  std::lock_guard<std::mutex> lock(serverMutex);
  return std::move(server);
}

std::shared_ptr<IServer> IServerConnector::GetServerForTesting() {
  std::lock_guard<std::mutex> lock(serverMutex);
  return server;
}

std::shared_ptr<IStub> IServerConnector::MakeRootStub(void* identity, int id,
                                                      std::shared_ptr<ConnectionHandler> handler,
                                                      std::shared_ptr<InterfaceBrokers> brokers) {
  std::shared_ptr<IServer> current;
  {
    std::lock_guard<std::mutex> lock(serverMutex);
    current = server;
  }
  InterfaceBroker* broker = brokers ? brokers->broker.get() : nullptr;
  if (broker == nullptr) return nullptr;
  return broker->makeServerStub(identity, id, std::move(handler), brokers, std::move(current));
}

std::shared_ptr<IServer> IServer::Connect() {
  detail::Trace(__FILE__, kConnectTraceLine, "qel::iface::tavkscannererror::IServer::Connect");
  return GetConnector()->Connect(MakeInterfaceBrokers());
}

std::shared_ptr<IServer> IServer::ConnectUsingBrokers(std::shared_ptr<InterfaceBrokers> brokers) {
  detail::Trace(__FILE__, kConnectUsingBrokersTraceLine,
                "qel::iface::tavkscannererror::IServer::ConnectUsingBrokers");
  return GetConnector()->Connect(std::move(brokers));
}

void IServer::RegisterServer(std::shared_ptr<IServer> server) {
  GetConnector()->RegisterServer(std::move(server), false, MakeInterfaceBrokers());
}

void IServer::RegisterServerUsingBrokers(std::shared_ptr<IServer> server,
                                         std::shared_ptr<InterfaceBrokers> brokers) {
  GetConnector()->RegisterServer(std::move(server), false, std::move(brokers));
}

void IServer::UnregisterServer() {
  detail::Trace(__FILE__, kUnregisterServerTraceLine,
                "qel::iface::tavkscannererror::IServer::UnregisterServer");
  GetConnector()->UnregisterServer();
}

}  // namespace tavkscannererror
}  // namespace iface
}  // namespace qel

#if defined(_WIN32) && !defined(TAVKSCANNERERROR_STATIC)
// The module-wide objects above are made by static initialisers before the attach
// notification; the entry point only turns off the per-thread notifications.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID /*reserved*/) {
  if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(instance);
  return TRUE;
}
#endif
