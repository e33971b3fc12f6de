#include "core/spin_places.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {
namespace {

std::atomic<int> g_max_spinning{kDefaultMaxSpinningWaiters};
std::atomic<int> g_spinning{0};

std::atomic<long long>& SpinNs() {
  static std::atomic<long long> spin{WaitSpinFromText(std::getenv("ZOLV2_SPIN_US")).count()};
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

std::chrono::nanoseconds WaitSpinFromText(const char* text) {
  // Digits only, within the bound; anything else is the default.
  const std::string digits = text == nullptr ? std::string() : std::string(text);
  if (digits.empty() || digits.size() > 9 ||
      digits.find_first_not_of("0123456789") != std::string::npos) {
    return kDefaultWaitSpin;
  }
  const long long us = std::strtoll(digits.c_str(), nullptr, 10);
  if (us > kMostWaitSpinUs) return kDefaultWaitSpin;
  return std::chrono::microseconds(us);
}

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
