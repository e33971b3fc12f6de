// What the server's buffers of one socket count of the memory they hold: the output queue
// against a peer that reads nothing, the frame reader as a long frame comes. Over a socket
// pair of this process.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "os/socket_os.h"
#include "socket/frame/frame_codec.h"
#include "socket/server/byte_budget.h"
#include "socket/server/frame_reader.h"
#include "socket/server/output_queue.h"
#include "zolv2/byte_stream.h"

namespace tavk_test {
namespace {

namespace detail = qel::proglibs::zolv2::detail;
using qel::proglibs::zolv2::ByteStream;

class ServerMemoryTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(detail::MakeSocketPair(&ours_, &peer_)); }

  // Reads what the server sent, letting the queue write on, until nothing waits.
  void DrainInto(detail::OutputQueue& queue) {
    unsigned char bytes[64 * 1024];
    for (int round = 0; round < 100000 && queue.Queued() > 0; ++round) {
      while (detail::ReceiveNow(*peer_, bytes, sizeof bytes) > 0) {
      }
      ASSERT_TRUE(queue.Flush());
    }
  }

  detail::SocketPtr ours_;
  detail::SocketPtr peer_;
};

#ifndef _WIN32  // the queue's sends need the non-blocking sends of the server's sockets
std::shared_ptr<ByteStream> StreamOfSize(std::size_t size) {
  std::vector<unsigned char> bytes(size, 7);
  return std::make_shared<ByteStream>(bytes.data(), static_cast<unsigned>(size));
}

// Whatever waits in the queue is what the listener's budget holds for it, counted as memory:
// the entry, the payload once. A frame the kernel took part of when the budget had no room left
// was once queued all the same, counted for nothing (up to a whole frame per socket).
TEST_F(ServerMemoryTest, WhatTheOutputQueueHoldsIsTakenFromTheBudget) {
  struct Row {
    const char* name;
    std::size_t budget;
    int frames;
    std::size_t payload;  // zero: none
    bool shared;          // one payload for all the frames
  };
  const Row rows[] = {
      {"a long reply the budget has no room for", 4 * 1024, 1, 4 << 20, false},
      {"pongs to a peer that reads nothing", 64 << 20, 20000, 0, false},
      {"long replies", 64 << 20, 8, 1 << 20, false},
      {"one payload queued many times", 64 << 20, 8, 1 << 20, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(detail::MakeSocketPair(&ours_, &peer_));
    detail::ByteBudget budget(row.budget);
    detail::OutputQueue queue(*ours_, &budget);
    const std::shared_ptr<ByteStream> shared =
        row.payload > 0 ? StreamOfSize(row.payload) : nullptr;
    int queued = 0;
    int refused = 0;
    for (int i = 0; i < row.frames; ++i) {
      std::shared_ptr<ByteStream> payload =
          row.shared || !shared ? shared : StreamOfSize(row.payload);
      const detail::OutputQueue::Pushed pushed =
          queue.Push(detail::FrameKind::kReply, static_cast<std::uint32_t>(i), payload);
      ASSERT_NE(pushed, detail::OutputQueue::Pushed::kBroken);
      if (pushed == detail::OutputQueue::Pushed::kQueued) ++queued;
      if (pushed == detail::OutputQueue::Pushed::kOverBudget) ++refused;
      EXPECT_EQ(budget.HeldForTesting(), queue.Queued());
    }
    const std::size_t held = queue.Queued();
    if (row.budget < row.payload) {
      // Begun or not, it is dropped: its connection closes.
      EXPECT_EQ(refused, 1);
      EXPECT_EQ(held, 0u);
    } else if (row.payload == 0) {
      // Far more than the 16 wire bytes of each.
      ASSERT_GT(queued, 0);
      EXPECT_GE(held, static_cast<std::size_t>(queued) * 2 * detail::kFrameHeaderSize);
    } else if (row.shared) {
      EXPECT_GE(held, detail::HeldBytes(*shared));
      EXPECT_LT(held, 2 * detail::HeldBytes(*shared));
    } else {
      EXPECT_GE(held, static_cast<std::size_t>(queued) * row.payload);
    }
    DrainInto(queue);
    EXPECT_EQ(queue.Queued(), 0u);
    EXPECT_EQ(budget.HeldForTesting(), 0u);
  }
}

// The tags of the frames the peer can read now, in the order they came, and of what kinds.
std::vector<std::uint32_t> TagsWaitingAt(detail::Socket& peer,
                                         std::vector<detail::FrameKind>* kinds) {
  std::vector<unsigned char> bytes(1 << 20);
  std::size_t have = 0;
  long got;
  while ((got = detail::ReceiveNow(peer, bytes.data() + have, bytes.size() - have)) > 0) {
    have += static_cast<std::size_t>(got);
  }
  std::vector<std::uint32_t> tags;
  for (std::size_t at = 0; at + detail::kFrameHeaderSize <= have;) {
    detail::FrameHeader header;
    if (detail::DecodeFrameHeader(bytes.data() + at, have - at, &header) !=
        detail::HeaderStatus::kComplete) {
      break;
    }
    tags.push_back(header.tag);
    if (kinds != nullptr) kinds->push_back(header.kind);
    at += detail::kFrameHeaderSize + header.length;
  }
  return tags;
}

// A turn's short answers (a flood of pings' pongs) go out together at its end, one write and one
// wake-up of the peer's reader rather than one for each; a longer frame, or the close of the
// connection, sends what was gathered first, so that the order on the wire is the order pushed.
TEST_F(ServerMemoryTest, ATurnsAnswersGoOutTogetherInTheOrderPushed) {
  detail::ByteBudget budget(64 << 20);
  detail::OutputQueue queue(*ours_, &budget);
  queue.Cork();
  for (std::uint32_t tag = 1; tag <= 16; ++tag) {
    EXPECT_EQ(queue.Push(detail::FrameKind::kPong, tag, nullptr),
              detail::OutputQueue::Pushed::kSent);
  }
  EXPECT_TRUE(TagsWaitingAt(*peer_, nullptr).empty()) << "gathered until the turn ends";
  EXPECT_EQ(queue.Push(detail::FrameKind::kReply, 17, StreamOfSize(1000)),
            detail::OutputQueue::Pushed::kSent);
  std::vector<std::uint32_t> first(16);
  for (std::uint32_t tag = 1; tag <= 16; ++tag) first[tag - 1] = tag;
  first.push_back(17);
  EXPECT_EQ(TagsWaitingAt(*peer_, nullptr), first) << "a long frame goes after what was gathered";
  EXPECT_EQ(queue.Push(detail::FrameKind::kPong, 18, nullptr), detail::OutputQueue::Pushed::kSent);
  EXPECT_EQ(queue.Push(detail::FrameKind::kNoReply, 19, nullptr),
            detail::OutputQueue::Pushed::kSent);
  EXPECT_EQ(queue.Uncork(), detail::OutputQueue::Pushed::kSent);
  EXPECT_EQ(TagsWaitingAt(*peer_, nullptr), (std::vector<std::uint32_t>{18, 19}));
  EXPECT_EQ(queue.Queued(), 0u);

  // After the turn each frame goes out as it comes.
  EXPECT_EQ(queue.Push(detail::FrameKind::kPong, 20, nullptr), detail::OutputQueue::Pushed::kSent);
  EXPECT_EQ(TagsWaitingAt(*peer_, nullptr), (std::vector<std::uint32_t>{20}));

  // A refusal gathered just before the connection closes still goes out.
  queue.Cork();
  queue.Push(detail::FrameKind::kRefusal, 21, nullptr);
  queue.Close();
  std::vector<detail::FrameKind> kinds;
  EXPECT_EQ(TagsWaitingAt(*peer_, &kinds), (std::vector<std::uint32_t>{21}));
  EXPECT_EQ(kinds, (std::vector<detail::FrameKind>{detail::FrameKind::kRefusal}));
  EXPECT_EQ(budget.HeldForTesting(), 0u);
}

// What a turn gathered and the kernel did not take waits as any frame does, counted in the
// budget, and goes out, in order, once the peer reads.
TEST_F(ServerMemoryTest, WhatATurnGatheredAndTheKernelDidNotTakeWaitsInTheBudget) {
  detail::ByteBudget budget(64 << 20);
  detail::OutputQueue queue(*ours_, &budget);
  // The socket filled past the queue (by pongs, so that the peer reads frames throughout).
  std::uint32_t tag = 0;
  for (;;) {
    detail::FrameHeader header;
    header.kind = detail::FrameKind::kPong;
    header.tag = tag + 1;
    unsigned char bytes[detail::kFrameHeaderSize];
    detail::EncodeFrameHeader(header, bytes);
    const long sent = detail::SendNow(*ours_, bytes, sizeof bytes, nullptr, 0);
    ASSERT_GE(sent, 0);
    if (sent == 0) break;
    ASSERT_EQ(sent, static_cast<long>(sizeof bytes));
    ++tag;
  }
  queue.Cork();
  for (int i = 0; i < 200; ++i) queue.Push(detail::FrameKind::kPong, ++tag, nullptr);
  EXPECT_EQ(queue.Uncork(), detail::OutputQueue::Pushed::kQueued);
  EXPECT_GT(queue.Queued(), 200u * detail::kFrameHeaderSize);
  EXPECT_EQ(budget.HeldForTesting(), queue.Queued());
  std::vector<std::uint32_t> all;
  for (int round = 0; round < 1000 && (all.empty() || all.back() != tag); ++round) {
    const std::vector<std::uint32_t> some = TagsWaitingAt(*peer_, nullptr);
    all.insert(all.end(), some.begin(), some.end());
    ASSERT_TRUE(queue.Flush());
  }
  ASSERT_EQ(all.size(), static_cast<std::size_t>(tag));
  for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], i + 1) << i;
  EXPECT_EQ(queue.Queued(), 0u);
  EXPECT_EQ(budget.HeldForTesting(), 0u);
}

TEST_F(ServerMemoryTest, AClosedQueueGivesBackWhatItHeld) {
  detail::ByteBudget budget(64 << 20);
  {
    detail::OutputQueue queue(*ours_, &budget);
    for (int i = 0; i < 8; ++i) queue.Push(detail::FrameKind::kReply, 1, StreamOfSize(1 << 20));
    EXPECT_GT(budget.HeldForTesting(), 1u << 20);
    queue.Close();
    EXPECT_EQ(budget.HeldForTesting(), 0u);
    EXPECT_EQ(queue.Push(detail::FrameKind::kPong, 2, nullptr),
              detail::OutputQueue::Pushed::kBroken);
  }
  EXPECT_EQ(budget.HeldForTesting(), 0u);
}

// A long frame arrives in pieces into pages of the budget, and is handed over whole in them: the
// payload is the frame's bytes, and the budget of frames still arriving is given back.
TEST_F(ServerMemoryTest, ALongFrameIsHandedOverAndLeavesTheArrivingBudget) {
  detail::ByteBudget budget(64 << 20);
  detail::FrameReader reader(&budget);
  for (std::size_t length : {std::size_t{1000}, std::size_t{200 * 1000}, std::size_t{3 << 20}}) {
    SCOPED_TRACE(length);
    detail::FrameHeader sent;
    sent.kind = detail::FrameKind::kRequest;
    sent.tag = 9;
    sent.length = static_cast<std::uint32_t>(length);
    std::vector<unsigned char> bytes(detail::kFrameHeaderSize + length);
    detail::EncodeFrameHeader(sent, bytes.data());
    for (std::size_t i = 0; i < length; ++i) {
      bytes[detail::kFrameHeaderSize + i] = static_cast<unsigned char>(i * 31);
    }
    std::shared_ptr<ByteStream> payload;
    detail::FrameHeader header;
    std::string problem;
    for (std::size_t at = 0; !payload;) {
      ASSERT_LT(at, bytes.size()) << "the frame was not taken whole";
      const std::size_t piece = std::min<std::size_t>(48 * 1024, bytes.size() - at);
      ASSERT_TRUE(detail::SendAll(*peer_, bytes.data() + at, piece, nullptr, 0));
      at += piece;
      while (!payload && reader.ReceiveNow(*ours_) > 0) {
        const detail::FrameReader::Status status = reader.Next(&header, &payload, &problem);
        ASSERT_NE(status, detail::FrameReader::Status::kMalformed) << problem;
        ASSERT_NE(status, detail::FrameReader::Status::kOverBudget) << problem;
      }
    }
    EXPECT_EQ(header.tag, 9u);
    ASSERT_EQ(payload->Size(), length);
    EXPECT_EQ(std::memcmp(payload->Data(), bytes.data() + detail::kFrameHeaderSize, length), 0);
    EXPECT_EQ(budget.HeldForTesting(), 0u);
    EXPECT_FALSE(reader.InsideFrame());
  }
}
#endif  // _WIN32

}  // namespace
}  // namespace tavk_test
