// The floor of a shared-memory lane on Windows (under Wine: scripts/wine/bench.sh shm) beside
// the loopback socket's: round trips of a get()'s sizes (a 25-byte request, a 20-byte reply)
// between this process and a child it starts, in alternated rounds of
//
//   shm-ring   the lane's rings in an unnamed section the child takes out of this process
//              (TakeSegmentFrom: the user check and DuplicateHandle, as the lane will), both
//              ends spinning: Windows has no waiter yet, so the ring is timed spinning only
//   socket     a blocking loopback TCP ping-pong (TCP_NODELAY): the floor
//
//   shm_pingpong_win [ROUNDS] [ITERATIONS] [CPU_A CPU_B]   this process on CPU_A, the child on
//                                                          CPU_B (two CPUs: both ends spin)
//   shm_pingpong_win child PID HANDLES PORT ROUNDS ITERATIONS CPU   (started by the above;
//                                        HANDLES: the section's value, then its events')
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "os/shm_os.h"
#include "socket/shm/shm_ring.h"
#include "socket/shm/shm_segment.h"
#include "win_loopback.h"

namespace {

namespace zd = qel::proglibs::zolv2::detail;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kRequestBytes = 25;
constexpr std::size_t kReplyBytes = 20;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "shm_pingpong_win: %s\n", what.c_str());
  std::exit(1);
}

void Pin(int cpu) {
  if (!::SetProcessAffinityMask(::GetCurrentProcess(), static_cast<DWORD_PTR>(1) << cpu)) {
    std::fprintf(stderr, "shm_pingpong_win: cannot pin to CPU %d (%lu)\n", cpu, ::GetLastError());
  }
}

void Pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

using tavk_bench::Exactly;
using tavk_bench::Loopback;
using tavk_bench::Tcp;

// One end's ring pair over the segment: writes `out`, reads the other, spinning.
struct RingEnd {
  RingEnd(unsigned char* base, zd::ShmDirection out, zd::ShmDirection in)
      : writer(zd::RingOfSegment(base, out)), reader(zd::RingOfSegment(base, in)) {}

  void Send(zd::FrameKind kind, std::size_t total) {
    static const unsigned char bytes[kRequestBytes] = {};
    zd::FrameHeader header;
    header.kind = kind;
    header.length = static_cast<std::uint32_t>(total - zd::kFrameHeaderSize);
    while (writer.TryWrite(header, bytes) != zd::ShmRingWriter::Status::kWritten) Pause();
  }
  void Receive() {
    zd::FrameHeader header;
    for (;;) {
      const zd::ShmRingReader::Status status = reader.TryRead(&header, &payload);
      if (status == zd::ShmRingReader::Status::kFrame) return;
      if (status == zd::ShmRingReader::Status::kBroken) Fail(reader.problem());
      Pause();
    }
  }

  zd::ShmRingWriter writer;
  zd::ShmRingReader reader;
  std::vector<unsigned char> payload;
};

int Child(char** argv) {
  const auto pid = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
  // The section's value, then its events', separated by commas.
  zd::SegmentHandles handles;
  char* next = argv[3];
  handles.section = std::strtoull(next, &next, 10);
  for (std::uint64_t& event : handles.events) event = std::strtoull(next + 1, &next, 10);
  const auto port = static_cast<unsigned short>(std::atoi(argv[4]));
  const int rounds = std::atoi(argv[5]);
  const int iterations = std::atoi(argv[6]);
  Pin(std::atoi(argv[7]));
  std::string error;
  zd::SharedSegmentPtr segment = zd::TakeSegmentFrom(pid, handles, zd::kShmSegmentBytes, &error);
  if (segment == nullptr) Fail(error);
  RingEnd ring(zd::SegmentBase(*segment), zd::ShmDirection::kToClient, zd::ShmDirection::kToServer);
  SOCKET s = Tcp();
  const sockaddr_in address = Loopback(port);
  if (::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    Fail("no connection to the timing process");
  }
  char request[kRequestBytes];
  char reply[kReplyBytes] = {};
  for (int round = 0; round < rounds; ++round) {
    for (int i = 0; i < iterations; ++i) {
      ring.Receive();
      ring.Send(zd::FrameKind::kReply, kReplyBytes);
    }
    for (int i = 0; i < iterations; ++i) {
      if (!Exactly(s, request, kRequestBytes, false) || !Exactly(s, reply, kReplyBytes, true)) {
        Fail("the socket broke");
      }
    }
  }
  return 0;
}

double Percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1))];
}

int Timing(int rounds, int iterations, int cpu_a, int cpu_b) {
  Pin(cpu_a);
  std::string error;
  zd::SharedSegmentPtr segment = zd::CreateSegment(zd::kShmSegmentBytes, &error);
  if (segment == nullptr) Fail(error);
  RingEnd ring(zd::SegmentBase(*segment), zd::ShmDirection::kToServer, zd::ShmDirection::kToClient);
  SOCKET listener = Tcp();
  sockaddr_in address = Loopback(0);
  int length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    Fail("no listening socket");
  }
  const zd::SegmentHandles handles = zd::SegmentHandleValues(*segment);
  std::wstring values = std::to_wstring(handles.section);
  for (std::uint64_t event : handles.events) values += L"," + std::to_wstring(event);
  wchar_t self[MAX_PATH];
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  const std::wstring command =
      L"\"" + std::wstring(self) + L"\" child " + std::to_wstring(::GetCurrentProcessId()) + L" " +
      values + L" " + std::to_wstring(ntohs(address.sin_port)) + L" " + std::to_wstring(rounds) +
      L" " + std::to_wstring(iterations) + L" " + std::to_wstring(cpu_b);
  std::vector<wchar_t> line(command.begin(), command.end());
  line.push_back(L'\0');
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child{};
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &child)) {
    Fail("the child cannot be started");
  }
  SOCKET s = ::accept(listener, nullptr, nullptr);
  if (s == INVALID_SOCKET) Fail("the child did not connect");
  std::vector<double> shm;
  std::vector<double> socket;
  std::vector<double> shm_rounds;
  std::vector<double> socket_rounds;
  char request[kRequestBytes] = {};
  char reply[kReplyBytes];
  for (int round = 0; round < rounds; ++round) {
    std::vector<double> samples;
    for (int i = 0; i < iterations; ++i) {
      const auto t0 = Clock::now();
      ring.Send(zd::FrameKind::kSerialRequest, kRequestBytes);
      ring.Receive();
      samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    shm_rounds.push_back(Percentile(samples, 0.5));
    shm.insert(shm.end(), samples.begin(), samples.end());
    samples.clear();
    for (int i = 0; i < iterations; ++i) {
      const auto t0 = Clock::now();
      if (!Exactly(s, request, kRequestBytes, true) || !Exactly(s, reply, kReplyBytes, false)) {
        Fail("the socket broke");
      }
      samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    socket_rounds.push_back(Percentile(samples, 0.5));
    socket.insert(socket.end(), samples.begin(), samples.end());
  }
  ::WaitForSingleObject(child.hProcess, 30000);
  std::printf("CPU %d and %d, %d rounds of %d round trips each way\n", cpu_a, cpu_b, rounds,
              iterations);
  const auto row = [](const char* name, const std::vector<double>& all,
                      const std::vector<double>& medians) {
    const auto range = std::minmax_element(medians.begin(), medians.end());
    std::printf("%-9s median %9.2f us  p99 %9.2f us  rounds' medians %.2f to %.2f us\n", name,
                Percentile(all, 0.5), Percentile(all, 0.99), *range.first, *range.second);
  };
  row("shm-ring", shm, shm_rounds);
  row("socket", socket, socket_rounds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  WSADATA data;
  if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) Fail("no Winsock");
  if (argc == 8 && std::string(argv[1]) == "child") return Child(argv);
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const int iterations = argc > 2 ? std::atoi(argv[2]) : 2000;
  const int cpu_a = argc > 4 ? std::atoi(argv[3]) : 0;
  const int cpu_b = argc > 4 ? std::atoi(argv[4]) : 1;
  // Both ends spin: on one core each turn would wait for the scheduler's time slice.
  if (cpu_a == cpu_b) Fail("both ends spin: give them two CPUs");
  return Timing(rounds, iterations, cpu_a, cpu_b);
}
