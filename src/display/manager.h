// Screen modes through wlr-randr (Wayland), xrandr (X11) or the kernel's DRM files.
//
// Thread rules: every method may be called from any thread; the mode cache has its own
// lock. Methods block the calling thread while the screen tools run.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "result/result.h"

namespace tavrin::display {

struct Mode {
  std::string Resolution;
  std::string Refresh;
  bool Current = false;
};

class Manager {
 public:
  Manager();
  ~Manager();

  // Never fails and never gives an empty list.
  Result<std::vector<Mode>> ListModes();
  tavrin::Status SetResolution(const std::string& resolution, const std::string& refresh);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

std::unique_ptr<Manager> NewManager();

}  // namespace tavrin::display
