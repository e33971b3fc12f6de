// Fuzz target: requests from a peer, dispatched to a real registered IServer implementation.
//
// The input is a run of requests, each a length byte and then that many bytes (the last one
// cut short where the input ends). Every input gets a fresh server connection, as a new
// client would; its requests go through Dispatch one after another, then the connection is
// closed. Whatever the requests did (root requests, get, releases of any count, error server
// reports, unknown objects and methods, truncated bytes), closing must leave no stub behind:
// the implementations' use counts are back where they were and the connection is freed.
//
// The server registers once per process, with a private XDG_RUNTIME_DIR for the endpoint the
// registration listens at; reports go to a quiet capture so the fuzzer is not slowed down by
// standard error.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "connection/server_connection.h"
#include "core/call_settings.h"
#include "registering_server.h"
#include "report_capture.h"
#include "tavkscannererror/module_constants.h"
#include "zolv2/byte_stream.h"
#include "zolv2/call_error.h"

namespace {

namespace module = qel::iface::tavkscannererror;
namespace runtime = qel::proglibs::zolv2;

// No more requests than this per input, so one input stays quick.
constexpr int kMaxRequestsPerInput = 64;

void Check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "fuzz_dispatch: %s\n", what);
  std::abort();
}

struct Fixture {
  tavk_test::ReportCapture reports;  // first in, last out: it sees every report of the server
  std::shared_ptr<tavk_test::RegisteringServer> server;
  long errors_uses = 0;  // use counts with no connection open
  long server_uses = 0;
  std::filesystem::path runtime_dir;
};

Fixture* fixture = nullptr;

void TearDown() {
  tavk_test::RegisteringServer::Unregister();
  std::error_code ignored;
  std::filesystem::remove_all(fixture->runtime_dir, ignored);
  delete fixture;
  fixture = nullptr;
}

void SetUpOnce() {
  if (fixture != nullptr) return;

  // The registration listens at an endpoint under XDG_RUNTIME_DIR: a private one keeps it
  // apart from every other program of the user.
  std::error_code error;
  std::string pattern =
      (std::filesystem::temp_directory_path(error) / "fuzz_dispatch.XXXXXX").string();
  Check(::mkdtemp(pattern.data()) != nullptr, "no private runtime directory");
  Check(::setenv("XDG_RUNTIME_DIR", pattern.c_str(), 1) == 0, "cannot set XDG_RUNTIME_DIR");

  fixture = new Fixture;
  fixture->runtime_dir = pattern;
  fixture->server = std::make_shared<tavk_test::RegisteringServer>();
  fixture->server->Register();
  fixture->errors_uses = fixture->server->errors().use_count();
  fixture->server_uses = fixture->server.use_count();
  std::atexit(TearDown);
}

std::vector<std::string> ModuleList() {
  return std::vector<std::string>(std::begin(module::ModuleList), std::end(module::ModuleList));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  SetUpOnce();
  std::shared_ptr<runtime::detail::ServerConnection> connection =
      runtime::detail::ServerConnection::Create(module::LogTag, ModuleList());
  const std::weak_ptr<runtime::detail::ServerConnection> watch = connection;

  std::size_t at = 0;
  for (int i = 0; i < kMaxRequestsPerInput && at < size; ++i) {
    const std::size_t wanted = data[at++];
    const std::size_t length = std::min(wanted, size - at);
    auto request = std::make_shared<runtime::ByteStream>(data + at, static_cast<unsigned>(length));
    at += length;
    try {
      std::shared_ptr<runtime::ByteStream> reply = connection->Dispatch(std::move(request));
      if (reply) Check(reply->Size() <= reply->Capacity(), "a reply past its capacity");
    } catch (const runtime::RemoteCallError& failure) {
      // The implementation failed on the request: an answer the client is given.
      Check(std::string(failure.what()).size() <= runtime::detail::kMaxCallErrorText + 32,
            "an error text past its cap");
    }
  }

  connection->Close();
  Check(connection->StubCountForTesting() == 0, "stubs left after Close");
  Check(connection->Dispatch(std::make_shared<runtime::ByteStream>(data, 0)) == nullptr,
        "a closed connection answered");
  connection.reset();
  Check(watch.expired(), "the connection outlived its last owner");
  Check(fixture->server.use_count() == fixture->server_uses, "a server stub leaked");
  Check(fixture->server->errors().use_count() == fixture->errors_uses,
        "an error server stub leaked");
  // What was reported does not matter here; a long fuzzing run must not pile it up.
  fixture->reports.Clear();
  fixture->server->errors()->Clear();
  return 0;
}
