// A server whose implementation unregisters from its own destructor, in the two places where
// that destructor runs inside the library: at exit, when the connector lets go of the
// implementation it holds ("exit"), and while UnregisterServer closes the connections whose
// stubs hold a replaced implementation ("replaced"). Prints "done" and exits 0 unless it hangs.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "address_runtime.h"
#include "tavk/ierror_server.h"
#include "tavkscannererror/iserver.h"
#include "tavkscannererror/module_constants.h"
#include "zolv2/default_endpoint.h"

namespace {

using qel::iface::tavk::IErrorServer;
using qel::iface::tavkscannererror::IServer;

class Errors : public IErrorServer {
 public:
  int Report(int, std::string) override { return 1; }
};

class SelfUnregistering : public IServer, public std::enable_shared_from_this<SelfUnregistering> {
 public:
  ~SelfUnregistering() override {
    std::printf("unregistering from a destructor\n");
    std::fflush(stdout);
    UnregisterServer();
  }
  std::shared_ptr<IErrorServer> get() override { return errors_; }
  void Register() { RegisterServer(shared_from_this()); }

 private:
  std::shared_ptr<IErrorServer> errors_ = std::make_shared<Errors>();
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  if (std::strcmp(argv[1], "exit") == 0) {
    std::make_shared<SelfUnregistering>()->Register();
    std::printf("done\n");
    return 0;  // the connector holds the implementation until the library is unloaded
  }
  if (std::strcmp(argv[1], "replaced") == 0) {
    // Reach this process's own server over its socket, so that the stubs live in a socket
    // connection, which UnregisterServer closes on the calling thread.
    demo::AddressRuntime::Install(
        qel::proglibs::zolv2::DefaultEndpoint(qel::iface::tavkscannererror::LogTag));
    std::make_shared<SelfUnregistering>()->Register();
    std::shared_ptr<IServer> proxy = IServer::Connect();
    if (proxy == nullptr) return 3;
    struct Second : IServer, std::enable_shared_from_this<Second> {
      std::shared_ptr<IErrorServer> get() override { return nullptr; }
      void Register() { RegisterServer(shared_from_this()); }
    };
    std::make_shared<Second>()->Register();  // only the connection's stubs hold the first now
    struct Unregister : IServer {
      std::shared_ptr<IErrorServer> get() override { return nullptr; }
      static void Now() { UnregisterServer(); }
    };
    Unregister::Now();
    std::printf("done\n");
    return 0;
  }
  return 2;
}
