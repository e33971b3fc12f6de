// A server whose implementation unregisters from its own destructor, in the two places where
// that destructor runs inside the library: at exit, when the connector lets go of the
// implementation it holds ("exit"), and while UnregisterServer closes the connections whose
// stubs hold a replaced implementation ("replaced"). Prints "done" and exits 0 unless it hangs.
#include <cstdio>
#include <cstring>
#include <memory>

#include "address_runtime.h"
#include "registering_server.h"
#include "tavkscannererror/iserver.h"
#include "tavkscannererror/module_constants.h"
#include "zolv2/default_endpoint.h"

namespace {

using qel::iface::tavkscannererror::IServer;
using tavk_test::RegisteringServer;

class SelfUnregistering : public RegisteringServer {
 public:
  ~SelfUnregistering() override {
    std::printf("unregistering from a destructor\n");
    std::fflush(stdout);
    UnregisterServer();
  }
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
    // Only the connection's stubs hold the first one from now on.
    std::make_shared<RegisteringServer>(nullptr)->Register();
    RegisteringServer::Unregister();
    std::printf("done\n");
    return 0;
  }
  return 2;
}
