// Client-side stand-in for a remote IErrorServer: each Report is one request and its reply;
// destruction hands all counted references back in one Release request.
//
// Owned by std::shared_ptr (made by the broker); the runtime files it weakly. Thread-safe:
// Report from any thread; IncreaseReferenceCount from the runtime's threads, which never wait
// for one another.
#ifndef TAVK_SRC_ERROR_SERVER_PROXY_H_
#define TAVK_SRC_ERROR_SERVER_PROXY_H_

#include <atomic>
#include <cstddef>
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
  // The calling thread's raise shard, fixed for its life.
  static std::size_t ThisThreadsShard();

  const int object_id_;
  const std::shared_ptr<proglibs::zolv2::ConnectionHandler> handler_;
  const std::shared_ptr<InterfaceBrokers> brokers_;
  const unsigned char module_id_;
  // The count is 1 and the raises. The runtime raises it while it holds a strong reference to
  // the proxy, and only the destructor reads it, after the last owner is gone: every raise
  // happens before that read, so a raise needs no lock, only an atomic add. Each thread adds
  // to its own shard's counter, so raising threads write no common cache line.
  static constexpr std::size_t kRaiseShards = 16;
  struct alignas(64) RaiseShard {
    std::atomic<int> raises{0};
  };
  RaiseShard raise_shards_[kRaiseShards];
};

}  // namespace detail
}  // namespace tavk
}  // namespace iface
}  // namespace qel

#endif  // TAVK_SRC_ERROR_SERVER_PROXY_H_
