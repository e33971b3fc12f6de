// CallerAddressRuntime: the connector runtime that lets one tavkscan_connect call name the
// server's address. IServer::Connect() takes no address; this runtime, installed around the
// one in force, hands the runtime the address that the calling thread gives for the duration
// of its Connect, and passes every other call through unchanged.
//
// Owned by std::shared_ptr (the process's runtime slot). Thread-safe: the address is the
// calling thread's own; the wrapped runtime is thread-safe.
#ifndef TAVKSCANNERERROR_C_SRC_CALLER_ADDRESS_RUNTIME_H_
#define TAVKSCANNERERROR_C_SRC_CALLER_ADDRESS_RUNTIME_H_

#include <memory>
#include <string>
#include <vector>

#include "tavkscannererror/iserver.h"
#include "zolv2/connector_runtime.h"

namespace tavkscan {

class CallerAddressRuntime : public qel::proglibs::zolv2::ConnectorRuntime {
 public:
  explicit CallerAddressRuntime(std::shared_ptr<qel::proglibs::zolv2::ConnectorRuntime> inner)
      : inner_(std::move(inner)) {}
  CallerAddressRuntime(const CallerAddressRuntime&) = delete;
  CallerAddressRuntime& operator=(const CallerAddressRuntime&) = delete;

  // IServer::Connect() to the server listening at `address`. Installs a CallerAddressRuntime
  // around the runtime in force unless one is in force already.
  static std::shared_ptr<qel::iface::tavkscannererror::IServer> ConnectTo(
      const std::string& address);

  std::shared_ptr<qel::proglibs::zolv2::ConnectionHandler> Connect(
      qel::proglibs::zolv2::Connector& connector, const std::string& logTag,
      const std::string& address, const std::vector<std::string>& modules) override;
  void SetProtocolChecksum(qel::proglibs::zolv2::Connector& connector,
                           const std::string& checksum) override;
  void RegisterServer(qel::proglibs::zolv2::Connector& connector, const std::string& logTag,
                      bool flag, const std::string& rootName, void* identity,
                      qel::proglibs::zolv2::StubFactory rootStubFactory,
                      const std::vector<std::string>& modules) override;
  void UnregisterServer(qel::proglibs::zolv2::Connector& connector) override;

 private:
  const std::shared_ptr<qel::proglibs::zolv2::ConnectorRuntime> inner_;
};

}  // namespace tavkscan

#endif  // TAVKSCANNERERROR_C_SRC_CALLER_ADDRESS_RUNTIME_H_
