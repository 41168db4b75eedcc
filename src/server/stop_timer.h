// The stop route's stop of the process, a while after its reply. Plain C++.
//
// Thread rules: every method from any thread; the destructor from a thread that is not the
// timer's own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace tavrin::server {

// Starts the process's orderly stop (the one a stop signal starts: no new requests, those
// in progress answered within the stop's grace, then the end with status 0) a while after
// it is armed, on a thread of its own that exists from the start, so that nothing else the
// server runs can hold it up.
class StopTimer {
 public:
  StopTimer();
  // Ends the timer: the server ends only within the stop, so an armed timer has nothing
  // left to start.
  ~StopTimer();
  StopTimer(const StopTimer&) = delete;
  StopTimer& operator=(const StopTimer&) = delete;

  // Never blocks; the first arming counts.
  void Arm(std::chrono::milliseconds delay);

 private:
  void Wait();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::chrono::steady_clock::time_point> at_;
  bool ending_ = false;
  std::thread thread_;
};

}  // namespace tavrin::server
