// The public face of the hub (hub.h) over its inside (hub_internal.h).
#include "ws/hub.h"

#include "log/log.h"
#include "ws/hub_internal.h"
#include "ws/shards.h"

namespace tavrin::ws {

Hub::Hub(db::DB* database, config::Config* cfg) : impl_(std::make_unique<Impl>(database, cfg)) {}
Hub::Hub(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Hub::~Hub() = default;

HubLink& Hub::link() { return *impl_; }

std::shared_ptr<Shards> Hub::Impl::Loops() {
  // A plain lock rather than a once flag: the failure to make a loop's thread is an
  // exception, and one that crosses the C library's once routine ends the process when
  // memory is short (the library then loads the unwinder it needs for that, and cannot).
  std::lock_guard lock(shards_mu);
  if (!shards) shards = std::make_shared<Shards>(ShardCount());
  return shards;
}

void Hub::StartLoops() { (void)impl_->Loops(); }

Hub::Impl::~Impl() {
  // A connection is kept alive by its pending operations on its loop and by the hub's
  // lists. The loops stop first, so that no connection runs while the lists let go of
  // them; the rest of each connection goes when its loop is destroyed.
  if (!shards) return;
  shards->StopAll();
  clients.clear();
  registering.clear();
  unregistering.clear();
  incoming_waiting.clear();
  to_wake = WakeList();
  shards.reset();
}

std::unique_ptr<Hub> NewHub(db::DB* database, config::Config* cfg) { return std::make_unique<Hub>(database, cfg); }

void Hub::SetHostname(const std::string& hostname) {
  std::unique_lock lock(impl_->state.mu);
  impl_->state.Hostname = hostname;
}

void Hub::SetVoiceController(VoiceController voice) { impl_->voice = std::move(voice); }

void Hub::SetVoiceEnabled(bool enabled) {
  if (impl_->voice.SetEnabled) impl_->voice.SetEnabled(enabled);
}

void Hub::Run() {
  for (;;) {
    try {
      if (!impl_->ServeOne()) return;
    } catch (...) {
      // Memory running out ends the process; any other failure loses the one message.
      log::Escaped("hub: message failed", std::current_exception());
    }
  }
}

void Hub::Stop() { impl_->Stop(); }

void Hub::Inject(std::string type, std::optional<boost::json::value> payload) {
  impl_->PutIncoming(Incoming{nullptr, Message{std::move(type), std::move(payload)}});
}
}  // namespace tavrin::ws
