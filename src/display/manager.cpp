// Screen modes: listing with its fallbacks, and mode changes with the kiosk recovery.
#include "display/manager.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>

#include "log/log.h"
#include "path/path.h"
#include "posix/read_file.h"
#include "proc/output.h"
#include "proc/run.h"

// The process environment as a null-terminated array, which waylandEnv copies into the environment
// of each wlr-randr run.
extern char** environ;

namespace tavrin::display {
namespace {

using proc::IsSpace;
using proc::SplitLines;
using proc::Trim;

using namespace std::chrono_literals;

// The white space of the line patterns ("\\s"): the same without the vertical tab.
bool IsPatternSpace(char c) { return c != '\v' && IsSpace(c); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// A small scanner for the fixed line patterns of the tools.
struct Scanner {
  // A view into the caller's line, so the line must outlive the scanner.
  std::string_view text;
  // Index of the next unread character; each method moves it past what it matched. A failed Size
  // or Rate may leave it moved part way, so callers drop the line at the first failure.
  std::size_t at = 0;

  bool Spaces() {  // \s+
    std::size_t start = at;
    while (at < text.size() && IsPatternSpace(text[at])) ++at;
    return at > start;
  }
  bool Digits() {  // \d+
    std::size_t start = at;
    while (at < text.size() && IsDigit(text[at])) ++at;
    return at > start;
  }
  bool DigitsAndDots() {  // [\d.]+
    std::size_t start = at;
    while (at < text.size() && (IsDigit(text[at]) || text[at] == '.')) ++at;
    return at > start;
  }
  bool Literal(std::string_view word) {
    // substr clips at the end of the text, so a word running past the end compares unequal; at
    // never passes text.size().
    if (text.substr(at, word.size()) != word) return false;
    at += word.size();
    return true;
  }
  bool Size(std::string_view* size) {  // (\d+x\d+)
    std::size_t start = at;
    // "1920x1080 px" gives "1920x1080" and leaves at on the space; "1920 x1080" fails at the "x".
    if (!Digits() || !Literal("x") || !Digits()) return false;
    *size = text.substr(start, at - start);
    return true;
  }
  bool Rate(std::string_view* rate) {  // ([\d.]+)
    std::size_t start = at;
    // Any run of digits and dots is taken, such as "60.000000"; it is not checked as a number.
    if (!DigitsAndDots()) return false;
    *rate = text.substr(start, at - start);
    return true;
  }
};

std::vector<Mode> FixedModes() {
  // The last resort of ListModes; only its first entry is marked current.
  return {{"1920x1080", "60", true}, {"1280x720", "60", false}, {"1024x768", "60", false}, {"800x600", "60", false}};
}

bool PathExists(const std::string& path) {
  // True when stat succeeds for a file of any kind, the Wayland socket included; a failing stat
  // counts as missing.
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  // An unset variable and an empty one both give "".
  return value != nullptr ? value : "";
}

// "<context>: <cause> (<output>)", keeping the cause.
Error WrapWithOutput(std::string_view context, const Error& cause, const std::string& output) {
  // With context "xrandr", cause message "failed" and output "  bad mode\n", the message is
  // "xrandr: failed (bad mode)".
  Error error(std::string(context) + ": " + cause.message + " (" + std::string(Trim(output)) + ")");
  error.cause = std::make_shared<const Error>(cause);
  return error;
}

}  // namespace

std::vector<Mode> ParseWaylandModes(const std::string& output) {
  // Lines such as "    1920x1080 px, 60.000000 Hz (preferred, current)".
  std::vector<Mode> modes;
  for (std::string_view line : SplitLines(output)) {
    // Every part must match in order, and a line must start with white space, so the unindented
    // output name lines are skipped.
    Scanner scan{line};
    std::string_view size, rate;
    if (!scan.Spaces() || !scan.Size(&size) || !scan.Spaces() || !scan.Literal("px,") || !scan.Spaces() ||
        !scan.Rate(&rate) || !scan.Spaces() || !scan.Literal("Hz")) {
      continue;
    }
    // Current is set when "current" appears anywhere on the line.
    modes.push_back(Mode{std::string(size), std::string(rate), Contains(line, "current")});
  }
  return modes;
}

std::vector<Mode> ParseX11Modes(const std::string& output) {
  // Inside a connected output's block, lines such as "   1280x720     60.00    59.94*".
  std::vector<Mode> modes;
  // Set by a line with " connected" and cleared by one with " disconnected"; mode lines before any
  // such line are ignored. " disconnected" does not contain " connected", so the two checks never
  // meet on one line.
  bool in_connected = false;
  for (std::string_view line : SplitLines(output)) {
    if (Contains(line, " connected")) {
      in_connected = true;
      continue;
    }
    if (Contains(line, " disconnected")) {
      in_connected = false;
      continue;
    }
    if (!in_connected) continue;
    Scanner scan{line};
    std::string_view size, rate;
    // Only the first rate column is read: "   1280x720     60.00    59.94*" gives Refresh "60.00"
    // and, because a star appears somewhere on the line, Current true.
    if (!scan.Spaces() || !scan.Size(&size) || !scan.Spaces() || !scan.Rate(&rate)) continue;
    modes.push_back(Mode{std::string(size), std::string(rate), Contains(line, "*")});
  }
  return modes;
}

std::string ParseWaylandOutput(const std::string& output) {
  // The first line that is not indented with a space and not blank names the output.
  for (std::string_view line : SplitLines(output)) {
    // Only a leading space counts as indentation.
    if (!line.empty() && line.front() == ' ') continue;
    std::string_view rest = Trim(line);
    if (rest.empty()) continue;
    std::size_t end = 0;
    while (end < rest.size() && !IsSpace(rest[end])) ++end;
    // The name ends at the first white space: "HDMI-A-1 \"Monitor\"" gives "HDMI-A-1".
    return std::string(rest.substr(0, end));
  }
  return "";
}

std::string ParseX11Output(const std::string& output) {
  // The first line "<name> <white space>connected...".
  for (std::string_view line : SplitLines(output)) {
    Scanner scan{line};
    while (scan.at < line.size() && !IsPatternSpace(line[scan.at])) ++scan.at;
    // Lines that start with white space, such as mode lines, have no name and are skipped.
    if (scan.at == 0) continue;
    std::string_view name = line.substr(0, scan.at);
    // "HDMI-1 connected primary" gives "HDMI-1"; "HDMI-2 disconnected" fails the literal because
    // "disconnected" is not "connected".
    if (scan.Spaces() && scan.Literal("connected")) return std::string(name);
  }
  return "";
}

struct Manager::Impl {
  ManagerOptions options;
  std::mutex mu;  // guards cachedModes and nothing else
  // The last non-empty list a tool gave; replaced whole, never changed in place.
  std::shared_ptr<const std::vector<Mode>> cachedModes = std::make_shared<const std::vector<Mode>>();

  // Every pause of the manager goes through here, so a test's sleeper sees each one.
  void Sleep(std::chrono::milliseconds duration) {
    if (options.sleep) {
      options.sleep(duration);
    } else {
      std::this_thread::sleep_for(duration);
    }
  }

  std::string DefaultSocket() const { return path::Join({options.runtime_root, "wayland-0"}); }

  // Read again on each call, so a change of environment or socket between calls switches the tool.
  bool isWayland() const { return !Environment("WAYLAND_DISPLAY").empty() || PathExists(DefaultSocket()); }

  std::vector<std::string> waylandEnv() const {
    // With WAYLAND_DISPLAY unset and XDG_RUNTIME_DIR holding no "wayland-0", the tool gets
    // WAYLAND_DISPLAY=wayland-0 and XDG_RUNTIME_DIR=runtime_root.
    std::string display = Environment("WAYLAND_DISPLAY");
    if (display.empty()) display = "wayland-0";
    std::string runtime = Environment("XDG_RUNTIME_DIR");
    if (runtime.empty()) runtime = options.runtime_root;
    // Falls back to runtime_root even when the socket is missing there too.
    if (!PathExists(path::Join({runtime, display}))) runtime = options.runtime_root;

    std::vector<std::string> entries;
    // The null check on environ itself allows an empty process environment.
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      std::string_view text(*entry);
      // The inherited values are dropped so the two appended below are the only ones.
      if (text.starts_with("WAYLAND_DISPLAY=") || text.starts_with("XDG_RUNTIME_DIR=")) continue;
      entries.emplace_back(text);
    }
    entries.push_back("WAYLAND_DISPLAY=" + display);
    entries.push_back("XDG_RUNTIME_DIR=" + runtime);
    return entries;
  }

  proc::Outcome RunWaylandTool(std::vector<std::string> arguments, proc::Capture capture) const {
    proc::Options run;
    run.executable = "wlr-randr";
    run.arguments = std::move(arguments);
    run.environment = waylandEnv();
    run.timeout = options.tool_timeout;
    run.capture = capture;
    return proc::Run(run);
  }

  proc::Outcome RunXrandr(std::vector<std::string> arguments, proc::Capture capture) const {
    proc::Options run;
    run.executable = "xrandr";
    run.arguments = std::move(arguments);
    run.timeout = options.tool_timeout;
    run.capture = capture;
    return proc::Run(run);
  }

  // Runs the tool again on each call, so every mode change costs an extra process run.
  Result<std::string> detectOutput() const {
    proc::Outcome outcome;
    std::string name;
    if (isWayland()) {
      outcome = RunWaylandTool({}, proc::Capture::Stdout);
      if (!outcome.ok()) return *outcome.error;
      name = ParseWaylandOutput(outcome.output);
    } else {
      outcome = RunXrandr({"--query"}, proc::Capture::Stdout);
      if (!outcome.ok()) return *outcome.error;
      name = ParseX11Output(outcome.output);
    }
    // The tool ran but printed no line naming an output.
    if (name.empty()) return MakeError("no output detected");
    return name;
  }

  Result<std::vector<Mode>> listWayland() const {
    proc::Outcome outcome = RunWaylandTool({}, proc::Capture::Stdout);
    if (!outcome.ok()) return *outcome.error;
    // An empty list is a success here; ListModes counts it as a failure.
    return ParseWaylandModes(outcome.output);
  }

  Result<std::vector<Mode>> listX11() const {
    proc::Outcome outcome = RunXrandr({"--query"}, proc::Capture::Stdout);
    if (!outcome.ok()) return *outcome.error;
    return ParseX11Modes(outcome.output);
  }

  Result<std::vector<Mode>> listSysfs() const {
    std::vector<std::string> paths;
    glob_t matches{};
    std::string pattern = path::Join({options.drm_root, "card*-*/modes"});
    // A non-zero glob result (no match or an error) leaves paths empty; globfree runs either way.
    if (::glob(pattern.c_str(), 0, nullptr, &matches) == 0) {
      for (std::size_t i = 0; i < matches.gl_pathc; ++i) paths.emplace_back(matches.gl_pathv[i]);
    }
    ::globfree(&matches);
    if (paths.empty()) return MakeError("no DRM connectors in sysfs");
    // The first readable connector with at least one mode, in name order, gives the list.
    std::sort(paths.begin(), paths.end());

    for (const std::string& path : paths) {
      // A connector whose list cannot be read is skipped.
      posix::FileRead read = posix::ReadWholeFile(path);
      if (read.step != posix::FileRead::Step::Done) continue;
      const std::string& text = read.content;
      std::vector<Mode> modes;
      // A line seen twice is kept once, at its first place.
      std::set<std::string, std::less<>> taken;
      // Trimming the whole text first keeps a trailing newline from adding an empty last line.
      for (std::string_view line : SplitLines(Trim(text))) {
        line = Trim(line);
        if (line.empty() || taken.contains(line)) continue;
        taken.emplace(line);
        // The file's lines give only the size, so each mode gets the refresh "60".
        modes.push_back(Mode{std::string(line), "60", false});
      }
      if (!modes.empty()) {
        modes.front().Current = true;
        return modes;
      }
    }
    return MakeError("no modes found in sysfs");
  }

  Result<void> applyWaylandMode(const std::string& mode) {
    Result<std::string> output = detectOutput();
    if (!output.ok()) return output.error().Wrap("detect output");
    // Combined capture lets the error quote what the tool printed on either stream.
    proc::Outcome outcome = RunWaylandTool({"--output", *output, "--mode", mode}, proc::Capture::Combined);
    if (!outcome.ok()) return WrapWithOutput("wlr-randr", *outcome.error, outcome.output);
    return {};
  }

  // Never reports failure: the retries in setWayland are the only check that the compositor came
  // back.
  void restartKiosk() {
    proc::Options restart;
    restart.executable = "sudo";
    restart.arguments = {"systemctl", "restart", "tavrin-kiosk"};
    restart.timeout = options.restart_timeout;
    restart.capture = proc::Capture::Combined;
    proc::Outcome outcome = proc::Run(restart);
    // After a successful restart it waits 5 s; after the pkill fallback, whose own result is
    // ignored, 15 s.
    if (outcome.ok()) {
      log::Line("display: kiosk restart issued via systemctl");
      Sleep(5s);
      return;
    }
    log::Line("display: systemctl restart failed: " + log::Plain(outcome.error->message) + " (" + log::Plain(Trim(outcome.output)) +
              "), falling back to pkill");
    proc::Options stop;
    stop.executable = "pkill";
    stop.arguments = {"-TERM", "cage"};
    (void)proc::Run(stop);
    Sleep(15s);
  }

  Result<void> setWayland(const std::string& resolution, const std::string& refresh) {
    // "1920x1080" and "60" give "1920x1080@60Hz"; an empty refresh gives "1920x1080".
    const std::string mode = refresh.empty() ? resolution : resolution + "@" + refresh + "Hz";
    Result<void> first = applyWaylandMode(mode);
    if (first.ok()) return first;
    log::Line("display: wlr-randr fast path failed: " + log::Plain(first.error().message));
    log::Line("display: restarting tavrin-kiosk to recover compositor");
    restartKiosk();
    Result<void> last;
    // Twenty attempts, each after a 1 s pause and each detecting the output anew, so recovery
    // takes about 20 s plus the restart wait and tool time.
    for (int attempt = 1; attempt <= 20; ++attempt) {
      Sleep(1s);
      last = applyWaylandMode(mode);
      if (last.ok()) {
        log::Line("display: mode " + log::Plain(mode) + " applied after kiosk restart (attempt " +
                  std::to_string(attempt) + ")");
        return last;
      }
    }
    // The last error is quoted as text only.
    return MakeError("failed to set mode after kiosk restart: " + last.error().message);
  }

  Result<void> setX11(const std::string& resolution, const std::string& refresh) {
    Result<std::string> output = detectOutput();
    // Unlike the Wayland path, the detection error is returned unwrapped, and a failed change is
    // neither restarted nor retried.
    if (!output.ok()) return output.error();
    // For example "--output HDMI-1 --mode 1280x720 --rate 60".
    std::vector<std::string> arguments = {"--output", *output, "--mode", resolution};
    if (!refresh.empty()) {
      arguments.push_back("--rate");
      arguments.push_back(refresh);
    }
    proc::Outcome outcome = RunXrandr(std::move(arguments), proc::Capture::Combined);
    if (!outcome.ok()) return WrapWithOutput("xrandr", *outcome.error, outcome.output);
    return {};
  }
};

Manager::Manager() : Manager(ManagerOptions{}) {}
// The options are moved in after Impl is built, leaving the defaults of its members in place until
// then.
Manager::Manager(ManagerOptions options) : impl_(std::make_unique<Impl>()) { impl_->options = std::move(options); }
Manager::~Manager() = default;

Result<std::vector<Mode>> Manager::ListModes() {
  // Only a seed: ListModes never returns this error.
  Result<std::vector<Mode>> listed = MakeError("no modes");
  if (impl_->isWayland()) {
    // At most three tries with two 500 ms pauses between them; the loop stops early at the first
    // non-empty list.
    for (int attempt = 1; attempt <= 3; ++attempt) {
      listed = impl_->listWayland();
      if (listed.ok() && !listed->empty()) break;
      if (attempt < 3) impl_->Sleep(500ms);
    }
  } else {
    listed = impl_->listX11();
  }

  if (listed.ok() && !listed->empty()) {
    // The copy is made before locking, so the lock covers only the pointer swap.
    auto fresh = std::make_shared<const std::vector<Mode>>(*listed);
    std::lock_guard lock(impl_->mu);
    impl_->cachedModes = std::move(fresh);
    return std::move(listed).value();
  }

  std::shared_ptr<const std::vector<Mode>> cached;
  {
    std::lock_guard lock(impl_->mu);
    cached = impl_->cachedModes;
  }
  // Empty until this Manager's first non-empty tool listing.
  if (!cached->empty()) {
    log::Line("display: using cached modes (" + std::to_string(cached->size()) + " entries)");
    return *cached;
  }

  // The sysfs list is not cached, and its error is dropped in favour of the fixed list. Every
  // return of this method is a success with a non-empty list.
  Result<std::vector<Mode>> kernel = impl_->listSysfs();
  if (kernel.ok()) return kernel;
  return FixedModes();
}

Result<void> Manager::SetResolution(const std::string& resolution, const std::string& refresh) {
  // The session type is checked again on each call; the mode text is passed to the tool unchecked
  // and the cache is left as it is.
  if (impl_->isWayland()) return impl_->setWayland(resolution, refresh);
  return impl_->setX11(resolution, refresh);
}

std::unique_ptr<Manager> NewManager() { return std::make_unique<Manager>(); }

}  // namespace tavrin::display
