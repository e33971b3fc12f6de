// A ConnectorRuntime that records every call a connector makes, in order, and answers Connect
// with a handler the test chose. Install it with ScopedConnectorRuntime, which puts back the
// runtime installed before.
//
// Thread-safe: every member takes mutex_; hooks run outside it.
#ifndef TESTS_SUPPORT_RECORDING_CONNECTOR_RUNTIME_H_
#define TESTS_SUPPORT_RECORDING_CONNECTOR_RUNTIME_H_

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "zolv2/connect_error.h"
#include "zolv2/connection_handler.h"
#include "zolv2/connector.h"
#include "zolv2/connector_runtime.h"

namespace tavk_test {

class RecordingConnectorRuntime : public qel::proglibs::zolv2::ConnectorRuntime {
 public:
  using Connector = qel::proglibs::zolv2::Connector;
  using ConnectionHandler = qel::proglibs::zolv2::ConnectionHandler;
  using StubFactory = qel::proglibs::zolv2::StubFactory;

  RecordingConnectorRuntime() = default;
  RecordingConnectorRuntime(const RecordingConnectorRuntime&) = delete;
  RecordingConnectorRuntime& operator=(const RecordingConnectorRuntime&) = delete;

  struct ConnectCall {
    std::string logTag;
    std::string address;
    std::vector<std::string> modules;
  };
  struct RegisterCall {
    std::string logTag;
    bool flag = true;
    std::string rootName;
    void* identity = nullptr;
    StubFactory factory;
    std::vector<std::string> modules;
  };

  // What Connect hands out; empty makes Connect throw ConnectError as a real runtime would.
  void SetHandler(std::shared_ptr<ConnectionHandler> handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    handler_ = std::move(handler);
  }
  // Called at the start of UnregisterServer, before it is recorded.
  void OnUnregister(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    on_unregister_ = std::move(hook);
  }

  std::shared_ptr<ConnectionHandler> Connect(Connector&, const std::string& logTag,
                                             const std::string& address,
                                             const std::vector<std::string>& modules) override {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back("Connect");
    connects_.push_back({logTag, address, modules});
    if (!handler_) throw qel::proglibs::zolv2::ConnectError("no handler set for " + logTag);
    return handler_;
  }
  void SetProtocolChecksum(Connector&, const std::string& checksum) override {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back("SetProtocolChecksum");
    checksums_.push_back(checksum);
  }
  void RegisterServer(Connector&, const std::string& logTag, bool flag, const std::string& rootName,
                      void* identity, StubFactory rootStubFactory,
                      const std::vector<std::string>& modules) override {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back("RegisterServer");
    registrations_.push_back(
        {logTag, flag, rootName, identity, std::move(rootStubFactory), modules});
  }
  void UnregisterServer(Connector&) override {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      hook = on_unregister_;
    }
    if (hook) hook();
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back("UnregisterServer");
  }

  // Names of the calls so far, in order.
  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  std::vector<ConnectCall> Connects() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connects_;
  }
  std::vector<std::string> Checksums() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return checksums_;
  }
  std::vector<RegisterCall> Registrations() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return registrations_;
  }
  // Drops the recorded calls (and with them the factories and what they hold).
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
    connects_.clear();
    checksums_.clear();
    registrations_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<ConnectionHandler> handler_;  // guarded by mutex_
  std::function<void()> on_unregister_;         // guarded by mutex_
  std::vector<std::string> calls_;              // guarded by mutex_
  std::vector<ConnectCall> connects_;           // guarded by mutex_
  std::vector<std::string> checksums_;          // guarded by mutex_
  std::vector<RegisterCall> registrations_;     // guarded by mutex_
};

// Installs a runtime for the scope and puts back the one installed before.
class ScopedConnectorRuntime {
 public:
  explicit ScopedConnectorRuntime(std::shared_ptr<qel::proglibs::zolv2::ConnectorRuntime> runtime)
      : previous_(qel::proglibs::zolv2::SetConnectorRuntime(std::move(runtime))) {}
  ScopedConnectorRuntime(const ScopedConnectorRuntime&) = delete;
  ScopedConnectorRuntime& operator=(const ScopedConnectorRuntime&) = delete;
  ~ScopedConnectorRuntime() { qel::proglibs::zolv2::SetConnectorRuntime(std::move(previous_)); }

 private:
  std::shared_ptr<qel::proglibs::zolv2::ConnectorRuntime> previous_;
};

}  // namespace tavk_test

#endif  // TESTS_SUPPORT_RECORDING_CONNECTOR_RUNTIME_H_
