// The first program of the Windows suite: it proves that the emulator really executes 32-bit
// Windows programs before any test result is believed. A Wine without its 32-bit loader exits
// 0 and prints nothing, so the suite waits for this program's line, which it prints only
// after each check below has passed inside a running Windows process.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using WineGetVersion = const char* (*)();

// Wine's version, from ntdll's wine_get_version; empty on a Windows that is not Wine.
std::string WineVersion() {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  if (ntdll == nullptr) return "";
  auto get = reinterpret_cast<WineGetVersion>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "wine_get_version")));
  return get != nullptr ? get() : "";
}

}  // namespace

int main() {
  static_assert(sizeof(void*) == 4, "the probe is a 32-bit program");

  const std::string wine = WineVersion();
  if (wine.empty()) {
    std::fprintf(stderr, "wine_probe: ntdll has no wine_get_version: not running under Wine\n");
    return 1;
  }

  // The posix thread model: std::thread and std::mutex work.
  int value = 0;
  std::mutex mutex;
  std::thread thread([&] {
    std::lock_guard<std::mutex> lock(mutex);
    value = 1;
  });
  thread.join();
  if (value != 1) {
    std::fprintf(stderr, "wine_probe: the thread did not run\n");
    return 1;
  }

  // DWARF-2 unwinding works inside one binary.
  std::string caught;
  try {
    throw std::runtime_error("unwound");
  } catch (const std::exception& e) {
    caught = e.what();
  }
  if (caught != "unwound") {
    std::fprintf(stderr, "wine_probe: exception not caught\n");
    return 1;
  }

  std::printf("wine-probe-ok: Wine %s, pid %lu, 32-bit, thread and exception ok\n", wine.c_str(),
              static_cast<unsigned long>(GetCurrentProcessId()));
  std::fflush(stdout);
  return 0;
}
