// The shared-memory lane wired into the connection: a real client and server in process agree
// on it, calls go through the segment (long ones over the socket), a lane quiet for a while is
// woken through the socket, the switch and the budget keep the socket, and each end facing a
// hostile or vanished peer (a raw one, played here) refuses, closes with a report or releases
// its caller, never crashing or hanging, with no descriptor or handle left behind. The same
// cases run on Linux and Windows; what a hostile client hands over differs (a memory file's
// descriptor, the values of handles in its process), and so do those rows.
#include <gtest/gtest.h>
#ifdef _WIN32
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on
#else
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/report_queue.h"
#include "os/shared_segment.h"
#include "os/shm_os.h"
#include "report_capture.h"
#include "shm_test_util.h"
#include "socket/client/socket_transport.h"
#include "socket/frame/runtime_frames.h"
#include "socket/shm/shm_budget.h"
#include "socket/shm/shm_channel.h"
#include "socket/shm/shm_ring.h"
#include "socket/shm/shm_segment.h"
#include "socket/shm/shm_waiter.h"
#include "socket_test_server.h"
#include "zolv2/call_error.h"
#include "zolv2/shared_memory.h"

namespace tavk_test {
namespace {

namespace detail = qel::proglibs::zolv2::detail;
namespace zolv2 = qel::proglibs::zolv2;
using std::chrono::milliseconds;

// Descriptors (Windows: handles) this process has open now.
int OpenDescriptors() {
#ifdef _WIN32
  DWORD count = 0;
  EXPECT_TRUE(::GetProcessHandleCount(::GetCurrentProcess(), &count));
  return static_cast<int>(count);
#else
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
#endif
}

// Whether `done()` holds within the event bound, looking every millisecond.
bool Eventually(const std::function<bool()>& done) {
  const auto end = Clock::now() + kShmEventBound;
  while (!done()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

detail::ShmRingControl& RequestRing(unsigned char* base) {
  return *detail::RingOfSegment(base, detail::ShmDirection::kToServer).control;
}

// A frame's bytes: header then payload.
Bytes FrameBytes(detail::FrameKind kind, std::uint32_t tag, const Bytes& payload) {
  detail::FrameHeader header;
  header.kind = kind;
  header.tag = tag;
  header.length = static_cast<std::uint32_t>(payload.size());
  Bytes bytes(detail::kFrameHeaderSize);
  detail::EncodeFrameHeader(header, bytes.data());
  return Concat({bytes, payload});
}

// Ways of spoiling a ring the peer reads, from its first byte on.
enum class Garbage { kHeadBeyondTheRing, kNoFrame, kLongerThanPublished, kWrongKind };
struct GarbageRow {
  const char* name;
  Garbage garbage;
};
const GarbageRow kGarbageRows[] = {
    {"a head beyond the ring", Garbage::kHeadBeyondTheRing},
    {"bytes that are no frame", Garbage::kNoFrame},
    {"a frame longer than published", Garbage::kLongerThanPublished},
    {"a frame of a kind that never goes that way", Garbage::kWrongKind},
};

// Writes `garbage` into the ring of `direction` at its start (a ring nothing went through).
void Spoil(unsigned char* base, detail::ShmDirection direction, Garbage garbage) {
  const detail::ShmRingView ring = detail::RingOfSegment(base, direction);
  Bytes bytes;
  std::uint32_t head = 0;
  switch (garbage) {
    case Garbage::kHeadBeyondTheRing:
      head = static_cast<std::uint32_t>(ring.capacity) * 3;
      break;
    case Garbage::kNoFrame:
      bytes = Bytes(detail::kFrameHeaderSize, 0xA5);
      head = static_cast<std::uint32_t>(bytes.size());
      break;
    case Garbage::kLongerThanPublished:
      bytes = FrameBytes(detail::FrameKind::kReply, 1, Bytes(100, 1));
      head = static_cast<std::uint32_t>(detail::kFrameHeaderSize + 10);
      break;
    case Garbage::kWrongKind:
      bytes = FrameBytes(detail::FrameKind::kHello, 1, {});
      head = static_cast<std::uint32_t>(bytes.size());
      break;
  }
  if (!bytes.empty()) std::memcpy(ring.data, bytes.data(), bytes.size());
  ring.control->head.store(head);
}

class ShmLaneTest : public SocketTestServer {
 protected:
  ShmLaneTest() : SocketTestServer("shm-lane-") {}
  void SetUp() override {
    zolv2::SetSharedMemoryLanes(true);
    SocketTestServer::SetUp();
  }
  void TearDown() override {
    SocketTestServer::TearDown();
    zolv2::SetSharedMemoryLanes(false);
    detail::SetMaxShmSegmentsForTesting(0);
    detail::SetShmIdleForTesting(0);
    detail::SocketTransport::SetLivenessForTesting(milliseconds(0), milliseconds(0));
  }

  std::unique_ptr<detail::SocketTransport> ConnectTransport(const std::string& path = "") {
    return detail::SocketTransport::Connect(tag_, "", path.empty() ? Endpoint() : path, {"first"});
  }
};

// The echo of `body` through `transport`, checked.
void ExpectEcho(detail::SocketTransport& transport, const Bytes& body) {
  std::shared_ptr<ByteStream> reply = transport.Call(*RootRequest(body), true);
  ASSERT_TRUE(reply);
  EXPECT_EQ(UnreadBytes(*reply), body);
}

// Once the server took the segment, requests go into its ring; a frame longer than the ring
// goes over the socket instead, either way; a failure in the server comes back as one.
TEST_F(ShmLaneTest, CallsGoThroughTheSegmentAndLongFramesOverTheSocket) {
  ReportCapture reports;  // the server reports the failing call
  const std::size_t kLong = detail::kShmRingBytes + 1000;
  Serve([&](std::shared_ptr<ByteStream> request, auto) -> std::shared_ptr<ByteStream> {
    const Bytes body = UnreadBytes(*request);
    if (!body.empty() && body[0] == 0xEE) throw std::runtime_error("boom");
    if (!body.empty() && body[0] == 0xBB) return StreamOf(Bytes(kLong, 0xBB));
    return StreamOf(body);
  });
  std::unique_ptr<detail::SocketTransport> transport = ConnectTransport();
  ExpectEcho(*transport, {1});
  ASSERT_EQ(transport->SharedMemoryLaneCountForTesting(), 1);
  unsigned char* base = transport->SegmentOfALaneForTesting();
  // The most a request's body may be and still fit the ring with its header and object id.
  const std::size_t fits =
      detail::MaxFrameBytes(detail::kShmRingBytes) - detail::kFrameHeaderSize - 4;
  struct Row {
    const char* name;
    Bytes body;
    bool through_ring;
    std::size_t reply_size;
    bool fails;
  };
  const Row rows[] = {
      {"a short call", {1, 2, 3}, true, 3, false},
      {"an empty body", {}, true, 0, false},
      {"the longest frame the ring holds", Bytes(fits, 7), true, fits, false},
      {"a request longer than the ring", Bytes(kLong, 9), false, kLong, false},
      {"a reply longer than the ring", {0xBB}, true, kLong, false},
      {"a call the server fails", {0xEE}, true, 0, true},
      {"a short call after them all", {4, 5}, true, 2, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::uint32_t before = RequestRing(base).head.load();
    try {
      std::shared_ptr<ByteStream> reply = transport->Call(*RootRequest(row.body), true);
      EXPECT_FALSE(row.fails);
      ASSERT_TRUE(reply);
      const Bytes got = UnreadBytes(*reply);
      EXPECT_EQ(got.size(), row.reply_size);
      if (row.body.empty() || row.body[0] != 0xBB) {
        EXPECT_EQ(got, row.body);
      }
    } catch (const zolv2::RemoteCallError& error) {
      EXPECT_TRUE(row.fails) << error.what();
      EXPECT_NE(std::string(error.what()).find("boom"), std::string::npos) << error.what();
    }
    EXPECT_EQ(RequestRing(base).head.load() != before, row.through_ring);
  }
  EXPECT_EQ(transport->SharedMemoryLaneCountForTesting(), 1);
}

// No thread of the server sits on a quiet lane: once its thread let go, the request ring's flag
// says the server sleeps on the socket, and the next call rings it there and is answered.
TEST_F(ShmLaneTest, ALaneQuietForAWhileIsWokenThroughTheSocket) {
  std::unique_ptr<detail::SocketTransport> transport = ConnectTransport();
  ExpectEcho(*transport, {1});
  unsigned char* base = transport->SegmentOfALaneForTesting();
  ASSERT_NE(base, nullptr);
  struct Row {
    const char* name;
    milliseconds quiet;
    bool let_go;  // waits for the server's thread to give the lane back first
  };
  const Row rows[] = {
      {"at once", milliseconds(0), false},
      {"once the server's thread let go", milliseconds(0), true},
      {"after a longer quiet", milliseconds(50), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.let_go) {
      EXPECT_TRUE(Eventually(
          [&] { return RequestRing(base).readerSleeping.load() == detail::kAsleepOnSocket; }));
    }
    std::this_thread::sleep_for(row.quiet);  // the quiet is what is tested
    const std::uint32_t before = RequestRing(base).head.load();
    ExpectEcho(*transport, {2, 3});
    EXPECT_NE(RequestRing(base).head.load(), before);
  }
}

// A call through the segment whose deadline passes throws DeadlineError; its late answer is
// taken by the lane's next call before its own, which gets its own reply, and the lane keeps
// its segment.
TEST_F(ShmLaneTest, ALateAnswerInTheRingIsTakenBeforeTheNextCallsOwn) {
  auto slow = std::make_shared<Event>();
  Serve([slow](std::shared_ptr<ByteStream> request, auto) {
    const Bytes body = UnreadBytes(*request);
    if (body == Bytes{9}) slow->Wait(milliseconds(500));  // the late call is what is tested
    return StreamOf(body);
  });
  std::unique_ptr<detail::SocketTransport> transport = ConnectTransport();
  ExpectEcho(*transport, {1});
  {
    zolv2::ScopedCallDeadline deadline(milliseconds(50));
    EXPECT_THROW(transport->Call(*RootRequest({9}), true), zolv2::DeadlineError);
  }
  slow->Set();
  // Calls fail at once until the server is heard from again (its pong); then they go out.
  std::shared_ptr<ByteStream> reply;
  EXPECT_TRUE(Eventually([&] {
    try {
      reply = transport->Call(*RootRequest({4}), true);
      return true;
    } catch (const zolv2::DeadlineError&) {
      return false;
    }
  }));
  ASSERT_TRUE(reply);
  EXPECT_EQ(UnreadBytes(*reply), (Bytes{4}));
  ExpectEcho(*transport, {5, 6});
  EXPECT_EQ(transport->SharedMemoryLaneCountForTesting(), 1);
}

// A lane whose calls stop gives its segment back, on both ends, once it has been quiet for the
// idle time; calls closer together keep it; the next call after a give-back offers a new one.
TEST_F(ShmLaneTest, AQuietLaneGivesItsSegmentBackAndTheNextCallOffersANewOne) {
  detail::SetShmIdleForTesting(300);
  std::unique_ptr<detail::SocketTransport> transport = ConnectTransport();
  ExpectEcho(*transport, {1});
  ASSERT_EQ(transport->SharedMemoryLaneCountForTesting(), 1);
  // Calls far closer together than the idle time: the segment stays between them.
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(milliseconds(5));  // the gap is what is tested
    EXPECT_EQ(transport->SharedMemoryLaneCountForTesting(), 1) << "before call " << i;
    ExpectEcho(*transport, {2});
  }
  // Quiet: the client gives it back, and the server unmaps its end (both are this process's).
  EXPECT_TRUE(Eventually([&] { return transport->SharedMemoryLaneCountForTesting() == 0; }));
  EXPECT_TRUE(Eventually([] { return detail::ShmSegmentsInUse() == 0; }));
  ExpectEcho(*transport, {3});
  EXPECT_EQ(transport->SharedMemoryLaneCountForTesting(), 1);
  unsigned char* base = transport->SegmentOfALaneForTesting();
  const std::uint32_t before = RequestRing(base).head.load();
  ExpectEcho(*transport, {4});
  EXPECT_NE(RequestRing(base).head.load(), before);
}

// A call that waits on a lane with a segment is pinged as one on the socket is, however soon
// after the lane's last call it begins: the liveness thread, which looks at the connection
// again only when its segment is to go back, still looks at it for the call.
TEST_F(ShmLaneTest, ASlowCallThroughTheSegmentIsPinged) {
  constexpr milliseconds kPingInterval{20};
  detail::SocketTransport::SetLivenessForTesting(kPingInterval, milliseconds(2000));
  Serve([&](std::shared_ptr<ByteStream> request, auto) {
    const Bytes body = UnreadBytes(*request);
    if (body == Bytes{9}) std::this_thread::sleep_for(8 * kPingInterval);  // a slow call
    return StreamOf(body);
  });
  std::unique_ptr<detail::SocketTransport> transport = ConnectTransport();
  struct Row {
    const char* name;
    milliseconds quiet;  // after a quick call, before the slow one
  };
  const Row rows[] = {
      {"at once", milliseconds(0)},
      {"once the liveness thread has looked", 3 * kPingInterval},
      {"after a longer quiet", 10 * kPingInterval},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ExpectEcho(*transport, {1});
    ASSERT_EQ(transport->SharedMemoryLaneCountForTesting(), 1);
    std::this_thread::sleep_for(row.quiet);  // the quiet is what is tested
    const int before = transport->PingCountForTesting();
    ExpectEcho(*transport, {9});
    EXPECT_GT(transport->PingCountForTesting(), before);
  }
}

// Threads that share one connection each get their own replies, lanes with segments or not.
TEST_F(ShmLaneTest, ThreadsSharingAConnectionGetTheirOwnReplies) {
  std::unique_ptr<detail::SocketTransport> transport = ConnectTransport();
  constexpr int kThreads = 4;
  constexpr int kCalls = 100;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        const Bytes body = {static_cast<unsigned char>(t), static_cast<unsigned char>(i)};
        std::shared_ptr<ByteStream> reply = transport->Call(*RootRequest(body), true);
        if (!reply || UnreadBytes(*reply) != body) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GE(transport->SharedMemoryLaneCountForTesting(), 1);
}

// The lane stays on the socket where the switch is off or the process maps its most segments
// (reported); calls work either way, and no segment outlives its connection.
TEST_F(ShmLaneTest, TheSwitchAndTheBudgetKeepTheSocket) {
  struct Row {
    const char* name;
    bool on;
    int max_segments;  // 0: the constant
    int lanes;
    const char* report;
  };
  const Row rows[] = {
      {"lanes on", true, 0, 1, nullptr},
      {"the switch off", false, 0, 0, nullptr},
      // The client's segment takes the one place: the server (in this process) refuses.
      {"the process at its most segments", true, 1, 0, "keeps the socket"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ReportCapture reports;
    zolv2::SetSharedMemoryLanes(row.on);
    detail::SetMaxShmSegmentsForTesting(row.max_segments);
    std::unique_ptr<detail::SocketTransport> transport = ConnectTransport();
    for (int i = 0; i < 3; ++i) ExpectEcho(*transport, {static_cast<unsigned char>(i)});
    EXPECT_EQ(transport->SharedMemoryLaneCountForTesting(), row.lanes);
    if (row.report != nullptr) {
      EXPECT_TRUE(reports.WaitFor(row.report));
    }
    transport.reset();
    EXPECT_TRUE(Eventually([] { return detail::ShmSegmentsInUse() == 0; }));
  }
}

// Reports of the budget spent that `side` made, written so far.
int BudgetReports(const ReportCapture& reports, const std::string& side) {
  detail::ReportQueue::Get().DrainForTesting();
  int count = 0;
  for (const wib::Record& record : reports.Records()) {
    if (record.text.rfind(side, 0) == 0 &&
        record.text.find(" keeps the socket: the process maps its") != std::string::npos) {
      ++count;
    }
  }
  return count;
}

// Past the process's budget connections keep the socket and their calls still succeed; the
// budget spent is reported once for a whole burst of them, whichever end refuses, and once
// more only after a quarter of the places came free. Client and server share this process's
// budget: a lane that gets a segment takes two places, one for each end.
TEST_F(ShmLaneTest, PastTheBudgetLanesKeepTheSocketReportedOncePerBurst) {
  struct Row {
    const char* name;
    int max_segments;
    const char* side;  // whose report
  };
  const Row rows[] = {
      // Two lanes take all four places: the next client finds none and offers nothing.
      {"the client finds the budget spent", 4, "a connection to the"},
      // Two lanes take four of five: the next client takes the fifth, its server finds none.
      {"the server finds the budget spent", 5, "a client of"},
  };
  constexpr int kWithLanes = 2;
  constexpr int kPastTheBudget = 3;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ReportCapture reports;
    detail::SetMaxShmSegmentsForTesting(row.max_segments);
    std::vector<std::unique_ptr<detail::SocketTransport>> transports;
    for (int i = 0; i < kWithLanes + kPastTheBudget; ++i) {
      SCOPED_TRACE("connection " + std::to_string(i));
      transports.push_back(ConnectTransport());
      // Repeated calls do not offer again (no new refusal, no new report): the lane waits
      // kShmOfferAgainMs before it asks again.
      for (int call = 0; call < 3; ++call) {
        ExpectEcho(*transports.back(), {static_cast<unsigned char>(i), 1});
      }
      EXPECT_EQ(transports.back()->SharedMemoryLaneCountForTesting(), i < kWithLanes ? 1 : 0);
    }
    EXPECT_EQ(detail::ShmSegmentsInUse(), 2 * kWithLanes);
    EXPECT_EQ(BudgetReports(reports, row.side), 1);
    // One lane's segments go (both ends): half the places are free, the burst is over.
    transports.front().reset();
    EXPECT_TRUE(Eventually([] { return detail::ShmSegmentsInUse() == 2 * (kWithLanes - 1); }));
    std::unique_ptr<detail::SocketTransport> again = ConnectTransport();
    ExpectEcho(*again, {9});
    EXPECT_EQ(again->SharedMemoryLaneCountForTesting(), 1);
    std::unique_ptr<detail::SocketTransport> past = ConnectTransport();
    ExpectEcho(*past, {10});
    EXPECT_EQ(past->SharedMemoryLaneCountForTesting(), 0);
    EXPECT_EQ(BudgetReports(reports, row.side), 2);
    transports.clear();
    again.reset();
    past.reset();
    EXPECT_TRUE(Eventually([] { return detail::ShmSegmentsInUse() == 0; }));
  }
}

#ifdef _WIN32
using OfferedHandles = detail::SegmentHandles;
#else
struct OfferedHandles {};
#endif

// A bare client that speaks frames and segments by hand, to play one that breaks the rules.
class RawShmClient {
 public:
  explicit RawShmClient(const std::string& path, const std::string& tag) {
    std::string error;
    detail::SocketPtr socket = detail::ConnectToEndpoint(path, &error);
    EXPECT_TRUE(socket) << error;
    if (!socket) return;
    detail::SetReceiveTimeoutForTesting(*socket, 5000);
    channel_ = std::make_unique<detail::SocketChannel>(std::move(socket));
    detail::Hello hello;
    hello.logTag = tag;
    hello.modules = {"first"};
    detail::MarkHello(&hello, true);
    const Bytes bytes = detail::EncodeHello(hello);
    EXPECT_TRUE(channel_->WriteFrame(detail::FrameKind::kHello, 0, bytes.data(), bytes.size()));
    const detail::FrameHeader header = Read();
    EXPECT_EQ(header.kind, detail::FrameKind::kWelcome);
  }

  // The next frame's header (kind 0 when none came within 5 s or the socket ended).
  detail::FrameHeader Read(detail::SocketChannel::ReadStatus* status = nullptr) {
    detail::FrameHeader header;
    header.kind = static_cast<detail::FrameKind>(0);
    std::shared_ptr<ByteStream> payload;
    std::string problem;
    channel_->SetReadDeadline(Clock::now() + kDeadline);
    const detail::SocketChannel::ReadStatus got = channel_->ReadFrame(&header, &payload, &problem);
    if (status != nullptr) *status = got;
    if (got != detail::SocketChannel::ReadStatus::kFrame) {
      header.kind = static_cast<detail::FrameKind>(0);
    }
    return header;
  }
  // Offers `segment` (null: the offer alone) saying it has `bytes`; the server's answer. On
  // Windows `handles` (when not null) is what the offer names in place of the segment's own.
  detail::FrameKind Offer(const detail::SharedSegment* segment, std::uint32_t bytes,
                          const OfferedHandles* handles = nullptr) {
    detail::SegmentOffer offer;
    offer.bytes = bytes;
#ifdef _WIN32
    if (segment != nullptr) offer.handles = detail::SegmentHandleValues(*segment);
    if (handles != nullptr) offer.handles = *handles;
#else
    (void)handles;
#endif
    const Bytes frame =
        FrameBytes(detail::FrameKind::kSegmentOffer, 0, detail::EncodeSegmentOffer(offer));
    std::string error;
    if (segment == nullptr) {
      EXPECT_TRUE(detail::SendAll(channel_->socket(), frame.data(), frame.size(), nullptr, 0));
    } else {
      EXPECT_TRUE(
          detail::SendSegment(channel_->socket(), *segment, frame.data(), frame.size(), &error))
          << error;
    }
    return Read().kind;
  }
  // Makes a segment and has the server take it: the segment, or null (a failure said so).
  detail::SharedSegmentPtr OfferATakenSegment() {
    std::string error;
    detail::SharedSegmentPtr segment = detail::CreateSegment(detail::kShmSegmentBytes, &error);
    EXPECT_TRUE(segment) << error;
    if (!segment) return nullptr;
    const detail::FrameKind answer = Offer(segment.get(), detail::kShmSegmentBytes);
    EXPECT_EQ(answer, detail::FrameKind::kSegmentTaken);
    return answer == detail::FrameKind::kSegmentTaken ? std::move(segment) : nullptr;
  }
  bool Ring() { return channel_->WriteFrame(detail::FrameKind::kRing, 0, nullptr, 0); }
  detail::SocketChannel& channel() { return *channel_; }

 private:
  std::unique_ptr<detail::SocketChannel> channel_;
};

// A raw client offers `segment` (and on Windows names `handles`) saying it has `bytes`: the
// server answers `answer`, still serves the connection over the socket, and keeps no
// descriptor or handle of it once the client is gone, nor a segment.
void ExpectOfferAnsweredAndNothingKept(const std::string& endpoint, const std::string& tag,
                                       const detail::SharedSegment* segment, std::uint32_t bytes,
                                       detail::FrameKind answer,
                                       const OfferedHandles* handles = nullptr) {
  const int before = OpenDescriptors();
  {
    RawShmClient client(endpoint, tag);
    EXPECT_EQ(client.Offer(segment, bytes, handles), answer);
    const Bytes request = Concat({Int32Bytes(0), {1}});
    ASSERT_TRUE(client.channel().WriteFrame(detail::FrameKind::kSerialRequest, 3, request.data(),
                                            request.size()));
    EXPECT_EQ(client.Read().kind, detail::FrameKind::kReply);
  }
  // The server closed what it did not take, and let go of what it took.
  EXPECT_TRUE(Eventually([&] { return OpenDescriptors() <= before; }));
  EXPECT_TRUE(Eventually([] { return detail::ShmSegmentsInUse() == 0; }));
}

#ifdef _WIN32
// The server takes only the section and the events of the client's own process, each of the
// kind it must be, and keeps no handle of an offer it refuses. (A process of another user
// cannot be made under Wine, where one user runs every process: the row of a process that is
// not there stands for it, refused by the same check before any handle moves.)
TEST_F(ShmLaneTest, TheServerTakesOnlyTheClientsSectionAndEventsOfTheirKinds) {
  ReportCapture reports;  // the refusals are reported, held back by the limiter
  struct Row {
    const char* name;
    std::function<void(detail::SegmentHandles*, std::vector<HANDLE>*)> spoil;
    std::uint32_t offered_bytes;
    detail::FrameKind answer;
  };
  const auto keep = [](std::vector<HANDLE>* made, HANDLE handle) {
    made->push_back(handle);
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(handle));
  };
  const Row rows[] = {
      {"the segment as made", [](detail::SegmentHandles*, std::vector<HANDLE>*) {},
       detail::kShmSegmentBytes, detail::FrameKind::kSegmentTaken},
      {"an offer that says another size", [](detail::SegmentHandles*, std::vector<HANDLE>*) {},
       4096, detail::FrameKind::kSegmentRefused},
      {"a section value that is not a handle of the client's",
       [](detail::SegmentHandles* handles, std::vector<HANDLE>*) { handles->section = 0x7ffc; },
       detail::kShmSegmentBytes, detail::FrameKind::kSegmentRefused},
      {"an event in place of the section",
       [&](detail::SegmentHandles* handles, std::vector<HANDLE>* made) {
         handles->section = keep(made, ::CreateEventW(nullptr, FALSE, FALSE, nullptr));
       },
       detail::kShmSegmentBytes, detail::FrameKind::kSegmentRefused},
      {"a section in place of an event",
       [&](detail::SegmentHandles* handles, std::vector<HANDLE>* made) {
         handles->events[1] = keep(made, ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr,
                                                              PAGE_READWRITE, 0, 4096, nullptr));
       },
       detail::kShmSegmentBytes, detail::FrameKind::kSegmentRefused},
      {"a manual-reset event",
       [&](detail::SegmentHandles* handles, std::vector<HANDLE>* made) {
         handles->events[3] = keep(made, ::CreateEventW(nullptr, TRUE, FALSE, nullptr));
       },
       detail::kShmSegmentBytes, detail::FrameKind::kSegmentRefused},
      {"a process that is not there",
       [](detail::SegmentHandles* handles, std::vector<HANDLE>*) { handles->pid = 0xFFFFFFF1u; },
       detail::kShmSegmentBytes, detail::FrameKind::kSegmentRefused},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string error;
    detail::SharedSegmentPtr segment = detail::CreateSegment(detail::kShmSegmentBytes, &error);
    ASSERT_TRUE(segment) << error;
    detail::SegmentHandles handles = detail::SegmentHandleValues(*segment);
    std::vector<HANDLE> made;
    row.spoil(&handles, &made);
    ExpectOfferAnsweredAndNothingKept(Endpoint(), tag_, segment.get(), row.offered_bytes,
                                      row.answer, &handles);
    for (HANDLE handle : made) ::CloseHandle(handle);
  }
}

#else
// A memory file of `size` bytes sealed with `seals`, as a peer might hand one over.
detail::SharedSegmentPtr MemoryFile(std::size_t size, int seals) {
  const int fd = ::memfd_create("test-segment", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  if (seals != 0) {
    EXPECT_EQ(::fcntl(fd, F_ADD_SEALS, seals), 0);
  }
  void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  EXPECT_NE(base, MAP_FAILED);
  return detail::SharedSegmentPtr(
      new detail::SharedSegment(fd, static_cast<unsigned char*>(base), size));
}

// The server takes only a segment it can map safely, and keeps no descriptor of one it refuses.
TEST_F(ShmLaneTest, TheServerTakesOnlyASealedSegmentOfItsSize) {
  ReportCapture reports;  // the refusals are reported, held back by the limiter
  constexpr int kAllSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
  struct Row {
    const char* name;
    std::size_t size;  // 0: no segment with the offer
    int seals;
    std::uint32_t offered_bytes;
    detail::FrameKind answer;
  };
  const Row rows[] = {
      {"a sealed segment of its size", detail::kShmSegmentBytes, kAllSeals,
       detail::kShmSegmentBytes, detail::FrameKind::kSegmentTaken},
      {"an offer with no segment", 0, 0, detail::kShmSegmentBytes,
       detail::FrameKind::kSegmentRefused},
      {"a segment that may shrink", detail::kShmSegmentBytes, F_SEAL_GROW | F_SEAL_SEAL,
       detail::kShmSegmentBytes, detail::FrameKind::kSegmentRefused},
      {"a segment of another size than the offer says", detail::kShmSegmentBytes * 2, kAllSeals,
       detail::kShmSegmentBytes, detail::FrameKind::kSegmentRefused},
      {"an offer that says another size", detail::kShmSegmentBytes, kAllSeals, 4096,
       detail::FrameKind::kSegmentRefused},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    detail::SharedSegmentPtr segment = row.size == 0 ? nullptr : MemoryFile(row.size, row.seals);
    ExpectOfferAnsweredAndNothingKept(Endpoint(), tag_, segment.get(), row.offered_bytes,
                                      row.answer);
  }
}

// A descriptor that comes with no offer is closed at once, and reported.
TEST_F(ShmLaneTest, ADescriptorWithNoOfferIsClosed) {
  ReportCapture reports;
  detail::SharedSegmentPtr segment = MemoryFile(detail::kShmSegmentBytes, 0);
  RawShmClient client(Endpoint(), tag_);
  const int before = OpenDescriptors();
  const Bytes ping = FrameBytes(detail::FrameKind::kPing, 4, {});
  std::string error;
  ASSERT_TRUE(
      detail::SendSegment(client.channel().socket(), *segment, ping.data(), ping.size(), &error))
      << error;
  EXPECT_EQ(client.Read().kind, detail::FrameKind::kPong);
  EXPECT_TRUE(reports.WaitFor("sent descriptors with no segment offer"));
  EXPECT_TRUE(Eventually([&] { return OpenDescriptors() <= before; }));
}
#endif

// Garbage a client writes into its request ring closes its connection with a report; the
// server goes on serving others.
TEST_F(ShmLaneTest, GarbageInTheRequestRingClosesTheClientsConnection) {
  for (const GarbageRow& row : kGarbageRows) {
    SCOPED_TRACE(row.name);
    ReportCapture reports;
    RawShmClient client(Endpoint(), tag_);
    detail::SharedSegmentPtr segment = client.OfferATakenSegment();
    ASSERT_TRUE(segment);
    Spoil(detail::SegmentBase(*segment), detail::ShmDirection::kToServer, row.garbage);
    ASSERT_TRUE(client.Ring());
    detail::SocketChannel::ReadStatus status;
    client.Read(&status);
    EXPECT_EQ(status, detail::SocketChannel::ReadStatus::kClosed);
    EXPECT_TRUE(reports.WaitFor("shared-memory segment"));
    {
      std::unique_ptr<detail::SocketTransport> other = ConnectTransport();
      ExpectEcho(*other, {1});
    }
    EXPECT_TRUE(Eventually([] { return detail::ShmSegmentsInUse() == 0; }));
  }
}

// A client that goes away while the server's thread waits on the ring for its next request
// releases that thread and the segment at once.
TEST_F(ShmLaneTest, AClientThatGoesAwayReleasesTheServersLane) {
  detail::SharedSegmentPtr segment;
  {
    RawShmClient client(Endpoint(), tag_);
    segment = client.OfferATakenSegment();
    ASSERT_TRUE(segment);
    EXPECT_EQ(detail::ShmSegmentsInUse(), 1);
    unsigned char* base = detail::SegmentBase(*segment);
    detail::ShmChannel ring(base, detail::ShmDirection::kToServer, std::chrono::microseconds(0));
    detail::FrameHeader header;
    header.kind = detail::FrameKind::kSerialRequest;
    header.tag = 1;
    const Bytes request = Concat({Int32Bytes(0), {7}});
    header.length = static_cast<std::uint32_t>(request.size());
    bool ring_owed = false;
    ASSERT_EQ(ring.Send(header, request.data(), Clock::now() + kDeadline, &ring_owed),
              detail::ShmChannel::Status::kDone);
    EXPECT_TRUE(ring_owed);  // the server's loop held the lane
    ASSERT_TRUE(client.Ring());
    std::vector<unsigned char> reply;
    ASSERT_EQ(ring.Receive(&header, &reply, Clock::now() + kDeadline),
              detail::ShmChannel::Status::kDone);
    EXPECT_EQ(header.kind, detail::FrameKind::kReply);
    EXPECT_EQ(reply, (std::vector<unsigned char>{7}));
  }  // gone, while the server's thread may still wait for the next request
  EXPECT_TRUE(Eventually([] { return detail::ShmSegmentsInUse() == 0; }));
}

// The segment the client offers next on `channel`, taken as a server takes it.
detail::SharedSegmentPtr ReceiveOffered(detail::SocketChannel& channel, std::string* error) {
#ifdef _WIN32
  detail::FrameHeader header;
  std::shared_ptr<ByteStream> payload;
  channel.SetReadDeadline(Clock::now() + kDeadline);
  detail::SegmentOffer offer;
  if (channel.ReadFrame(&header, &payload, error) != detail::SocketChannel::ReadStatus::kFrame ||
      header.kind != detail::FrameKind::kSegmentOffer ||
      !detail::DecodeSegmentOffer(payload->Data(), payload->Size(), &offer)) {
    *error += " (no offer came)";
    return nullptr;
  }
  return detail::TakeSegmentFrom(offer.handles.pid, offer.handles, detail::kShmSegmentBytes, error);
#else
  unsigned char offer[detail::kFrameHeaderSize + detail::kSegmentOfferBytes];
  return detail::ReceiveSegment(channel.socket(), detail::kShmSegmentBytes, offer, sizeof offer,
                                5000, error);
#endif
}

// A bare server that takes the client's segment and then misbehaves as a row says: it writes
// garbage into the reply ring, or goes away while the call waits.
class RawShmServer {
 public:
  enum class Then { kGarbage, kGoAway };
  RawShmServer(const std::string& path, Then then, Garbage garbage)
      : path_(path), endpoint_(detail::ListenAtEndpoint(path)) {
    EXPECT_TRUE(detail::MakeSocketPair(&wake_reader_, &wake_writer_));
    thread_ = std::thread([this, then, garbage] { Serve(then, garbage); });
  }
  ~RawShmServer() {
    detail::Wake(*wake_writer_);
    thread_.join();
    detail::RemoveEndpoint(path_, endpoint_.fileId);
  }

 private:
  void Serve(Then then, Garbage garbage) {
    detail::AcceptStatus status;
    std::string error;
    detail::SocketPtr socket =
        detail::AcceptOrWake(*endpoint_.socket, *wake_reader_, &status, &error);
    if (!socket || !AcceptedPeerPasses(*socket)) return;
    detail::SocketChannel channel(std::move(socket));
    detail::FrameHeader header;
    std::shared_ptr<ByteStream> payload;
    std::string problem;
    if (channel.ReadFrame(&header, &payload, &problem) !=
        detail::SocketChannel::ReadStatus::kFrame) {
      return;
    }
    // Runtime frames and lanes, no ticket: nothing joins, nobody pings.
    const Bytes welcome = detail::EncodeMarkedWelcome(false, detail::LaneTicket(), true);
    if (!channel.WriteFrame(detail::FrameKind::kWelcome, 0, welcome.data(), welcome.size())) return;
    detail::SharedSegmentPtr segment = ReceiveOffered(channel, &error);
    EXPECT_TRUE(segment) << error;
    if (!segment || !channel.WriteFrame(detail::FrameKind::kSegmentTaken, 0, nullptr, 0)) return;
    unsigned char* base = detail::SegmentBase(*segment);
    // The request comes into the ring; the client then waits for the answer.
    const auto end = Clock::now() + kDeadline;
    while (RequestRing(base).head.load() == 0 && Clock::now() < end) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    if (then == Then::kGarbage) {
      Spoil(base, detail::ShmDirection::kToClient, garbage);
      channel.WriteFrame(detail::FrameKind::kRing, 0, nullptr, 0);
      // Held open until the test ends: only the garbage may end the call.
      detail::WaitReadable(*wake_reader_, 10000);
    }
    // Else it goes away, socket and mapping, as a killed process does.
  }

  const std::string path_;
  detail::ListeningEndpoint endpoint_;
  detail::SocketPtr wake_reader_;
  detail::SocketPtr wake_writer_;
  std::thread thread_;
};

// A server that breaks the reply ring, or goes away while a call waits for its answer, ends
// the call with the lost-connection outcome at once; only garbage is reported.
TEST_F(ShmLaneTest, AClientFacingABrokenOrVanishedServerLosesTheConnection) {
  struct Row {
    const char* name;
    RawShmServer::Then then;
    Garbage garbage;
  };
  std::vector<Row> rows;
  for (const GarbageRow& garbage : kGarbageRows) {
    rows.push_back({garbage.name, RawShmServer::Then::kGarbage, garbage.garbage});
  }
  rows.push_back({"a server that goes away", RawShmServer::Then::kGoAway, Garbage::kNoFrame});
  int row_index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ReportCapture reports;
    const std::string path = Endpoint() + "-raw" + std::to_string(row_index++);
    RawShmServer server(path, row.then, row.garbage);
    std::unique_ptr<detail::SocketTransport> transport = ConnectTransport(path);
    const auto began = Clock::now();
    EXPECT_FALSE(transport->Call(*RootRequest({1}), true));
    EXPECT_LT(Clock::now() - began, kShmEventBound);
    EXPECT_EQ(transport->SharedMemoryLaneCountForTesting(), 1);
    // A server gone is no news; one that wrote garbage is.
    if (row.then == RawShmServer::Then::kGarbage) {
      EXPECT_TRUE(reports.WaitFor(" lost: "));
    } else {
      EXPECT_FALSE(reports.WaitFor(" lost: ", milliseconds(100)));
    }
    // Every later call ends at once, as for any lost connection.
    EXPECT_FALSE(transport->Call(*RootRequest({2}), true));
  }
}

}  // namespace
}  // namespace tavk_test
