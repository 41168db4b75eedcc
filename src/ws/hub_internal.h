// The inside of the hub: the prompting state, the four queues and the event loop, kept
// free of sockets so that the message handling can be driven and observed directly.
// Its parts: loop.cpp (the queues and the loop), commands.cpp (what each message does),
// wake_word.cpp (voice commands), display_settings.cpp (saving and loading the settings),
// unicode.cpp (lower case and trimming), hub.cpp (the public face, hub.h).
//
// Thread rules: ServeOne, Run, handleMessage, deliver and everything that reads
// `clients` or `broadcast` belong to the event loop's thread alone (tests call them from
// their own single thread instead of running the loop). OfferIncoming, Inject, Register
// and Unregister may be called from any thread. SetHostname and LoadSettings are called
// before the loop starts.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "config/config.h"
#include "db/db.h"
#include "ws/hub.h"
#include "ws/hub_link.h"
#include "ws/protocol.h"
#include "ws/send_queue.h"

namespace tavrin::ws {

inline constexpr size_t kIncomingCapacity = 256;
inline constexpr size_t kBroadcastCapacity = 256;

// The live prompting state: the 22 fields of the "state" message, guarded by `mu`.
struct TavrinState : StateData {
  mutable std::shared_mutex mu;

  // A copy of the 22 fields; the caller holds the lock.
  StateData Snapshot() const { return static_cast<const StateData&>(*this); }
};

// The writers to wake after a delivery, gathered by shard so that each shard gets one
// hand-over for each kWakeBatch of its clients.
inline constexpr size_t kWakeBatch = 32;
class WakeList {
 public:
  void Add(const std::shared_ptr<Client>& client);
  // Hands every gathered client to its shard.
  void Flush();

 private:
  std::vector<std::pair<Shard*, std::vector<std::shared_ptr<Client>>>> by_shard_;
};

// One message on the incoming queue: the bytes a browser sent (parsed by the loop), or a
// message fed in already parsed (Inject), which has no bytes.
struct Incoming {
  Encoded bytes;
  std::optional<Message> message;
};

struct Hub::Impl final : HubLink {
  Impl(db::DB* database, config::Config* cfg) : database(database), cfg(cfg) {}
  // Stops the live connections' loops, then lets every connection go; the event loop has
  // ended (or never ran).
  ~Impl();

  // ---- Any thread ----------------------------------------------------------------------

  // Puts a message on `incoming`. True when it was queued at once; false when the queue is
  // full, in which case it is queued later and `resumed` runs (on the loop's thread) when
  // it has been.
  bool OfferIncoming(Encoded message, std::function<void()> resumed) override;
  // Puts a message on `incoming`, blocking the calling thread while the queue is full.
  void PutIncoming(Incoming message);
  // Hand-overs to the loop; `taken` runs (on the loop's thread) once the loop has taken
  // the client.
  void Register(std::shared_ptr<Client> client, std::function<void()> taken) override;
  void Unregister(std::shared_ptr<Client> client, std::function<void()> taken) override;
  std::shared_ptr<Shards> Loops() override;
  // Makes ServeOne return false from now on.
  void Stop();

  // ---- The event loop ------------------------------------------------------------------

  // Waits until one of the four queues has something, then serves exactly one item; false
  // (serving nothing) once Stop has been called.
  bool ServeOne();
  // Serves one item when one is ready; false when all four queues are empty.
  bool TryServeOne();

  // Applies one message; one that is passed on to the browsers as it came goes out as the
  // very bytes it arrived in (see PassOn in commands.cpp).
  void handleMessage(Incoming incoming);
  void broadcastState();
  void sendStateTo(const std::shared_ptr<Client>& client);
  void saveSettings();
  bool handleVoiceCommand(const std::string& text);
  // Queues on `broadcast`, first delivering what waits there when it is full.
  void queueBroadcast(Encoded message);
  // Offers a message to every registered client; drops those whose queue is full.
  void deliver(const Encoded& message);

  db::DB* const database;
  config::Config* const cfg;
  TavrinState state;
  VoiceController voice;

  // Loop-only.
  std::unordered_set<std::shared_ptr<Client>> clients;
  std::deque<Encoded> broadcast;
  WakeList to_wake;
  StateEncoder state_encoder;

  // Shared with the producers, under `mu`.
  struct Waiting {
    Incoming message;
    std::function<void()> resumed;
  };
  struct Handover {
    std::shared_ptr<Client> client;
    std::function<void()> taken;
  };
  std::mutex mu;
  std::condition_variable ready;
  std::deque<Incoming> incoming;
  std::deque<Waiting> incoming_waiting;
  std::deque<Handover> registering;
  std::deque<Handover> unregistering;
  bool stopping = false;
  // Which queue to look at first next time: rotating keeps any queue from starving the
  // others while giving none a priority.
  unsigned next_queue = 0;

  // The network event loops, made at the start-up (Hub::StartLoops), else by the first
  // live connection; under shards_mu.
  std::mutex shards_mu;
  std::shared_ptr<Shards> shards;

 private:
  bool offerIncoming(Incoming message, std::function<void()> resumed);
  bool serveLocked(std::unique_lock<std::mutex>& lock);
};

// Range and choice checks shared by the message handling and the settings loader.
inline bool InRange(int64_t value, int64_t low, int64_t high) { return value >= low && value <= high; }
inline bool InRange(double value, double low, double high) { return value >= low && value <= high; }
inline bool OneOf(const std::string& value, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys)
    if (value == key) return true;
  return false;
}

// Lower case by Unicode rules, code point by code point (Cyrillic capitals included).
// Bytes that are not valid UTF-8 become U+FFFD.
std::string LowerCase(std::string_view text);
// The text without Unicode white space at either end.
std::string_view TrimSpace(std::string_view text);

}  // namespace tavrin::ws
