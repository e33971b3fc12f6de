// A server and a client of IServer in one process: the server object registers, the client
// connects, calls get(), reports errors through the error server it receives, drops its
// proxies, and the server unregisters. Every step prints what happened; the entry points'
// trace lines go to stderr (tracing is turned on here unless WIB_TRACE_LEVEL is already set).
//
// Exit status: 0 when every step worked, 1 otherwise.
#include <cstdlib>
#include <exception>
#include <memory>

#include "command_line.h"
#include "demo_server.h"
#include "tavk/ierror_server.h"
#include "tavkscannererror/iserver.h"

using demo::PrintLine;
using qel::iface::tavk::IErrorServer;
using qel::iface::tavkscannererror::IServer;

namespace {

int Run() {
  auto server = std::make_shared<demo::DemoServer>(demo::DemoServer::Options{});
  server->Register();
  PrintLine("server: registered (owners of the implementation: %ld)", server.use_count());

  std::shared_ptr<IServer> proxy = IServer::Connect();
  if (!proxy) {
    PrintLine("client: Connect() gave no proxy");
    return 1;
  }
  PrintLine(
      "client: connected; owners of the implementation now: %ld (this program, the "
      "connector and the stubs serving it)",
      server.use_count());

  std::shared_ptr<IErrorServer> errorServer = proxy->get();
  if (!errorServer) {
    PrintLine("client: get() gave no error server");
    return 1;
  }
  PrintLine("client: get() gave an error server; owners of the error server: %ld",
            server->ErrorServerUseCount());
  PrintLine("client: a second get() gives the %s proxy",
            proxy->get() == errorServer ? "same" : "another");

  int answer = errorServer->Report(1001, "paper jam in feeder");
  PrintLine("client: Report(1001) answered %d", answer);
  answer = errorServer->Report(1002, "lamp failure");
  PrintLine("client: Report(1002) answered %d", answer);

  errorServer.reset();
  proxy.reset();
  PrintLine(
      "client: dropped its proxies; owners of the implementation: %ld, of the error "
      "server: %ld",
      server.use_count(), server->ErrorServerUseCount());

  demo::DemoServer::Unregister();
  PrintLine("server: unregistered (owners of the implementation: %ld, reports taken: %d)",
            server.use_count(), server->Reports());
  bool released = server.use_count() == 1;
  server.reset();
  return answer == 2 && released ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  constexpr char kUsage[] = "inprocess_demo [-h|--help] [--version]";
  if (argc > 1) {
    if (argc == 2) {
      if (int status = demo::HelpOrVersion("inprocess_demo", argv[1], kUsage); status >= 0) {
        return status;
      }
    }
    return demo::BadArgument("inprocess_demo", "unknown argument \"" + std::string(argv[1]) + "\"",
                             kUsage);
  }
#ifdef _WIN32
  if (std::getenv("WIB_TRACE_LEVEL") == nullptr) _putenv("WIB_TRACE_LEVEL=2");
#else
  setenv("WIB_TRACE_LEVEL", "2", /*overwrite=*/0);
#endif
  try {
    return Run();
  } catch (const std::exception& e) {
    PrintLine("failed: %s", e.what());
    return 1;
  }
}
