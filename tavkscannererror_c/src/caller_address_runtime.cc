#include "caller_address_runtime.h"

#include <utility>

#include "core/mutex.h"

namespace tavkscan {

using qel::proglibs::zolv2::ConnectionHandler;
using qel::proglibs::zolv2::Connector;
using qel::proglibs::zolv2::ConnectorRuntime;
using qel::proglibs::zolv2::StubFactory;
using qel::proglibs::zolv2::detail::Mutex;
using qel::proglibs::zolv2::detail::MutexLock;

namespace {

// The address of the Connect the calling thread is in, or none. A plain pointer: nothing is
// left to destroy when a thread ends.
thread_local const std::string* callerAddress = nullptr;

// Clears the calling thread's address however its Connect ends.
class CallerAddressScope {
 public:
  explicit CallerAddressScope(const std::string& address) { callerAddress = &address; }
  CallerAddressScope(const CallerAddressScope&) = delete;
  CallerAddressScope& operator=(const CallerAddressScope&) = delete;
  ~CallerAddressScope() { callerAddress = nullptr; }
};

// Installs a CallerAddressRuntime unless the runtime in force is the one installed last.
class Installer {
 public:
  void EnsureInstalled() {
    MutexLock lock(mutex_);
    std::shared_ptr<ConnectorRuntime> current = qel::proglibs::zolv2::GetConnectorRuntime();
    if (installed_ && current == installed_) return;
    installed_ = std::make_shared<CallerAddressRuntime>(std::move(current));
    qel::proglibs::zolv2::SetConnectorRuntime(installed_);
  }

 private:
  Mutex mutex_;
  std::shared_ptr<ConnectorRuntime> installed_ GUARDED_BY(mutex_);
};

Installer& GetInstaller() {
  // Never destroyed: a Connect may run while the process exits.
  static auto* installer = new Installer;
  return *installer;
}

}  // namespace

std::shared_ptr<qel::iface::tavkscannererror::IServer> CallerAddressRuntime::ConnectTo(
    const std::string& address) {
  GetInstaller().EnsureInstalled();
  CallerAddressScope scope(address);
  return qel::iface::tavkscannererror::IServer::Connect();
}

std::shared_ptr<ConnectionHandler> CallerAddressRuntime::Connect(
    Connector& connector, const std::string& logTag, const std::string& address,
    const std::vector<std::string>& modules) {
  bool useCallers = address.empty() && callerAddress != nullptr;
  return inner_->Connect(connector, logTag, useCallers ? *callerAddress : address, modules);
}

void CallerAddressRuntime::SetProtocolChecksum(Connector& connector, const std::string& checksum) {
  inner_->SetProtocolChecksum(connector, checksum);
}

void CallerAddressRuntime::RegisterServer(Connector& connector, const std::string& logTag,
                                          bool flag, const std::string& rootName, void* identity,
                                          StubFactory rootStubFactory,
                                          const std::vector<std::string>& modules) {
  inner_->RegisterServer(connector, logTag, flag, rootName, identity, std::move(rootStubFactory),
                         modules);
}

void CallerAddressRuntime::UnregisterServer(Connector& connector) {
  inner_->UnregisterServer(connector);
}

}  // namespace tavkscan
