// CServer: the IServer of a server registered through the C interface. get() hands out its one
// CErrorServer; Register and Unregister give the C functions the module's protected entry
// points.
//
// Owned by std::shared_ptr: the server handle, the module's connector while registered, and the
// stubs that serve it. Thread-safe: immutable after construction.
#ifndef TAVKSCANNERERROR_C_SRC_C_SERVER_H_
#define TAVKSCANNERERROR_C_SRC_C_SERVER_H_

#include <memory>
#include <utility>

#include "c_error_server.h"
#include "tavkscannererror/iserver.h"

namespace tavkscan {

class CServer : public qel::iface::tavkscannererror::IServer,
                public std::enable_shared_from_this<CServer> {
 public:
  explicit CServer(std::shared_ptr<CErrorServer> errorServer)
      : errorServer_(std::move(errorServer)) {}
  CServer(const CServer&) = delete;
  CServer& operator=(const CServer&) = delete;

  std::shared_ptr<qel::iface::tavk::IErrorServer> get() override { return errorServer_; }

  void Register() { RegisterServer(shared_from_this()); }
  static void Unregister() { UnregisterServer(); }

 private:
  const std::shared_ptr<CErrorServer> errorServer_;
};

}  // namespace tavkscan

#endif  // TAVKSCANNERERROR_C_SRC_C_SERVER_H_
