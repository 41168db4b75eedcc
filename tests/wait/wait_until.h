// Waiting for a condition in a test: polled, with a deadline, never a fixed sleep.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace tavrin::testing {

// Polls the condition until it holds; false when the time-out passed first.
inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace tavrin::testing
