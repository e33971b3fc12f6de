// What the socket transport tests of every OS share: a fixture that registers a small scripted
// server under a per-test tag and makes it reachable with StartListening, a fake server that
// welcomes one client and takes one request, and root requests. What differs between the OSes
// (raw sockets, endpoint files) stays in each test; nothing here includes an OS header.
//
// The fixture and OneRequestServer are thread-compatible (driven by the test's thread); the
// stubs they make are called by the runtime on its threads, and Event is thread-safe.
#ifndef TESTS_SUPPORT_SOCKET_TEST_SERVER_H_
#define TESTS_SUPPORT_SOCKET_TEST_SERVER_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bytes.h"
#include "core/server_registry.h"
#include "fake_stub.h"
#include "os/socket_os.h"
#include "socket/client/socket_channel.h"
#include "socket/frame/frame_codec.h"
#include "socket/server/socket_listener.h"
#include "socket/shm/shm_switch.h"
#include "socket/socket_runtime.h"
#include "test_connector.h"
#include "zolv2/byte_stream.h"
#include "zolv2/connect_error.h"
#include "zolv2/connection_handler.h"
#include "zolv2/connector.h"
#include "zolv2/shared_memory.h"

namespace tavk_test {

using Clock = std::chrono::steady_clock;
using qel::proglibs::zolv2::ByteStream;
using qel::proglibs::zolv2::ConnectionHandler;

// How long a test waits for anything that should happen at once.
constexpr auto kDeadline = std::chrono::seconds(5);

// A request for the root object: object id 0, then `body`.
inline std::shared_ptr<ByteStream> RootRequest(const Bytes& body) {
  return StreamOf(Concat({Int32Bytes(0), body}));
}

// Runs `action`, which must throw ConnectError with each of `parts` in its text; `otherwise`
// is the failure when it throws nothing.
inline void ExpectConnectErrorNaming(const std::function<void()>& action,
                                     const std::vector<std::string>& parts,
                                     const char* otherwise = "no ConnectError") {
  try {
    action();
    ADD_FAILURE() << otherwise;
  } catch (const qel::proglibs::zolv2::ConnectError& error) {
    const std::string what = error.what();
    for (const std::string& part : parts) {
      EXPECT_NE(what.find(part), std::string::npos) << "\"" << part << "\" not in: " << what;
    }
  }
}

// A flag one thread sets and others wait for, with a deadline.
// Runs the server's peer check on a socket AcceptOrWake returned, waiting up to 5 s for what
// the peer must send first (the token on Windows): whether the peer passed.
inline bool AcceptedPeerPasses(qel::proglibs::zolv2::detail::Socket& socket) {
  namespace detail = qel::proglibs::zolv2::detail;
  std::string who;
  detail::PeerCheck check = detail::PeerCheck::kWaiting;
  while ((check = detail::CheckAcceptedPeerNow(socket, &who)) == detail::PeerCheck::kWaiting) {
    if (detail::WaitReadable(socket, 5000) != 1) return false;
  }
  return check == detail::PeerCheck::kPassed;
}

class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set() {
    std::lock_guard<std::mutex> lock(mutex_);
    set_ = true;
    cv_.notify_all();
  }
  bool Wait(std::chrono::milliseconds limit = kDeadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, limit, [this] { return set_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool set_ = false;  // guarded by mutex_
};

using ReceiveFunction = std::function<std::shared_ptr<ByteStream>(
    std::shared_ptr<ByteStream> request, std::shared_ptr<ConnectionHandler> handler)>;

// Keeps the connections this process makes or accepts on the socket alone while it lives,
// whatever ZOLV2_SHM_LANES says, then puts the switch back: for a test of what only the socket
// path does. One test thread makes it.
class SocketPathOnly {
 public:
  SocketPathOnly() : was_(qel::proglibs::zolv2::detail::SharedMemoryLanesOn()) {
    qel::proglibs::zolv2::SetSharedMemoryLanes(false);
  }
  ~SocketPathOnly() { qel::proglibs::zolv2::SetSharedMemoryLanes(was_); }
  SocketPathOnly(const SocketPathOnly&) = delete;
  SocketPathOnly& operator=(const SocketPathOnly&) = delete;

 private:
  const bool was_;
};

// A server registered under "<prefix><test name>" and listening at the tag's default endpoint
// for the length of each test. Its root stubs echo the request's bytes after the object id
// until the test serves something else.
class SocketTestServer : public testing::Test {
 protected:
  explicit SocketTestServer(std::string tag_prefix) : tag_prefix_(std::move(tag_prefix)) {}

  void SetUp() override {
    namespace detail = qel::proglibs::zolv2::detail;
    tag_ = tag_prefix_ + testing::UnitTest::GetInstance()->current_test_info()->name();
    // A parameterised test's name has a slash, which no endpoint's file name may.
    std::replace(tag_.begin(), tag_.end(), '/', '_');
    detail::Registration registration;
    registration.connector = &connector_;
    registration.logTag = tag_;
    registration.identity = this;
    registration.rootStubFactory = [this](void* identity, int id,
                                          std::shared_ptr<ConnectionHandler>) {
      std::lock_guard<std::mutex> lock(mutex_);
      // The stub keeps no handler: the one it is called with is at hand in every request.
      return std::make_shared<FakeStub>(
          identity, id, nullptr,
          [receive = receive_](FakeStub&, std::shared_ptr<ByteStream> request,
                               std::shared_ptr<ConnectionHandler> handler) {
            return receive(std::move(request), std::move(handler));
          },
          [gone = stub_gone_](FakeStub&) {
            if (gone) gone->Set();
          });
    };
    detail::GetServerRegistry().Register(std::move(registration));
    detail::StartListening(tag_);
  }
  void TearDown() override {
    qel::proglibs::zolv2::detail::StopListening(tag_);
    qel::proglibs::zolv2::detail::GetServerRegistry().Unregister(connector_);
  }

  // The root stubs made from now on answer with `receive`, and tell `gone` when they go.
  void Serve(ReceiveFunction receive, std::shared_ptr<Event> gone = nullptr) {
    std::lock_guard<std::mutex> lock(mutex_);
    receive_ = std::move(receive);
    stub_gone_ = std::move(gone);
  }
  // Root stubs that answer with the request's bytes after the object id.
  void ServeEcho(std::shared_ptr<Event> gone = nullptr) { Serve(Echo, std::move(gone)); }

  std::shared_ptr<ConnectionHandler> Connect(std::vector<std::string> modules = {"first"}) {
    return qel::proglibs::zolv2::detail::ConnectOverSocket(tag_, "", modules);
  }
  // One echo round trip on `handler` works.
  void ExpectEchoWorks(const std::shared_ptr<ConnectionHandler>& handler) {
    std::shared_ptr<ByteStream> reply = handler->Send(RootRequest({1, 2, 3}), true);
    ASSERT_TRUE(reply);
    EXPECT_EQ(UnreadBytes(*reply), (Bytes{1, 2, 3}));
  }
  std::string Endpoint() { return qel::proglibs::zolv2::detail::DefaultEndpoint(tag_, false); }

  // A second listener at the endpoint of this live server is refused, naming the endpoint.
  void ExpectTheLiveEndpointIsNotTaken() {
    ExpectConnectErrorNaming(
        [&] { qel::proglibs::zolv2::detail::SocketListener::Start(tag_, Endpoint()); },
        {Endpoint(), "live server"}, "a live endpoint was taken");
  }

  // A wake-up of the loops right before a stop (which wakes them too): a loop may take both at
  // one go. Stopping must return every time: a lost wake-up leaves it waiting for a loop for
  // ever. (A listener of its own at a
  // second endpoint, so that rounds are cheap.)
  void ExpectStopRightAfterASessionEndsReturns(int rounds) {
    namespace detail = qel::proglibs::zolv2::detail;
    const std::string path = Endpoint() + "-stop";
    for (int round = 0; round < rounds; ++round) {
      std::shared_ptr<detail::SocketListener> listener = detail::SocketListener::Start(tag_, path);
      std::promise<void> stopped;
      std::future<void> done = stopped.get_future();
      std::thread stopper([&] {
        listener->WakeLoopsForTesting();
        listener->Stop();
        stopped.set_value();
      });
      if (done.wait_for(kDeadline) != std::future_status::ready) {
        std::fprintf(stderr, "SocketListener::Stop hung in round %d\n", round);
        std::abort();  // the stopper still uses this frame: nothing better to do than end
      }
      stopper.join();
    }
  }

  // `threads` threads share one connection, three calls each; every request waits until all
  // threads are inside the server, so only concurrent dispatch gets past, and each thread
  // must get its own replies.
  void ExpectCallsOfManyThreadsRunAtOnce(int threads) {
    std::mutex mutex;
    std::condition_variable all_in;
    int inside = 0;
    Serve([&](std::shared_ptr<ByteStream> request, std::shared_ptr<ConnectionHandler>) {
      std::unique_lock<std::mutex> lock(mutex);
      ++inside;
      all_in.notify_all();
      const bool met = all_in.wait_for(lock, kDeadline, [&] { return inside >= threads; });
      Bytes body = UnreadBytes(*request);
      body.push_back(met ? 1 : 0);
      return StreamOf(body);
    });
    std::shared_ptr<ConnectionHandler> handler = Connect();
    std::vector<std::thread> callers;
    std::vector<Bytes> replies(threads);
    for (int i = 0; i < threads; ++i) {
      callers.emplace_back([&, i] {
        for (int round = 0; round < 3; ++round) {
          const Bytes body = {static_cast<unsigned char>(i), static_cast<unsigned char>(round)};
          std::shared_ptr<ByteStream> reply = handler->Send(RootRequest(body), true);
          replies[i] = reply ? UnreadBytes(*reply) : Bytes{};
          if (replies[i] != Bytes{body[0], body[1], 1}) return;
        }
      });
    }
    for (std::thread& caller : callers) caller.join();
    // Stubs made after this returns must not use its locals.
    ServeEcho();
    for (int i = 0; i < threads; ++i) {
      SCOPED_TRACE("thread " + std::to_string(i));
      EXPECT_EQ(replies[i], (Bytes{static_cast<unsigned char>(i), 2, 1}));
    }
  }

  std::string tag_;
  TestConnector connector_;

 private:
  static std::shared_ptr<ByteStream> Echo(std::shared_ptr<ByteStream> request,
                                          std::shared_ptr<ConnectionHandler>) {
    return StreamOf(UnreadBytes(*request));
  }

  const std::string tag_prefix_;
  std::mutex mutex_;
  ReceiveFunction receive_ = Echo;    // guarded by mutex_
  std::shared_ptr<Event> stub_gone_;  // guarded by mutex_
};

// A bare server at its own endpoint `path`: it welcomes the first client without looking at
// its hello, takes one request, and then hangs up (kHangUp) or keeps the connection open
// without a word until Release or its destruction (kStayMute).
class OneRequestServer {
 public:
  enum class Then { kHangUp, kStayMute };

  OneRequestServer(std::string path, Then then)
      : path_(std::move(path)), endpoint_(qel::proglibs::zolv2::detail::ListenAtEndpoint(path_)) {
    namespace detail = qel::proglibs::zolv2::detail;
    EXPECT_TRUE(detail::MakeSocketPair(&wake_reader_, &wake_writer_));
    thread_ = std::thread([this, then] {
      detail::AcceptStatus status;
      std::string error;
      detail::SocketPtr socket =
          detail::AcceptOrWake(*endpoint_.socket, *wake_reader_, &status, &error);
      if (!socket || !AcceptedPeerPasses(*socket)) return;
      detail::SetReceiveTimeoutForTesting(*socket,
                                          5000);  // a client that never writes fails the test
      detail::SocketChannel channel(std::move(socket));
      detail::FrameHeader header;
      std::shared_ptr<ByteStream> payload;
      std::string problem;
      if (channel.ReadFrame(&header, &payload, &problem) !=
              detail::SocketChannel::ReadStatus::kFrame ||
          !channel.WriteFrame(detail::FrameKind::kWelcome, 0, nullptr, 0) ||
          channel.ReadFrame(&header, &payload, &problem) !=
              detail::SocketChannel::ReadStatus::kFrame) {
        return;
      }
      requested_.Set();
      if (then == Then::kStayMute) released_.Wait();
    });
  }
  OneRequestServer(const OneRequestServer&) = delete;
  OneRequestServer& operator=(const OneRequestServer&) = delete;
  ~OneRequestServer() {
    namespace detail = qel::proglibs::zolv2::detail;
    Release();
    if (wake_writer_) detail::Wake(*wake_writer_);  // in case no client ever came
    thread_.join();
    detail::RemoveEndpoint(path_, endpoint_.fileId);
  }

  // Whether the request arrived before the deadline.
  bool WaitForRequest() { return requested_.Wait(); }
  // A mute server hangs up now.
  void Release() { released_.Set(); }

 private:
  const std::string path_;
  const qel::proglibs::zolv2::detail::ListeningEndpoint endpoint_;
  qel::proglibs::zolv2::detail::SocketPtr wake_reader_;
  qel::proglibs::zolv2::detail::SocketPtr wake_writer_;
  Event requested_;
  Event released_;
  std::thread thread_;  // started last: it uses every member above
};

}  // namespace tavk_test

#endif  // TESTS_SUPPORT_SOCKET_TEST_SERVER_H_
