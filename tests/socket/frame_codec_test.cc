// The frame header and handshake payloads: what is accepted, and that every malformed input
// is refused without reading past the bytes given.
#include "socket/frame/frame_codec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bytes.h"
#include "socket/frame/runtime_frames.h"

namespace {

using qel::proglibs::zolv2::detail::DecodeFrameHeader;
using qel::proglibs::zolv2::detail::DecodeHello;
using qel::proglibs::zolv2::detail::DecodeJoin;
using qel::proglibs::zolv2::detail::DecodeRefusal;
using qel::proglibs::zolv2::detail::DecodeWelcome;
using qel::proglibs::zolv2::detail::EncodeFrameHeader;
using qel::proglibs::zolv2::detail::EncodeHello;
using qel::proglibs::zolv2::detail::EncodeJoin;
using qel::proglibs::zolv2::detail::EncodeRefusal;
using qel::proglibs::zolv2::detail::EncodeWelcome;
using qel::proglibs::zolv2::detail::FrameHeader;
using qel::proglibs::zolv2::detail::FrameKind;
using qel::proglibs::zolv2::detail::HeaderStatus;
using qel::proglibs::zolv2::detail::Hello;
using qel::proglibs::zolv2::detail::Join;
using qel::proglibs::zolv2::detail::kFrameHeaderSize;
using qel::proglibs::zolv2::detail::kMaxFramePayload;
using qel::proglibs::zolv2::detail::kMaxHandshakePayload;
using qel::proglibs::zolv2::detail::kSegmentOfferBytes;
using qel::proglibs::zolv2::detail::LaneTicket;
using qel::proglibs::zolv2::detail::SameTicket;
using qel::proglibs::zolv2::detail::SegmentOffer;

using tavk_test::Bytes;
using tavk_test::Concat;
using tavk_test::TextBytes;
using tavk_test::Uint32Bytes;

// Builds frame headers and handshake payloads by hand or through the encoders, then checks what
// the decoders make of them. Well-formed bytes must come back as the fields that went in; each
// malformed payload must be refused, and where the decoder gives a reason, the reason must name
// the problem. Most tests run a table of rows, with SCOPED_TRACE naming the row that failed. The
// sizes tie the tests together: a ticket is 24 bytes in a welcome and 28 in a join, behind a
// version word. No sockets or threads are involved, and state is shared between rows only where a
// test declares it outside its loop.
const Bytes kMagic = {'Z', 'O', 'L', '2'};

TEST(FrameHeaderTest, EncodesLittleEndianFieldsAfterTheMagic) {
  FrameHeader header;
  header.kind = FrameKind::kReply;
  // The four bytes of the tag all differ, so a swapped byte order or a field written at the wrong
  // offset changes the result.
  header.tag = 0x01020304u;
  header.length = 0x0A0B0Cu;
  // Left uninitialised on purpose of the comparison below: it covers all 16 bytes, so the encoder
  // has to write each of them.
  unsigned char bytes[kFrameHeaderSize];
  EncodeFrameHeader(header, bytes);
  EXPECT_EQ(Bytes(bytes, bytes + kFrameHeaderSize),
            Concat({kMagic, Uint32Bytes(6), Uint32Bytes(0x01020304u), Uint32Bytes(0x0A0B0Cu)}));
}

TEST(FrameHeaderTest, DecodesEachInputAsTheTableSays) {
  // The kind, tag and length are compared only when the status is kComplete. Refused rows fill
  // them with empty values that nothing reads.
  struct Row {
    const char* name;
    Bytes bytes;
    HeaderStatus status;
    FrameKind kind;
    std::uint32_t tag;
    std::uint32_t length;
  };
  // Limits are tested in pairs, at the cap and one above it, and the cap depends on the kind: a
  // hello has the smaller handshake cap, while no-reply, pong and ring allow no payload at all.
  // Kinds 0 and 18 lie just outside the accepted range. The truncated row has 4 + 4 + 4 + 3 = 15
  // bytes, one short of a header. A length of all ones would wrap in 32 bits if the header size
  // were added to it: 16 + 0xFFFFFFFF gives 15.
  const Row rows[] = {
      {"request", Concat({kMagic, Uint32Bytes(4), Uint32Bytes(7), Uint32Bytes(9)}),
       HeaderStatus::kComplete, FrameKind::kRequest, 7, 9},
      {"reply at the payload cap",
       Concat({kMagic, Uint32Bytes(6), Uint32Bytes(1), Uint32Bytes(kMaxFramePayload)}),
       HeaderStatus::kComplete, FrameKind::kReply, 1, kMaxFramePayload},
      {"hello at the handshake cap",
       Concat({kMagic, Uint32Bytes(1), Uint32Bytes(0), Uint32Bytes(kMaxHandshakePayload)}),
       HeaderStatus::kComplete, FrameKind::kHello, 0, kMaxHandshakePayload},
      {"trailing bytes are the next frame's",
       Concat({kMagic, Uint32Bytes(5), Uint32Bytes(2), Uint32Bytes(0), {1, 2}}),
       HeaderStatus::kComplete, FrameKind::kOneWay, 2, 0},
      {"empty", {}, HeaderStatus::kIncomplete, {}, 0, 0},
      {"truncated header",
       Concat({kMagic, Uint32Bytes(4), Uint32Bytes(7), {9, 0, 0}}),
       HeaderStatus::kIncomplete,
       {},
       0,
       0},
      {"oversized length",
       Concat({kMagic, Uint32Bytes(4), Uint32Bytes(7), Uint32Bytes(kMaxFramePayload + 1)}),
       HeaderStatus::kTooLong,
       {},
       0,
       0},
      {"length of all ones",
       Concat({kMagic, Uint32Bytes(6), Uint32Bytes(7), Uint32Bytes(0xFFFFFFFFu)}),
       HeaderStatus::kTooLong,
       {},
       0,
       0},
      {"oversized hello",
       Concat({kMagic, Uint32Bytes(1), Uint32Bytes(0), Uint32Bytes(kMaxHandshakePayload + 1)}),
       HeaderStatus::kTooLong,
       {},
       0,
       0},
      {"no-reply with a payload",
       Concat({kMagic, Uint32Bytes(7), Uint32Bytes(3), Uint32Bytes(1)}),
       HeaderStatus::kTooLong,
       {},
       0,
       0},
      {"bad magic",
       Concat({{'Z', 'O', 'L', '1'}, Uint32Bytes(4), Uint32Bytes(7), Uint32Bytes(9)}),
       HeaderStatus::kBadMagic,
       {},
       0,
       0},
      {"kind zero",
       Concat({kMagic, Uint32Bytes(0), Uint32Bytes(7), Uint32Bytes(9)}),
       HeaderStatus::kBadKind,
       {},
       0,
       0},
      {"join", Concat({kMagic, Uint32Bytes(8), Uint32Bytes(0), Uint32Bytes(28)}),
       HeaderStatus::kComplete, FrameKind::kJoin, 0, 28},
      {"serial request", Concat({kMagic, Uint32Bytes(9), Uint32Bytes(3), Uint32Bytes(9)}),
       HeaderStatus::kComplete, FrameKind::kSerialRequest, 3, 9},
      {"ping", Concat({kMagic, Uint32Bytes(10), Uint32Bytes(4), Uint32Bytes(0)}),
       HeaderStatus::kComplete, FrameKind::kPing, 4, 0},
      {"pong with a payload",
       Concat({kMagic, Uint32Bytes(11), Uint32Bytes(4), Uint32Bytes(1)}),
       HeaderStatus::kTooLong,
       {},
       0,
       0},
      {"error reply", Concat({kMagic, Uint32Bytes(12), Uint32Bytes(5), Uint32Bytes(4)}),
       HeaderStatus::kComplete, FrameKind::kErrorReply, 5, 4},
      // An offer's payload is longer on Windows, which names handles in it.
      {"segment offer",
       Concat({kMagic, Uint32Bytes(13), Uint32Bytes(0), Uint32Bytes(kSegmentOfferBytes)}),
       HeaderStatus::kComplete, FrameKind::kSegmentOffer, 0, kSegmentOfferBytes},
      {"segment offer longer than its payload",
       Concat({kMagic, Uint32Bytes(13), Uint32Bytes(0), Uint32Bytes(kSegmentOfferBytes + 1)}),
       HeaderStatus::kTooLong,
       {},
       0,
       0},
      {"ring with a payload",
       Concat({kMagic, Uint32Bytes(16), Uint32Bytes(0), Uint32Bytes(1)}),
       HeaderStatus::kTooLong,
       {},
       0,
       0},
      {"segment given back", Concat({kMagic, Uint32Bytes(17), Uint32Bytes(0), Uint32Bytes(0)}),
       HeaderStatus::kComplete, FrameKind::kSegmentGivenBack, 0, 0},
      {"kind past the last",
       Concat({kMagic, Uint32Bytes(18), Uint32Bytes(7), Uint32Bytes(9)}),
       HeaderStatus::kBadKind,
       {},
       0,
       0},
      {"garbage", Bytes(16, 0xA5), HeaderStatus::kBadMagic, {}, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FrameHeader header;
    header.tag = 12345;  // must stay untouched unless the header is complete
    // The size passed is that of the whole row, not of a header, so the decoder must cope with
    // fewer than 16 bytes and ignore those beyond them. A complete header does not mean that its
    // payload has arrived: the request row claims 9 bytes and carries none.
    EXPECT_EQ(DecodeFrameHeader(row.bytes.data(), row.bytes.size(), &header), row.status);
    if (row.status == HeaderStatus::kComplete) {
      EXPECT_EQ(header.kind, row.kind);
      EXPECT_EQ(header.tag, row.tag);
      EXPECT_EQ(header.length, row.length);
    } else {
      // No row uses 12345 as its tag, so a decoder that stored the tag before it refused the
      // header would fail here.
      EXPECT_EQ(header.tag, 12345u);
    }
  }
}

TEST(HelloTest, RoundTripsTagAndModuleList) {
  Hello hello;
  hello.logTag = "TAVKSCANNERERROR";
  // The empty name in the middle must survive as an entry of length zero. It neither ends the list
  // nor drops out, and the order is kept.
  hello.modules = {"tavkscannererror", "tavk", "", "quenvalistrom"};
  Bytes bytes = EncodeHello(hello);
  Hello decoded;
  std::string problem;
  // An assertion rather than an expectation: after a failed decode the fields compared below would
  // mean nothing.
  ASSERT_TRUE(DecodeHello(bytes.data(), bytes.size(), &decoded, &problem)) << problem;
  EXPECT_EQ(decoded.logTag, hello.logTag);
  EXPECT_EQ(decoded.modules, hello.modules);
}

TEST(HelloTest, RefusesMalformedPayloads) {
  struct Row {
    const char* name;
    Bytes bytes;
    const char* problem_part;
  };
  const Bytes version = Uint32Bytes(1);
  // The payload is a version, a tag with its length in front, a module count, then each name with
  // its length. The row of 257 modules ends right after the count, yet the problem must name the
  // count and not a missing module 0, so the count is checked before any name is read. Modules are
  // numbered from zero: two counted and one present fails at module 1. The name of 1025 characters
  // is there in full and is still reported as truncated, since the length limit shares that
  // message.
  const Row rows[] = {
      {"empty", {}, "too short"},
      {"other protocol version", Concat({Uint32Bytes(2), TextBytes("T"), Uint32Bytes(0)}),
       "protocol version 2"},
      {"truncated tag", Concat({version, Uint32Bytes(5), {'T', 'A'}}), "truncated"},
      {"tag length past the end", Concat({version, Uint32Bytes(0xFFFFFFF0u)}), "truncated"},
      {"no module count", Concat({version, TextBytes("T")}), "truncated"},
      {"too many modules", Concat({version, TextBytes("T"), Uint32Bytes(257)}), "257 modules"},
      {"module length past the end",
       Concat({version, TextBytes("T"), Uint32Bytes(1), Uint32Bytes(100), {'a'}}), "module 0"},
      {"fewer modules than counted",
       Concat({version, TextBytes("T"), Uint32Bytes(2), TextBytes("a")}), "module 1"},
      {"trailing bytes", Concat({version, TextBytes("T"), Uint32Bytes(1), TextBytes("a"), {0}}),
       "trailing"},
      {"name above the limit", Concat({version, TextBytes(std::string(1025, 'x')), Uint32Bytes(0)}),
       "truncated"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Hello decoded;
    // New for each row, so that a message left by the row before cannot satisfy the search below.
    std::string problem;
    EXPECT_FALSE(DecodeHello(row.bytes.data(), row.bytes.size(), &decoded, &problem));
    // Looks for a part of the message only, so the wording around it may change without breaking
    // the test.
    EXPECT_NE(problem.find(row.problem_part), std::string::npos) << problem;
  }
}

// A ticket whose bytes all differ, for the welcome, join and marked welcome tests. With a secret
// of 16 bytes the values run from 0xF0 to 0xFF, so the cast loses nothing.
LaneTicket TicketForTest() {
  LaneTicket ticket;
  ticket.connectionId = 0x0102030405060708ull;
  for (std::size_t i = 0; i < ticket.secret.size(); ++i) {
    ticket.secret[i] = static_cast<unsigned char>(0xF0 + i);
  }
  return ticket;
}

TEST(LaneTicketTest, WelcomeCarriesTheTicketLittleEndianOrNothing) {
  const LaneTicket ticket = TicketForTest();
  const Bytes bytes = EncodeWelcome(ticket);
  // The id takes 8 bytes and the secret the other 16.
  ASSERT_EQ(bytes.size(), 24u);
  // The low half of the id goes first: 0x0102030405060708 is sent as 0x05060708, then 0x01020304.
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 8),
            Concat({Uint32Bytes(0x05060708u), Uint32Bytes(0x01020304u)}));
  bool offered = false;
  LaneTicket decoded;
  ASSERT_TRUE(DecodeWelcome(bytes.data(), bytes.size(), &offered, &decoded));
  EXPECT_TRUE(offered);
  EXPECT_TRUE(SameTicket(decoded, ticket));

  // An empty payload is a valid welcome, even with a null pointer. The flag is still true from the
  // decode above, so the check that follows proves that the decoder clears it and does not merely
  // leave it alone.
  ASSERT_TRUE(DecodeWelcome(nullptr, 0, &offered, &decoded));
  EXPECT_FALSE(offered);  // a server that offers no lanes
  // Lengths around the two valid ones, 0 and 24. A partial ticket must be refused, not taken as a
  // welcome without lanes.
  for (const std::size_t size : {std::size_t{1}, std::size_t{23}, std::size_t{25}}) {
    SCOPED_TRACE(size);
    const Bytes other(size, 7);
    EXPECT_FALSE(DecodeWelcome(other.data(), other.size(), &offered, &decoded));
  }
}

TEST(LaneTicketTest, TicketsDifferInAnyByteOfTheSecretOrTheId) {
  const LaneTicket ticket = TicketForTest();
  EXPECT_TRUE(SameTicket(ticket, ticket));
  LaneTicket other = ticket;
  other.connectionId ^= 1;
  EXPECT_FALSE(SameTicket(ticket, other));
  // Goes through every position, so a comparison that stopped before the last byte of the secret
  // would be caught.
  for (std::size_t i = 0; i < ticket.secret.size(); ++i) {
    SCOPED_TRACE(i);
    // Starts again from the matching ticket, which also undoes the changed id above. Exactly one
    // bit then differs in each pass.
    other = ticket;
    other.secret[i] ^= 0x80;
    EXPECT_FALSE(SameTicket(ticket, other));
  }
}

TEST(JoinTest, RoundTripsAndRefusesMalformedPayloads) {
  // The protocol version is left at its default, which the decoder must accept.
  Join join;
  join.ticket = TicketForTest();
  const Bytes bytes = EncodeJoin(join);
  Join decoded;
  std::string problem;
  ASSERT_TRUE(DecodeJoin(bytes.data(), bytes.size(), &decoded, &problem)) << problem;
  EXPECT_TRUE(SameTicket(decoded.ticket, join.ticket));

  struct Row {
    const char* name;
    Bytes bytes;
    const char* problem_part;
  };
  // Each row is cut from the valid 28 bytes: a version word, then the 24 of the ticket. The
  // version row replaces the first four bytes only, so the version is all that can be wrong with
  // it. The last two rows are one byte short and one byte long, 27 and 29.
  const Row rows[] = {
      {"empty", {}, "too short"},
      {"other protocol version", Concat({Uint32Bytes(2), Bytes(bytes.begin() + 4, bytes.end())}),
       "protocol version 2"},
      {"truncated ticket", Bytes(bytes.begin(), bytes.end() - 1), "27 bytes"},
      {"trailing bytes", Concat({bytes, {0}}), "29 bytes"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The problem string is shared by all rows here. Each row expects a different text, so the
    // decoder has to replace the message every time.
    EXPECT_FALSE(DecodeJoin(row.bytes.data(), row.bytes.size(), &decoded, &problem));
    EXPECT_NE(problem.find(row.problem_part), std::string::npos) << problem;
  }
}

TEST(RefusalTest, CarriesTheReasonAndSurvivesGarbage) {
  Bytes bytes = EncodeRefusal("no server of X is registered");
  EXPECT_EQ(DecodeRefusal(bytes.data(), bytes.size()), "no server of X is registered");
  // Claims 50 bytes of text and brings two. The decoder has no way to report failure, so it
  // returns a fixed text that a caller can show as it is.
  const Bytes garbage = Concat({Uint32Bytes(50), {'a', 'b'}});
  EXPECT_EQ(DecodeRefusal(garbage.data(), garbage.size()), "(unreadable reason)");
  EXPECT_EQ(DecodeRefusal(nullptr, 0), "(unreadable reason)");
}

TEST(SegmentOfferTest, RoundTripsAndRefusesAnyOtherLength) {
  SegmentOffer offer;
  offer.bytes = 135168;
#ifdef _WIN32
  // The client's pid and handle values follow, each value a u64 (low word first), so that a
  // 64-bit client's handles travel whole.
  offer.handles.pid = 0x1234;
  // Both halves are set, 0x0A above and 0x00000B0C below, so an encoder that cut the handle to 32
  // bits would fail.
  offer.handles.section = 0x0000000A00000B0Cull;
  for (int i = 0; i < qel::proglibs::zolv2::detail::kSegmentEvents; ++i) {
    // Each event has its own value, counting up from 0x100, so events written or read in the wrong
    // order show up.
    offer.handles.events[i] = 0x100u + static_cast<unsigned>(i);
  }
  // The version, the size and the pid take one word each and the section two, which makes 20 bytes
  // before the events.
  Bytes expected = Concat({Uint32Bytes(1), Uint32Bytes(135168), Uint32Bytes(0x1234),
                           Uint32Bytes(0x00000B0C), Uint32Bytes(0x0A)});
  for (std::uint64_t event : offer.handles.events) {
    // Event values fit in 32 bits, so the high word of each is zero.
    expected = Concat({expected, Uint32Bytes(static_cast<std::uint32_t>(event)), Uint32Bytes(0)});
  }
#else
  const Bytes expected = Concat({Uint32Bytes(1), Uint32Bytes(135168)});
#endif
  const Bytes bytes = qel::proglibs::zolv2::detail::EncodeSegmentOffer(offer);
  EXPECT_EQ(bytes, expected);
  // Ties the encoder to the constant that caps a segment offer in the header tests. If the two
  // drifted apart, valid offers would be refused from their header.
  EXPECT_EQ(bytes.size(), kSegmentOfferBytes);
  SegmentOffer decoded;
  ASSERT_TRUE(
      qel::proglibs::zolv2::detail::DecodeSegmentOffer(bytes.data(), bytes.size(), &decoded));
  // The test never sets the version: 1 is the default of the struct, carried through the encoder.
  EXPECT_EQ(decoded.version, 1u);
  EXPECT_EQ(decoded.bytes, 135168u);
#ifdef _WIN32
  EXPECT_EQ(decoded.handles.pid, offer.handles.pid);
  EXPECT_EQ(decoded.handles.section, offer.handles.section);
  for (int i = 0; i < qel::proglibs::zolv2::detail::kSegmentEvents; ++i) {
    EXPECT_EQ(decoded.handles.events[i], offer.handles.events[i]) << "event " << i;
  }
#endif
  // The only valid length is the exact one: nothing, one byte less and one byte more are all
  // refused. Where no handles follow, that is 0, 7 and 9 bytes against 8.
  const Bytes rows[] = {{}, Bytes(bytes.begin(), bytes.end() - 1), Concat({bytes, {0}})};
  for (const Bytes& row : rows) {
    SCOPED_TRACE(row.size());
    EXPECT_FALSE(
        qel::proglibs::zolv2::detail::DecodeSegmentOffer(row.data(), row.size(), &decoded));
  }
}

// The marks go last in a hello, the shared-memory one before the runtime frames' one, and only
// as far as the module list has room: with room for one, the client speaks the runtime frames
// without lanes. Taking them off gives back the client's own list.
TEST(HelloMarkTest, MarksFitTheModuleListAndComeOffAgain) {
  namespace detail = qel::proglibs::zolv2::detail;
  // The shared_memory field is what the client asks for; the last two fields are what it gets.
  // They differ when the list has room for one mark only.
  struct Row {
    const char* name;
    std::size_t modules;
    bool shared_memory;
    bool marked;
    bool shared_memory_marked;
  };
  // One name of its own plus two marks makes three entries. At one below the limit a single mark
  // fills the list, and at the limit nothing is added and MarkHello returns false.
  const Row rows[] = {
      {"room for both", 1, true, true, true},
      {"no lanes asked", 1, false, true, false},
      {"room for one", detail::kMaxModules - 1, true, true, false},
      {"no room", detail::kMaxModules, true, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Hello hello;
    for (std::size_t i = 0; i < row.modules; ++i) hello.modules.push_back("m" + std::to_string(i));
    // Copied before the marks go in, to compare with what is left once they are taken off.
    const std::vector<std::string> own = hello.modules;
    EXPECT_EQ(detail::MarkHello(&hello, row.shared_memory), row.marked);
    EXPECT_LE(hello.modules.size(), detail::kMaxModules);
    EXPECT_EQ(hello.modules.size(),
              own.size() + (row.marked ? 1 : 0) + (row.shared_memory_marked ? 1 : 0));
    // Starts as the opposite of the expected value, so TakeHelloMark must write it in every row.
    // That includes the full list, where the last name is the client's own and must not be taken
    // for a mark.
    bool shared_memory = !row.shared_memory_marked;
    EXPECT_EQ(detail::TakeHelloMark(&hello, &shared_memory), row.marked);
    EXPECT_EQ(shared_memory, row.shared_memory_marked);
    EXPECT_EQ(hello.modules, own);
  }
}

// A marked welcome's word says what the server knows; any other last word is no mark.
TEST(HelloMarkTest, TheWelcomesWordSaysWhetherLanesAreOn) {
  namespace detail = qel::proglibs::zolv2::detail;
  struct Row {
    const char* name;
    Bytes payload;
    bool runtime_frames;
    bool shared_memory;
  };
  // The first two rows carry no ticket and the third does, so the word has to be found both alone
  // and after a ticket. The last row has an unknown word and is no valid plain welcome either, so
  // it is refused altogether.
  const Row rows[] = {
      {"RTF1", detail::EncodeMarkedWelcome(false, LaneTicket(), false), true, false},
      {"RTF2", detail::EncodeMarkedWelcome(false, LaneTicket(), true), true, true},
      {"RTF2 with a ticket", detail::EncodeMarkedWelcome(true, TicketForTest(), true), true, true},
      {"RTF3", TextBytes("RTF3"), false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    bool offered = false;
    // Both flags start out wrong, so the decoder must set them even when it refuses the payload.
    bool runtime_frames = !row.runtime_frames;
    bool shared_memory = !row.shared_memory;
    LaneTicket ticket;
    const bool decoded = detail::DecodeAnyWelcome(row.payload.data(), row.payload.size(), &offered,
                                                  &ticket, &runtime_frames, &shared_memory);
    // Decoding and marking agree only because of the rows chosen. A plain welcome with a ticket
    // and no mark also decodes, with runtime_frames false, so such a row would need an expected
    // result of its own.
    EXPECT_EQ(decoded, row.runtime_frames);
    EXPECT_EQ(runtime_frames, row.runtime_frames);
    EXPECT_EQ(shared_memory, row.shared_memory);
  }
}

}  // namespace
