// The C interface through its C functions alone, with real servers: one registered in this
// process through the C functions or the C++ API, or the example server in a process of its
// own. Every failure a caller can meet has its row in one table.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "child_process.h"
#include "registering_server.h"
#include "report_capture.h"
#ifndef _WIN32
#include "scoped_trace_level.h"
#endif
#include "tavkscannererror/module_constants.h"
#include "tavkscannererror_c/tavkscannererror_c.h"

namespace {

using namespace std::chrono_literals;
using tavk_test::ChildProcess;
using testing::HasSubstr;

// Generous, for the sanitizer builds; a passing test never waits this long.
constexpr std::chrono::milliseconds kDeadline = 10s;

// A server registered through the C functions, whose report callback is a std::function of
// the test's. Counts the release callbacks. Owned by the test; the callbacks may run on the
// runtime's threads.
class CallbackServer {
 public:
  using Report = std::function<tavkscan_status(int code, const std::string& text, int* count)>;

  explicit CallbackServer(Report report) : report_(std::move(report)) {}
  CallbackServer(const CallbackServer&) = delete;
  CallbackServer& operator=(const CallbackServer&) = delete;
  ~CallbackServer() { tavkscan_server_release(handle_); }

  tavkscan_status Register(size_t size = sizeof(tavkscan_server_callbacks)) {
    tavkscan_server_callbacks callbacks{};
    callbacks.size = size;
    callbacks.user = this;
    callbacks.report = &CallReport;
    callbacks.release = &CallRelease;
    return tavkscan_server_register(&callbacks, &handle_);
  }
  tavkscan_server* handle() const { return handle_; }
  // Releases the handle (and so the registration).
  void Release() { tavkscan_server_release(std::exchange(handle_, nullptr)); }
  int releases() const { return releases_.load(); }

 private:
  static tavkscan_status TAVKSCAN_CALL CallReport(void* user, int code, const char* text,
                                                  size_t length, int* count) {
    return static_cast<CallbackServer*>(user)->report_(code, std::string(text, length), count);
  }
  static void TAVKSCAN_CALL CallRelease(void* user) {
    static_cast<CallbackServer*>(user)->releases_.fetch_add(1);
  }

  const Report report_;
  tavkscan_server* handle_ = nullptr;
  std::atomic<int> releases_{0};
};

// Answers every report with the number taken so far.
CallbackServer::Report Counting() {
  auto taken = std::make_shared<std::atomic<int>>(0);
  return [taken](int, const std::string&, int* count) {
    *count = ++*taken;
    return TAVKSCAN_OK;
  };
}

// A client handle and its error server, released at the end of the scope.
struct Connection {
  tavkscan_client* client = nullptr;
  tavkscan_error_server* errors = nullptr;
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    tavkscan_error_server_release(errors);
    tavkscan_client_release(client);
  }
  tavkscan_status Connect(const char* address = nullptr) {
    return tavkscan_connect(address, &client);
  }
  tavkscan_status Get() { return tavkscan_client_get(client, &errors); }
  tavkscan_status Report(int code, const std::string& text, int* count) {
    return tavkscan_error_server_report(errors, code, text.data(), text.size(), count);
  }
};

// ---- The failure codes ----------------------------------------------------------------------

// The example server with a slow get(), in a process of its own; the test's clients reach it
// at the default endpoint of the runtime directory they share.
std::unique_ptr<ChildProcess> StartSlowExampleServer() {
  std::unique_ptr<ChildProcess> server =
      ChildProcess::Start(TAVK_SERVER_PROGRAM, {"--delay-get-ms", "20000", "--quiet"});
  EXPECT_TRUE(server->WaitForLine("ready", kDeadline)) << "the example server did not get ready";
  return server;
}

struct FailureCase {
  const char* name;
  // Arranges the failure and makes the failing call; returns its status.
  std::function<tavkscan_status()> call;
  tavkscan_status expected;
  const char* text;  // a part of tavkscan_last_error_text() afterwards
};

// One report to a C server registered around `report`, through a fresh connection: its status.
template <typename Report>
tavkscan_status ReportToCallbackServer(Report report) {
  CallbackServer server(report);
  EXPECT_EQ(server.Register(), TAVKSCAN_OK);
  Connection c;
  EXPECT_EQ(c.Connect(), TAVKSCAN_OK);
  EXPECT_EQ(c.Get(), TAVKSCAN_OK);
  int count = 0;
  return c.Report(1, "jam", &count);
}

class FailureCodesTest : public testing::Test {
 protected:
  // Silences the fatal reports the failures make.
  tavk_test::ReportCapture reports_;
};

TEST_F(FailureCodesTest, EachFailureHasItsCode) {
  const FailureCase cases[] = {
      {"no server registered or listening",
       [] {
         Connection c;
         return c.Connect();
       },
       TAVKSCAN_NO_SERVER, "not reached"},
      {"no server at the address",
       [] {
         Connection c;
         return c.Connect("/nonexistent/TAVKSCANNERERROR.sock");
       },
       TAVKSCAN_NO_SERVER, "/nonexistent/TAVKSCANNERERROR.sock"},
      {"the server is killed during get()",
       [] {
         std::unique_ptr<ChildProcess> server = StartSlowExampleServer();
         Connection c;
         EXPECT_EQ(c.Connect(), TAVKSCAN_OK);
         // Killed from another thread once get() has reached the implementation; the text of
         // the failure is the calling thread's, so get() runs on this one.
         std::future<void> kill = std::async(std::launch::async, [&] {
           EXPECT_TRUE(server->WaitForLine("server: get() started", kDeadline));
           server->Kill();
         });
         tavkscan_status status = c.Get();
         kill.get();
         return status;
       },
       TAVKSCAN_CONNECTION_LOST, "lost"},
      {"the server's report callback fails the call",
       [] {
         return ReportToCallbackServer(
             [](int, const std::string&, int*) { return TAVKSCAN_FAILED; });
       },
       TAVKSCAN_REMOTE_FAILED, "report callback failed: the call failed"},
      {"the server's report callback throws",
       [] {
         return ReportToCallbackServer([](int, const std::string&, int*) -> tavkscan_status {
           throw std::logic_error("thrown by the callback");
         });
       },
       TAVKSCAN_REMOTE_FAILED, "report callback threw"},
      {"the call deadline passes during get()",
       [] {
         std::unique_ptr<ChildProcess> server = StartSlowExampleServer();
         Connection c;
         EXPECT_EQ(c.Connect(), TAVKSCAN_OK);
         tavkscan_set_call_deadline(100);
         tavkscan_status status = c.Get();
         tavkscan_set_call_deadline(0);
         return status;
       },
       TAVKSCAN_DEADLINE_PASSED, "call deadline of 100 ms"},
      {"registering while a server of another process holds the endpoint",
       [] {
         std::unique_ptr<ChildProcess> other = StartSlowExampleServer();
         CallbackServer server(Counting());
         tavkscan_status status = server.Register();
         EXPECT_EQ(server.handle(), nullptr);
         EXPECT_EQ(server.releases(), 0) << "the program keeps its user pointer";
         return status;
       },
       TAVKSCAN_FAILED, "TAVKSCANNERERROR"},
      {"the server hands out no error server",
       [] {
         auto server = std::make_shared<tavk_test::RegisteringServer>(nullptr);
         server->Register();
         Connection c;
         EXPECT_EQ(c.Connect(), TAVKSCAN_OK);
         tavkscan_status status = c.Get();
         tavk_test::RegisteringServer::Unregister();
         return status;
       },
       TAVKSCAN_NO_ERROR_SERVER, "no error server"},
      {"unregistering a server that a later registration replaced",
       [] {
         CallbackServer first(Counting());
         CallbackServer second(Counting());
         EXPECT_EQ(first.Register(), TAVKSCAN_OK);
         EXPECT_EQ(second.Register(), TAVKSCAN_OK);
         tavkscan_status status = tavkscan_server_unregister(first.handle());
         // Nothing was withdrawn: the second is still reachable.
         Connection c;
         EXPECT_EQ(c.Connect(), TAVKSCAN_OK);
         return status;
       },
       TAVKSCAN_NOT_REGISTERED, "not the registered one"},
  };
  for (const FailureCase& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.call(), row.expected);
    EXPECT_THAT(tavkscan_last_error_text(), HasSubstr(row.text));
  }
}

TEST(BadArgumentTest, NullsAndShortStructsAreRefusedWithNothingDone) {
  CallbackServer server(Counting());
  ASSERT_EQ(server.Register(), TAVKSCAN_OK);
  Connection c;
  ASSERT_EQ(c.Connect(), TAVKSCAN_OK);
  ASSERT_EQ(c.Get(), TAVKSCAN_OK);
  int count = 0;
  tavkscan_client* client = nullptr;
  tavkscan_error_server* errors = nullptr;
  tavkscan_server* registered = nullptr;
  tavkscan_server_callbacks noReport{};
  noReport.size = sizeof noReport;
  tavkscan_server_callbacks tooSmall{};
  tooSmall.size = offsetof(tavkscan_server_callbacks, report);
  tooSmall.report = [](void*, int, const char*, size_t, int*) -> tavkscan_status {
    return TAVKSCAN_OK;
  };

  const struct {
    const char* name;
    std::function<tavkscan_status()> call;
  } cases[] = {
      {"connect without a place for the handle", [] { return tavkscan_connect(nullptr, nullptr); }},
      {"get on no client", [&] { return tavkscan_client_get(nullptr, &errors); }},
      {"get without a place for the handle",
       [&] { return tavkscan_client_get(c.client, nullptr); }},
      {"report to no error server",
       [&] { return tavkscan_error_server_report(nullptr, 1, "x", 1, &count); }},
      {"report of a null text with a length",
       [&] { return tavkscan_error_server_report(c.errors, 1, nullptr, 3, &count); }},
      {"report without a place for the count",
       [&] { return tavkscan_error_server_report(c.errors, 1, "x", 1, nullptr); }},
      {"register no callbacks", [&] { return tavkscan_server_register(nullptr, &registered); }},
      {"register callbacks without report",
       [&] { return tavkscan_server_register(&noReport, &registered); }},
      {"register callbacks whose size does not cover report",
       [&] { return tavkscan_server_register(&tooSmall, &registered); }},
      {"register without a place for the handle",
       [&] { return tavkscan_server_register(&noReport, nullptr); }},
      {"unregister no server", [] { return tavkscan_server_unregister(nullptr); }},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.call(), TAVKSCAN_BAD_ARGUMENT);
    EXPECT_STRNE(tavkscan_last_error_text(), "");
  }
  EXPECT_EQ(client, nullptr);
  EXPECT_EQ(errors, nullptr);
  EXPECT_EQ(registered, nullptr);
  // The registration in force was not touched, and the report was not made.
  ASSERT_EQ(c.Report(1, "after", &count), TAVKSCAN_OK);
  EXPECT_EQ(count, 1);
}

TEST(StatusTextTest, EveryCodeHasATextOfItsOwn) {
  std::set<std::string> texts;
  for (tavkscan_status status = TAVKSCAN_OK; status <= TAVKSCAN_FAILED; ++status) {
    SCOPED_TRACE(status);
    std::string text = tavkscan_status_text(status);
    EXPECT_NE(text, "unknown status");
    EXPECT_TRUE(texts.insert(text).second) << "shared text: " << text;
  }
  EXPECT_STREQ(tavkscan_status_text(TAVKSCAN_FAILED + 1), "unknown status");
  EXPECT_STREQ(tavkscan_status_text(-1), "unknown status");
}

TEST(VersionTest, IsTheInterfaceVersionAndTheHeaders) {
  EXPECT_STREQ(tavkscan_version(), qel::iface::tavkscannererror::InterfaceVersionText);
  EXPECT_EQ(std::to_string(TAVKSCAN_VERSION_MAJOR) + "." + std::to_string(TAVKSCAN_VERSION_MINOR) +
                "." + std::to_string(TAVKSCAN_VERSION_PATCH),
            tavkscan_version());
}

// ---- The server around C callbacks -----------------------------------------------------------

TEST(CallbackServerTest, ReportsReachTheCallbackWholeAndItsCountComesBackAsItIs) {
  std::mutex mutex;
  std::vector<std::pair<int, std::string>> taken;
  // Any int is a count: -1 must not be taken for a lost connection, nor 0 for a failure.
  const int answers[] = {-1, 0, 2147483647};
  std::atomic<int> next{0};
  CallbackServer server([&](int code, const std::string& text, int* count) {
    std::lock_guard<std::mutex> lock(mutex);
    taken.emplace_back(code, text);
    *count = answers[next++];
    return TAVKSCAN_OK;
  });
  ASSERT_EQ(server.Register(), TAVKSCAN_OK);
  Connection c;
  ASSERT_EQ(c.Connect(), TAVKSCAN_OK);
  ASSERT_EQ(c.Get(), TAVKSCAN_OK);

  const std::string texts[] = {std::string("with\0nul", 8), "", "paper jam"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    int count = 12345;
    ASSERT_EQ(c.Report(100 + i, texts[i], &count), TAVKSCAN_OK) << tavkscan_last_error_text();
    EXPECT_EQ(count, answers[i]);
  }
  EXPECT_THAT(taken, testing::ElementsAre(testing::Pair(100, texts[0]), testing::Pair(101, ""),
                                          testing::Pair(102, "paper jam")));
}

TEST(CallbackServerTest, ReleaseComesOnceWhenTheRegistrationGoesAndNotBefore) {
  CallbackServer server(Counting());
  ASSERT_EQ(server.Register(), TAVKSCAN_OK);
  {
    Connection c;
    ASSERT_EQ(c.Connect(), TAVKSCAN_OK);
    ASSERT_EQ(c.Get(), TAVKSCAN_OK);
  }
  EXPECT_EQ(server.releases(), 0) << "released while still registered";
  ASSERT_EQ(tavkscan_server_unregister(server.handle()), TAVKSCAN_OK);
  EXPECT_EQ(server.releases(), 0) << "released while the handle still holds it";
  EXPECT_EQ(tavkscan_server_unregister(server.handle()), TAVKSCAN_NOT_REGISTERED);
  server.Release();
  EXPECT_EQ(server.releases(), 1);
}

TEST(CallbackServerTest, AStructOfAnEarlierSizeIsReadOnlyAsFarAsItsSize) {
  // A caller of a version whose struct ended after `report`: the release member of this
  // version lies beyond its size, and is not called even though the test's struct has it.
  CallbackServer server(Counting());
  ASSERT_EQ(server.Register(offsetof(tavkscan_server_callbacks, release)), TAVKSCAN_OK);
  {
    Connection c;
    ASSERT_EQ(c.Connect(), TAVKSCAN_OK);
    ASSERT_EQ(c.Get(), TAVKSCAN_OK);
    int count = 0;
    ASSERT_EQ(c.Report(1, "x", &count), TAVKSCAN_OK);
    EXPECT_EQ(count, 1);
  }
  server.Release();
  EXPECT_EQ(server.releases(), 0);
}

TEST(CallbackServerTest, AnErrorServerOutlivesTheClientItCameFrom) {
  CallbackServer server(Counting());
  ASSERT_EQ(server.Register(), TAVKSCAN_OK);
  Connection c;
  ASSERT_EQ(c.Connect(), TAVKSCAN_OK);
  ASSERT_EQ(c.Get(), TAVKSCAN_OK);
  tavkscan_client_release(std::exchange(c.client, nullptr));
  int count = 0;
  EXPECT_EQ(c.Report(1, "after the client", &count), TAVKSCAN_OK) << tavkscan_last_error_text();
  EXPECT_EQ(count, 1);
}

TEST(CallbackServerTest, ThreadsShareOneClientAndOneErrorServer) {
  CallbackServer server(Counting());
  ASSERT_EQ(server.Register(), TAVKSCAN_OK);
  Connection c;
  ASSERT_EQ(c.Connect(), TAVKSCAN_OK);
  ASSERT_EQ(c.Get(), TAVKSCAN_OK);
  constexpr int kThreads = 4;
  constexpr int kCalls = 50;
  std::mutex mutex;
  std::set<int> counts;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) {
        tavkscan_error_server* errors = nullptr;
        int count = 0;
        if (tavkscan_client_get(c.client, &errors) != TAVKSCAN_OK ||
            tavkscan_error_server_report(errors, i, "x", 1, &count) != TAVKSCAN_OK ||
            tavkscan_error_server_report(c.errors, i, "y", 1, &count) != TAVKSCAN_OK) {
          count = -1;
        }
        tavkscan_error_server_release(errors);
        std::lock_guard<std::mutex> lock(mutex);
        counts.insert(count);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Every second report's count, each once: no report was lost or counted twice.
  EXPECT_EQ(counts.size(), static_cast<size_t>(kThreads * kCalls));
  EXPECT_EQ(counts.count(-1), 0u);
}

// A server of the C++ API whose error server fails every report with a long text.
class LongFailureServer : public qel::iface::tavkscannererror::IServer,
                          public std::enable_shared_from_this<LongFailureServer> {
 public:
  struct Errors : qel::iface::tavk::IErrorServer {
    int Report(int, std::string) override { throw std::runtime_error(std::string(3000, 'x')); }
  };
  std::shared_ptr<qel::iface::tavk::IErrorServer> get() override { return errors_; }
  void Register() { RegisterServer(shared_from_this()); }
  static void Unregister() { UnregisterServer(); }

 private:
  const std::shared_ptr<Errors> errors_ = std::make_shared<Errors>();
};

TEST(FailureTextTest, AServersTextComesWholeAsTheRuntimeCutsIt) {
  tavk_test::ReportCapture reports;
  auto server = std::make_shared<LongFailureServer>();
  server->Register();
  Connection c;
  ASSERT_EQ(c.Connect(), TAVKSCAN_OK);
  ASSERT_EQ(c.Get(), TAVKSCAN_OK);
  int count = 0;
  EXPECT_EQ(c.Report(1, "x", &count), TAVKSCAN_REMOTE_FAILED);
  LongFailureServer::Unregister();
  // The runtime's cut (1024 bytes), not a shorter one of the C layer's.
  EXPECT_EQ(std::string(tavkscan_last_error_text()), std::string(1024, 'x'));
}

// ---- Connecting to an address ----------------------------------------------------------------

TEST(ConnectTest, AnAddressReachesAServerThatTheDefaultEndpointDoesNot) {
  // The server listens in a runtime directory of its own, inside this process's one, which
  // this process's clients do not look in.
#ifdef _WIN32
  const char* variable = "LOCALAPPDATA";
#else
  const char* variable = "XDG_RUNTIME_DIR";
#endif
  std::filesystem::path elsewhere = std::filesystem::path(std::getenv(variable)) / "elsewhere";
  std::filesystem::create_directory(elsewhere);
  std::filesystem::permissions(elsewhere, std::filesystem::perms::owner_all);
  std::unique_ptr<ChildProcess> server = ChildProcess::Start(
      TAVK_SERVER_PROGRAM, {"--quiet"}, {std::string(variable) + "=" + elsewhere.string()});
  std::optional<std::string> ready = server->WaitForLine("ready: listening at ", kDeadline);
  ASSERT_TRUE(ready);
  std::string address = ready->substr(std::strlen("ready: listening at "));

  tavk_test::ReportCapture reports;
  Connection atDefault;
  EXPECT_EQ(atDefault.Connect(), TAVKSCAN_NO_SERVER);
  Connection atAddress;
  ASSERT_EQ(atAddress.Connect(address.c_str()), TAVKSCAN_OK) << tavkscan_last_error_text();
  ASSERT_EQ(atAddress.Get(), TAVKSCAN_OK);
  int count = 0;
  EXPECT_EQ(atAddress.Report(7, "over there", &count), TAVKSCAN_OK);
  EXPECT_EQ(count, 1);
}

// ---- Reports to a C callback ------------------------------------------------------------------

// Keeps the reports its callback receives, as copies.
class CallbackReports {
 public:
  static void TAVKSCAN_CALL Take(void* user, const tavkscan_report* report) {
    auto* self = static_cast<CallbackReports*>(user);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->taken_.push_back({report->kind, report->code,
                            std::string(report->text, report->text_length), report->file,
                            report->line, report->function, report->module, report->size});
  }
  struct Taken {
    int kind;
    int code;
    std::string text;
    std::string file;
    int line;
    std::string function;
    std::string module;
    size_t size;
  };
  std::vector<Taken> taken() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return taken_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Taken> taken_;
};

// The trace level is forced through the diagnostics library's test hook, which only its
// internal archive has; on Windows the test runs against the DLLs, which do not export it.
#ifndef _WIN32
TEST(ReportCallbackTest, TracesAndFatalsComeToTheCallbackUntilItIsUnset) {
  CallbackReports reports;
  tavk_test::ScopedTraceLevel tracing(2);
  tavkscan_set_report_callback(&CallbackReports::Take, &reports);
  {
    Connection c;
    EXPECT_EQ(c.Connect(), TAVKSCAN_NO_SERVER);  // traces at its entry, then fails
  }
  tavkscan_set_report_callback(nullptr, nullptr);
  {
    Connection c;
    EXPECT_EQ(c.Connect(), TAVKSCAN_NO_SERVER);  // to standard error now
  }
  std::vector<CallbackReports::Taken> taken = reports.taken();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].kind, TAVKSCAN_REPORT_TRACE);
  EXPECT_EQ(taken[0].code, 0);
  EXPECT_EQ(taken[0].module, "TAVKSCANNERERROR");
  EXPECT_EQ(taken[0].function, "qel::iface::tavkscannererror::IServer::Connect");
  EXPECT_THAT(taken[0].file, HasSubstr("tavkscannererrorconnector"));
  EXPECT_EQ(taken[0].line, 44);
  EXPECT_EQ(taken[0].size, sizeof(tavkscan_report));
}
#endif  // _WIN32

#ifdef TAVK_SERVER_MISMATCH_PROGRAM
TEST(ReportCallbackTest, AServerOfAnotherVersionIsConnectedWithTheFatalReportToTheCallback) {
  std::unique_ptr<ChildProcess> server =
      ChildProcess::Start(TAVK_SERVER_MISMATCH_PROGRAM, {"--quiet"});
  ASSERT_TRUE(server->WaitForLine("ready", kDeadline));
  CallbackReports reports;
  tavkscan_set_report_callback(&CallbackReports::Take, &reports);
  Connection c;
  tavkscan_status connected = c.Connect();
  tavkscan_set_report_callback(nullptr, nullptr);

  EXPECT_EQ(connected, TAVKSCAN_OK) << tavkscan_last_error_text();
  std::vector<CallbackReports::Taken> taken = reports.taken();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].kind, TAVKSCAN_REPORT_FATAL);
  EXPECT_EQ(taken[0].code, qel::iface::tavkscannererror::ModuleError);
  EXPECT_EQ(taken[0].text, "Server version differs from client version (18.0.1 != 18.0.0)");
  // The proxy works all the same.
  ASSERT_EQ(c.Get(), TAVKSCAN_OK);
  int count = 0;
  EXPECT_EQ(c.Report(1, "x", &count), TAVKSCAN_OK);
  EXPECT_EQ(count, 1);
}
#endif

}  // namespace
