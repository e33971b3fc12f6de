// The example client: connects to the IServer server, calls get(), reports an error through
// the error server it receives and prints the answers.
//
//   client [--address PATH] [--threads N] [--calls M] [--hold] [-h|--help] [--version]
//
//   --address PATH  connect to the server listening at PATH instead of the default endpoint
//                   (as zolv2::SetEndpoint, or the environment variable ZOLV2_ENDPOINT, does)
//   --threads N     N threads share the one proxy (default 1)
//   --calls M       each thread calls get() and Report() M times (default 1)
//   --hold          afterwards keep every reference and wait to be killed ("holding" on stdout)
//   -h, --help      print the usage and exit 0
//   --version       print the interface version built with and the runtime's, and exit 0
//
// With one thread and one call every step is printed; otherwise one summary line:
//   done threads=N calls=M failures=F max_answer=A
// Exit status: 0 on success; 1 when Connect throws; 2 on bad arguments (the wrong one named,
// with the usage); 3 when any call failed (a get() gave no error server, a Report() answered 0
// or less, or a call threw, which ends that thread's calls); 4 when Connect gives no proxy; 5
// when a thread cannot be started (the ones started finish their calls first).
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "command_line.h"
#include "demo_server.h"
#include "parse_number.h"
#include "tavk/ierror_server.h"
#include "tavkscannererror/iserver.h"
#include "zolv2/call_error.h"
#include "zolv2/endpoint.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <unistd.h>
#endif

using demo::PrintLine;
using qel::iface::tavk::IErrorServer;
using qel::iface::tavkscannererror::IServer;

namespace {

struct Options {
  std::string address;
  int threads = 1;
  int calls = 1;
  bool hold = false;
};

constexpr long kMaxCount = 100000;

constexpr char kUsage[] =
    "client [--address PATH] [--threads N] [--calls M] [--hold] [-h|--help] [--version]";

// Fills `options`; on --help or a bad argument returns the exit status to end with, else -1.
int Parse(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    bool hasValue = i + 1 < argc;
    if (int status = demo::HelpOrVersion("client", arg, kUsage); status >= 0) {
      return status;
    } else if (arg == "--address" && hasValue) {
      options->address = argv[++i];
    } else if ((arg == "--threads" || arg == "--calls") && hasValue) {
      long value = 0;
      if (!demo::ParseNumber(argv[++i], 1, kMaxCount, &value)) {
        return demo::BadArgument("client",
                                 arg + " takes a number from 1 to " + std::to_string(kMaxCount) +
                                     ", not \"" + argv[i] + "\"",
                                 kUsage);
      }
      (arg == "--threads" ? options->threads : options->calls) = static_cast<int>(value);
    } else if (arg == "--hold") {
      options->hold = true;
    } else if (arg == "--address" || arg == "--threads" || arg == "--calls") {
      return demo::BadArgument("client", arg + " needs a value", kUsage);
    } else {
      return demo::BadArgument("client", "unknown argument \"" + arg + "\"", kUsage);
    }
  }
  return -1;
}

[[noreturn]] void WaitToBeKilled() {
  for (;;) {
#ifdef _WIN32
    Sleep(INFINITE);
#else
    pause();
#endif
  }
}

// The results of the calls of all threads. Thread-safe.
class Tally {
 public:
  void Add(int answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (answer <= 0) ++failures_;
    if (answer > maxAnswer_) maxAnswer_ = answer;
  }
  void AddFailure() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++failures_;
  }
  int failures() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return failures_;
  }
  int maxAnswer() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return maxAnswer_;
  }

 private:
  mutable std::mutex mutex_;
  int failures_ = 0;   // guarded by mutex_
  int maxAnswer_ = 0;  // guarded by mutex_
};

// One call of the client: a one-call run prints every step.
std::shared_ptr<IErrorServer> CallOnce(IServer& proxy, int thread, int call, bool verbose,
                                       Tally& tally) {
  std::shared_ptr<IErrorServer> errorServer = proxy.get();
  if (!errorServer) {
    if (verbose) {
      PrintLine(qel::proglibs::zolv2::LastCallLostConnection()
                    ? "client: the connection to the server was lost during get()"
                    : "client: get() gave no error server (the server hands out none)");
    }
    tally.AddFailure();
    return nullptr;
  }
  if (verbose) PrintLine("client: get() gave an error server");
  std::string text =
      "scanner error from client " + std::to_string(thread) + "." + std::to_string(call);
  int answer = errorServer->Report(3000 + call, text);
  if (verbose) PrintLine("client: Report(%d) answered %d", 3000 + call, answer);
  tally.Add(answer);
  return errorServer;
}

int Run(const Options& options) {
  if (!options.address.empty()) qel::proglibs::zolv2::SetEndpoint(options.address);

  std::shared_ptr<IServer> proxy;
  try {
    proxy = IServer::Connect();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "client: Connect failed: %s\n", e.what());
    return 1;
  }
  if (!proxy) {
    std::fprintf(stderr, "client: Connect gave no proxy\n");
    return 4;
  }
  bool verbose = options.threads == 1 && options.calls == 1;
  if (verbose) PrintLine("client: connected");

  Tally tally;
  // Kept for --hold: the last error server each thread received.
  std::vector<std::shared_ptr<IErrorServer>> kept(options.threads);
  std::vector<std::thread> threads;
  threads.reserve(options.threads);
  int notStarted = 0;
  for (int t = 0; t < options.threads && notStarted == 0; ++t) {
    try {
      threads.emplace_back([&, t] {
        // An exception must not leave the thread (that would end the process): a lost connection
        // makes the calls throw, and that is a failure to count like any other.
        try {
          for (int c = 0; c < options.calls; ++c) {
            kept[t] = CallOnce(*proxy, t, c, verbose, tally);
          }
        } catch (const std::exception& e) {
          std::fprintf(stderr, "client: thread %d: call failed: %s\n", t, e.what());
          tally.AddFailure();
        } catch (...) {
          std::fprintf(stderr, "client: thread %d: call failed\n", t);
          tally.AddFailure();
        }
      });
    } catch (const std::system_error& e) {
      notStarted = options.threads - t;
      std::fprintf(stderr, "client: cannot start thread %d of %d: %s\n", t + 1, options.threads,
                   e.what());
    }
  }
  for (std::thread& thread : threads) thread.join();
  if (notStarted > 0) return 5;

  if (!verbose) {
    PrintLine("done threads=%d calls=%d failures=%d max_answer=%d", options.threads, options.calls,
              tally.failures(), tally.maxAnswer());
  }
  if (options.hold) {
    PrintLine("holding");
    WaitToBeKilled();
  }
  return tally.failures() == 0 ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  const int status = Parse(argc, argv, &options);
  if (status >= 0) return status;
  return Run(options);
}
