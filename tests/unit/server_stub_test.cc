// ServerStub: the three methods with the exact runtime calls around them, the unsupported
// method, and the reference count arithmetic.
#include "server_stub.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>

#include "mock_connection_handler.h"
#include "recording_error_server.h"
#include "report_capture.h"
#include "tavkscannererror/interface_brokers.h"
#include "unit_doubles.h"
#include "zolv2/stream_error.h"

namespace {

using qel::iface::tavkscannererror::InterfaceBrokers;
using qel::iface::tavkscannererror::MakeInterfaceBrokers;
using qel::iface::tavkscannererror::ServerStub;
using qel::proglibs::zolv2::ByteStream;
using qel::proglibs::zolv2::IStub;
using tavk_test::Bytes;
using tavk_test::Concat;
using tavk_test::Int32Bytes;
using tavk_test::IsFatalReport;
using tavk_test::MockConnectionHandler;
using tavk_test::MockServer;
using tavk_test::StreamOf;
using tavk_test::WrittenBytes;
using testing::_;
using testing::ElementsAre;
using testing::InSequence;
using testing::Return;
using testing::StrictMock;

// A request as the stub receives it: the object id already taken off.
std::shared_ptr<ByteStream> Request(unsigned char module, int method, const Bytes& args = {}) {
  // The module id takes one byte and the method number four; the arguments follow directly.
  return StreamOf(Concat({{module}, Int32Bytes(method), args}));
}

// Handler and implementation are both strict mocks, so each test lists every call the stub may
// make and anything else fails.
class ServerStubTest : public testing::Test {
 protected:
  ServerStubTest() {
    // The stub asks for its module id while it is constructed, so this must be expected before
    // stub_ is made.
    EXPECT_CALL(*handler_, GetModuleId(std::string("tavkscannererror"))).WillOnce(Return(4));
    stub_ = std::make_shared<ServerStub>(&identity_marker_, 3, handler_, brokers_, server_);
    testing::Mock::VerifyAndClearExpectations(handler_.get());
  }

  // The report is compared with its source line number as well, so moving the reporting statement
  // in the stub means updating the number passed here.
  void ExpectOneFatal(const std::string& text, int line, const std::string& function) {
    EXPECT_THAT(reports_.Fatals(),
                ElementsAre(IsFatalReport(
                    {11504, "TAVKSCANNERERROR", "tavkscannererrorstub", line, function, text})));
  }

  tavk_test::ReportCapture reports_;
  // Only its address is used, as the identity that the runtime passes when it makes a stub.
  int identity_marker_ = 0;
  std::shared_ptr<StrictMock<MockConnectionHandler>> handler_ =
      std::make_shared<StrictMock<MockConnectionHandler>>();
  std::shared_ptr<InterfaceBrokers> brokers_ = MakeInterfaceBrokers();
  std::shared_ptr<StrictMock<MockServer>> server_ = std::make_shared<StrictMock<MockServer>>();
  // Declared last because the constructor builds it from the members above, which must exist by
  // then.
  std::shared_ptr<ServerStub> stub_;
};

TEST_F(ServerStubTest, RootRequestAnswersTheServerReferenceAndTheServersVersion) {
  // Both module ids differ from the 4 the handler gave the stub, and the request is answered all
  // the same: method 0 is handled whatever module the request names.
  for (unsigned char module : {0x00, 0xFF}) {
    SCOPED_TRACE(static_cast<int>(module));
    auto request = Request(module, 0);
    auto reply = std::make_shared<ByteStream>(14);
    {
      InSequence in_order;
      // 14 bytes: 4 for the reference, 4 for the length of the text and 6 for the characters of
      // "18.0.0".
      EXPECT_CALL(*handler_, Allocate(4 + 4 + 6)).WillOnce(Return(reply));
      EXPECT_CALL(*handler_, Free(request));
      EXPECT_CALL(*handler_, IsServer()).WillOnce(Return(true));
      EXPECT_CALL(*handler_, GetOrCreateStub(server_.get(), std::string("Server"), _))
          .WillOnce(Return(stub_));
    }
    EXPECT_EQ(stub_->Receive(request, handler_), reply);
    EXPECT_EQ(WrittenBytes(*reply), Concat({Int32Bytes(3), tavk_test::TextBytes("18.0.0")}));
    // Also drops the copy of stub_ kept in the Return action, which would otherwise hold on to the
    // stub and what it owns.
    testing::Mock::VerifyAndClearExpectations(handler_.get());
  }
  EXPECT_TRUE(reports_.Fatals().empty());
}

// The stub does not lower its own count here; it passes itself and the count 3 to the runtime. The
// answer is a stream of zero bytes, which is different from the null answer to an unsupported
// method.
TEST_F(ServerStubTest, ReleaseHandsTheCountToTheRuntimeAndAnswersAnEmptyReply) {
  auto request = Request(4, 1, Int32Bytes(3));
  auto reply = std::make_shared<ByteStream>(0);
  {
    InSequence in_order;
    // Matched by address: a shared copy in the expectation would keep the mock alive.
    IStub* const self = stub_.get();
    EXPECT_CALL(*handler_, DecreaseStubReferenceCount(
                               testing::Truly([self](const std::shared_ptr<IStub>& stub) {
                                 return stub.get() == self;
                               }),
                               3, std::string("Server")));
    EXPECT_CALL(*handler_, Allocate(0)).WillOnce(Return(reply));
    EXPECT_CALL(*handler_, Free(request));
  }
  EXPECT_EQ(stub_->Receive(request, handler_), reply);
}

// The stub has to pass a shared pointer to itself to the runtime. An object on the stack has no
// owner to share with, so shared_from_this throws, both through Receive and on a direct call.
TEST_F(ServerStubTest, ReleaseOnAStubNoSharedPointerOwnsThrowsBadWeakPtr) {
  EXPECT_CALL(*handler_, GetModuleId(_)).WillOnce(Return(4));
  ServerStub unowned(&identity_marker_, 8, handler_, brokers_, server_);
  // Nothing is released, allocated or freed (strict mock).
  EXPECT_THROW(unowned.Receive(Request(4, 1, Int32Bytes(1)), handler_), std::bad_weak_ptr);
  EXPECT_THROW(unowned.ReleaseReferences(1), std::bad_weak_ptr);
}

TEST_F(ServerStubTest, GetFreesTheRequestBeforeCallingTheImplementation) {
  auto error_server = std::make_shared<tavk_test::RecordingErrorServer>();
  auto request = Request(4, 2);
  auto reply = std::make_shared<ByteStream>(4);
  {
    InSequence in_order;
    // The request goes back before the implementation runs, so a long call does not keep its
    // buffer; the stub must have read all it needs from it by then.
    EXPECT_CALL(*handler_, Free(request));
    EXPECT_CALL(*server_, get()).WillOnce(Return(error_server));
    EXPECT_CALL(*handler_, Allocate(4)).WillOnce(Return(reply));
    EXPECT_CALL(*handler_, IsServer()).WillOnce(Return(true));
    EXPECT_CALL(*handler_, GetOrCreateStub(error_server.get(), std::string("ErrorServer"), _))
        .WillOnce(Return(std::make_shared<tavk_test::FakeStub>(11)));
  }
  EXPECT_EQ(stub_->Receive(request, handler_), reply);
  // Written by the base module's marshaller, which found its broker in the record.
  EXPECT_EQ(WrittenBytes(*reply), Int32Bytes(11));
}

// No IsServer or GetOrCreateStub is expected, so the strict mock also shows that an empty result
// is written as -1 without asking the runtime.
TEST_F(ServerStubTest, GetOfAnEmptyResultOrWithoutImplementationAnswersTheEmptyReference) {
  EXPECT_CALL(*handler_, GetModuleId(_)).WillOnce(Return(4));
  auto no_implementation =
      std::make_shared<ServerStub>(&identity_marker_, 9, handler_, brokers_, nullptr);
  // Serves the first stub only; the one without an implementation must answer without a call, and
  // a second get() would break this expectation.
  EXPECT_CALL(*server_, get()).WillOnce(Return(nullptr));
  for (const auto& stub : {stub_, no_implementation}) {
    SCOPED_TRACE(stub->GetId());
    auto request = Request(4, 2);
    auto reply = std::make_shared<ByteStream>(4);
    EXPECT_CALL(*handler_, Free(request));
    EXPECT_CALL(*handler_, Allocate(4)).WillOnce(Return(reply));
    EXPECT_EQ(stub->Receive(request, handler_), reply);
    EXPECT_EQ(WrittenBytes(*reply), Int32Bytes(-1));
    testing::Mock::VerifyAndClearExpectations(handler_.get());
  }
}

// 0, 1 and 2 are the methods that exist, so 3 is the first number past them, while -1 and INT_MAX
// cover both ends. The null answer is the only sign to the handler, beside the report.
TEST_F(ServerStubTest, UnsupportedMethodIsReportedAndAnsweredWithNothing) {
  for (int method : {7, 3, -1, INT_MAX}) {
    SCOPED_TRACE(method);
    reports_.Clear();
    auto request = Request(4, method);
    // No implementation call and no allocation (strict mocks); the request is given back.
    EXPECT_CALL(*handler_, Free(request));
    EXPECT_EQ(stub_->Receive(request, handler_), nullptr);
    ExpectOneFatal("Unsupported method", 103, "qel::iface::tavkscannererror::ServerStub::Receive");
    testing::Mock::VerifyAndClearExpectations(handler_.get());
  }
}

// A new stub counts 1, so the result is 1 + increases - decrease: 1 + 2 - 3 = 0. Going below zero
// is carried out and reported, as in 1 - 2 = -1, whereas a negative argument is reported and
// leaves the count at 1.
TEST_F(ServerStubTest, DecreaseReferenceCountArithmetic) {
  const char kFunction[] = "qel::iface::tavkscannererror::ServerStub::DecreaseReferenceCount";
  const struct {
    const char* name;
    int increases;
    int decrease;
    int left;
    bool reported;
  } cases[] = {
      {"one of one", 0, 1, 0, false},
      {"three of three", 2, 3, 0, false},
      {"nothing", 0, 0, 1, false},
      {"two of one", 0, 2, -1, true},
      {"negative count refused", 0, -1, 1, true},
      {"most negative count refused", 0, INT_MIN, 1, true},
      {"largest count", 0, INT_MAX, 1 - INT_MAX, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reports_.Clear();
    // Each case makes a new stub so that the count starts at 1 again, and each construction asks
    // for the module id once more.
    EXPECT_CALL(*handler_, GetModuleId(_)).WillOnce(Return(4));
    auto stub = std::make_shared<ServerStub>(&identity_marker_, 5, handler_, brokers_, server_);
    for (int i = 0; i < c.increases; ++i) stub->IncreaseReferenceCount();
    EXPECT_EQ(stub->DecreaseReferenceCount(c.decrease), c.left);
    if (c.reported) {
      ExpectOneFatal("Negative reference count", 121, kFunction);
    } else {
      EXPECT_TRUE(reports_.Fatals().empty());
    }
  }
}

// The count stops at INT_MAX rather than wrap to a negative count, which would let the
// implementation go: the increases past it are dropped, and the decreases count down from it.
TEST_F(ServerStubTest, IncreaseStopsAtTheTopOfTheIntRange) {
  const struct {
    const char* name;
    int start;
    int increases;
    int expected;
  } cases[] = {
      {"up to the top", INT_MAX - 1, 1, INT_MAX},
      {"past the top", INT_MAX - 1, 3, INT_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reports_.Clear();
    // The same stub serves both cases, so the start is set anew; reaching it by single increases
    // would take about two billion calls.
    stub_->SetReferenceCountForTesting(c.start);
    for (int i = 0; i < c.increases; ++i) stub_->IncreaseReferenceCount();
    // A decrease by 0 changes nothing and so reads the current count. From INT_MAX - 1, the first
    // of three increases reaches INT_MAX and the other two are dropped.
    EXPECT_EQ(stub_->DecreaseReferenceCount(0), c.expected);
    // INT_MAX - INT_MAX is 0, which is not negative, so no report is made.
    EXPECT_EQ(stub_->DecreaseReferenceCount(INT_MAX), c.expected - INT_MAX);
    EXPECT_TRUE(reports_.Fatals().empty());
  }
}

TEST_F(ServerStubTest, DecreaseBelowTheIntRangeClampsWithoutOverflow) {
  EXPECT_EQ(stub_->DecreaseReferenceCount(2), -1);
  // -1 - INT_MAX is exactly INT_MIN and still fits.
  EXPECT_EQ(stub_->DecreaseReferenceCount(INT_MAX), INT_MIN);
  // This one would go below the range, which is undefined for signed integers; the count stays at
  // INT_MIN, and the call is reported like the two before it.
  EXPECT_EQ(stub_->DecreaseReferenceCount(INT_MAX), INT_MIN);
  EXPECT_EQ(reports_.FatalsWithText("Negative reference count").size(), 3u);
}

// The last case has a complete method number but only two of the four bytes of the count. The stub
// must therefore read the count before it hands anything to the runtime.
TEST_F(ServerStubTest, ShortRequestThrowsStreamErrorBeforeActing) {
  const struct {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"empty", {}},
      {"module id only", {0x04}},
      {"method cut short", {0x04, 0x01, 0x00, 0x00}},
      {"release without its count", Concat({{0x04}, Int32Bytes(1), {0x03, 0x00}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Nothing released, allocated or freed, no implementation called (strict mocks).
    EXPECT_THROW(stub_->Receive(StreamOf(c.bytes), handler_), qel::proglibs::zolv2::StreamError);
  }
}

// The argument has no influence on the answer, and the strict mocks show that neither the runtime
// nor the implementation is asked.
TEST_F(ServerStubTest, IsAliveForAnyArgument) {
  for (int cookie : {0, 1, -1, INT_MIN, INT_MAX}) EXPECT_TRUE(stub_->IsAlive(cookie));
}

}  // namespace
