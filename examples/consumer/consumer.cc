// A program of one's own on the installed library. `consumer server` registers an IServer
// and serves until its standard input closes; `consumer client` connects to it and reports
// a scanner error; `consumer inprocess` does both in one process. The library's reports and
// traces go to this program's log (here: stdout) through the report sink.
#include <atomic>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "tavkscannererror/iserver.h"
#include "wib/sink.h"
#include "zolv2/connect_error.h"

using qel::iface::tavk::IErrorServer;
using qel::iface::tavkscannererror::IServer;

class ScannerErrors : public IErrorServer {
 public:
  // Thread-safe: the runtime calls from its threads.
  int Report(int code, std::string text) override {
    std::printf("server: error %d: %s\n", code, text.c_str());
    std::fflush(stdout);
    return ++reports_;
  }

 private:
  std::atomic<int> reports_{0};
};

class Server : public IServer, public std::enable_shared_from_this<Server> {
 public:
  std::shared_ptr<IErrorServer> get() override { return errors_; }
  void Start() { RegisterServer(shared_from_this()); }  // reachable from now on
  void Stop() { UnregisterServer(); }

 private:
  std::shared_ptr<IErrorServer> errors_ = std::make_shared<ScannerErrors>();
};

// The client side, in this process or another one of the same user.
int ReportPaperJam() {
  try {
    std::shared_ptr<IServer> server = IServer::Connect();  // throws ConnectError if none
    std::shared_ptr<IErrorServer> errors = server ? server->get() : nullptr;
    if (!errors) {  // empty if the connection was lost
      std::fprintf(stderr, "client: no error server\n");
      return 1;
    }
    int taken = errors->Report(4711, "paper jam");
    std::printf("client: the server has taken %d report(s)\n", taken);
    return 0;
  } catch (const qel::proglibs::zolv2::ConnectError& e) {
    std::fprintf(stderr, "client: no server: %s\n", e.what());
    return 1;
  }
}

int main(int argc, char** argv) {
  wib::SetReportSink([](const wib::Record& record) {
    std::printf("log: %s\n", wib::FormatRecord(record).c_str());
    std::fflush(stdout);
  });
  std::string mode = argc == 2 ? argv[1] : "";
  if (mode == "client") return ReportPaperJam();
  if (mode != "server" && mode != "inprocess") {
    std::fprintf(stderr, "usage: consumer server|client|inprocess\n");
    return 2;
  }
  auto server = std::make_shared<Server>();
  server->Start();
  int status = 0;
  if (mode == "inprocess") {
    status = ReportPaperJam();
  } else {
    std::printf("server: ready\n");
    std::fflush(stdout);
    for (std::string line; std::getline(std::cin, line);) {
    }
  }
  server->Stop();
  return status;
}
