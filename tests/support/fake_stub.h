// FakeStub: a stub with just enough behaviour to see what the runtime and the marshallers do
// with it. It answers requests with the test's function (or nothing), keeps its connection as
// a real stub does, calls the test back when destroyed, and counts its references and the
// FakeStubs alive in the process.
//
// Held by std::shared_ptr, like every stub. Its count is a plain int on purpose: the runtime
// must serialise count changes of one stub, and overlapping ones are a race the sanitizer
// sees. The receive function runs on whichever thread the runtime calls Receive from.
#ifndef TESTS_SUPPORT_FAKE_STUB_H_
#define TESTS_SUPPORT_FAKE_STUB_H_

#include <atomic>
#include <functional>
#include <memory>
#include <utility>

#include "zolv2/byte_stream.h"
#include "zolv2/connection_handler.h"
#include "zolv2/istub.h"

namespace tavk_test {

class FakeStub : public qel::proglibs::zolv2::IStub, public std::enable_shared_from_this<FakeStub> {
 public:
  using ByteStream = qel::proglibs::zolv2::ByteStream;
  using ConnectionHandler = qel::proglibs::zolv2::ConnectionHandler;
  using ReceiveFunction =
      std::function<std::shared_ptr<ByteStream>(FakeStub& self, std::shared_ptr<ByteStream> request,
                                                std::shared_ptr<ConnectionHandler> handler)>;

  // A stub of some other interface, or one the runtime hands back, with a chosen id.
  explicit FakeStub(int id) : FakeStub(nullptr, id, nullptr) {}
  FakeStub(void* identity, int id, std::shared_ptr<ConnectionHandler> handler,
           ReceiveFunction receive = {}, std::function<void(FakeStub&)> on_destroy = {})
      : identity_(identity),
        id_(id),
        handler_(std::move(handler)),
        receive_(std::move(receive)),
        on_destroy_(std::move(on_destroy)) {
    ++live;
  }
  FakeStub(const FakeStub&) = delete;
  FakeStub& operator=(const FakeStub&) = delete;
  ~FakeStub() override {
    if (on_destroy_) on_destroy_(*this);
    --live;
  }

  int GetId() override { return id_; }
  void* GetInstancePointer() override { return identity_; }
  std::shared_ptr<ByteStream> Receive(std::shared_ptr<ByteStream> request,
                                      std::shared_ptr<ConnectionHandler> handler) override {
    return receive_ ? receive_(*this, std::move(request), std::move(handler)) : nullptr;
  }
  void IncreaseReferenceCount() override { ++count_; }
  int DecreaseReferenceCount(int count) override {
    count_ -= count;
    if (count_ < 0) went_negative = true;
    return count_;
  }
  bool IsAlive(int /*cookie*/) override { return true; }

  int count() const { return count_; }
  const std::shared_ptr<ConnectionHandler>& handler() const { return handler_; }

  // FakeStubs alive in the process now.
  static inline std::atomic<int> live{0};
  static inline std::atomic<bool> went_negative{false};

 private:
  void* identity_;  // never dereferenced
  int id_;
  std::shared_ptr<ConnectionHandler> handler_;  // kept, as a real stub keeps its connection
  ReceiveFunction receive_;
  std::function<void(FakeStub&)> on_destroy_;
  int count_ = 1;
};

}  // namespace tavk_test

#endif  // TESTS_SUPPORT_FAKE_STUB_H_
