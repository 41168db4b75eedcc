// Placeholder until the screen tools land: the fixed list only.
#include "display/manager.h"

namespace tavrin::display {

struct Manager::Impl {};

Manager::Manager() : impl_(std::make_unique<Impl>()) {}
Manager::~Manager() = default;

Result<std::vector<Mode>> Manager::ListModes() {
  return std::vector<Mode>{{"1920x1080", "60", true},
                           {"1280x720", "60", false},
                           {"1024x768", "60", false},
                           {"800x600", "60", false}};
}

tavrin::Status Manager::SetResolution(const std::string&, const std::string&) {
  return MakeError("not available");
}

std::unique_ptr<Manager> NewManager() { return std::make_unique<Manager>(); }

}  // namespace tavrin::display
