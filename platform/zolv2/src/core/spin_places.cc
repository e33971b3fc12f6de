#include "core/spin_places.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {
namespace {

std::atomic<int> g_max_spinning{kDefaultMaxSpinningWaiters};
std::atomic<int> g_spinning{0};

// Digits only, within the bound; anything else is the default.
long long SpinFromEnvironment() {
  const long long fallback = std::chrono::nanoseconds(kDefaultWaitSpin).count();
  const char* value = std::getenv("ZOLV2_SPIN_US");
  if (value == nullptr) return fallback;
  const std::string text(value);
  if (text.empty() || text.size() > 9 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return fallback;
  }
  const long long us = std::strtoll(text.c_str(), nullptr, 10);
  if (us > kMostWaitSpinUs) return fallback;
  return std::chrono::nanoseconds(std::chrono::microseconds(us)).count();
}

std::atomic<long long>& SpinNs() {
  static std::atomic<long long> spin{SpinFromEnvironment()};
  return spin;
}

// A place to spin if one is free: the count goes up only while it is below the most allowed.
bool TakePlaceToSpin() {
  int now = g_spinning.load(std::memory_order_relaxed);
  do {
    if (now >= g_max_spinning.load(std::memory_order_relaxed)) return false;
  } while (!g_spinning.compare_exchange_weak(now, now + 1, std::memory_order_relaxed));
  return true;
}

}  // namespace

std::chrono::nanoseconds WaitSpin() {
  return std::chrono::nanoseconds(SpinNs().load(std::memory_order_relaxed));
}

void SetWaitSpin(std::chrono::nanoseconds spin) {
  SpinNs().store(std::max<long long>(spin.count(), 0), std::memory_order_relaxed);
}

void SetMaxSpinningWaiters(int count) {
  g_max_spinning.store(std::max(count, 0), std::memory_order_relaxed);
}

SpinPlace::SpinPlace(bool wanted) : taken_(wanted && TakePlaceToSpin()) {}

SpinPlace::~SpinPlace() {
  if (taken_) g_spinning.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel
