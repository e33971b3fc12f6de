// A program that crashes on purpose, for the test of the crash evidence of the Windows runs
// (check_crash_evidence.sh): "fault" writes through a null pointer in this program's own code;
// "wait" says so and sleeps until it is killed from outside (at most a minute).
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <cstring>

namespace {

int* volatile nowhere = nullptr;

__attribute__((noinline)) void WriteThroughNull() { *nowhere = 1; }

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "fault") == 0) {
    std::puts("crash-probe: faulting now");
    std::fflush(stdout);
    WriteThroughNull();
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "wait") == 0) {
    std::puts("crash-probe: waiting");
    std::fflush(stdout);
    Sleep(60 * 1000);
    return 0;
  }
  std::fprintf(stderr, "usage: %s fault|wait\n", argv[0]);
  return 2;
}
