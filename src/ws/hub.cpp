// The public face of the hub (hub.h) over its inside (hub_internal.h).
#include "ws/hub.h"

#include "ws/hub_internal.h"

namespace tavrin::ws {

Hub::Hub(db::DB* database, config::Config* cfg) : impl_(std::make_unique<Impl>(database, cfg)) {}
Hub::~Hub() = default;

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
  for (;;) impl_->ServeOne();
}

void Hub::Inject(std::string type, std::optional<boost::json::value> payload) {
  impl_->PutIncoming(Incoming{nullptr, Message{std::move(type), std::move(payload)}});
}
}  // namespace tavrin::ws
