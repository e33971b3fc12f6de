// Client-side stand-in for a remote IErrorServer: each Report is one request and its reply;
// destruction hands all counted references back in one Release request.
//
// Owned by std::shared_ptr (made by the broker); the runtime files it weakly. Thread-safe:
// Report from any thread; IncreaseReferenceCount from the runtime's threads.
#ifndef TAVK_SRC_ERROR_SERVER_PROXY_H_
#define TAVK_SRC_ERROR_SERVER_PROXY_H_

#include <atomic>
#include <memory>
#include <string>

#include "tavk/ierror_server.h"
#include "tavk/interface_brokers.h"
#include "zolv2/connection_handler.h"
#include "zolv2/iproxy.h"

namespace qel {
namespace iface {
namespace tavk {
namespace detail {

class ErrorServerProxy : public IErrorServer, public proglibs::zolv2::IProxy {
 public:
  ErrorServerProxy(int id, std::shared_ptr<proglibs::zolv2::ConnectionHandler> handler,
                   std::shared_ptr<InterfaceBrokers> brokers);
  ErrorServerProxy(const ErrorServerProxy&) = delete;
  ErrorServerProxy& operator=(const ErrorServerProxy&) = delete;
  ErrorServerProxy(ErrorServerProxy&&) = delete;
  ErrorServerProxy& operator=(ErrorServerProxy&&) = delete;
  ~ErrorServerProxy() override;

  // Answers -1 after a report when the connection is lost.
  int Report(int code, std::string text) override;
  int GetId() override { return object_id_; }
  void IncreaseReferenceCount() override;

 private:
  std::shared_ptr<proglibs::zolv2::ByteStream> MakeRequest(int method, int size);

  const int object_id_;
  const std::shared_ptr<proglibs::zolv2::ConnectionHandler> handler_;
  const std::shared_ptr<InterfaceBrokers> brokers_;
  const unsigned char module_id_;
  // Raised by the runtime while it holds a strong reference to the proxy, and read by the
  // destructor, after the last owner is gone: every raise happens before that read, so each
  // needs only to be one atomic add, and no raise waits for another.
  std::atomic<int> reference_count_{1};
};

}  // namespace detail
}  // namespace tavk
}  // namespace iface
}  // namespace qel

#endif  // TAVK_SRC_ERROR_SERVER_PROXY_H_
