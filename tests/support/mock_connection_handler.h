// A GoogleMock connection handler for tests in which the order of runtime calls is the
// behaviour, or in which a fault is injected.
//
// Held by std::shared_ptr like a real handler. Default actions make it usable as a plain
// client-side end: Allocate gives a real ByteStream of the asked size, GetModuleId 0,
// IsServer false, GetOrCreateProxy and GetOrCreateStub call the factory with this handler
// (no table is kept: every call makes a new object). Thread-safe as far as GoogleMock is.
#ifndef TESTS_SUPPORT_MOCK_CONNECTION_HANDLER_H_
#define TESTS_SUPPORT_MOCK_CONNECTION_HANDLER_H_

#include <gmock/gmock.h>

#include <atomic>
#include <memory>
#include <string>

#include "bytes.h"
#include "zolv2/byte_stream.h"
#include "zolv2/connection_handler.h"

namespace tavk_test {

class MockConnectionHandler : public qel::proglibs::zolv2::ConnectionHandler,
                              public std::enable_shared_from_this<MockConnectionHandler> {
 public:
  using ByteStream = qel::proglibs::zolv2::ByteStream;
  using ConnectionHandler = qel::proglibs::zolv2::ConnectionHandler;
  using IProxy = qel::proglibs::zolv2::IProxy;
  using IStub = qel::proglibs::zolv2::IStub;
  using ProxyFactory = qel::proglibs::zolv2::ProxyFactory;
  using StubFactory = qel::proglibs::zolv2::StubFactory;

  MockConnectionHandler() {
    using testing::_;
    ON_CALL(*this, Allocate(_)).WillByDefault([](int size) {
      return std::make_shared<ByteStream>(size);
    });
    ON_CALL(*this, GetModuleId(_)).WillByDefault(testing::Return(0));
    ON_CALL(*this, IsServer()).WillByDefault(testing::Return(false));
    ON_CALL(*this, GetOrCreateProxy(_, _)).WillByDefault([this](int id, ProxyFactory factory) {
      return factory(id, Self());
    });
    ON_CALL(*this, GetOrCreateStub(_, _, _))
        .WillByDefault([this](void* identity, const std::string&, StubFactory factory) {
          return factory(identity, next_stub_id_++, Self());
        });
  }
  MockConnectionHandler(const MockConnectionHandler&) = delete;
  MockConnectionHandler& operator=(const MockConnectionHandler&) = delete;

  MOCK_METHOD(std::shared_ptr<ByteStream>, Allocate, (int size), (override));
  MOCK_METHOD(std::shared_ptr<ByteStream>, Send, (std::shared_ptr<ByteStream> request, bool wait),
              (override));
  MOCK_METHOD(void, Free, (std::shared_ptr<ByteStream> stream), (override));
  MOCK_METHOD(unsigned char, GetModuleId, (std::string module), (override));
  MOCK_METHOD(bool, IsServer, (), (override));
  MOCK_METHOD(std::shared_ptr<IStub>, GetStub, (int id), (override));
  MOCK_METHOD(std::shared_ptr<IStub>, GetOrCreateStub,
              (void* identity, std::string name, StubFactory factory), (override));
  MOCK_METHOD(std::shared_ptr<IProxy>, GetOrCreateProxy, (int id, ProxyFactory factory),
              (override));
  MOCK_METHOD(void, RemoveProxy, (int id), (override));
  MOCK_METHOD(void, DecreaseStubReferenceCount,
              (std::shared_ptr<IStub> stub, int count, std::string name), (override));

  std::shared_ptr<ConnectionHandler> Self() { return shared_from_this(); }

 private:
  std::atomic<int> next_stub_id_{1};
};

// Send's action that keeps a copy of the request's bytes and answers `reply`.
inline auto RecordRequestAndReply(Bytes* sent,
                                  std::shared_ptr<qel::proglibs::zolv2::ByteStream> reply) {
  return [sent, reply](std::shared_ptr<qel::proglibs::zolv2::ByteStream> request, bool) {
    *sent = WrittenBytes(*request);
    return reply;
  };
}

}  // namespace tavk_test

#endif  // TESTS_SUPPORT_MOCK_CONNECTION_HANDLER_H_
