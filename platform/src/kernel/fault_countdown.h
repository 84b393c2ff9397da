// A one-shot countdown that makes the Nth call from now fail, for the test
// controls of allocation functions.
#pragma once

#include <atomic>

namespace platform {

class FaultCountdown {
 public:
  // After `n` more calls pass, the next fails; negative disarms.
  void Arm(long long n) { remaining_.store(n < 0 ? -1 : n, std::memory_order_relaxed); }

  // True when this call is the one that must fail (and disarms the countdown).
  bool ShouldFail() {
    long long current = remaining_.load(std::memory_order_relaxed);
    while (current >= 0) {
      const long long next = current == 0 ? -1 : current - 1;
      if (remaining_.compare_exchange_weak(current, next, std::memory_order_relaxed)) return current == 0;
    }
    return false;
  }

 private:
  std::atomic<long long> remaining_{-1};
};

}  // namespace platform
