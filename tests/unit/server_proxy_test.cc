// ServerProxy against a recording connection handler: the exact runtime calls of get() and of
// the Release that the destructor sends, in order, and the faults on the way.
#include "server_proxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "mock_connection_handler.h"
#include "module_reports.h"
#include "report_capture.h"
#include "tavkscannererror/interface_brokers.h"
#include "unit_doubles.h"

namespace {

using qel::iface::tavkscannererror::MakeInterfaceBrokers;
using qel::iface::tavkscannererror::ServerProxy;
using qel::proglibs::zolv2::ByteStream;
using tavk_test::Bytes;
using tavk_test::Concat;
using tavk_test::Int32Bytes;
using tavk_test::IsFatalReport;
using tavk_test::LostConnectionDuringGet;
using tavk_test::MockConnectionHandler;
using tavk_test::RecordRequestAndReply;
using tavk_test::StreamOf;
using testing::_;
using testing::ElementsAre;
using testing::InSequence;
using testing::Return;
using testing::StrictMock;

// The strict mock fails on any call that was not announced. Since a proxy calls the handler when
// it is created and again when it is destroyed, each test has to expect both, which is what the
// two helpers are for.
class ServerProxyTest : public testing::Test {
 protected:
  // A proxy for object `id` on a handler that gives the module `module_id`.
  std::shared_ptr<ServerProxy> MakeProxy(int id, unsigned char module_id) {
    // The constructor asks for the module id once. The expectation is checked and cleared right
    // away, so a later GetModuleId call would fail the test.
    EXPECT_CALL(*handler_, GetModuleId(std::string("tavkscannererror")))
        .WillOnce(Return(module_id));
    auto proxy = std::make_shared<ServerProxy>(id, handler_, MakeInterfaceBrokers());
    testing::Mock::VerifyAndClearExpectations(handler_.get());
    return proxy;
  }

  // Drops the last reference to `proxy` (object `id`), expecting the four calls of a release
  // in order, with `reply` as the handler's answer; returns the request's bytes.
  Bytes DestroyAndRecordRelease(std::shared_ptr<ServerProxy> proxy, int id,
                                std::shared_ptr<ByteStream> reply) {
    Bytes sent;
    {
      // The sequence applies to expectations created while this object lives. The order is still
      // enforced after the block ends, when the destructor makes the calls.
      InSequence in_order;
      // 13 bytes: object id 4, module id 1, method number 4 and count 4.
      auto request = std::make_shared<ByteStream>(13);
      EXPECT_CALL(*handler_, Allocate(13)).WillOnce(Return(request));
      EXPECT_CALL(*handler_, Send(request, true)).WillOnce(RecordRequestAndReply(&sent, reply));
      EXPECT_CALL(*handler_, Free(reply));
      EXPECT_CALL(*handler_, RemoveProxy(id));
    }
    // Runs the destructor only if this was the last reference, so callers must move their pointer
    // in. The Send action fills `sent` during this statement, before it is returned.
    proxy.reset();
    return sent;
  }

  // Shared with each proxy, which takes the handler at construction and still needs it in its
  // destructor.
  std::shared_ptr<StrictMock<MockConnectionHandler>> handler_ =
      std::make_shared<StrictMock<MockConnectionHandler>>();
  tavk_test::ReportCapture reports_;
};

TEST_F(ServerProxyTest, GetSendsOneRequestAndDecodesTheReplyWithTheBaseModule) {
  auto proxy = MakeProxy(7, 0x2A);
  EXPECT_EQ(proxy->GetId(), 7);
  EXPECT_EQ(proxy->GetConnectionHandler(), handler_);

  auto error_server = std::make_shared<tavk_test::FakeErrorServerProxy>(12);
  // 9 bytes: object id 4, module id 1 and method number 4, as get() has no arguments.
  auto request = std::make_shared<ByteStream>(9);
  auto reply = StreamOf(Int32Bytes(12));
  Bytes sent;
  // Starts at a value the 4-byte reply cannot produce, so a 0 later on must have been set by the
  // Free action.
  unsigned unread_at_free = 99;
  {
    InSequence in_order;
    EXPECT_CALL(*handler_, Allocate(9)).WillOnce(Return(request));
    EXPECT_CALL(*handler_, Send(request, true)).WillOnce(RecordRequestAndReply(&sent, reply));
    EXPECT_CALL(*handler_, IsServer()).WillOnce(Return(false));
    EXPECT_CALL(*handler_, GetOrCreateProxy(12, _)).WillOnce(Return(error_server));
    // Looks at the reply at the moment it is given back: nothing unread means that decoding was
    // finished by then. Freeing first would leave 4 bytes.
    EXPECT_CALL(*handler_, Free(reply)).WillOnce([&](std::shared_ptr<ByteStream> stream) {
      unread_at_free = stream->Unread();
    });
  }
  EXPECT_EQ(proxy->get(), error_server);
  // Reads as id 7, module 0x2A and method 2, with the integers starting at their lowest byte.
  EXPECT_EQ(sent, (Bytes{0x07, 0x00, 0x00, 0x00, 0x2A, 0x02, 0x00, 0x00, 0x00}));
  EXPECT_EQ(unread_at_free, 0u);
  testing::Mock::VerifyAndClearExpectations(handler_.get());

  // Method 1 is the release, and its last integer is the count: 1 for a proxy whose count was not
  // increased.
  EXPECT_EQ(DestroyAndRecordRelease(std::move(proxy), 7, std::make_shared<ByteStream>(0)),
            Concat({Int32Bytes(7), {0x2A}, Int32Bytes(1), Int32Bytes(1)}));
  EXPECT_TRUE(reports_.Fatals().empty());
}

// A new proxy counts 1, so ten increases give one Release with the count 11, not eleven requests.
// The stub on the other side can then drop the whole amount in one step.
TEST_F(ServerProxyTest, DestructionReleasesTheWholeCountOnceThenLeavesTheTable) {
  for (int increases : {0, 1, 2, 10}) {
    SCOPED_TRACE(increases);
    auto proxy = MakeProxy(7, 0);
    for (int i = 0; i < increases; ++i) proxy->IncreaseReferenceCount();
    EXPECT_EQ(DestroyAndRecordRelease(std::move(proxy), 7, std::make_shared<ByteStream>(0)),
              Concat({Int32Bytes(7), {0x00}, Int32Bytes(1), Int32Bytes(1 + increases)}));
    testing::Mock::VerifyAndClearExpectations(handler_.get());
  }
}

// A null reply is still passed to Free, and RemoveProxy still follows. The check covers reports of
// every severity, unlike get(), where a lost connection is reported as fatal.
TEST_F(ServerProxyTest, ReleaseOnALostConnectionStillFreesAndLeavesTheTableQuietly) {
  auto proxy = MakeProxy(3, 1);
  EXPECT_EQ(DestroyAndRecordRelease(std::move(proxy), 3, nullptr).size(), 13u);
  EXPECT_TRUE(reports_.Records().empty());
}

// Destructors are noexcept unless declared otherwise, so an exception that got out of this one
// would end the process instead of reaching the caller. The proxy has to catch it itself.
TEST_F(ServerProxyTest, DestructorSurvivesAThrowingSend) {
  auto proxy = MakeProxy(3, 1);
  {
    InSequence in_order;
    EXPECT_CALL(*handler_, Allocate(13));
    EXPECT_CALL(*handler_, Send(_, true))
        .WillOnce([](std::shared_ptr<ByteStream>, bool) -> std::shared_ptr<ByteStream> {
          throw std::runtime_error("transport broke");
        });
    // The steps after the failed one are skipped: no Free, no RemoveProxy (strict mock).
  }
  EXPECT_NO_THROW(proxy.reset());
}

// A null reply gives one fatal report and an empty result, and the proxy stays usable: its
// destruction afterwards still sends a full release.
TEST_F(ServerProxyTest, LostConnectionDuringGetIsReportedAndNothingIsRead) {
  auto proxy = MakeProxy(7, 0);
  {
    InSequence in_order;
    EXPECT_CALL(*handler_, Allocate(9));
    EXPECT_CALL(*handler_, Send(_, true)).WillOnce(Return(nullptr));
    // The empty reply goes back as Send gave it; no IsServer, no proxy lookup (strict mock).
    EXPECT_CALL(*handler_, Free(std::shared_ptr<ByteStream>()));
  }
  EXPECT_EQ(proxy->get(), nullptr);

  EXPECT_THAT(reports_.Fatals(), ElementsAre(IsFatalReport(LostConnectionDuringGet())));
  testing::Mock::VerifyAndClearExpectations(handler_.get());

  EXPECT_EQ(DestroyAndRecordRelease(std::move(proxy), 7, nullptr).size(), 13u);
}

// Here, in contrast to the destructor, the exception passes through. Free is skipped because there
// is no reply to give back.
TEST_F(ServerProxyTest, ExceptionFromSendInGetReachesTheCaller) {
  auto proxy = MakeProxy(7, 0);
  EXPECT_CALL(*handler_, Allocate(9));
  EXPECT_CALL(*handler_, Send(_, true))
      .WillOnce([](std::shared_ptr<ByteStream>, bool) -> std::shared_ptr<ByteStream> {
        throw std::runtime_error("transport broke");
      });
  EXPECT_THROW(proxy->get(), std::runtime_error);
  testing::Mock::VerifyAndClearExpectations(handler_.get());
  EXPECT_EQ(DestroyAndRecordRelease(std::move(proxy), 7, nullptr).size(), 13u);
}

// 4 threads with 1000 increases each, plus the initial 1, must be released as 4001. An increase
// that was not atomic could lose updates and send a smaller count, leaving references behind at
// the other side.
TEST_F(ServerProxyTest, ConcurrentIncreasesAreAllReleased) {
  auto proxy = MakeProxy(5, 0);
  constexpr int kThreads = 4;
  constexpr int kIncreases = 1000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&proxy] {
      for (int i = 0; i < kIncreases; ++i) proxy->IncreaseReferenceCount();
    });
  }
  // All threads use the local `proxy` by reference, so they must be finished before it is moved
  // from.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(DestroyAndRecordRelease(std::move(proxy), 5, std::make_shared<ByteStream>(0)),
            Concat({Int32Bytes(5), {0x00}, Int32Bytes(1), Int32Bytes(1 + kThreads * kIncreases)}));
}

}  // namespace
