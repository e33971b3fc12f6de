// Server-side dispatcher for one IErrorServer implementation on one connection.
//
// Owned by std::shared_ptr (the connection's stub table); shares the implementation.
// Called by the runtime one at a time for the count operations; Receive may come from any of
// its threads (it only reads fields fixed at construction).
#ifndef TAVK_SRC_ERROR_SERVER_STUB_H_
#define TAVK_SRC_ERROR_SERVER_STUB_H_

#include <memory>

#include "tavk/ierror_server.h"
#include "tavk/interface_brokers.h"
#include "zolv2/connection_handler.h"
#include "zolv2/istub.h"

namespace qel {
namespace iface {
namespace tavk {
namespace detail {

class ErrorServerStub : public proglibs::zolv2::IStub,
                        public std::enable_shared_from_this<ErrorServerStub> {
 public:
  ErrorServerStub(void* identity, int id,
                  std::shared_ptr<proglibs::zolv2::ConnectionHandler> handler,
                  std::shared_ptr<InterfaceBrokers> brokers, std::shared_ptr<IErrorServer> server);
  ErrorServerStub(const ErrorServerStub&) = delete;
  ErrorServerStub& operator=(const ErrorServerStub&) = delete;
  ErrorServerStub(ErrorServerStub&&) = delete;
  ErrorServerStub& operator=(ErrorServerStub&&) = delete;
  ~ErrorServerStub() override = default;

  int GetId() override { return object_id_; }
  void* GetInstancePointer() override { return identity_; }
  std::shared_ptr<proglibs::zolv2::ByteStream> Receive(
      std::shared_ptr<proglibs::zolv2::ByteStream> request,
      std::shared_ptr<proglibs::zolv2::ConnectionHandler> handler) override;
  void IncreaseReferenceCount() override;
  int DecreaseReferenceCount(int count) override;
  bool IsAlive(int /*cookie*/) override { return true; }

  std::shared_ptr<IErrorServer> GetImplementation() const { return implementation_; }

 private:
  void* const identity_;
  const int object_id_;
  const std::shared_ptr<proglibs::zolv2::ConnectionHandler> handler_;
  const std::shared_ptr<InterfaceBrokers> brokers_;
  const std::shared_ptr<IErrorServer> implementation_;
  int reference_count_ = 1;  // changed by the runtime, one call at a time
};

}  // namespace detail
}  // namespace tavk
}  // namespace iface
}  // namespace qel

#endif  // TAVK_SRC_ERROR_SERVER_STUB_H_
