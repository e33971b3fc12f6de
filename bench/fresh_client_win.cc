// A fresh client's Connect + get + release, timed inside one Windows process, for a script that
// loads the example server and compares the times with those of an idle server (under Wine:
// scripts/wine/server-figures.py drives it). Starting a Wine process per sample would cost
// far more than the cycle it times, and its own spread would hide the server's share.
//
//   fresh_client_win      reads lines from standard input; each holds a count N and gets one
//                         line back: "us T1 T2 ... TN" (every cycle's time in microseconds,
//                         a failed one as -1), or "bye" on end of input or "quit"
//
// Between series nothing is held: every cycle connects anew, takes the server's error server
// and drops both, as a client process that starts, calls once and ends would.
#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <string>

#include "tavk/ierror_server.h"
#include "tavkscannererror/iserver.h"

namespace {

using qel::iface::tavkscannererror::IServer;
using Clock = std::chrono::steady_clock;

// One cycle; false when Connect or get() gives nothing or throws.
bool ConnectGetRelease() {
  try {
    std::shared_ptr<IServer> server = IServer::Connect();
    return server && server->get() != nullptr;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fresh_client_win: %s\n", e.what());
    return false;
  }
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line) && line != "quit") {
    long count = 0;
    try {
      count = std::stol(line);
    } catch (const std::exception&) {
      std::fprintf(stderr, "fresh_client_win: not a count: \"%s\"\n", line.c_str());
      return 2;
    }
    std::string out = "us";
    for (long i = 0; i < count; ++i) {
      const Clock::time_point start = Clock::now();
      const bool ok = ConnectGetRelease();
      const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
      out += ok ? " " + std::to_string(static_cast<long>(us)) : " -1";
    }
    std::printf("%s\n", out.c_str());
    std::fflush(stdout);
  }
  std::printf("bye\n");
  return 0;
}
