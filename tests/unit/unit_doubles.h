// Small doubles shared by the unit tests of the binding: a mock IServer, proxies that stand in
// for the base module's and for foreign ones, and a broker that records what it is asked to
// make. (Stubs of other interfaces and error servers come from the test support library.)
//
// Test-only, owned by the test that makes them; thread-compatible: each double is used from
// one test thread unless its test says otherwise.
#ifndef TESTS_UNIT_UNIT_DOUBLES_H_
#define TESTS_UNIT_UNIT_DOUBLES_H_

#include <gmock/gmock.h>

#include <memory>
#include <string>
#include <vector>

#include "fake_stub.h"
#include "tavk/ierror_server.h"
#include "tavkscannererror/interface_broker.h"
#include "tavkscannererror/interface_brokers.h"
#include "tavkscannererror/iserver.h"
#include "zolv2/connection_handler.h"
#include "zolv2/iproxy.h"

namespace tavk_test {

namespace tse = qel::iface::tavkscannererror;
namespace zolv2 = qel::proglibs::zolv2;

class MockServer : public tse::IServer {
 public:
  MOCK_METHOD(std::shared_ptr<qel::iface::tavk::IErrorServer>, get, (), (override));
};

// What the base module's marshaller finds for an IErrorServer reference on a client end.
class FakeErrorServerProxy : public qel::iface::tavk::IErrorServer, public zolv2::IProxy {
 public:
  explicit FakeErrorServerProxy(int id) : id_(id) {}
  FakeErrorServerProxy(const FakeErrorServerProxy&) = delete;
  FakeErrorServerProxy& operator=(const FakeErrorServerProxy&) = delete;
  int Report(int, std::string) override { return 0; }
  int GetId() override { return id_; }
  void IncreaseReferenceCount() override {}

 private:
  int id_;
};

// A proxy of some other interface: an IProxy that is no IServer.
class ForeignProxy : public zolv2::IProxy {
 public:
  explicit ForeignProxy(int id) : id_(id) {}
  ForeignProxy(const ForeignProxy&) = delete;
  ForeignProxy& operator=(const ForeignProxy&) = delete;
  int GetId() override { return id_; }
  void IncreaseReferenceCount() override {}

 private:
  int id_;
};

// A broker of a derived class that records its calls and then does what the default does
// (or, for getServerInstance, answers `instance` when one is set).
class RecordingBroker : public tse::InterfaceBroker {
 public:
  // Raw pointers only: the record owns this broker, so shared ones could make cycles.
  struct StubCall {
    void* identity;
    int id;
    zolv2::ConnectionHandler* handler;
    const tse::InterfaceBrokers* brokers;
    const tse::IServer* server;
  };
  struct ProxyCall {
    int id;
    zolv2::ConnectionHandler* handler;
    const tse::InterfaceBrokers* brokers;
  };

  explicit RecordingBroker(bool* destroyed = nullptr) : destroyed_(destroyed) {}
  RecordingBroker(const RecordingBroker&) = delete;
  RecordingBroker& operator=(const RecordingBroker&) = delete;
  ~RecordingBroker() override {
    if (destroyed_ != nullptr) *destroyed_ = true;
  }

  std::shared_ptr<zolv2::IProxy> makeServerProxy(
      int id, std::shared_ptr<zolv2::ConnectionHandler> handler,
      std::shared_ptr<tse::InterfaceBrokers> brokers) override {
    proxy_calls.push_back({id, handler.get(), brokers.get()});
    return InterfaceBroker::makeServerProxy(id, std::move(handler), std::move(brokers));
  }
  std::shared_ptr<zolv2::IStub> makeServerStub(void* identity, int id,
                                               std::shared_ptr<zolv2::ConnectionHandler> handler,
                                               std::shared_ptr<tse::InterfaceBrokers> brokers,
                                               std::shared_ptr<tse::IServer> server) override {
    stub_calls.push_back({identity, id, handler.get(), brokers.get(), server.get()});
    return InterfaceBroker::makeServerStub(identity, id, std::move(handler), std::move(brokers),
                                           std::move(server));
  }
  std::shared_ptr<tse::IServer> getServerInstance(std::shared_ptr<zolv2::IStub> stub) override {
    ++instance_calls;
    if (instance) return instance;
    return InterfaceBroker::getServerInstance(std::move(stub));
  }

  std::vector<ProxyCall> proxy_calls;
  std::vector<StubCall> stub_calls;
  int instance_calls = 0;
  std::shared_ptr<tse::IServer> instance;

 private:
  bool* destroyed_;
};

// A record made by MakeInterfaceBrokers with its own broker replaced by a RecordingBroker.
inline std::shared_ptr<tse::InterfaceBrokers> MakeRecordingBrokers(RecordingBroker** broker,
                                                                   bool* destroyed = nullptr) {
  std::shared_ptr<tse::InterfaceBrokers> brokers = tse::MakeInterfaceBrokers();
  auto recording = std::make_unique<RecordingBroker>(destroyed);
  *broker = recording.get();
  brokers->broker = std::move(recording);
  return brokers;
}

}  // namespace tavk_test

#endif  // TESTS_UNIT_UNIT_DOUBLES_H_
