/*
 * Forwards connecting, registering and unregistering to the ConnectorRuntime in force, and
 * supplies do-nothing defaults for the connector's callbacks. registered_runtime_ remembers which
 * runtime accepted the server, because GetConnectorRuntime may return another one by the time the
 * registration has to be withdrawn.
 */
#include "zolv2/connector.h"

#include <utility>

#include "zolv2/connect_error.h"
#include "zolv2/connector_runtime.h"

namespace qel {
namespace proglibs {
namespace zolv2 {

Connector::Connector() = default;

Connector::~Connector() {
  // Empty when no server was registered or it was already unregistered; then no runtime is
  // touched.
  if (registered_runtime_) {
    try {
      registered_runtime_->UnregisterServer(*this);
    } catch (...) {
      // A destructor must not throw; the registration dies with the runtime anyway.
    }
  }
}

bool Connector::LogCall(unsigned int /*objectId*/, unsigned int /*methodId*/,
                        std::shared_ptr<ConnectionHandler> /*handler*/) {
  return false;
}

std::shared_ptr<ByteStream> Connector::Receive(std::shared_ptr<ByteStream> /*request*/,
                                               std::shared_ptr<ConnectionHandler> /*handler*/) {
  return nullptr;
}

void Connector::Disconnected(std::shared_ptr<ConnectionHandler> /*handler*/) {}

void Connector::ClientConnected(std::shared_ptr<Ipc::DataConnection> /*connection*/) {}

void Connector::Disconnected() {}

std::shared_ptr<ConnectionHandler> Connector::ConnectImpl(std::string logTag, std::string address,
                                                          std::vector<std::string> modules) {
  std::shared_ptr<ConnectionHandler> handler =
      GetConnectorRuntime()->Connect(*this, logTag, address, modules);
  // The runtime signals failure with an empty handler; callers get ConnectError instead, so they
  // never receive an empty pointer.
  if (!handler) {
    throw ConnectError("zolv2: no connection to a server of " + logTag + " at address \"" +
                       address + "\"");
  }
  return handler;
}

void Connector::SetProtocolChecksum(const std::string& checksum) {
  GetConnectorRuntime()->SetProtocolChecksum(*this, checksum);
}

void Connector::RegisterServerImpl(std::string logTag, bool flag, std::string rootName,
                                   void* identity, StubFactory rootStubFactory,
                                   std::vector<std::string> modules) {
  std::shared_ptr<ConnectorRuntime> runtime = GetConnectorRuntime();
  // Only one runtime is remembered, so a registration with an earlier one must be withdrawn before
  // the field is overwritten, or the destructor could no longer reach it.
  if (registered_runtime_ && registered_runtime_ != runtime) {
    registered_runtime_->UnregisterServer(*this);
    registered_runtime_.reset();
  }
  runtime->RegisterServer(*this, logTag, flag, rootName, identity, std::move(rootStubFactory),
                          modules);
  // Set only after RegisterServer returns: if that throws, a new runtime is not recorded as
  // holding this connector.
  registered_runtime_ = std::move(runtime);
}

void Connector::UnregisterServerImpl() {
  std::shared_ptr<ConnectorRuntime> runtime =
      registered_runtime_ ? std::move(registered_runtime_) : GetConnectorRuntime();
  // Cleared before the call, so that the destructor does not unregister again even if
  // UnregisterServer throws.
  registered_runtime_.reset();
  runtime->UnregisterServer(*this);
}

}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel
