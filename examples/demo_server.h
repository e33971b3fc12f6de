// DemoServer: the IServer implementation of the example programs, and the error server it
// hands out, which counts the reports it takes and prints each one.
//
// Both are owned by std::shared_ptr: the program that registers the server, the module's
// connector and every stub serving it share the server; the server and the stubs of its
// error server share the error server. Thread-safe: the runtime may call get() and Report()
// from several threads at once.
#ifndef TAVKSCANNERERROR_EXAMPLES_DEMO_SERVER_H_
#define TAVKSCANNERERROR_EXAMPLES_DEMO_SERVER_H_

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "tavk/ierror_server.h"
#include "tavkscannererror/iserver.h"

namespace demo {

// One whole line on stdout, flushed at once, so that a program reading a pipe sees each line
// as soon as it is written and lines of several threads never interleave.
inline void PrintLine(const char* format, ...) {
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  va_list args;
  va_start(args, format);
  std::vfprintf(stdout, format, args);
  va_end(args);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

class CountingErrorServer : public qel::iface::tavk::IErrorServer {
 public:
  explicit CountingErrorServer(bool printReports) : printReports_(printReports) {}
  CountingErrorServer(const CountingErrorServer&) = delete;
  CountingErrorServer& operator=(const CountingErrorServer&) = delete;

  int Report(int code, std::string text) override {
    int taken = ++reports_;
    if (printReports_) {
      PrintLine("error server: report %d: code %d, \"%s\"", taken, code, text.c_str());
    }
    return taken;
  }

  int reports() const { return reports_.load(); }

 private:
  const bool printReports_;
  std::atomic<int> reports_{0};
};

class DemoServer : public qel::iface::tavkscannererror::IServer,
                   public std::enable_shared_from_this<DemoServer> {
 public:
  struct Options {
    bool printReports = true;
    // A slow get(): the time it waits before answering.
    std::chrono::milliseconds getDelay{0};
  };

  explicit DemoServer(Options options)
      : options_(options),
        errorServer_(std::make_shared<CountingErrorServer>(options.printReports)) {}
  DemoServer(const DemoServer&) = delete;
  DemoServer& operator=(const DemoServer&) = delete;
  ~DemoServer() override { PrintLine("server: implementation destroyed"); }

  std::shared_ptr<qel::iface::tavk::IErrorServer> get() override {
    if (options_.getDelay.count() > 0) {
      PrintLine("server: get() started, answering in %lld ms",
                static_cast<long long>(options_.getDelay.count()));
      std::this_thread::sleep_for(options_.getDelay);
    }
    return errorServer_;
  }

  // RegisterServer and UnregisterServer are for implementations only, hence these two.
  void Register() { RegisterServer(shared_from_this()); }
  static void Unregister() { UnregisterServer(); }

  // Owners of the error server: this server and every stub that serves it to a client.
  long ErrorServerUseCount() const { return errorServer_.use_count(); }
  int Reports() const { return errorServer_->reports(); }

 private:
  const Options options_;
  const std::shared_ptr<CountingErrorServer> errorServer_;
};

}  // namespace demo

#endif  // TAVKSCANNERERROR_EXAMPLES_DEMO_SERVER_H_
