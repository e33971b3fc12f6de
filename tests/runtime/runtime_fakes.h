// Small stubs, proxies and helpers for the runtime's own tests: just enough behaviour to see
// what the runtime does with them.
//
// Thread-safety: FakeStub's count is a plain int on purpose (the runtime must serialise count
// changes of one stub); FakeProxy guards its count with a mutex, like a real proxy.
#ifndef TESTS_RUNTIME_RUNTIME_FAKES_H_
#define TESTS_RUNTIME_RUNTIME_FAKES_H_

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "wib/capture.h"
#include "zolv2/byte_stream.h"
#include "zolv2/connection_handler.h"
#include "zolv2/connector.h"
#include "zolv2/marshallers.h"

namespace zolv2_test {

using qel::proglibs::zolv2::ByteStream;
using qel::proglibs::zolv2::ConnectionHandler;
using qel::proglibs::zolv2::IProxy;
using qel::proglibs::zolv2::IStub;

using Bytes = std::vector<unsigned char>;

inline Bytes UnreadBytes(const ByteStream& stream) {
  return Bytes(stream.UnreadData(), stream.UnreadData() + stream.Unread());
}

inline Bytes AllBytes(const ByteStream& stream) {
  return Bytes(stream.Data(), stream.Data() + stream.Size());
}

// A request of the family's layout: object id, module byte, method number, then `extra`.
inline std::shared_ptr<ByteStream> MakeRequest(const std::shared_ptr<ConnectionHandler>& handler,
                                               int objectId, unsigned char module, int method,
                                               const Bytes& extra = {}) {
  auto request = handler->Allocate(9 + static_cast<int>(extra.size()));
  qel::proglibs::zolv2::IntMarshaller::Encode(request, objectId, handler);
  qel::proglibs::zolv2::ByteMarshaller::Encode(request, module, handler);
  qel::proglibs::zolv2::IntMarshaller::Encode(request, method, handler);
  if (!extra.empty()) request->Write(extra.data(), static_cast<unsigned>(extra.size()));
  return request;
}

class FakeStub : public IStub, public std::enable_shared_from_this<FakeStub> {
 public:
  using ReceiveFunction =
      std::function<std::shared_ptr<ByteStream>(FakeStub& self, std::shared_ptr<ByteStream> request,
                                                std::shared_ptr<ConnectionHandler> handler)>;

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
  void* identity_;
  int id_;
  std::shared_ptr<ConnectionHandler> handler_;  // kept, as a real stub keeps its connection
  ReceiveFunction receive_;
  std::function<void(FakeStub&)> on_destroy_;
  int count_ = 1;
};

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

// Captures the diagnostics reports made while it lives.
class CapturedReports {
 public:
  CapturedReports() {
    wib::SetCaptureForTesting([this](const wib::Record& record) {
      std::lock_guard<std::mutex> lock(mutex_);
      records_.push_back(record);
    });
  }
  ~CapturedReports() { wib::SetCaptureForTesting(nullptr); }
  CapturedReports(const CapturedReports&) = delete;
  CapturedReports& operator=(const CapturedReports&) = delete;

  std::vector<wib::Record> records() {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }

 private:
  std::mutex mutex_;
  std::vector<wib::Record> records_;  // guarded by mutex_
};

// A connector whose protected operations tests may call.
class TestConnector : public qel::proglibs::zolv2::Connector {
 public:
  TestConnector() = default;
  using Connector::ConnectImpl;
  using Connector::RegisterServerImpl;
  using Connector::SetProtocolChecksum;
  using Connector::UnregisterServerImpl;
};

}  // namespace zolv2_test

#endif  // TESTS_RUNTIME_RUNTIME_FAKES_H_
