// A fresh client's Connect + get + release, timed inside one Windows process, for a script that
// loads the example server and compares the times with those of an idle server (under Wine:
// scripts/wine/server-figures.py drives it). Starting a Wine process per sample would cost
// far more than the cycle it times, and its own spread would hide the server's share.
//
//   fresh_client_win      reads lines from standard input; each holds a count N and gets one
//                         line back: "us C1 C2 ... CN", each cycle's times in microseconds as
//                         TOTAL,CONNECT,GET (what is left of TOTAL is the release), a failed
//                         cycle as -1; on end of input or "quit" it prints "bye" and ends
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

using qel::iface::tavk::IErrorServer;
using qel::iface::tavkscannererror::IServer;
using Clock = std::chrono::steady_clock;

double Us(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::micro>(to - from).count();
}

// One cycle's times as "TOTAL,CONNECT,GET", or "-1" when Connect or get() gives nothing or
// throws.
std::string ConnectGetRelease() {
  try {
    const Clock::time_point start = Clock::now();
    Clock::time_point connected, got;
    {
      std::shared_ptr<IServer> server = IServer::Connect();
      connected = Clock::now();
      std::shared_ptr<IErrorServer> errors = server ? server->get() : nullptr;
      if (!errors) return "-1";
      got = Clock::now();
    }
    const Clock::time_point released = Clock::now();
    return std::to_string(static_cast<long>(Us(start, released))) + "," +
           std::to_string(static_cast<long>(Us(start, connected))) + "," +
           std::to_string(static_cast<long>(Us(connected, got)));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fresh_client_win: %s\n", e.what());
    return "-1";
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
    for (long i = 0; i < count; ++i) out += " " + ConnectGetRelease();
    std::printf("%s\n", out.c_str());
    std::fflush(stdout);
  }
  std::printf("bye\n");
  return 0;
}
