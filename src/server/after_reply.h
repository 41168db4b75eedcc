// What follows a reply, apart from the handlers: the gate through which the work after a
// reply waits for its reply, and the stop route's timer. Plain C++.
//
// Thread rules: every method from any thread; the destructors from a thread that is not the
// timer's own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace tavrin::server {

// The work after one reply: secured on a worker before the reply is written, started there
// once the reply has gone out (or could not: the request was accepted either way).
class AfterReply {
 public:
  // On the work's worker: it has a thread. Then waits until the reply was written.
  void BeginAndWaitForReply();
  // No thread could be had for the work: on the pool's thread that failed to make one (its
  // starter, or a worker it has just made).
  void Refuse();
  // On the handler's worker: true once the work has its thread, false when it was refused.
  bool WaitSecured();
  // On the connection: the reply went out, or could not.
  void Written();

 private:
  enum class State { Pending, Begun, Refused };
  std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = State::Pending;
  bool written_ = false;
};

// Ends the process with status 0 a while after it is armed, on a thread of its own that
// exists from the start, so that nothing else the server runs can hold it up.
class ExitTimer {
 public:
  ExitTimer();
  // An armed timer still ends the process at its time; an unarmed one just ends.
  ~ExitTimer();
  ExitTimer(const ExitTimer&) = delete;
  ExitTimer& operator=(const ExitTimer&) = delete;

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
