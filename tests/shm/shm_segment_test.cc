// The segment of a shared-memory lane on Linux: made sealed, handed over a socket, mapped by
// the receiver; and every descriptor a peer could send in its place refused before it is
// mapped, without a descriptor left open.
#include "socket/shm/shm_segment.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "os/linux/socket_linux.h"
#include "os/shm_os.h"
#include "shm_test_util.h"

namespace {

namespace zd = qel::proglibs::zolv2::detail;

// Bound for handovers that should finish at once, so a lost one fails the test instead of hanging
// it. The test of a partial message passes its own shorter bound.
constexpr int kTimeoutMs = 5000;
// An array, not a pointer, so sizeof counts the terminating zero: 5 bytes travel, and the receiver
// can compare them as a C string.
constexpr char kGreeting[] = "lane";

// The count includes ".", ".." and the descriptor opendir itself holds, so only the difference
// between two calls means anything. Returns -1 when the folder cannot be opened.
int OpenDescriptorCount() {
  int count = 0;
  DIR* folder = ::opendir("/proc/self/fd");
  if (folder == nullptr) return -1;
  while (::readdir(folder) != nullptr) ++count;
  ::closedir(folder);
  return count;
}

// Sends `bytes` with `fds` attached as SCM_RIGHTS, as a peer of any kind could.
void SendRaw(zd::Socket& socket, const std::vector<int>& fds, const std::string& bytes) {
  // Room for at least one descriptor even when `fds` is empty. In that case the buffer is not
  // attached, and the message carries bytes only.
  std::vector<unsigned char> control(CMSG_SPACE(sizeof(int) * (fds.empty() ? 1 : fds.size())));
  iovec part{const_cast<char*>(bytes.data()), bytes.size()};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  if (!fds.empty()) {
    message.msg_control = control.data();
    message.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    // CMSG_LEN leaves out the trailing padding that CMSG_SPACE counts above. A receiver works out
    // the number of descriptors from this length, so padding counted here could pass for another
    // descriptor.
    header->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(header), fds.data(), sizeof(int) * fds.size());
  }
  // MSG_NOSIGNAL turns a closed peer into a failed send; a SIGPIPE would end the whole test
  // program.
  ASSERT_EQ(::sendmsg(socket.fd(), &message, MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// A memfd of `size` bytes with `seals` added (sealing allowed unless `sealable` is false).
int MemoryFile(std::size_t size, int seals, bool sealable = true) {
  // Without MFD_ALLOW_SEALING the kernel creates the file with F_SEAL_SEAL already set, so it
  // reports a seal but can never gain the shrink and grow ones.
  const int fd = ::memfd_create("test", MFD_CLOEXEC | (sealable ? MFD_ALLOW_SEALING : 0));
  EXPECT_GE(fd, 0);
  // The size has to be set before the seals: once F_SEAL_GROW is on, the empty file could not be
  // extended.
  EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  if (seals != 0) {
    EXPECT_EQ(::fcntl(fd, F_ADD_SEALS, seals), 0);
  }
  // The caller owns the descriptor and must close it.
  return fd;
}

// The seals that fix the size and then the set of seals itself. F_SEAL_WRITE stays out, because it
// forbids the writable shared mapping a lane needs; one row below adds it to make the mapping
// fail.
constexpr int kAllSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

struct Pair {
  zd::SocketPtr sender;
  zd::SocketPtr receiver;
};

Pair MakePair() {
  Pair pair;
  EXPECT_TRUE(zd::MakeSocketPair(&pair.sender, &pair.receiver));
  return pair;
}

// Returns null with `error` filled on a refusal. The greeting is compared only on success, since a
// refused handover may leave the buffer partly filled.
zd::SharedSegmentPtr Receive(zd::Socket& socket, std::string* error, int timeoutMs = kTimeoutMs) {
  char bytes[sizeof kGreeting] = {};
  zd::SharedSegmentPtr segment =
      zd::ReceiveSegment(socket, zd::kShmSegmentBytes, bytes, sizeof bytes, timeoutMs, error);
  if (segment != nullptr) {
    EXPECT_STREQ(bytes, kGreeting);
  }
  return segment;
}

TEST(ShmSegmentTest, AHandedOverSegmentIsTheSameMemoryInBothMappings) {
  Pair pair = MakePair();
  std::string error;
  zd::SharedSegmentPtr made = zd::CreateSegment(zd::kShmSegmentBytes, &error);
  ASSERT_NE(made, nullptr) << error;
  ASSERT_TRUE(zd::SendSegment(*pair.sender, *made, kGreeting, sizeof kGreeting, &error)) << error;
  zd::SharedSegmentPtr received = Receive(*pair.receiver, &error);
  ASSERT_NE(received, nullptr) << error;

  tavk_test::ExpectSameMemory(*made, *received);
}

TEST(ShmSegmentTest, AMadeSegmentCannotBeResizedOrResealed) {
  std::string error;
  zd::SharedSegmentPtr made = zd::CreateSegment(zd::kShmSegmentBytes, &error);
  ASSERT_NE(made, nullptr) << error;
  // The descriptor is the one the segment sends; reach it as a receiver would, through a pair.
  Pair pair = MakePair();
  ASSERT_TRUE(zd::SendSegment(*pair.sender, *made, kGreeting, sizeof kGreeting, &error));
  char bytes[sizeof kGreeting];
  // Aligned as cmsghdr because the CMSG macros read the buffer through that type.
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))];
  iovec part{bytes, sizeof bytes};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  // Received by hand, since ReceiveSegment would return a mapping and the checks below need the
  // bare descriptor.
  ASSERT_EQ(::recvmsg(pair.receiver->fd(), &message, MSG_CMSG_CLOEXEC),
            static_cast<ssize_t>(sizeof bytes));
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(CMSG_FIRSTHDR(&message)), sizeof fd);
  // One attempt to shrink and one to grow, each stopped by its own seal; the third check tries to
  // add a seal to the closed set.
  EXPECT_NE(::ftruncate(fd, 4096), 0);
  EXPECT_NE(::ftruncate(fd, static_cast<off_t>(2 * zd::kShmSegmentBytes)), 0);
  EXPECT_NE(::fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE), 0);
  // readlink writes no terminator; the zeroed array and the length one short of it keep the text
  // terminated.
  char link[256] = {};
  ASSERT_GT(::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1), 0);
  EXPECT_EQ(std::string(link).rfind("/memfd:", 0), 0u) << link;  // no name in the file system
  ::close(fd);
}

// What a peer may send in place of a segment; each is refused and leaves no descriptor open.
struct Refusal {
  const char* name;
  // A function, so that a row's descriptors are created only after the loop has taken its count of
  // open ones.
  std::function<std::vector<int>()> descriptors;
  const char* error;  // a part of the refusal's text
};

TEST(ShmSegmentTest, EverythingButASealedMemfdOfTheLayoutsSizeIsRefused) {
  const std::size_t size = zd::kShmSegmentBytes;
  const std::vector<Refusal> rows = {
      {"no shrink seal",
       [&] { return std::vector<int>{MemoryFile(size, F_SEAL_GROW | F_SEAL_SEAL)}; }, "not sealed"},
      {"no grow seal",
       [&] { return std::vector<int>{MemoryFile(size, F_SEAL_SHRINK | F_SEAL_SEAL)}; },
       "not sealed"},
      {"seals left open",
       [&] { return std::vector<int>{MemoryFile(size, F_SEAL_SHRINK | F_SEAL_GROW)}; },
       "not sealed"},
      {"no seals at all", [&] { return std::vector<int>{MemoryFile(size, 0)}; }, "not sealed"},
      {"sealing not allowed", [&] { return std::vector<int>{MemoryFile(size, 0, false)}; },
       "not sealed"},
      {"sealed against writing too",
       [&] { return std::vector<int>{MemoryFile(size, F_SEAL_WRITE | kAllSeals)}; },
       "mapping it failed"},
      {"one page short", [&] { return std::vector<int>{MemoryFile(size - 4096, kAllSeals)}; },
       "bytes (expected"},
      {"one page long", [&] { return std::vector<int>{MemoryFile(size + 4096, kAllSeals)}; },
       "bytes (expected"},
      {"empty", [&] { return std::vector<int>{MemoryFile(0, kAllSeals)}; }, "bytes (expected"},
      {"a file",
       [&] {
         std::FILE* file = std::tmpfile();
         // The duplicate keeps the unnamed temporary file alive after fclose. It gets the right
         // size, so its size cannot be the reason for the refusal.
         const int fd = ::dup(::fileno(file));
         std::fclose(file);
         EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
         return std::vector<int>{fd};
       },
       // On a tmpfs /tmp a file answers F_GET_SEALS, with its seals closed.
       "seal"},
      {"a pipe",
       [&] {
         int ends[2];
         EXPECT_EQ(::pipe(ends), 0);
         ::close(ends[1]);
         return std::vector<int>{ends[0]};
       },
       "not a sealable memory file"},
      {"two segments",
       [&] {
         return std::vector<int>{MemoryFile(size, kAllSeals), MemoryFile(size, kAllSeals)};
       },
       "2 descriptors"},
      {"none", [&] { return std::vector<int>{}; }, "0 descriptors"},
  };
  for (const Refusal& row : rows) {
    SCOPED_TRACE(row.name);
    const int before = OpenDescriptorCount();
    {
      // This scope closes both sockets before the second count, so only a descriptor kept by the
      // receiving code can make the counts differ.
      Pair pair = MakePair();
      const std::vector<int> fds = row.descriptors();
      SendRaw(*pair.sender, fds, std::string(kGreeting, sizeof kGreeting));
      // The queued message holds its own references, so closing the sender's copies does not spoil
      // the handover.
      for (int fd : fds) ::close(fd);
      std::string error;
      EXPECT_EQ(Receive(*pair.receiver, &error), nullptr);
      EXPECT_NE(error.find(row.error), std::string::npos) << error;
    }
    EXPECT_EQ(OpenDescriptorCount(), before) << "a refused descriptor was left open";
  }
}

TEST(ShmSegmentTest, ASegmentCutShortOrNeverSentIsNotWaitedForBeyondTheBound) {
  {
    SCOPED_TRACE("the peer leaves");
    Pair pair = MakePair();
    // Closing the sending end gives the receiver an end of stream, which it must report without
    // waiting out its timeout.
    pair.sender.reset();
    std::string error;
    EXPECT_EQ(Receive(*pair.receiver, &error), nullptr);
    EXPECT_NE(error.find("left"), std::string::npos) << error;
  }
  {
    SCOPED_TRACE("the peer sends part of the bytes, then nothing");
    Pair pair = MakePair();
    const int fd = MemoryFile(zd::kShmSegmentBytes, kAllSeals);
    // Two of the five expected bytes, with the descriptor attached. The sender stays open, so the
    // receiver sees silence, not an end of stream.
    SendRaw(*pair.sender, {fd}, "la");
    ::close(fd);
    std::string error;
    // Counted while the descriptor is only in the queued message and in no table of this process.
    // If the receiver takes it and then times out without closing it, the count rises by one.
    const int before = OpenDescriptorCount();
    EXPECT_EQ(Receive(*pair.receiver, &error, 50), nullptr);
    EXPECT_NE(error.find("within 50 ms"), std::string::npos) << error;
    EXPECT_EQ(OpenDescriptorCount(), before);
  }
}

TEST(ShmSegmentTest, OnlyTheMakerHandsASegmentOver) {
  Pair pair = MakePair();
  std::string error;
  zd::SharedSegmentPtr made = zd::CreateSegment(zd::kShmSegmentBytes, &error);
  ASSERT_NE(made, nullptr) << error;
  ASSERT_TRUE(zd::SendSegment(*pair.sender, *made, kGreeting, sizeof kGreeting, &error));
  zd::SharedSegmentPtr received = Receive(*pair.receiver, &error);
  ASSERT_NE(received, nullptr) << error;
  // A fresh pair, so the refusal comes from the segment being a received one and not from a socket
  // already used.
  Pair other = MakePair();
  EXPECT_FALSE(zd::SendSegment(*other.sender, *received, kGreeting, sizeof kGreeting, &error));
}

}  // namespace
