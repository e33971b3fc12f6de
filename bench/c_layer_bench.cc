// The C interface's cost per Report over the C++ API's: the same Report, to the same server,
// made through tavkscan_error_server_report and through IErrorServer::Report, in alternated
// rounds (each round times a batch of each, in turn, the order swapped every round), so that
// both see the same load of the machine. Once with the server in this process (in-process
// pairs), once with the example server in a process of its own (the local socket).
//
//   tavk_c_layer_bench [--rounds R] [--calls N]
//
// Prints per setting the median over the rounds of the time per call of each, and the C
// layer's added time per call (median of the rounds' differences) in ns and in per cent.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "demo_server.h"
#include "tavk/ierror_server.h"
#include "tavkscannererror/iserver.h"
#include "tavkscannererror_c/tavkscannererror_c.h"

namespace {

using Clock = std::chrono::steady_clock;
using qel::iface::tavk::IErrorServer;
using qel::iface::tavkscannererror::IServer;

double Median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  size_t n = samples.size();
  return n % 2 == 1 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
}

const std::string kText = "scanner error: paper jam in the feeder";

// Nanoseconds per call of `calls` Reports through the C++ API.
double TimeCxx(IErrorServer& errors, int calls) {
  Clock::time_point start = Clock::now();
  for (int i = 0; i < calls; ++i) errors.Report(i, kText);
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / calls;
}

// Nanoseconds per call of `calls` Reports through the C interface; negative on a failure.
double TimeC(tavkscan_error_server* errors, int calls) {
  Clock::time_point start = Clock::now();
  for (int i = 0; i < calls; ++i) {
    int count = 0;
    if (tavkscan_error_server_report(errors, i, kText.data(), kText.size(), &count) !=
        TAVKSCAN_OK) {
      return -1;
    }
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / calls;
}

// Both clients connect to the server reachable now and are measured in alternated rounds.
bool Measure(const char* setting, int rounds, int calls) {
  std::shared_ptr<IServer> server = IServer::Connect();
  std::shared_ptr<IErrorServer> cxx = server ? server->get() : nullptr;
  tavkscan_client* client = nullptr;
  tavkscan_error_server* c = nullptr;
  if (!cxx || tavkscan_connect(nullptr, &client) != TAVKSCAN_OK ||
      tavkscan_client_get(client, &c) != TAVKSCAN_OK) {
    std::fprintf(stderr, "%s: no server: %s\n", setting, tavkscan_last_error_text());
    return false;
  }
  // Warm both paths up: connections, lanes, caches.
  TimeCxx(*cxx, calls);
  TimeC(c, calls);

  std::vector<double> cxxTimes, cTimes, added;
  bool ok = true;
  for (int round = 0; round < rounds && ok; ++round) {
    double tc, tcxx;
    if (round % 2 == 0) {
      tcxx = TimeCxx(*cxx, calls);
      tc = TimeC(c, calls);
    } else {
      tc = TimeC(c, calls);
      tcxx = TimeCxx(*cxx, calls);
    }
    ok = tc >= 0;
    cxxTimes.push_back(tcxx);
    cTimes.push_back(tc);
    added.push_back(tc - tcxx);
  }
  tavkscan_error_server_release(c);
  tavkscan_client_release(client);
  if (!ok) {
    std::fprintf(stderr, "%s: a C call failed: %s\n", setting, tavkscan_last_error_text());
    return false;
  }
  double base = Median(cxxTimes);
  double extra = Median(added);
  std::printf(
      "%-14s rounds=%d calls=%d  C++ %.0f ns/call  C %.0f ns/call  added %+.0f ns (%+.2f %%)\n",
      setting, rounds, calls, base, Median(cTimes), extra, 100.0 * extra / base);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 30;
  int calls = 2000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--calls") == 0) calls = std::atoi(argv[i + 1]);
  }
  if (rounds < 1 || calls < 1) {
    std::fprintf(stderr, "usage: tavk_c_layer_bench [--rounds R] [--calls N]\n");
    return 2;
  }

  // Across processes first: a server registered here would serve in-process.
  {
    std::unique_ptr<tavk_test::ChildProcess> child =
        tavk_test::ChildProcess::Start(TAVK_SERVER_PROGRAM, {"--quiet"});
    if (!child->WaitForLine("ready", std::chrono::seconds(10))) {
      std::fprintf(stderr, "the example server did not get ready\n");
      return 1;
    }
    if (!Measure("cross-process", rounds, calls / 4)) return 1;
  }

  demo::DemoServer::Options options;
  options.printReports = false;
  auto server = std::make_shared<demo::DemoServer>(options);
  server->Register();
  bool ok = Measure("in-process", rounds, calls);
  demo::DemoServer::Unregister();
  return ok ? 0 : 1;
}
