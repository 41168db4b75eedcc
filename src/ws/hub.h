// The live prompting hub: the one prompting state, the connected browsers and the event
// loop that applies every live message.
//
// Thread rules: Run is the event loop and runs on a thread of its own; only it touches the
// client set and applies messages. SetHostname and LoadSettings are called by the entry
// point before Run starts. Inject, SetVoiceEnabled and Stop may be called from any thread.
// The hub is destroyed only once Run has returned (or never ran); its live connections
// end with it.
// (This header stays free of Boost.Beast; the WebSocket side is in serve_ws.h.)
#pragma once

#include <boost/json/fwd.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "config/config.h"
#include "db/db.h"

namespace tavrin::ws {

// What the hub needs of the recogniser: switch listening on (true) or off (false).
struct VoiceController {
  std::function<void(bool enabled)> SetEnabled;
};

class HubLink;  // hub_link.h

class Hub {
 public:
  // The inside of the hub (hub_internal.h).
  struct Impl;

  Hub(db::DB* database, config::Config* cfg);
  // A hub over an inside built beforehand (the tests look into it).
  explicit Hub(std::unique_ptr<Impl> impl);
  ~Hub();

  void SetHostname(const std::string& hostname);
  void SetVoiceController(VoiceController voice);
  void SetVoiceEnabled(bool enabled);
  void LoadSettings();

  // Makes the live connections' network loops, so that no connection has to start their
  // threads; throws when a thread cannot be had.
  void StartLoops();
  // The event loop; returns once Stop has been called, after the item it was serving.
  void Run();
  void Stop();

  // Feeds a message in as if a browser had sent it, already parsed; waits while the incoming
  // queue is full. `payload` is the value of "data", or none.
  void Inject(std::string type, std::optional<boost::json::value> payload);

  // What the live connections need of the hub.
  HubLink& link();

 private:
  std::unique_ptr<Impl> impl_;
};

std::unique_ptr<Hub> NewHub(db::DB* database, config::Config* cfg);

}  // namespace tavrin::ws
