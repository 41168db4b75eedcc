// Placeholder until the model catalogue lands.
#include "models/manager.h"

namespace tavrin::models {

struct Manager::Impl {};

Manager::Manager(const std::string&) : impl_(std::make_unique<Impl>()) {}
Manager::~Manager() = default;

std::vector<Status> Manager::List() { return {}; }
tavrin::Status Manager::Download(const std::string& name) {
  return MakeError("unknown model: " + name);
}
tavrin::Status Manager::Cancel(const std::string&) { return MakeError("no active download"); }
tavrin::Status Manager::Delete(const std::string&) { return MakeError("model not found"); }

std::unique_ptr<Manager> NewManager(const std::string& data_dir) {
  return std::make_unique<Manager>(data_dir);
}

}  // namespace tavrin::models
