// The example server: registers a DemoServer, prints "ready", and serves clients of other
// processes until SIGINT or SIGTERM, then unregisters cleanly and exits 0.
//
//   server [--delay-get-ms N] [--quiet] [-h|--help] [--version]
//
//   --delay-get-ms N  get() waits N ms before answering (and says so on stdout first)
//   --quiet           the error server does not print each report it takes
//   -h, --help        print the usage and exit 0
//   --version         print the interface version built with and the runtime's, and exit 0
//
// It listens at the endpoint the environment variable ZOLV2_ENDPOINT names, else at the
// default endpoint; a bad argument is named, with the usage, and exit status 2.
// On SIGUSR1 (on Windows: the line "refs" on stdin) it prints one line with the owners of its
// objects and the reports taken:
//   refs server=<owners of the implementation> error_server=<owners> reports=<n>
// On Windows the line "stop" on stdin stops it as Ctrl+C does (a program cannot signal another).
// With no client connected the implementation has two owners (this program and the module's
// connector) and the error server one (the implementation).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "command_line.h"
#include "demo_server.h"
#include "parse_number.h"
#include "tavkscannererror/module_constants.h"
#include "zolv2/default_endpoint.h"
#include "zolv2/endpoint.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <condition_variable>
#include <iostream>
#include <mutex>
#include <thread>
#else
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

using demo::PrintLine;

namespace {

constexpr char kUsage[] = "server [--delay-get-ms N] [--quiet] [-h|--help] [--version]";

void PrintRefs(const std::shared_ptr<demo::DemoServer>& server) {
  PrintLine("refs server=%ld error_server=%ld reports=%d", server.use_count(),
            server->ErrorServerUseCount(), server->Reports());
}

#ifdef _WIN32
// What the main thread is asked to do, by the console or by stdin.
std::mutex stopMutex;
std::condition_variable stopped;
bool stopRequested = false;  // guarded by stopMutex
int refsRequested = 0;       // guarded by stopMutex

void Request(bool stop) {
  {
    std::lock_guard<std::mutex> lock(stopMutex);
    if (stop) {
      stopRequested = true;
    } else {
      ++refsRequested;
    }
  }
  stopped.notify_all();
}

// Runs on a thread of its own, so it may take the lock.
BOOL WINAPI OnConsoleEvent(DWORD) {
  Request(/*stop=*/true);
  return TRUE;
}

// Reads the stdin commands until the end of stdin, which alone stops nothing. Runs on a thread
// of its own that is left blocked in its read when the program ends.
void ReadCommands() {
  for (std::string line; std::getline(std::cin, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == "refs" || line == "stop") Request(line == "stop");
  }
}
#endif

}  // namespace

#ifndef _WIN32
// Every client holds one descriptor of the server, and the usual soft limit (1024) is far
// below what the runtime serves; the hard limit is what the system lets this user have.
namespace {
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}
}  // namespace
#endif

int main(int argc, char** argv) {
  demo::DemoServer::Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    long delayMs = 0;
    if (int status = demo::HelpOrVersion("server", arg, kUsage); status >= 0) {
      return status;
    } else if (arg == "--delay-get-ms" && i + 1 < argc) {
      // At most a day: a delay, not a hang.
      if (!demo::ParseNumber(argv[++i], 0, 24L * 3600 * 1000, &delayMs)) {
        return demo::BadArgument(
            "server", arg + " takes a number of milliseconds up to a day, not \"" + argv[i] + "\"",
            kUsage);
      }
      options.getDelay = std::chrono::milliseconds(delayMs);
    } else if (arg == "--quiet") {
      options.printReports = false;
    } else if (arg == "--delay-get-ms") {
      return demo::BadArgument("server", arg + " needs a value", kUsage);
    } else {
      return demo::BadArgument("server", "unknown argument \"" + arg + "\"", kUsage);
    }
  }

#ifndef _WIN32
  RaiseDescriptorLimit();
  // Blocked before the runtime starts any thread, so that every thread inherits the mask and
  // the signals reach only the sigwait below.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
#endif

  auto server = std::make_shared<demo::DemoServer>(options);
  try {
    server->Register();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "server: registration failed: %s\n", e.what());
    return 1;
  }
  std::string endpoint = qel::proglibs::zolv2::GetEndpoint();
  if (endpoint.empty()) {
    endpoint = qel::proglibs::zolv2::DefaultEndpoint(qel::iface::tavkscannererror::LogTag);
  }
  PrintLine("ready: listening at %s", endpoint.c_str());

  int stopSignal = 0;
#ifdef _WIN32
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
  std::thread(ReadCommands).detach();
  for (;;) {
    std::unique_lock<std::mutex> lock(stopMutex);
    stopped.wait(lock, [] { return stopRequested || refsRequested > 0; });
    if (stopRequested) break;
    --refsRequested;
    lock.unlock();
    PrintRefs(server);
  }
#else
  for (;;) {
    int signal = 0;
    if (sigwait(&signals, &signal) != 0) continue;
    if (signal == SIGUSR1) {
      PrintRefs(server);
      continue;
    }
    stopSignal = signal;
    break;
  }
#endif

  PrintLine("server: stopping on signal %d", stopSignal);
  demo::DemoServer::Unregister();
  PrintLine("server: unregistered; owners of the implementation: %ld, reports taken: %d",
            server.use_count(), server->Reports());
  server.reset();
  return 0;
}
