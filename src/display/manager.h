// Screen modes through wlr-randr (Wayland), xrandr (X11) or the kernel's DRM files.
//
// Listing never fails: a failing tool falls back to the last good list, then to the
// kernel's connector files, then to a fixed list of four modes. A failed mode change under
// Wayland restarts the kiosk (or stops its compositor) and retries for about 20 seconds.
//
// Thread rules: every method may be called from any thread; the mode cache has its own
// lock, held only while the cache is read or replaced, never while a tool runs or during
// a pause. Methods block the calling thread while the screen tools run and while they wait.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "result/result.h"

namespace tavrin::display {

struct Mode {
  std::string Resolution;  // "1920x1080", as the source prints it
  std::string Refresh;     // "60.000000", "60.00" or "60", never converted to a number
  bool Current = false;
};

// Where the manager looks and how it waits. The defaults are the appliance's; tests give
// folders of their own and a sleeper that only records the pauses.
struct ManagerOptions {
  // The kernel's DRM class folder holding "card*-*/modes".
  std::string drm_root = "/sys/class/drm";
  // The kiosk user's runtime folder: its "wayland-0" marks a Wayland session, and it
  // stands in for XDG_RUNTIME_DIR when that does not hold the Wayland socket.
  std::string runtime_root = "/run/user/1000";
  // Waits the given time; a real sleep when empty.
  std::function<void(std::chrono::milliseconds)> sleep;
  // Time-outs of the screen tools and of the kiosk restart.
  std::chrono::milliseconds tool_timeout{5000};
  std::chrono::milliseconds restart_timeout{15000};
};

class Manager {
 public:
  Manager();
  explicit Manager(ManagerOptions options);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Never fails and never gives an empty list.
  Result<std::vector<Mode>> ListModes();
  // Switches the detected output to the mode; an empty refresh leaves the rate to the tool.
  Result<void> SetResolution(const std::string& resolution, const std::string& refresh);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

std::unique_ptr<Manager> NewManager();

// The parsers behind the listing, exposed for tests: each takes a tool's standard output.
std::vector<Mode> ParseWaylandModes(const std::string& output);
std::vector<Mode> ParseX11Modes(const std::string& output);
// The output name, or empty when no line names one.
std::string ParseWaylandOutput(const std::string& output);
std::string ParseX11Output(const std::string& output);

}  // namespace tavrin::display
