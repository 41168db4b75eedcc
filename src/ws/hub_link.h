// The hub as a live connection sees it: a place on one of the network loops, the
// connection's registration, and the way in for the messages it reads.
//
// Thread rules: any thread.
#pragma once

#include <functional>
#include <memory>

#include "ws/protocol.h"
#include "ws/send_queue.h"

namespace tavrin::ws {

struct Shards;  // shards.h

class HubLink {
 public:
  // Puts a received message on the hub's incoming queue. True when it was queued at once;
  // false when the queue is full, in which case it is queued later and `resumed` runs (on
  // the hub's loop) once it has been.
  virtual bool OfferIncoming(Encoded message, std::function<void()> resumed) = 0;
  // Hand-overs to the hub's loop; `taken` runs (on the loop) once the loop has taken the
  // client.
  virtual void Register(std::shared_ptr<Client> client, std::function<void()> taken) = 0;
  virtual void Unregister(std::shared_ptr<Client> client, std::function<void()> taken) = 0;
  // The network loops of the live connections, made at the start-up or else on first use.
  virtual std::shared_ptr<Shards> Loops() = 0;

 protected:
  ~HubLink() = default;
};

}  // namespace tavrin::ws
