// RegisteringServer: an IServer implementation that registers itself with the module, with
// or without brokers of the caller's own, and withdraws the registration. get() hands out its
// error server (a RecordingErrorServer, or none) and counts the calls.
//
// Header-only, so that it is compiled against the module library each program links (shared
// or static). Held by std::shared_ptr: the test, the module's connector and every stub serving
// it share it. Thread-safe: the runtime may call get() from several threads at once; the
// registration calls follow IServer's rule (no two changes at once).
#ifndef TESTS_SUPPORT_REGISTERING_SERVER_H_
#define TESTS_SUPPORT_REGISTERING_SERVER_H_

#include <atomic>
#include <memory>
#include <utility>

#include "recording_error_server.h"
#include "tavk/ierror_server.h"
#include "tavkscannererror/iserver.h"

namespace tavk_test {

class RegisteringServer : public qel::iface::tavkscannererror::IServer,
                          public std::enable_shared_from_this<RegisteringServer> {
 public:
  // `errors` may be empty: get() then answers the empty reference.
  explicit RegisteringServer(
      std::shared_ptr<RecordingErrorServer> errors = std::make_shared<RecordingErrorServer>())
      : errors_(std::move(errors)) {}
  RegisteringServer(const RegisteringServer&) = delete;
  RegisteringServer& operator=(const RegisteringServer&) = delete;

  std::shared_ptr<qel::iface::tavk::IErrorServer> get() override {
    get_calls_.fetch_add(1);
    return errors_;
  }

  // Makes this the module's root object (replacing any other).
  void Register() { RegisterServer(shared_from_this()); }
  void RegisterUsing(std::shared_ptr<qel::iface::tavkscannererror::InterfaceBrokers> brokers) {
    RegisterServerUsingBrokers(shared_from_this(), std::move(brokers));
  }
  // Withdraws whichever registration is in force.
  static void Unregister() { UnregisterServer(); }

  int GetCalls() const { return get_calls_.load(); }
  // The error server itself, not a copy: its use count shows who else holds it.
  const std::shared_ptr<RecordingErrorServer>& errors() const { return errors_; }

 private:
  const std::shared_ptr<RecordingErrorServer> errors_;
  std::atomic<int> get_calls_{0};
};

}  // namespace tavk_test

#endif  // TESTS_SUPPORT_REGISTERING_SERVER_H_
