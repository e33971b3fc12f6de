// The client end of the socket transport: each way a call may fail to complete is told apart
// (lost, failed in the server, past its deadline), a server that stops answering is found
// within the liveness bound while a slow one is waited for, and both pairings of a new end
// with one that speaks today's frames only keep working.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "os/linux/socket_linux.h"
#include "raw_peer_server.h"
#include "report_capture.h"
#include "socket/client/liveness.h"
#include "socket/client/socket_transport.h"
#include "socket/frame/runtime_frames.h"
#include "socket_test_server.h"
#include "zolv2/call_error.h"
#include "zolv2/endpoint.h"
#include "zolv2/shared_memory.h"

namespace tavk_test {
namespace {

namespace detail = qel::proglibs::zolv2::detail;
namespace zolv2 = qel::proglibs::zolv2;
using std::chrono::milliseconds;

// Short enough that a dead server is found at once, long against a round trip in process.
constexpr milliseconds kPingInterval{20};
constexpr milliseconds kPongDeadline{200};

class ClientTest : public SocketTestServer {
 protected:
  ClientTest() : SocketTestServer("client-") {}
  void SetUp() override {
    detail::SocketTransport::SetLivenessForTesting(kPingInterval, kPongDeadline);
    SocketTestServer::SetUp();
  }
  void TearDown() override {
    SocketTestServer::TearDown();
    zolv2::SetCallDeadline(milliseconds(0));
    detail::SocketTransport::SetLivenessForTesting(milliseconds(0), milliseconds(0));
  }

  // A client of a raw peer at its own endpoint.
  std::shared_ptr<ConnectionHandler> ConnectTo(const std::string& path) {
    return detail::ConnectOverSocket(tag_, path, {"first"});
  }
};

// The welcome of a new server that offers lanes, and of one of today's frames.
Bytes MarkedWelcome() { return detail::EncodeMarkedWelcome(true, RawPeerServer::Ticket()); }
Bytes TodaysWelcome() { return detail::EncodeWelcome(RawPeerServer::Ticket()); }

bool EchoAfter(milliseconds pause, RawPeerServer::Channel& channel,
               const RawPeerServer::Header& header, const ByteStream& request) {
  if (header.kind != RawPeerServer::Kind::kSerialRequest) return false;  // as an older end
  std::this_thread::sleep_for(pause);  // the slowness is what is tested
  const Bytes body(request.Data() + 4, request.Data() + request.Size());
  return channel.WriteFrame(RawPeerServer::Kind::kReply, header.tag, body.data(), body.size());
}

// A server whose I/O side lives (it answers pings) and whose implementation takes its
// requests and answers none: a live, slow server.
bool AnswerPingsOnly(RawPeerServer::Channel& channel, const RawPeerServer::Header& header,
                     const ByteStream&) {
  if (header.kind != RawPeerServer::Kind::kPing) return true;
  return channel.WriteFrame(RawPeerServer::Kind::kPong, header.tag, nullptr, 0);
}

// The header of a reply of `length` payload bytes to `tag`.
Bytes ReplyHeader(std::uint32_t tag, std::uint32_t length) {
  detail::FrameHeader header;
  header.kind = detail::FrameKind::kReply;
  header.tag = tag;
  header.length = length;
  Bytes bytes(detail::kFrameHeaderSize);
  detail::EncodeFrameHeader(header, bytes.data());
  return bytes;
}

// Answers pings; a request gets the first `sent` bytes of a reply of 10 payload bytes, then the
// rest one byte every `pause` (none with a zero pause: the reply stalls there).
bool BeginReply(std::size_t sent, milliseconds pause, RawPeerServer::Channel& channel,
                const RawPeerServer::Header& header, const ByteStream& request) {
  if (header.kind != RawPeerServer::Kind::kSerialRequest) {
    return AnswerPingsOnly(channel, header, request);
  }
  const Bytes reply = Concat({ReplyHeader(header.tag, 10), Bytes(10, 7)});
  if (!detail::SendAll(channel.socket(), reply.data(), sent, nullptr, 0)) return false;
  if (pause.count() == 0) return true;
  for (std::size_t next = sent; next < reply.size(); ++next) {
    std::this_thread::sleep_for(pause);  // the dribble is what is tested
    if (!detail::SendAll(channel.socket(), reply.data() + next, 1, nullptr, 0)) return false;
  }
  return true;
}

enum class Outcome { kReply, kLost, kRemoteCallError, kDeadlineError };

// One root call with {1, 2, 3}: how it ended, and the exception's text.
Outcome Call(ConnectionHandler& handler, std::string* text) {
  try {
    std::shared_ptr<ByteStream> reply = handler.Send(RootRequest({1, 2, 3}), true);
    if (!reply) return Outcome::kLost;
    *text = std::string(reply->Data() + reply->ReadPosition(), reply->Data() + reply->Size());
    return Outcome::kReply;
  } catch (const zolv2::RemoteCallError& error) {
    *text = error.what();
    return Outcome::kRemoteCallError;
  } catch (const zolv2::DeadlineError& error) {
    *text = error.what();
    return Outcome::kDeadlineError;
  }
}

TEST_F(ClientTest, CallsThatDoNotCompleteAreToldApart) {
  std::shared_ptr<Event> released;  // a fresh one for each row
  struct Row {
    const char* name;
    // Makes the server (kept in `*peer` when it is a raw one) and connects to it.
    std::function<std::shared_ptr<ConnectionHandler>(std::unique_ptr<RawPeerServer>* peer)> connect;
    milliseconds deadline;
    Outcome outcome;
    std::string text;  // in the exception's text, the reply, or a report of a lost connection
    bool pinged;       // a raw peer must see pings (a new server), or none (today's frames)
    // A call right after it fails at once, not sent: the server has not been heard from.
    bool next_at_once = false;
  };
  // Callers that hold every lane of a row's connection; they end with the row's server.
  std::vector<std::thread> holders;
  const std::string stopped_path = Endpoint() + "-stopped";
  const std::string slow_path = Endpoint() + "-slow";
  auto raw_peer = [&](const std::string& path, RawPeerServer::Script::Joins joins,
                      decltype(RawPeerServer::Script::onFrame) onFrame) {
    return [&, path, joins, onFrame](std::unique_ptr<RawPeerServer>* peer) {
      *peer = std::make_unique<RawPeerServer>(path,
                                              RawPeerServer::Script{MarkedWelcome, joins, onFrame});
      return ConnectTo(path);
    };
  };
  using Joins = RawPeerServer::Script::Joins;
  const std::string old_path = Endpoint() + "-old";
  const std::string capped_path = Endpoint() + "-capped";
  const Row rows[] = {
      {"a stopped server: it takes requests and answers nothing, not even pings",
       [&](std::unique_ptr<RawPeerServer>* peer) {
         *peer = std::make_unique<RawPeerServer>(
             stopped_path,
             RawPeerServer::Script{MarkedWelcome, RawPeerServer::Script::Joins::kWelcome, nullptr});
         return ConnectTo(stopped_path);
       },
       milliseconds(0), Outcome::kLost, "answered no ping within 200 ms", true},
      {"a stopped server, with a deadline: the call ends by it, and the next one at once",
       raw_peer(stopped_path, Joins::kWelcome, nullptr), milliseconds(100), Outcome::kDeadlineError,
       "no reply within the call deadline of 100 ms", true, true},
      {"a reply that starts and stalls while pongs come, with a deadline",
       raw_peer(slow_path, Joins::kWelcome,
                [](auto& c, auto& h, auto& r) { return BeginReply(8, milliseconds(0), c, h, r); }),
       milliseconds(100), Outcome::kDeadlineError, "the reply did not come whole", true},
      {"a reply that dribbles while pongs come, with a deadline",
       raw_peer(slow_path, Joins::kWelcome,
                [](auto& c, auto& h, auto& r) { return BeginReply(4, milliseconds(30), c, h, r); }),
       milliseconds(100), Outcome::kDeadlineError, "the reply did not come whole", true},
      {"a reply that starts and stalls while pongs come, with no deadline: the frame's bound",
       raw_peer(slow_path, Joins::kWelcome,
                [](auto& c, auto& h, auto& r) { return BeginReply(20, milliseconds(0), c, h, r); }),
       milliseconds(0), Outcome::kLost, "did not come whole within 200 ms", true},
      {"a ninth call while eight calls to a live, slow server hold every lane",
       [&](std::unique_ptr<RawPeerServer>* peer) {
         std::shared_ptr<ConnectionHandler> handler =
             raw_peer(slow_path, Joins::kWelcome, AnswerPingsOnly)(peer);
         for (int i = 0; i < detail::kMaxLanesPerConnection; ++i) {
           holders.emplace_back([handler] { handler->Send(RootRequest({1}), true); });
         }
         RawPeerServer& server = **peer;
         // Eight requests came: every lane holds one (pings may come among them).
         EXPECT_TRUE(server.WaitForFrames(detail::kMaxLanesPerConnection));
         for (int round = 0; round < 100; ++round) {
           const std::vector<RawPeerServer::Kind> kinds = server.KindsSeen();
           if (std::count(kinds.begin(), kinds.end(), RawPeerServer::Kind::kSerialRequest) ==
               detail::kMaxLanesPerConnection) {
             break;
           }
           std::this_thread::sleep_for(milliseconds(10));
         }
         return handler;
       },
       milliseconds(100), Outcome::kDeadlineError,
       "no lane of the connection came free within the call deadline of 100 ms", true},
      {"a server whose implementation throws",
       [&](std::unique_ptr<RawPeerServer>*) {
         Serve([](auto, auto) -> std::shared_ptr<ByteStream> {
           throw std::runtime_error("boom\nFATAL forged");
         });
         return Connect();
       },
       milliseconds(0), Outcome::kRemoteCallError, "boom\\x0aFATAL forged", false},
      {"a call past its deadline",
       [&](std::unique_ptr<RawPeerServer>*) {
         Serve([released = released](std::shared_ptr<ByteStream> request, auto) {
           released->Wait();
           return StreamOf(UnreadBytes(*request));
         });
         return Connect();
       },
       milliseconds(50), Outcome::kDeadlineError, "call deadline of 50 ms", false},
      {"a slow implementation, pinged many times over",
       [&](std::unique_ptr<RawPeerServer>*) {
         Serve([](std::shared_ptr<ByteStream> request, auto) {
           std::this_thread::sleep_for(4 * kPongDeadline);  // the slowness is what is tested
           return StreamOf(UnreadBytes(*request));
         });
         return Connect();
       },
       milliseconds(0), Outcome::kReply, "\x01\x02\x03", false},
      {"a slow server that closes the socket for pings at once, as one at its connection cap",
       [&](std::unique_ptr<RawPeerServer>* peer) {
         *peer = std::make_unique<RawPeerServer>(
             capped_path, RawPeerServer::Script{MarkedWelcome, RawPeerServer::Script::Joins::kClose,
                                                [](auto& c, auto& h, auto& r) {
                                                  return EchoAfter(10 * kPingInterval, c, h, r);
                                                }});
         return ConnectTo(capped_path);
       },
       milliseconds(0), Outcome::kReply, "\x01\x02\x03", false},
      {"a slow server of today's frames, never pinged",
       [&](std::unique_ptr<RawPeerServer>* peer) {
         *peer = std::make_unique<RawPeerServer>(
             old_path, RawPeerServer::Script{TodaysWelcome, RawPeerServer::Script::Joins::kWelcome,
                                             [](auto& c, auto& h, auto& r) {
                                               return EchoAfter(10 * kPingInterval, c, h, r);
                                             }});
         return ConnectTo(old_path);
       },
       milliseconds(0), Outcome::kReply, "\x01\x02\x03", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    released = std::make_shared<Event>();
    ReportCapture reports;
    std::unique_ptr<RawPeerServer> peer;
    std::shared_ptr<ConnectionHandler> handler = row.connect(&peer);
    zolv2::SetCallDeadline(row.deadline);
    std::string text;
    EXPECT_EQ(Call(*handler, &text), row.outcome);
    zolv2::SetCallDeadline(milliseconds(0));
    EXPECT_EQ(zolv2::LastCallLostConnection(), row.outcome == Outcome::kLost);
    if (row.next_at_once) {
      zolv2::ScopedCallDeadline deadline(row.deadline);
      std::string next;
      EXPECT_EQ(Call(*handler, &next), Outcome::kDeadlineError);
      EXPECT_NE(next.find("call not sent"), std::string::npos) << next;
    }
    if (row.outcome == Outcome::kLost) {
      EXPECT_TRUE(reports.WaitFor(row.text));
    } else {
      EXPECT_NE(text.find(row.text), std::string::npos) << text;
    }
    if (peer) {
      const std::vector<RawPeerServer::Kind> kinds = peer->KindsSeen();
      EXPECT_EQ(std::count(kinds.begin(), kinds.end(), RawPeerServer::Kind::kPing) > 0, row.pinged);
      peer.reset();
    }
    for (std::thread& holder : holders) holder.join();
    holders.clear();
    released->Set();
    handler.reset();
  }
  ServeEcho();
}

// A call past its deadline keeps its lane until its late reply has been read: a call made
// meanwhile gets its own reply, not the late one, and the connection stays.
TEST_F(ClientTest, ALateReplyIsReadBeforeItsLaneServesAnotherCall) {
  auto released = std::make_shared<Event>();
  Serve([released](std::shared_ptr<ByteStream> request, auto) {
    Bytes body = UnreadBytes(*request);
    if (body == Bytes{9}) released->Wait();
    return StreamOf(body);
  });
  std::shared_ptr<ConnectionHandler> handler = Connect();
  zolv2::SetCallDeadline(milliseconds(50));
  EXPECT_THROW(handler->Send(RootRequest({9}), true), zolv2::DeadlineError);
  zolv2::SetCallDeadline(milliseconds(0));

  // Calls fail at once until the server is heard from: the ping sent as the deadline passed
  // is answered within milliseconds by a live server.
  std::shared_ptr<ByteStream> meanwhile;
  for (int round = 0; round < 1000 && !meanwhile; ++round) {
    try {
      meanwhile = handler->Send(RootRequest({1}), true);
    } catch (const zolv2::DeadlineError& error) {
      EXPECT_NE(std::string(error.what()).find("call not sent"), std::string::npos);
      std::this_thread::sleep_for(milliseconds(1));
    }
  }
  ASSERT_TRUE(meanwhile);
  EXPECT_EQ(UnreadBytes(*meanwhile), Bytes{1});
  released->Set();
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::shared_ptr<ByteStream> reply = handler->Send(RootRequest({2}), true);
    ASSERT_TRUE(reply);
    EXPECT_EQ(UnreadBytes(*reply), Bytes{2});
  }
  ServeEcho();
}

// Connect ends by the calling thread's call deadline, process-wide or scoped, when the server
// takes the connection (its kernel does) and never answers the hello, as a stopped one does.
TEST_F(ClientTest, ConnectEndsByTheCallDeadline) {
  const std::string path = Endpoint() + "-never-accepts";
  const detail::ListeningEndpoint stopped = detail::ListenAtEndpoint(path);
  struct Row {
    const char* name;
    milliseconds process_wide;
    milliseconds scoped;  // negative: no scope
  };
  const Row rows[] = {
      {"the process-wide deadline", milliseconds(100), milliseconds(-1)},
      {"a scope's deadline, none process-wide", milliseconds(0), milliseconds(100)},
      {"a scope's deadline wins over a longer process-wide one", milliseconds(60000),
       milliseconds(100)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    zolv2::SetCallDeadline(row.process_wide);
    std::unique_ptr<zolv2::ScopedCallDeadline> scope;
    if (row.scoped.count() >= 0) scope = std::make_unique<zolv2::ScopedCallDeadline>(row.scoped);
    const auto began = std::chrono::steady_clock::now();
    ExpectConnectErrorNaming([&] { ConnectTo(path); },
                             {path, "within the call deadline of 100 ms", "stopped or hung"});
    // Far inside the handshake's own 5 s: only the deadline ended it.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(4));
  }
  zolv2::SetCallDeadline(milliseconds(0));
  detail::RemoveEndpoint(path, stopped.fileId);
}

// A scope's deadline is its thread's alone, the innermost wins, and the one before comes back.
TEST_F(ClientTest, AScopedDeadlineIsItsThreadsAndNests) {
  zolv2::SetCallDeadline(milliseconds(30));
  {
    zolv2::ScopedCallDeadline outer(milliseconds(100));
    EXPECT_EQ(zolv2::GetCallDeadline(), milliseconds(100));
    std::thread([] { EXPECT_EQ(zolv2::GetCallDeadline(), milliseconds(30)); }).join();
    {
      zolv2::ScopedCallDeadline none(milliseconds(0));
      EXPECT_EQ(zolv2::GetCallDeadline(), milliseconds(0));
      zolv2::SetCallDeadline(milliseconds(40));  // the scope still wins
      EXPECT_EQ(zolv2::GetCallDeadline(), milliseconds(0));
    }
    EXPECT_EQ(zolv2::GetCallDeadline(), milliseconds(100));
  }
  EXPECT_EQ(zolv2::GetCallDeadline(), milliseconds(40));
  zolv2::SetCallDeadline(milliseconds(0));
}

// An allocation that fails on the runtime's own paths (the join of the socket for pings on the
// liveness thread, a caller's lane join) ends the connection or the call, never the process,
// and a lane's slot comes back.
TEST_F(ClientTest, AnAllocationThatFailsInAJoinEndsNoMoreThanItsConnection) {
  struct FailingWelcome {
    FailingWelcome() { detail::SetBeforeFrameAllocationHookForTesting(&Throw); }
    ~FailingWelcome() { detail::SetBeforeFrameAllocationHookForTesting(nullptr); }
    static void Throw(const detail::FrameHeader& header) {
      if (header.kind == detail::FrameKind::kWelcome) throw std::bad_alloc();
    }
  };
  auto released = std::make_shared<Event>();
  auto arrived = std::make_shared<std::atomic<int>>(0);  // held requests that came
  Serve([released, arrived](std::shared_ptr<ByteStream> request, auto) {
    const Bytes body = UnreadBytes(*request);
    if (body == Bytes{9}) {
      arrived->fetch_add(1);
      released->Wait();
    }
    return StreamOf(body);
  });
  const std::shared_ptr<ByteStream> held = RootRequest({9});
  {
    SCOPED_TRACE("the liveness thread's join of the socket for pings");
    ReportCapture reports;
    std::unique_ptr<detail::SocketTransport> transport =
        detail::SocketTransport::Connect(tag_, "", Endpoint(), {"first"});
    FailingWelcome failing;
    EXPECT_FALSE(transport->Call(*held, true));  // pinged, and lost when the join throws
    EXPECT_TRUE(reports.WaitFor("the liveness thread failed on it: std::bad_alloc"));
  }
  {
    SCOPED_TRACE("a caller's lane join");
    // No pings meanwhile: only the caller joins.
    detail::SocketTransport::SetLivenessForTesting(std::chrono::hours(1), std::chrono::hours(1));
    std::unique_ptr<detail::SocketTransport> transport =
        detail::SocketTransport::Connect(tag_, "", Endpoint(), {"first"});
    std::thread holder([&] { transport->Call(*held, true); });
    // The holder's request is served: it holds lane 0, and the next call must join.
    for (int round = 0; round < 2500 && arrived->load() < 2; ++round) {
      std::this_thread::sleep_for(milliseconds(2));
    }
    ASSERT_EQ(arrived->load(), 2);
    {
      FailingWelcome failing;
      EXPECT_THROW(transport->Call(*RootRequest({1}), true), std::bad_alloc);
    }
    std::this_thread::sleep_for(milliseconds(detail::SocketTransport::kJoinBackOffMs + 100));
    std::shared_ptr<ByteStream> reply = transport->Call(*RootRequest({2}), true);
    ASSERT_TRUE(reply);
    EXPECT_EQ(UnreadBytes(*reply), Bytes{2});
    EXPECT_EQ(transport->LaneCountForTesting(), 2);  // the slot the throw left was joined again
    released->Set();
    holder.join();
  }
  ServeEcho();
}

// The hand-off between a call that begins and the liveness thread that stops looking at an
// idle connection: each slow call, begun at about the moment the thread finds the connection
// idle (one ping interval after a quick call), is pinged; one the thread missed never would be.
// Run under TSan too. Rounds on lane 0 and on a lane joined for the call.
TEST_F(ClientTest, EveryCallBegunAsTheLivenessThreadGoesIdleIsPinged) {
  Serve([](std::shared_ptr<ByteStream> request, auto) {
    const Bytes body = UnreadBytes(*request);
    if (body == Bytes{9}) std::this_thread::sleep_for(8 * kPingInterval);  // a slow call
    return StreamOf(body);
  });
  std::unique_ptr<detail::SocketTransport> transport =
      detail::SocketTransport::Connect(tag_, "", Endpoint(), {"first"});
  const std::shared_ptr<ByteStream> quick = RootRequest({1});
  const std::shared_ptr<ByteStream> slow = RootRequest({9});
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(transport->Call(*quick, true));
    // Around the thread's next look, which finds the connection idle.
    std::this_thread::sleep_for(kPingInterval + milliseconds(round % 4 - 2));
    const int before = transport->PingCountForTesting();
    if (round % 2 == 0) {
      ASSERT_TRUE(transport->Call(*slow, true));
    } else {
      // Lane 0 held by a slow call made first, so that this one joins (or takes) another.
      std::thread first([&] { transport->Call(*slow, true); });
      ASSERT_TRUE(transport->Call(*slow, true));
      first.join();
    }
    EXPECT_GT(transport->PingCountForTesting(), before);
  }
}

// One liveness thread serves every connection of the process: many connections with a slow
// call each are all pinged by it. With nothing to look at it ends, and the next call that waits
// starts it again.
TEST_F(ClientTest, OneLivenessThreadServesEveryConnectionAndEndsWhenIdle) {
  detail::Liveness::SetIdleForTesting(milliseconds(50));
  Serve([](std::shared_ptr<ByteStream> request, auto) {
    std::this_thread::sleep_for(6 * kPingInterval);  // a slow call, pinged
    return StreamOf(UnreadBytes(*request));
  });
  constexpr int kConnections = 16;
  std::vector<std::unique_ptr<detail::SocketTransport>> transports;
  for (int i = 0; i < kConnections; ++i) {
    transports.push_back(detail::SocketTransport::Connect(tag_, "", Endpoint(), {"first"}));
  }
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "first calls" : "calls after the thread ended");
    std::vector<int> before;
    for (const auto& transport : transports) before.push_back(transport->PingCountForTesting());
    std::atomic<int> most{0};
    std::vector<std::thread> callers;
    for (const auto& transport : transports) {
      callers.emplace_back([&, raw = transport.get()] {
        EXPECT_TRUE(raw->Call(*RootRequest({1}), true));
        const int running = detail::Liveness::ThreadCountForTesting();
        int seen = most.load();
        while (running > seen && !most.compare_exchange_weak(seen, running)) {
        }
      });
    }
    for (std::thread& caller : callers) caller.join();
    EXPECT_EQ(most.load(), 1);
    for (int i = 0; i < kConnections; ++i) {
      EXPECT_GT(transports[i]->PingCountForTesting(), before[i]) << "connection " << i;
    }
    for (int round = 0; round < 1000 && detail::Liveness::ThreadCountForTesting() > 0; ++round) {
      std::this_thread::sleep_for(milliseconds(5));
    }
    EXPECT_EQ(detail::Liveness::ThreadCountForTesting(), 0);
  }
  detail::Liveness::SetIdleForTesting(milliseconds(0));
  ServeEcho();
}

// Both pairings of a new end with an end of today's frames: an older client (a raw one that
// sends an unmarked hello) gets today's welcome and a no-reply for a failed call; a new one
// gets the marked welcome and the failure's text. Shared-memory lanes are agreed ("RTF2") only
// when the client offers them (its second mark) and the server's switch is on; in every other
// pairing the welcome says "RTF1", and the client's own module list is served either way.
TEST_F(ClientTest, AServerAnswersEachClientInTheFramesItKnows) {
  ReportCapture reports;  // the server reports each failure; not looked at here
  Serve([](auto, auto) -> std::shared_ptr<ByteStream> { throw std::runtime_error("boom"); });
  enum class Marks { kNone, kRuntimeFrames, kSharedMemoryToo };
  struct Row {
    const char* name;
    Marks marks;
    bool server_lanes;
    std::size_t welcome_size;
    const char* word;  // the marked welcome's last four bytes
    detail::FrameKind answer;
    Bytes payload;
  };
  const Bytes boom = {'b', 'o', 'o', 'm'};
  const Row rows[] = {
      {"an older client", Marks::kNone, true, 24, "", detail::FrameKind::kNoReply, {}},
      {"a new client", Marks::kRuntimeFrames, true, 28, "RTF1", detail::FrameKind::kErrorReply,
       boom},
      {"a client that offers lanes", Marks::kSharedMemoryToo, true, 28, "RTF2",
       detail::FrameKind::kErrorReply, boom},
      {"a client that offers lanes, the server's switch off", Marks::kSharedMemoryToo, false, 28,
       "RTF1", detail::FrameKind::kErrorReply, boom},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    zolv2::SetSharedMemoryLanes(row.server_lanes);
    std::string error;
    detail::SocketPtr socket = detail::ConnectToEndpoint(Endpoint(), &error);
    ASSERT_TRUE(socket) << error;
    detail::SetReceiveTimeoutForTesting(*socket, 5000);
    detail::SocketChannel channel(std::move(socket));
    detail::Hello hello;
    hello.logTag = tag_;
    hello.modules = {"first"};
    if (row.marks != Marks::kNone) {
      detail::MarkHello(&hello, row.marks == Marks::kSharedMemoryToo);
    }
    const Bytes hello_bytes = detail::EncodeHello(hello);
    ASSERT_TRUE(
        channel.WriteFrame(detail::FrameKind::kHello, 0, hello_bytes.data(), hello_bytes.size()));
    detail::FrameHeader header;
    std::shared_ptr<ByteStream> payload;
    std::string problem;
    ASSERT_EQ(channel.ReadFrame(&header, &payload, &problem),
              detail::SocketChannel::ReadStatus::kFrame)
        << problem;
    EXPECT_EQ(header.kind, detail::FrameKind::kWelcome);
    ASSERT_EQ(payload->Size(), row.welcome_size);
    EXPECT_EQ(std::string(payload->Data() + 24, payload->Data() + payload->Size()), row.word);
    const Bytes request = Concat({Int32Bytes(0), {0, 2}});
    ASSERT_TRUE(
        channel.WriteFrame(detail::FrameKind::kSerialRequest, 5, request.data(), request.size()));
    ASSERT_EQ(channel.ReadFrame(&header, &payload, &problem),
              detail::SocketChannel::ReadStatus::kFrame)
        << problem;
    EXPECT_EQ(header.kind, row.answer);
    EXPECT_EQ(header.tag, 5u);
    EXPECT_EQ(UnreadBytes(*payload), row.payload);
  }
  zolv2::SetSharedMemoryLanes(false);
  ServeEcho();
}

// A new client's hello to an older server carries its mark as one module more, at the end,
// so the module ids of the client's own list stay as they are.
TEST_F(ClientTest, TheMarkOfANewClientIsTheLastModuleOfItsHello) {
  const SocketPathOnly socket_path;  // the hello of a client that offers no lanes
  const std::string path = Endpoint() + "-old";
  RawPeerServer old(
      path, RawPeerServer::Script{
                TodaysWelcome, RawPeerServer::Script::Joins::kWelcome,
                [](auto& c, auto& h, auto& r) { return EchoAfter(milliseconds(0), c, h, r); }});
  std::shared_ptr<ConnectionHandler> handler = ConnectTo(path);
  ExpectEchoWorks(handler);
  const std::vector<std::vector<std::string>> hellos = old.Hellos();
  ASSERT_EQ(hellos.size(), 1u);
  EXPECT_EQ(hellos[0], (std::vector<std::string>{"first", detail::RuntimeFramesMark()}));
}

// A client that offers shared-memory lanes to an older server, of either earlier welcome,
// sends both marks last in its hello and never a frame of a lane: the older server would
// close the connection on a kind it does not know, and every call still works.
TEST_F(ClientTest, AClientThatOffersLanesKeepsTheSocketWithAnOlderServer) {
  zolv2::SetSharedMemoryLanes(true);
  struct Row {
    const char* name;
    std::function<Bytes()> welcome;
  };
  const Row rows[] = {
      {"a server of today's frames", TodaysWelcome},
      {"a server of the runtime frames", MarkedWelcome},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = Endpoint() + "-older";
    std::atomic<int> unknown{0};
    RawPeerServer old(path,
                      RawPeerServer::Script{row.welcome, RawPeerServer::Script::Joins::kWelcome,
                                            [&](auto& c, auto& h, auto& r) {
                                              if (h.kind == RawPeerServer::Kind::kPing) {
                                                return AnswerPingsOnly(c, h, r);
                                              }
                                              if (h.kind != RawPeerServer::Kind::kSerialRequest) {
                                                ++unknown;
                                                return false;
                                              }
                                              return EchoAfter(milliseconds(0), c, h, r);
                                            }});
    std::shared_ptr<ConnectionHandler> handler = ConnectTo(path);
    for (int i = 0; i < 3; ++i) ExpectEchoWorks(handler);
    handler.reset();
    EXPECT_EQ(unknown.load(), 0);
    const std::vector<std::vector<std::string>> hellos = old.Hellos();
    ASSERT_EQ(hellos.size(), 1u);
    EXPECT_EQ(hellos[0], (std::vector<std::string>{"first", detail::SharedMemoryMark(),
                                                   detail::RuntimeFramesMark()}));
  }
  zolv2::SetSharedMemoryLanes(false);
}

// Close reaches a lane join whose handshake the server never answers: the caller that joins
// returns at once, as for a lost connection, rather than after the handshake's 5 s. (A server
// of today's frames, so that only the caller joins: the liveness thread pings nobody.)
TEST_F(ClientTest, CloseEndsALaneJoinInProgress) {
  const std::string path = Endpoint() + "-mute-joins";
  RawPeerServer peer(
      path, RawPeerServer::Script{TodaysWelcome, RawPeerServer::Script::Joins::kHold, nullptr});
  std::unique_ptr<detail::SocketTransport> transport =
      detail::SocketTransport::Connect(tag_, "", path, {"first"});
  const std::shared_ptr<ByteStream> request = RootRequest({1});
  std::shared_ptr<ByteStream> first_reply;
  std::shared_ptr<ByteStream> joiner_reply;
  Event joiner_done;
  // The first call holds lane 0 (the peer never answers); the second must join a lane.
  std::thread first([&] { first_reply = transport->Call(*request, true); });
  ASSERT_TRUE(peer.WaitForFrames(1));
  std::thread joiner([&] {
    joiner_reply = transport->Call(*request, true);
    joiner_done.Set();
  });
  ASSERT_TRUE(peer.WaitForHeldJoin());
  transport->Close();
  // Well inside the handshake's 5 s: only Close can have ended the join.
  EXPECT_TRUE(joiner_done.Wait(std::chrono::seconds(2)));
  joiner.join();
  first.join();
  EXPECT_FALSE(first_reply);
  EXPECT_FALSE(joiner_reply);
}

// The one liveness thread waits on no peer. While a stopped server holds the join of its
// connection's socket for pings (for the handshake's 5 s), another connection's slow call is
// pinged on time; and the held connection ends at once, neither Close nor the destructor
// waiting for the join.
TEST_F(ClientTest, AServerThatHoldsItsJoinHoldsUpNothing) {
  // The join's limit is then the handshake's 5 s, not the test's short pong deadline.
  detail::SocketTransport::SetLivenessForTesting(kPingInterval, std::chrono::minutes(1));
  const std::string path = Endpoint() + "-held-joins";
  RawPeerServer stopped(
      path, RawPeerServer::Script{MarkedWelcome, RawPeerServer::Script::Joins::kHold, nullptr});
  std::unique_ptr<detail::SocketTransport> held =
      detail::SocketTransport::Connect(tag_, "", path, {"first"});
  std::thread caller([&] { held->Call(*RootRequest({1}), true); });
  ASSERT_TRUE(stopped.WaitForHeldJoin());

  Serve([](std::shared_ptr<ByteStream> request, auto) {
    std::this_thread::sleep_for(8 * kPingInterval);  // a slow call, pinged
    return StreamOf(UnreadBytes(*request));
  });
  std::unique_ptr<detail::SocketTransport> healthy =
      detail::SocketTransport::Connect(tag_, "", Endpoint(), {"first"});
  EXPECT_TRUE(healthy->Call(*RootRequest({2}), true));
  EXPECT_GT(healthy->PingCountForTesting(), 0);

  const auto began = std::chrono::steady_clock::now();
  held->Close();
  caller.join();
  held.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
  ServeEcho();
}

// A chosen endpoint's directory passes the default's checks on both ends: owner-only, this
// user's; a server makes it when it is missing.
TEST_F(ClientTest, AChosenEndpointsDirectoryIsCheckedLikeTheDefault) {
  std::string base = (std::filesystem::temp_directory_path() / "tavk-chosen-XXXXXX").string();
  ASSERT_NE(mkdtemp(base.data()), nullptr);
  struct Row {
    const char* name;
    std::string dir;
    int mode;             // 0: not made
    std::string refusal;  // empty: accepted
  };
  const Row rows[] = {
      {"owner-only", base + "/private", 0700, ""},
      {"open to others", base + "/open", 0755, "open to group or others"},
      {"missing: a server makes it", base + "/missing", 0, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.mode != 0) {
      ASSERT_EQ(::mkdir(row.dir.c_str(), 0700), 0);
      ASSERT_EQ(::chmod(row.dir.c_str(), row.mode), 0);
    }
    const std::string endpoint = row.dir + "/server.sock";
    zolv2::SetEndpoint(endpoint);
    const std::string other_tag = tag_ + "-chosen";
    if (row.refusal.empty()) {
      std::shared_ptr<detail::SocketListener> listener =
          detail::SocketListener::Start(other_tag, detail::ChosenEndpoint(endpoint, true));
      EXPECT_EQ(::access(endpoint.c_str(), F_OK), 0);
      struct stat info {};
      ASSERT_EQ(::stat(row.dir.c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 0777, 0700u);
      listener->Stop();
    } else {
      ExpectConnectErrorNaming([&] { detail::ChosenEndpoint(endpoint, true); }, {row.refusal});
      ExpectConnectErrorNaming([&] { detail::ConnectOverSocket(tag_, "", {"first"}); },
                               {row.refusal});
    }
  }
  zolv2::SetEndpoint("");
  std::filesystem::remove_all(base);
}

// The XDG rule: a relative XDG_RUNTIME_DIR is ignored, as if it were not set.
TEST_F(ClientTest, ARelativeRuntimeDirectoryIsIgnored) {
  const char* before = std::getenv("XDG_RUNTIME_DIR");
  const std::string kept = before != nullptr ? before : "";
  ::unsetenv("XDG_RUNTIME_DIR");
  const std::string unset = detail::DefaultEndpoint(tag_, false);
  ::setenv("XDG_RUNTIME_DIR", "relative/dir", 1);
  EXPECT_EQ(detail::DefaultEndpoint(tag_, false), unset);
  ::setenv("XDG_RUNTIME_DIR", kept.c_str(), 1);
  EXPECT_EQ(detail::DefaultEndpoint(tag_, false).rfind(kept, 0), 0u);
}

// The faults the next connect() attempts meet, in turn; then none, or `kForEver` the last one
// for ever. Read by the runtime's connect through a plain function.
struct ConnectFaults {
  std::mutex mutex;
  std::vector<int> errors;
  std::size_t next = 0;
  bool last_for_ever = false;
  int attempts = 0;
};
ConnectFaults connect_faults;

int NextConnectFault() {
  std::lock_guard<std::mutex> lock(connect_faults.mutex);
  ++connect_faults.attempts;
  if (connect_faults.next < connect_faults.errors.size()) {
    return connect_faults.errors[connect_faults.next++];
  }
  return connect_faults.last_for_ever && !connect_faults.errors.empty()
             ? connect_faults.errors.back()
             : 0;
}

// A connect interrupted by a signal, or turned away by a full backlog, is tried again until
// the connect deadline; other failures keep their own text, at the first attempt.
TEST_F(ClientTest, ConnectRetriesWhatMayBeRetried) {
  struct Row {
    const char* name;
    std::vector<int> errors;
    bool last_for_ever;
    bool connects;
    std::string error_part;
    int attempts;  // at least this many; the exact count for a failure at once
  };
  const Row rows[] = {
      {"interrupted once", {EINTR}, false, true, "", 2},
      {"a full backlog three times", {EAGAIN, EAGAIN, EAGAIN}, false, true, "", 4},
      {"interrupted and full by turns", {EINTR, EAGAIN, EINTR}, false, true, "", 4},
      {"a full backlog that lasts", {EAGAIN}, true, false, "backlog within 100 ms", 2},
      {"refused", {ECONNREFUSED}, false, false, "Connection refused", 1},
  };
  detail::SetConnectFaultForTesting(NextConnectFault);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    {
      std::lock_guard<std::mutex> lock(connect_faults.mutex);
      connect_faults.errors = row.errors;
      connect_faults.next = 0;
      connect_faults.last_for_ever = row.last_for_ever;
      connect_faults.attempts = 0;
    }
    std::string error;
    detail::SocketPtr socket = detail::ConnectToEndpoint(Endpoint(), &error, 100);
    EXPECT_EQ(socket != nullptr, row.connects) << error;
    EXPECT_NE(error.find(row.error_part), std::string::npos) << error;
    std::lock_guard<std::mutex> lock(connect_faults.mutex);
    if (row.connects || row.last_for_ever) {
      EXPECT_GE(connect_faults.attempts, row.attempts);
    } else {
      EXPECT_EQ(connect_faults.attempts, row.attempts);
    }
  }
  detail::SetConnectFaultForTesting(nullptr);
  // The connection a retried connect made is a real one: the peer check and a call pass.
  {
    std::lock_guard<std::mutex> lock(connect_faults.mutex);
    connect_faults.errors = {EINTR, EAGAIN};
    connect_faults.next = 0;
    connect_faults.last_for_ever = false;
  }
  detail::SetConnectFaultForTesting(NextConnectFault);
  ExpectEchoWorks(Connect());
  detail::SetConnectFaultForTesting(nullptr);
}

}  // namespace
}  // namespace tavk_test
