// ServerMarshaller on both sides of a connection: what it asks the runtime for, what it writes
// and reads, and which broker makes the objects that stand for references.
#include "tavkscannererror/server_marshaller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "mock_connection_handler.h"
#include "report_capture.h"
#include "server_proxy.h"
#include "server_stub.h"
#include "unit_doubles.h"
#include "zolv2/stream_error.h"

namespace {

using qel::iface::tavkscannererror::InterfaceBrokers;
using qel::iface::tavkscannererror::IServer;
using qel::iface::tavkscannererror::MakeInterfaceBrokers;
using qel::iface::tavkscannererror::ServerMarshaller;
using qel::iface::tavkscannererror::ServerProxy;
using qel::iface::tavkscannererror::ServerStub;
using qel::proglibs::zolv2::ByteStream;
using qel::proglibs::zolv2::IProxy;
using qel::proglibs::zolv2::IStub;
using qel::proglibs::zolv2::StreamError;
using qel::proglibs::zolv2::StubFactory;
using tavk_test::Bytes;
using tavk_test::Concat;
using tavk_test::FakeStub;
using tavk_test::Int32Bytes;
using tavk_test::IsFatalReport;
using tavk_test::MockConnectionHandler;
using tavk_test::RecordingBroker;
using tavk_test::StreamOf;
using tavk_test::WrittenBytes;
using testing::_;
using testing::ElementsAre;
using testing::NiceMock;
using testing::Return;

// The fixture plays the runtime with a mock connection handler and the broker with a recording
// one, so a test sees both what the marshaller asks for and who builds the object. Tests of the
// client side set nothing for IsServer and rely on the mock answering false; tests of the server
// side switch it to true first.
class ServerMarshallerTest : public testing::Test {
 protected:
  // Runs before each test, so call records and the instance set on the broker do not leak from one
  // test into the next.
  void SetUp() override { brokers_ = tavk_test::MakeRecordingBrokers(&broker_); }

  // The one "Failed to decode Server" report expected after a failed decode.
  void ExpectDecodeFailureReport() {
    // ElementsAre accepts exactly one fatal report with these fields. A loop that decodes several
    // times must therefore clear the capture before each round, or the second round would see two
    // reports.
    EXPECT_THAT(
        reports_.Fatals(),
        ElementsAre(IsFatalReport({11504, "TAVKSCANNERERROR", "tavkscannererrormarshaller", 64,
                                   "qel::iface::tavkscannererror::ServerMarshaller::Decode",
                                   "Failed to decode Server"})));
  }

  tavk_test::ReportCapture reports_;
  // The nice mock lets calls without an expectation pass silently, such as those a ServerProxy
  // makes when it is created and destroyed. A call that must not happen therefore needs an
  // explicit Times(0).
  std::shared_ptr<NiceMock<MockConnectionHandler>> handler_ =
      std::make_shared<NiceMock<MockConnectionHandler>>();
  // A plain pointer used to look into the recording broker; it does not keep the broker alive, so
  // it must not be used after the record has dropped its broker.
  RecordingBroker* broker_ = nullptr;
  std::shared_ptr<InterfaceBrokers> brokers_;
};

// The size is that of the int32 id on the wire, so an empty reference takes as much room as a real
// one: it is written as the id -1.
TEST_F(ServerMarshallerTest, SizeOfIsAlwaysFour) {
  EXPECT_EQ(ServerMarshaller::SizeOf(nullptr), 4);
  EXPECT_EQ(ServerMarshaller::SizeOf(std::make_shared<tavk_test::MockServer>()), 4);
}

TEST_F(ServerMarshallerTest, ServerSideEncodeWritesTheIdOfTheStubTheRuntimeHandsOut) {
  ON_CALL(*handler_, IsServer()).WillByDefault(Return(true));
  // The larger ids show the byte order: 258 is 0x0102 and goes out as 02 01 00 00, while
  // 0x01020304 has four different bytes, so any swapped pair would show.
  for (int stub_id : {5, 258, 0x01020304}) {
    SCOPED_TRACE(stub_id);
    auto server = std::make_shared<tavk_test::MockServer>();
    StubFactory factory;
    // The action keeps the factory instead of calling it, so that the test can run it later with
    // arguments of its own.
    EXPECT_CALL(*handler_, GetOrCreateStub(server.get(), std::string("Server"), _))
        .WillOnce([&](void*, const std::string&, StubFactory given) {
          factory = std::move(given);
          return std::make_shared<FakeStub>(stub_id);
        });
    auto stream = std::make_shared<ByteStream>(ServerMarshaller::SizeOf(server));
    ServerMarshaller::Encode(stream, server, handler_, brokers_);
    EXPECT_EQ(WrittenBytes(*stream), Int32Bytes(stub_id));
    // Checks and drops this round's expectation, whose action refers to locals of the loop body.
    // The IsServer default set with ON_CALL survives this call and still holds in the next round.
    testing::Mock::VerifyAndClearExpectations(handler_.get());

    // The factory handed to the runtime makes a ServerStub through the record's broker, for
    // the encoded server, with what the runtime passes; and it can be called again.
    ASSERT_TRUE(factory);
    // Only the address matters. It differs from the address of the server, so the check on
    // call.identity tells the identity passed by the runtime from the encoded object.
    int marker = 0;
    // Running the factory twice shows that it still holds the server and the record after its
    // first use; one that moved them out would fail in the round with id 10. Neither id equals a
    // stub id used above, so the id must come from the argument.
    for (int id : {9, 10}) {
      // Leaves only this round's call in the list, so that the size check and index 0 refer to it.
      broker_->stub_calls.clear();
      std::shared_ptr<IStub> stub = factory(&marker, id, handler_);
      ASSERT_EQ(broker_->stub_calls.size(), 1u);
      const auto& call = broker_->stub_calls[0];
      EXPECT_EQ(call.identity, &marker);
      EXPECT_EQ(call.id, id);
      EXPECT_EQ(call.handler, handler_.get());
      EXPECT_EQ(call.brokers, brokers_.get());
      EXPECT_EQ(call.server, server.get());
      auto server_stub = std::dynamic_pointer_cast<ServerStub>(stub);
      ASSERT_NE(server_stub, nullptr);
      EXPECT_EQ(server_stub->GetId(), id);
      EXPECT_EQ(server_stub->GetImplementation(), server);
    }
  }
}

// All four cases end in FF FF FF FF, the int32 -1. The runtime is asked in just one of them: on
// the server side with a real object. A client has no stub to offer for a local object, so that
// case gets the empty reference too.
TEST_F(ServerMarshallerTest, EncodeOfAReferenceWithoutAnIdWritesMinusOneWithoutLookingItUp) {
  auto local = std::make_shared<tavk_test::MockServer>();
  const struct {
    const char* name;
    bool server_side;
    std::shared_ptr<IServer> server;
    bool stub_lookup;  // whether the runtime is asked (and answers with no stub)
  } cases[] = {
      {"empty, server side", true, nullptr, false},
      {"no stub handed out, server side", true, local, true},
      {"empty, client side", false, nullptr, false},
      {"local object, client side", false, local, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ON_CALL(*handler_, IsServer()).WillByDefault(Return(c.server_side));
    if (c.stub_lookup) {
      EXPECT_CALL(*handler_, GetOrCreateStub(_, _, _)).WillOnce(Return(nullptr));
    } else {
      // Times(0) is what makes a stray lookup fail here, since the nice mock would otherwise
      // accept it.
      EXPECT_CALL(*handler_, GetOrCreateStub(_, _, _)).Times(0);
    }
    auto stream = std::make_shared<ByteStream>(ServerMarshaller::SizeOf(c.server));
    ServerMarshaller::Encode(stream, c.server, handler_, brokers_);
    EXPECT_EQ(WrittenBytes(*stream), Int32Bytes(-1));
    testing::Mock::VerifyAndClearExpectations(handler_.get());
  }
}

// A proxy already carries the id of the remote object, so encoding copies 42 from it and the other
// side can find its own stub again.
TEST_F(ServerMarshallerTest, ClientSideEncodeWritesTheProxyIdAndAsksForNoStub) {
  auto proxy = std::make_shared<ServerProxy>(42, handler_, brokers_);
  EXPECT_CALL(*handler_, GetOrCreateStub(_, _, _)).Times(0);
  auto stream = std::make_shared<ByteStream>(4);
  ServerMarshaller::Encode(stream, proxy, handler_, brokers_);
  EXPECT_EQ(WrittenBytes(*stream), Int32Bytes(42));
}

TEST_F(ServerMarshallerTest, ClientSideDecodeMakesTheProxyThroughTheRecordsBroker) {
  // The extra byte 0xEE follows the reference; it must still be unread afterwards, which shows
  // that decoding leaves the next value in the stream alone.
  auto stream = StreamOf(Concat({Int32Bytes(7), {0xEE}}));
  EXPECT_CALL(*handler_, GetOrCreateProxy(7, _));  // default action: calls the factory
  std::shared_ptr<IServer> server = ServerMarshaller::Decode(stream, handler_, brokers_);
  EXPECT_EQ(stream->Unread(), 1u);  // exactly the 4 bytes of the reference
  auto proxy = std::dynamic_pointer_cast<ServerProxy>(server);
  ASSERT_NE(proxy, nullptr);
  EXPECT_EQ(proxy->GetId(), 7);
  EXPECT_EQ(proxy->GetConnectionHandler(), handler_);
  // The single recorded call ties the proxy to the broker of the record passed to Decode, and that
  // same record is handed on to the new proxy.
  ASSERT_EQ(broker_->proxy_calls.size(), 1u);
  EXPECT_EQ(broker_->proxy_calls[0].id, 7);
  EXPECT_EQ(broker_->proxy_calls[0].handler, handler_.get());
  EXPECT_EQ(broker_->proxy_calls[0].brokers, brokers_.get());
  EXPECT_TRUE(reports_.Fatals().empty());
}

// The runtime answers with a proxy it holds and does not run the factory, so the result is the
// same object and the broker is not asked for a second one.
TEST_F(ServerMarshallerTest, ClientSideDecodeReturnsTheProxyTheConnectionAlreadyHolds) {
  auto held = std::make_shared<ServerProxy>(7, handler_, brokers_);
  EXPECT_CALL(*handler_, GetOrCreateProxy(7, _)).WillOnce(Return(held));
  EXPECT_EQ(ServerMarshaller::Decode(StreamOf(Int32Bytes(7)), handler_, brokers_), held);
  EXPECT_TRUE(broker_->proxy_calls.empty());
}

// Three ways to get nothing: the id -1, which is refused before any lookup, a lookup that finds
// nothing, and a proxy that does not implement IServer. Each gives one report and an empty
// pointer, not an exception.
TEST_F(ServerMarshallerTest, ClientSideDecodeFailuresReportAndGiveEmpty) {
  const struct {
    const char* name;
    int id;
    std::shared_ptr<IProxy> handed_out;
    bool asks_runtime;
  } cases[] = {
      {"the empty reference", -1, nullptr, false},
      {"no proxy handed out", 7, nullptr, true},
      {"a proxy of another interface", 7, std::make_shared<tavk_test::ForeignProxy>(7), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the report of the previous case would still be there and the check for exactly
    // one would fail.
    reports_.Clear();
    if (c.asks_runtime) {
      EXPECT_CALL(*handler_, GetOrCreateProxy(c.id, _)).WillOnce(Return(c.handed_out));
    } else {
      EXPECT_CALL(*handler_, GetOrCreateProxy(_, _)).Times(0);
    }
    auto stream = StreamOf(Int32Bytes(c.id));
    EXPECT_EQ(ServerMarshaller::Decode(stream, handler_, brokers_), nullptr);
    // The four bytes are consumed even when decoding fails, so the position in the stream does not
    // depend on the outcome.
    EXPECT_EQ(stream->Unread(), 0u);
    ExpectDecodeFailureReport();
    testing::Mock::VerifyAndClearExpectations(handler_.get());
  }
}

// On the server side an incoming id names one of its own stubs: GetStub(3) finds it, and the
// broker is asked once for the implementation behind it. The caller gets the original object and
// no proxy is made.
TEST_F(ServerMarshallerTest, ServerSideDecodeGivesTheImplementationBehindTheStub) {
  ON_CALL(*handler_, IsServer()).WillByDefault(Return(true));
  auto server = std::make_shared<tavk_test::MockServer>();
  std::shared_ptr<IStub> stub =
      brokers_->broker->makeServerStub(server.get(), 3, handler_, brokers_, server);
  EXPECT_CALL(*handler_, GetStub(3)).WillOnce(Return(stub));
  EXPECT_CALL(*handler_, GetOrCreateProxy(_, _)).Times(0);
  auto stream = StreamOf(Concat({Int32Bytes(3), {0x01}}));
  EXPECT_EQ(ServerMarshaller::Decode(stream, handler_, brokers_), server);
  EXPECT_EQ(stream->Unread(), 1u);
  EXPECT_EQ(broker_->instance_calls, 1);
  EXPECT_TRUE(reports_.Fatals().empty());
}

// The FakeStub is no ServerStub and has no server behind it, so the returned object can only be
// the one set on the broker. This pins the lookup to the broker in the record.
TEST_F(ServerMarshallerTest, ServerSideDecodeAnswersWhatTheDerivedBrokerGives) {
  ON_CALL(*handler_, IsServer()).WillByDefault(Return(true));
  broker_->instance = std::make_shared<tavk_test::MockServer>();
  EXPECT_CALL(*handler_, GetStub(4)).WillOnce(Return(std::make_shared<FakeStub>(4)));
  EXPECT_EQ(ServerMarshaller::Decode(StreamOf(Int32Bytes(4)), handler_, brokers_),
            broker_->instance);
}

// Here the broker's instance is left unset, so a stub of another type yields nothing, just like an
// unknown id.
TEST_F(ServerMarshallerTest, ServerSideDecodeFailuresReportAndGiveEmpty) {
  ON_CALL(*handler_, IsServer()).WillByDefault(Return(true));
  const struct {
    const char* name;
    std::shared_ptr<IStub> stub;
  } cases[] = {
      {"no stub with the id", nullptr},
      {"a stub of another interface", std::make_shared<FakeStub>(6)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reports_.Clear();
    EXPECT_CALL(*handler_, GetStub(6)).WillOnce(Return(c.stub));
    EXPECT_EQ(ServerMarshaller::Decode(StreamOf(Int32Bytes(6)), handler_, brokers_), nullptr);
    ExpectDecodeFailureReport();
    testing::Mock::VerifyAndClearExpectations(handler_.get());
  }
}

// Three bytes are one short of an int32. The read throws before either lookup and leaves the
// position at 0, whichever side is decoding.
TEST_F(ServerMarshallerTest, DecodeOfAShortStreamReadsNothingAndAsksNothing) {
  for (bool server_side : {true, false}) {
    SCOPED_TRACE(server_side);
    ON_CALL(*handler_, IsServer()).WillByDefault(Return(server_side));
    EXPECT_CALL(*handler_, GetStub(_)).Times(0);
    EXPECT_CALL(*handler_, GetOrCreateProxy(_, _)).Times(0);
    auto stream = StreamOf({0x07, 0x00, 0x00});
    EXPECT_THROW(ServerMarshaller::Decode(stream, handler_, brokers_), StreamError);
    EXPECT_EQ(stream->ReadPosition(), 0u);
    testing::Mock::VerifyAndClearExpectations(handler_.get());
  }
}

TEST_F(ServerMarshallerTest, ARecordWithoutABrokerCallsThroughNoEmptyPointer) {
  // From here on broker_ must not be used, and the test reads nothing through it.
  brokers_->broker.reset();
  // Server side: encode hands out a factory that makes nothing; decode finds nothing.
  ON_CALL(*handler_, IsServer()).WillByDefault(Return(true));
  auto server = std::make_shared<tavk_test::MockServer>();
  auto stream = std::make_shared<ByteStream>(4);
  ServerMarshaller::Encode(stream, server, handler_, brokers_);
  EXPECT_EQ(WrittenBytes(*stream), Int32Bytes(-1));
  EXPECT_EQ(ServerMarshaller::Decode(StreamOf(Int32Bytes(1)), handler_, brokers_), nullptr);
  // Passes no record at all, where the decode before it had a record with an empty broker; both
  // must end in the ordinary failure.
  EXPECT_EQ(ServerMarshaller::Decode(StreamOf(Int32Bytes(1)), handler_, nullptr), nullptr);
  // Client side: the proxy factory makes nothing.
  ON_CALL(*handler_, IsServer()).WillByDefault(Return(false));
  EXPECT_EQ(ServerMarshaller::Decode(StreamOf(Int32Bytes(1)), handler_, brokers_), nullptr);
  // Two failed decodes on the server side and one on the client side make three; the encode adds
  // no such report.
  EXPECT_EQ(reports_.FatalsWithText("Failed to decode Server").size(), 3u);
}

}  // namespace
