// Streams as the runtime makes and passes them: small ones keep their bytes inline and larger
// ones on the heap, with the same contract; the request header in one write; the in-process
// pair passing streams on instead of copying them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <utility>

#include "runtime_fakes.h"
#include "zolv2/marshallers.h"
#include "zolv2/stream_error.h"

namespace zolv2_test {
namespace {

using qel::proglibs::zolv2::RequestHeaderMarshaller;
using qel::proglibs::zolv2::StreamError;
using tavk_test::WrittenBytes;
using testing::ElementsAre;

// The bytes run 1, 8, 15 and so on modulo 256. As 7 is odd, no value repeats within 256 bytes, so
// a shifted or misplaced copy shows up in a comparison.
Bytes Counting(unsigned size) {
  Bytes bytes(size);
  for (unsigned i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(i * 7 + 1);
  return bytes;
}

TEST(ByteStreamSizesTest, InlineAndHeapStreamsKeepTheSameContract) {
  const unsigned inlineMost = ByteStream::kInlineCapacity;
  // The sizes lie on both sides of the point where storage moves from inline to the heap. With
  // capacity 0 both writes are empty, and with capacity 1 the first one is.
  for (unsigned capacity : {0u, 1u, inlineMost - 1, inlineMost, inlineMost + 1, 4096u}) {
    SCOPED_TRACE(capacity);
    ByteStream stream(static_cast<int>(capacity));
    const Bytes bytes = Counting(capacity);
    // Two writes, so the second lands behind the first wherever the bytes live.
    const unsigned first = capacity / 2;
    stream.Write(bytes.data(), first);
    stream.Write(bytes.data() + first, capacity - first);
    EXPECT_EQ(stream.Size(), capacity);
    EXPECT_EQ(stream.Capacity(), capacity);
    const unsigned char one = 0xEE;
    // The stream is exactly full, so even one more byte must be refused; streams do not grow.
    EXPECT_THROW(stream.Write(&one, 1), StreamError);
    EXPECT_EQ(stream.Size(), capacity) << "a refused write writes nothing";
    EXPECT_EQ(WrittenBytes(stream), bytes);
    EXPECT_THROW(stream.Read(capacity + 1), StreamError);
    EXPECT_EQ(stream.Unread(), capacity) << "a refused read consumes nothing";

    // Inline bytes live inside the object, so moving such a stream has to carry the bytes
    // themselves, where a heap stream can hand over its block.
    ByteStream moved(std::move(stream));
    EXPECT_EQ(WrittenBytes(moved), bytes);
    EXPECT_EQ(moved.Capacity(), capacity);

    ByteStream copied(bytes.data(), capacity);
    EXPECT_EQ(WrittenBytes(copied), bytes);
    EXPECT_EQ(copied.Capacity(), capacity);
  }
}

TEST(ByteStreamSizesTest, MoveAssignmentCarriesBytesBetweenInlineAndHeapStreams) {
  const Bytes small = Counting(5);
  const Bytes large = Counting(ByteStream::kInlineCapacity + 20);
  ByteStream a(small.data(), static_cast<unsigned>(small.size()));
  ByteStream b(large.data(), static_cast<unsigned>(large.size()));
  // Moves the read position to 2, so the test can see that it travels with the bytes.
  a.Read(2);
  ByteStream held(0);
  // The target goes from an empty inline stream to a heap one, and the next assignment takes it
  // back to inline. Each must drop the former contents completely.
  held = std::move(b);
  EXPECT_EQ(WrittenBytes(held), large);
  held = std::move(a);
  EXPECT_EQ(WrittenBytes(held), small);
  // Of 1, 8, 15, 22, 29 the first two were read before the move, so 15, 22 and 29 remain.
  EXPECT_THAT(UnreadBytes(held), ElementsAre(small[2], small[3], small[4]));
}

TEST(RequestHeaderTest, WritesObjectModuleAndMethodAsTheMarshallersWould) {
  auto expected = std::make_shared<ByteStream>(RequestHeaderMarshaller::kSize);
  // Four different byte values reveal a wrong byte order, and the method number -2 below checks
  // that a negative value keeps all its bytes.
  qel::proglibs::zolv2::IntMarshaller::Encode(expected, 0x0A0B0C0D, nullptr);
  qel::proglibs::zolv2::ByteMarshaller::Encode(expected, 0x42, nullptr);
  qel::proglibs::zolv2::IntMarshaller::Encode(expected, -2, nullptr);

  auto header = std::make_shared<ByteStream>(RequestHeaderMarshaller::kSize);
  RequestHeaderMarshaller::Encode(header, 0x0A0B0C0D, 0x42, -2, nullptr);
  EXPECT_EQ(WrittenBytes(*header), WrittenBytes(*expected));
}

TEST(RequestHeaderTest, AStreamWithoutRoomForAllOfItGetsNoneOfIt) {
  // One byte short: object id and module would still fit. Writing field by field would leave those
  // five bytes behind before failing, so the room has to be checked for the whole header first.
  auto stream = std::make_shared<ByteStream>(RequestHeaderMarshaller::kSize - 1);
  EXPECT_THROW(RequestHeaderMarshaller::Encode(stream, 1, 2, 3, nullptr), StreamError);
  EXPECT_EQ(stream->Size(), 0u);
}

// A client end and a server end joined in-process, with a root stub that records what it is
// handed, gives the request back and answers with a stream that `make_reply_` fills.
class PassedStreamsTest : public testing::Test {
 protected:
  void SetUp() override {
    connector_->RegisterServerImpl(
        "STREAMS", false, "Root", &identity_,
        [this](void* identity, int id, std::shared_ptr<ConnectionHandler> handler) {
          return std::make_shared<FakeStub>(identity, id, std::move(handler),
                                            [this](FakeStub&, std::shared_ptr<ByteStream> request,
                                                   std::shared_ptr<ConnectionHandler> h) {
                                              // Kept as a bare address for comparison. Holding a
                                              // shared_ptr here would add an owner and change what
                                              // the test measures.
                                              seen_ = request.get();
                                              // Must come before `Free`, which gives the request
                                              // up. The object id has already been read, so the
                                              // unread part starts at the module byte.
                                              seen_bytes_ = UnreadBytes(*request);
                                              h->Free(std::move(request));
                                              std::shared_ptr<ByteStream> reply = h->Allocate(2);
                                              const unsigned char bytes[] = {3, 4};
                                              reply->Write(bytes, 2);
                                              answered_ = reply.get();
                                              // A second owner of the reply, which lives on after
                                              // the stub returns.
                                              if (keep_reply_) kept_ = reply;
                                              return reply;
                                            });
        },
        {"first"});
    client_ = connector_->ConnectImpl("STREAMS", "", {"first"});
  }
  void TearDown() override {
    // The client end goes first, then the registration. Both happen here, while the fixture's
    // members that the stub's callbacks write through `this` still exist.
    client_.reset();
    connector_->UnregisterServerImpl();
  }

  int identity_ = 0;
  std::shared_ptr<TestConnector> connector_ = std::make_shared<TestConnector>();
  std::shared_ptr<ConnectionHandler> client_;
  bool keep_reply_ = false;
  std::shared_ptr<ByteStream> kept_;
  const ByteStream* seen_ = nullptr;
  const ByteStream* answered_ = nullptr;
  Bytes seen_bytes_;
};

TEST_F(PassedStreamsTest, StreamsNobodyElseHoldsArePassedOnWhole) {
  std::shared_ptr<ByteStream> request = MakeRequest(client_, 0, 0, 9, {0x55});
  // Taken before the move below empties `request`.
  const ByteStream* sent = request.get();

  std::shared_ptr<ByteStream> reply = client_->Send(std::move(request), true);

  EXPECT_EQ(seen_, sent) << "the sender gave the request up: no copy is needed";
  // Module 0, then method 9 as four bytes with the lowest first, then the extra byte. The four
  // bytes of the object id were consumed on the way to the stub.
  EXPECT_THAT(seen_bytes_, ElementsAre(0, 9, 0, 0, 0, 0x55));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply.get(), answered_);
  EXPECT_EQ(reply->ReadPosition(), 0u);
  EXPECT_THAT(UnreadBytes(*reply), ElementsAre(3, 4));
  client_->Free(std::move(reply));
}

TEST_F(PassedStreamsTest, AReplyTheStubStillHoldsComesBackAsACopy) {
  keep_reply_ = true;

  // Passing on the same stream would let client and stub share one read position, so a reply with
  // another owner has to be copied.
  std::shared_ptr<ByteStream> reply = client_->Send(MakeRequest(client_, 0, 0, 1), true);

  ASSERT_TRUE(reply);
  ASSERT_TRUE(kept_);
  EXPECT_NE(reply.get(), kept_.get());
  EXPECT_THAT(UnreadBytes(*reply), ElementsAre(3, 4));
  // Reads both bytes of the client's stream; the stub's own must still show 2 unread.
  reply->Read(2);
  EXPECT_EQ(kept_->Unread(), 2u) << "the stub's stream is not the one the client reads";
}

}  // namespace
}  // namespace zolv2_test
