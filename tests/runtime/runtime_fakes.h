// What only the runtime's own tests need beside the test support library: requests of the
// family's layout and a proxy with just enough behaviour to see what the object tables do
// with it.
//
// Thread-safety: FakeProxy guards its count with a mutex, like a real proxy.
#ifndef TESTS_RUNTIME_RUNTIME_FAKES_H_
#define TESTS_RUNTIME_RUNTIME_FAKES_H_

#include <memory>
#include <mutex>
#include <utility>

#include "bytes.h"
#include "fake_stub.h"
#include "report_capture.h"
#include "test_connector.h"
#include "zolv2/byte_stream.h"
#include "zolv2/connection_handler.h"
#include "zolv2/iproxy.h"
#include "zolv2/istub.h"
#include "zolv2/marshallers.h"

namespace zolv2_test {

using qel::proglibs::zolv2::ByteStream;
using qel::proglibs::zolv2::ConnectionHandler;
using qel::proglibs::zolv2::IProxy;
using qel::proglibs::zolv2::IStub;
using tavk_test::Bytes;
using tavk_test::FakeStub;
using tavk_test::ReportCapture;
using tavk_test::TestConnector;
using tavk_test::UnreadBytes;

// A request of the family's layout: object id, module byte, method number, then `extra`.
inline std::shared_ptr<ByteStream> MakeRequest(const std::shared_ptr<ConnectionHandler>& handler,
                                               int objectId, unsigned char module, int method,
                                               const Bytes& extra = {}) {
  using qel::proglibs::zolv2::RequestHeaderMarshaller;
  auto request = handler->Allocate(RequestHeaderMarshaller::kSize + static_cast<int>(extra.size()));
  RequestHeaderMarshaller::Encode(request, objectId, module, method, handler);
  if (!extra.empty()) request->Write(extra.data(), static_cast<unsigned>(extra.size()));
  return request;
}

class FakeProxy : public IProxy {
 public:
  // With `remove_on_destroy`, the destructor asks the runtime to forget it, as proxies do.
  FakeProxy(int id, std::shared_ptr<ConnectionHandler> handler, bool remove_on_destroy = true)
      : id_(id), handler_(std::move(handler)), remove_on_destroy_(remove_on_destroy) {}
  FakeProxy(const FakeProxy&) = delete;
  FakeProxy& operator=(const FakeProxy&) = delete;
  ~FakeProxy() override {
    if (remove_on_destroy_) handler_->RemoveProxy(id_);
  }

  int GetId() override { return id_; }
  void IncreaseReferenceCount() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_;
  }
  int count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }

 private:
  int id_;
  std::shared_ptr<ConnectionHandler> handler_;
  bool remove_on_destroy_;
  std::mutex mutex_;
  int count_ = 1;  // guarded by mutex_
};

}  // namespace zolv2_test

#endif  // TESTS_RUNTIME_RUNTIME_FAKES_H_
