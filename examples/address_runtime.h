// AddressRuntime: a ConnectorRuntime that sends every client connection to one fixed address
// (a socket path) and hands everything else to the runtime it wraps. IServer::Connect() has
// no address of its own; installing this runtime is how a program reaches a server listening
// somewhere other than the default endpoint.
//
// Held by std::shared_ptr (installed with SetConnectorRuntime). Thread-safe: immutable after
// construction; the wrapped runtime is thread-safe.
#ifndef TAVKSCANNERERROR_EXAMPLES_ADDRESS_RUNTIME_H_
#define TAVKSCANNERERROR_EXAMPLES_ADDRESS_RUNTIME_H_

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zolv2/connector_runtime.h"

namespace demo {

class AddressRuntime : public qel::proglibs::zolv2::ConnectorRuntime {
 public:
  AddressRuntime(std::shared_ptr<qel::proglibs::zolv2::ConnectorRuntime> inner, std::string address)
      : inner_(std::move(inner)), address_(std::move(address)) {}
  AddressRuntime(const AddressRuntime&) = delete;
  AddressRuntime& operator=(const AddressRuntime&) = delete;

  // Installs an AddressRuntime for `address` around the runtime installed now.
  static void Install(std::string address) {
    qel::proglibs::zolv2::SetConnectorRuntime(std::make_shared<AddressRuntime>(
        qel::proglibs::zolv2::GetConnectorRuntime(), std::move(address)));
  }

  std::shared_ptr<qel::proglibs::zolv2::ConnectionHandler> Connect(
      qel::proglibs::zolv2::Connector& connector, const std::string& logTag,
      const std::string& address, const std::vector<std::string>& modules) override {
    return inner_->Connect(connector, logTag, address.empty() ? address_ : address, modules);
  }
  void SetProtocolChecksum(qel::proglibs::zolv2::Connector& connector,
                           const std::string& checksum) override {
    inner_->SetProtocolChecksum(connector, checksum);
  }
  void RegisterServer(qel::proglibs::zolv2::Connector& connector, const std::string& logTag,
                      bool flag, const std::string& rootName, void* identity,
                      qel::proglibs::zolv2::StubFactory rootStubFactory,
                      const std::vector<std::string>& modules) override {
    inner_->RegisterServer(connector, logTag, flag, rootName, identity, std::move(rootStubFactory),
                           modules);
  }
  void UnregisterServer(qel::proglibs::zolv2::Connector& connector) override {
    inner_->UnregisterServer(connector);
  }

 private:
  const std::shared_ptr<qel::proglibs::zolv2::ConnectorRuntime> inner_;
  const std::string address_;
};

}  // namespace demo

#endif  // TAVKSCANNERERROR_EXAMPLES_ADDRESS_RUNTIME_H_
