// The gate through which the work after a reply (a restart's) waits for its reply to go
// out. Plain C++.
//
// Thread rules: every method from any thread.
#pragma once

#include <condition_variable>
#include <mutex>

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

}  // namespace tavrin::server
