// A bare server that speaks frames by a script, for tests of the client against servers it
// cannot otherwise meet: one of today's frames only (an older build), one that stops
// answering (as a stopped process does), one that never finishes a lane's handshake.
//
// Owned by the test. Its threads (an acceptor and one per socket) only read, answer by the
// script and record; the record is read through the accessors, which are thread-safe. The
// destructor shuts every socket down and joins the threads.
#ifndef TESTS_SUPPORT_RAW_PEER_SERVER_H_
#define TESTS_SUPPORT_RAW_PEER_SERVER_H_

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bytes.h"
#include "os/socket_os.h"
#include "socket/client/socket_channel.h"
#include "socket/frame/frame_codec.h"
#include "socket_test_server.h"
#include "zolv2/byte_stream.h"

namespace tavk_test {

class RawPeerServer {
 public:
  using Channel = qel::proglibs::zolv2::detail::SocketChannel;
  using Header = qel::proglibs::zolv2::detail::FrameHeader;
  using Kind = qel::proglibs::zolv2::detail::FrameKind;

  struct Script {
    // The welcome's payload for a hello.
    std::function<Bytes()> welcome;
    // What a join gets: an empty welcome; nothing at all (its handshake never ends); or every
    // socket after the first is closed as soon as it is accepted, as a server at its
    // connection cap closes the sockets beyond it (the client's join then meets a closed
    // socket or a broken pipe, as it happens to come).
    enum class Joins { kWelcome, kHold, kClose };
    Joins joins = Joins::kWelcome;
    // Each frame after the handshake; false ends that socket (an older end closes on a kind
    // it does not know). Null: frames are taken and never answered.
    std::function<bool(Channel&, const Header&, const qel::proglibs::zolv2::ByteStream&)> onFrame;
  };

  RawPeerServer(std::string path, Script script)
      : path_(std::move(path)),
        script_(std::move(script)),
        endpoint_(qel::proglibs::zolv2::detail::ListenAtEndpoint(path_)) {
    namespace detail = qel::proglibs::zolv2::detail;
    EXPECT_TRUE(detail::MakeSocketPair(&wake_reader_, &wake_writer_));
    acceptor_ = std::thread([this] {
      for (;;) {
        detail::AcceptStatus status;
        std::string error;
        detail::SocketPtr socket =
            detail::AcceptOrWake(*endpoint_.socket, *wake_reader_, &status, &error);
        if (status == detail::AcceptStatus::kWoken || status == detail::AcceptStatus::kFailed) {
          return;
        }
        if (!socket || !AcceptedPeerPasses(*socket)) continue;
        if (script_.joins == Script::Joins::kClose && accepted_++ > 0) continue;
        auto channel = std::make_shared<Channel>(std::move(socket));
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        channels_.push_back(channel);
        readers_.emplace_back([this, channel] { Serve(*channel); });
      }
    });
  }
  RawPeerServer(const RawPeerServer&) = delete;
  RawPeerServer& operator=(const RawPeerServer&) = delete;
  ~RawPeerServer() {
    namespace detail = qel::proglibs::zolv2::detail;
    detail::Wake(*wake_writer_);
    acceptor_.join();
    std::vector<std::thread> readers;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      for (const auto& channel : channels_) channel->Shutdown();
      readers.swap(readers_);
    }
    for (std::thread& reader : readers) reader.join();
    detail::RemoveEndpoint(path_, endpoint_.fileId);
  }

  // Kinds of the frames after the handshakes, in the order they came (over all sockets).
  std::vector<Kind> KindsSeen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return kinds_;
  }
  // Whether `count` frames came after the handshakes within `limit`.
  bool WaitForFrames(std::size_t count, std::chrono::milliseconds limit = kDeadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return kinds_.size() >= count; });
  }
  // Whether a join the script does not answer came within `limit`.
  bool WaitForHeldJoin(std::chrono::milliseconds limit = kDeadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return held_joins_ > 0; });
  }
  // Module lists of the hellos so far.
  std::vector<std::vector<std::string>> Hellos() {
    std::lock_guard<std::mutex> lock(mutex_);
    return hellos_;
  }
  // The ticket the welcomes of a laned server carry.
  static qel::proglibs::zolv2::detail::LaneTicket Ticket() {
    qel::proglibs::zolv2::detail::LaneTicket ticket;
    ticket.connectionId = 7;
    return ticket;
  }

 private:
  void Serve(Channel& channel) {
    namespace detail = qel::proglibs::zolv2::detail;
    Header header;
    std::shared_ptr<qel::proglibs::zolv2::ByteStream> payload;
    std::string problem;
    if (channel.ReadFrame(&header, &payload, &problem) != Channel::ReadStatus::kFrame) return;
    if (header.kind == Kind::kHello) {
      detail::Hello hello;
      if (!detail::DecodeHello(payload->Data(), payload->Size(), &hello, &problem)) return;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        hellos_.push_back(hello.modules);
      }
      const Bytes welcome = script_.welcome();
      if (!channel.WriteFrame(Kind::kWelcome, 0, welcome.data(), welcome.size())) return;
    } else if (header.kind != Kind::kJoin || script_.joins != Script::Joins::kWelcome ||
               !channel.WriteFrame(Kind::kWelcome, 0, nullptr, 0)) {
      // An unanswered join waits here, as the rest of the socket's frames do, until the end.
      if (header.kind == Kind::kJoin) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++held_joins_;
        changed_.notify_all();
      }
      while (channel.ReadFrame(&header, &payload, &problem) == Channel::ReadStatus::kFrame) {
      }
      return;
    }
    while (channel.ReadFrame(&header, &payload, &problem) == Channel::ReadStatus::kFrame) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        kinds_.push_back(header.kind);
        changed_.notify_all();
      }
      if (script_.onFrame && !script_.onFrame(channel, header, *payload)) return;
    }
  }

  const std::string path_;
  const Script script_;
  const qel::proglibs::zolv2::detail::ListeningEndpoint endpoint_;
  qel::proglibs::zolv2::detail::SocketPtr wake_reader_;
  qel::proglibs::zolv2::detail::SocketPtr wake_writer_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int held_joins_ = 0;                              // guarded by mutex_
  int accepted_ = 0;                                // the acceptor's only
  bool stopping_ = false;                           // guarded by mutex_
  std::vector<std::shared_ptr<Channel>> channels_;  // guarded by mutex_
  std::vector<std::thread> readers_;                // guarded by mutex_
  std::vector<Kind> kinds_;                         // guarded by mutex_
  std::vector<std::vector<std::string>> hellos_;    // guarded by mutex_
  std::thread acceptor_;                            // started last: it uses every member above
};

}  // namespace tavk_test

#endif  // TESTS_SUPPORT_RAW_PEER_SERVER_H_
