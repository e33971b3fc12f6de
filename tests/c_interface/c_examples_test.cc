// The example programs of the C interface against those of the C++ API, each in a process of
// its own over the local socket: the C client against the C++ server and the C server, the
// C++ client against the C server, and (on Linux) the Python ctypes client against the C++
// server.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"

namespace {

using namespace std::chrono_literals;
using tavk_test::AskToStop;
using tavk_test::ChildProcess;
using tavk_test::ExitCode;

// Generous, for the sanitizer builds and Wine; a passing test never waits this long.
constexpr std::chrono::milliseconds kDeadline = 20s;

struct Pairing {
  const char* name;
  std::string server;
  std::vector<std::string> client;  // the program and its arguments
  const char* clientSays;           // the client's line for its report
  const char* serverSays;           // the server's line for that report
};

TEST(CExamplesTest, EachClientReportsToEachServer) {
  const std::string cServerSays = "server: report 1: code 3000, \"scanner error from";
  std::vector<Pairing> pairings = {
      {"C client, C++ server",
       TAVK_SERVER_PROGRAM,
       {TAVK_C_CLIENT_PROGRAM},
       "client: Report(3000) answered 1",
       "error server: report 1: code 3000, \"scanner error"},
      {"C++ client, C server",
       TAVK_C_SERVER_PROGRAM,
       {TAVK_CLIENT_PROGRAM},
       "client: Report(3000) answered 1",
       "server: report 1: code 3000, \"scanner error"},
      {"C client, C server",
       TAVK_C_SERVER_PROGRAM,
       {TAVK_C_CLIENT_PROGRAM},
       "client: Report(3000) answered 1",
       "server: report 1: code 3000, \"scanner error"},
#ifdef TAVK_PYTHON
      {"Python ctypes client, C++ server",
       TAVK_SERVER_PROGRAM,
       {TAVK_PYTHON, TAVK_CTYPES_CLIENT, TAVK_C_LIBRARY},
       "client: Report(4711) answered 1",
       "error server: report 1: code 4711, \"paper jam\""},
#endif
  };
  for (const Pairing& row : pairings) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<ChildProcess> server = ChildProcess::Start(row.server, {});
    ASSERT_TRUE(server->WaitForLine("ready", kDeadline)) << "the server did not get ready";

    std::unique_ptr<ChildProcess> client = ChildProcess::Start(
        row.client[0], std::vector<std::string>(row.client.begin() + 1, row.client.end()));
    EXPECT_TRUE(client->WaitForLine(row.clientSays, kDeadline));
    EXPECT_EQ(ExitCode(client->Wait(kDeadline)), 0);
    EXPECT_TRUE(server->WaitForLine(row.serverSays, kDeadline));

    ASSERT_TRUE(AskToStop(*server));
    EXPECT_EQ(ExitCode(server->Wait(kDeadline)), 0) << "the server did not stop cleanly";
  }
}

}  // namespace
