/*
 * Tests the display code's mode and output-name parsers and its Manager, which lists screen modes
 * and changes resolution by running external tools. The parser tests feed fixed wlr-randr and
 * xrandr texts straight to the free functions. The fixture tests build a Manager whose tool runs
 * are answered by FakeTools, whose kernel connector and runtime folders sit under the tools' root,
 * and whose sleep hook only records durations. They pin down call order, retries, sleeps, the
 * fixed fallback list, the cache and exact log and error lines.
 */
#include "display/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "fakes/fake_tools.h"

namespace tavrin::display {

// Lets gtest print a Mode in failure messages, e.g. "1920x1080/60/current"; a mode that is not
// current drops the last part.
void PrintTo(const Mode& mode, std::ostream* out) {
  *out << mode.Resolution << "/" << mode.Refresh << (mode.Current ? "/current" : "");
}
// Compares all three fields, so a vector check fails when only the Current flag differs.
bool operator==(const Mode& a, const Mode& b) {
  return a.Resolution == b.Resolution && a.Refresh == b.Refresh && a.Current == b.Current;
}

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using tavrin::testing::Answer;
using tavrin::testing::FakeTools;
using tavrin::testing::LogCapture;
using namespace std::chrono_literals;

// One output with two modes, the first marked current; used both as parser input and as the
// wlr-randr answer.
const char kWaylandListing[] =
    "HDMI-A-1 \"Dell Inc. DELL P2419H ABC123 (HDMI-A-1)\"\n"
    "  Make: Dell Inc.\n"
    "  Modes:\n"
    "    1920x1080 px, 60.000000 Hz (preferred, current)\n"
    "    1280x720 px, 60.000000 Hz\n"
    "  Enabled: yes\n";

// One connected output, HDMI-1, whose first mode line carries the "*" current marker, followed by
// a disconnected DP-1 header.
const char kXrandrQuery[] =
    "Screen 0: minimum 320 x 200, current 1920 x 1080, maximum 16384 x 16384\n"
    "HDMI-1 connected primary 1920x1080+0+0 (normal left inverted right x axis y axis) 527mm x 296mm\n"
    "   1920x1080     60.00*+  50.00    59.94\n"
    "   1280x720      60.00    50.00    59.94\n"
    "DP-1 disconnected (normal left inverted right x axis y axis)\n";

TEST(DisplayParsers, WaylandModeLines) {
  // Modes are gathered from every output in order, so DP-1's 1280x720 adds a third entry instead
  // of being merged with HDMI-A-1's.
  std::string two_outputs = std::string(kWaylandListing) + "DP-1 \"Other\"\n  Modes:\n    1280x720 px, 60.000000 Hz\n";
  EXPECT_THAT(ParseWaylandModes(two_outputs),
              ElementsAre(Mode{"1920x1080", "60.000000", true}, Mode{"1280x720", "60.000000", false},
                          Mode{"1280x720", "60.000000", false}));
  // Not indented, no "px," or no rate: no mode.
  EXPECT_THAT(ParseWaylandModes("1920x1080 px, 60.000000 Hz\n    1920x1080 60.000000 Hz\n    1920x1080 px, Hz\n"),
              IsEmpty());
  // A tab counts as indent, extra spaces before the rate are allowed, "current" outside the
  // parentheses still sets the flag, and the trailing \r is not kept in the rate.
  EXPECT_THAT(ParseWaylandModes("\t800x600 px,  59.5 Hz current\r\n"), ElementsAre(Mode{"800x600", "59.5", true}));
}

TEST(DisplayParsers, X11ModeLinesOnlyInsideConnectedOutputs) {
  // After the disconnected DP-1 header, mode lines are skipped until the next connected header. In
  // HDMI-2 the "*" sits on 59.94, yet Refresh is the first rate "60.00" with Current set, and the
  // 1920x1080i line yields no mode.
  std::string query = std::string(kXrandrQuery) +
                      "   1024x768      60.00\n"  // inside the disconnected DP-1 block
                      "HDMI-2 connected 1280x720+1920+0\n"
                      "   1280x720      60.00    59.94*\n"
                      "   1920x1080i    60.00\n";
  EXPECT_THAT(ParseX11Modes(query),
              ElementsAre(Mode{"1920x1080", "60.00", true}, Mode{"1280x720", "60.00", false},
                          Mode{"1280x720", "60.00", true}));
  // A mode line counts only after some connected header.
  EXPECT_THAT(ParseX11Modes("   1920x1080     60.00*\n"), IsEmpty());  // before any connected line
}

// The Wayland name is the first word of the first non-blank line that does not start with spaces.
// The X11 name is the first word of the first such line whose next word is "connected".
TEST(DisplayParsers, OutputNames) {
  struct Case {
    std::string output;
    std::string wayland;
    std::string x11;
  };
  const Case cases[] = {
      {kWaylandListing, "HDMI-A-1", ""},
      {kXrandrQuery, "Screen", "HDMI-1"},
      {"\n   \n  indented\nDP-2 rest\n", "DP-2", ""},
      {"\tTabbed name\n", "Tabbed", ""},
      {"eDP-1 disconnected\nHDMI-2   connected\n", "eDP-1", "HDMI-2"},
      {" HDMI-1 connected\n", "", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseWaylandOutput(c.output), c.wayland) << c.output;
    EXPECT_EQ(ParseX11Output(c.output), c.x11) << c.output;
  }
}

class DisplayManagerTest : public ::testing::Test {
 protected:
  // Both variables are saved and unset so the host session cannot steer Wayland detection. Each
  // test then opts in by setting them or by writing a socket file under runtime_.
  void SetUp() override {
    for (const char* name : {"WAYLAND_DISPLAY", "XDG_RUNTIME_DIR"}) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
      ::unsetenv(name);
    }
    drm_ = tools_.root() / "drm";
    runtime_ = tools_.root() / "run-user-1000";
    std::filesystem::create_directories(drm_);
    std::filesystem::create_directories(runtime_);
  }

  // Restores each saved variable, or unsets it if it was absent before the test.
  void TearDown() override {
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  // Each call builds a new Manager with no cached list. The sleep hook records the requested
  // milliseconds instead of waiting, so retry delays are checked without slowing the test.
  std::unique_ptr<Manager> Make(std::chrono::milliseconds tool_timeout = 5s) {
    ManagerOptions options;
    options.drm_root = drm_.string();
    options.runtime_root = runtime_.string();
    options.tool_timeout = tool_timeout;
    options.sleep = [this](std::chrono::milliseconds duration) {
      std::lock_guard lock(sleeps_mu_);
      sleeps_.push_back(duration.count());
    };
    return std::make_unique<Manager>(std::move(options));
  }

  void WriteFile(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    // Binary mode keeps the content byte for byte, so "\r" and blank lines reach the parser
    // unchanged.
    std::ofstream(path, std::ios::binary) << content;
  }

  // Returns a copy taken under the same mutex that the sleep hook locks.
  std::vector<long> Sleeps() {
    std::lock_guard lock(sleeps_mu_);
    return sleeps_;
  }

  FakeTools tools_;
  std::filesystem::path drm_;
  std::filesystem::path runtime_;
  std::mutex sleeps_mu_;
  std::vector<long> sleeps_;
  // Each entry holds a variable's name and its value before SetUp, or nullopt if it was unset.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// With no display tool and no connector files, ListModes gives the same four fixed 60 Hz modes
// each time. It logs nothing, so the fixed list is not reported as cached. With no Wayland
// display, SetResolution takes the xrandr path and fails because xrandr cannot be found.
TEST_F(DisplayManagerTest, BareMachineGivesTheFixedListAndCachesNothing) {
  LogCapture log;
  auto manager = Make();
  for (int round = 0; round < 2; ++round) {
    Result<std::vector<Mode>> modes = manager->ListModes();
    ASSERT_TRUE(modes.ok());
    EXPECT_THAT(*modes, ElementsAre(Mode{"1920x1080", "60", true}, Mode{"1280x720", "60", false},
                                    Mode{"1024x768", "60", false}, Mode{"800x600", "60", false}));
  }
  EXPECT_THAT(log.Lines(), IsEmpty());
  EXPECT_THAT(Sleeps(), IsEmpty());

  Result<void> set = manager->SetResolution("1280x720", "60");
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error().message, "exec: \"xrandr\": executable file not found in $PATH");
}

TEST_F(DisplayManagerTest, KernelConnectorFilesInPathOrder) {
  // Connector folders are read in path order. DP-1 has only blank lines, so HDMI-A-1 supplies the
  // list and card1-HDMI-A-2 is never used.
  WriteFile(drm_ / "card0-DP-1" / "modes", "\n  \n");  // gives nothing: the next file decides
  // Duplicates are dropped, spaces are trimmed and blank lines are skipped. The first entry
  // becomes current, each refresh is "60", and 1920x1080i is kept here, unlike in xrandr parsing.
  WriteFile(drm_ / "card0-HDMI-A-1" / "modes", "1920x1080\n1920x1080\n 1280x720 \n\n1920x1080i\n");
  WriteFile(drm_ / "card1-HDMI-A-2" / "modes", "800x600\n");
  // "card0" has no connector part after the card name, so it is ignored even though it sorts
  // first.
  WriteFile(drm_ / "card0" / "modes", "640x480\n");  // not a connector
  auto manager = Make();
  Result<std::vector<Mode>> modes = manager->ListModes();
  ASSERT_TRUE(modes.ok());
  EXPECT_THAT(*modes, ElementsAre(Mode{"1920x1080", "60", true}, Mode{"1280x720", "60", false},
                                  Mode{"1920x1080i", "60", false}));

  // The kernel's list is read anew each time, never cached.
  std::filesystem::remove_all(drm_);
  LogCapture log;
  modes = manager->ListModes();
  ASSERT_TRUE(modes.ok());
  // With the files gone, the four-mode fixed list comes back with no cache log line.
  EXPECT_EQ(modes->size(), 4u);
  EXPECT_THAT(log.Lines(), IsEmpty());
}

TEST_F(DisplayManagerTest, WaylandListingTriesThreeTimesThenFallsBack) {
  ::setenv("WAYLAND_DISPLAY", "wayland-1", 1);
  struct Case {
    bool installed;
    Answer answer;
  };
  // Whether the tool is missing, lists nothing or exits non-zero, there are three tries with two
  // 500 ms waits between them. A missing tool still costs the waits.
  const Case cases[] = {
      {false, {}},                        // no wlr-randr at all
      {true, {"HDMI-A-1 \"x\"\n", 0}},    // runs, but lists no mode
      {true, {"", 1, "failed to connect"}},
  };
  for (const Case& c : cases) {
    // A fresh FakeTools per case keeps call counts apart, but the fixture persists, so sleeps_ is
    // cleared by hand.
    FakeTools tools;
    if (c.installed) {
      tools.Install("wlr-randr");
      tools.SetAnswer("wlr-randr", c.answer);
    }
    sleeps_.clear();
    auto manager = Make();
    Result<std::vector<Mode>> modes = manager->ListModes();
    ASSERT_TRUE(modes.ok());
    EXPECT_EQ(modes->size(), 4u);  // the fixed list
    EXPECT_EQ(tools.CallsOf("wlr-randr").size(), c.installed ? 3u : 0u);
    EXPECT_THAT(Sleeps(), ElementsAre(500, 500));
  }
}

TEST_F(DisplayManagerTest, WaylandListingStopsAtTheFirstGoodTryAndIsCached) {
  ::setenv("WAYLAND_DISPLAY", "wayland-1", 1);
  tools_.Install("wlr-randr");
  // This answer applies to every call; the next line overrides only the second call, so the first
  // try fails and the second succeeds after one 500 ms wait.
  tools_.SetAnswer("wlr-randr", {"", 1});
  tools_.SetAnswer("wlr-randr", {kWaylandListing, 0}, 2);
  LogCapture log;
  auto manager = Make();

  Result<std::vector<Mode>> first = manager->ListModes();
  ASSERT_TRUE(first.ok());
  const std::vector<Mode> listed = {Mode{"1920x1080", "60.000000", true}, Mode{"1280x720", "60.000000", false}};
  EXPECT_EQ(*first, listed);
  EXPECT_EQ(tools_.CallsOf("wlr-randr").size(), 2u);
  EXPECT_THAT(Sleeps(), ElementsAre(500));
  EXPECT_THAT(log.Lines(), IsEmpty());

  // The tool fails from now on: the last good list comes back with its old flags, even with
  // kernel files present.
  WriteFile(drm_ / "card0-HDMI-A-1" / "modes", "640x480\n");
  // A failed listing returns the cached list ahead of the kernel files, and the log line gives its
  // length.
  Result<std::vector<Mode>> second = manager->ListModes();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, listed);
  EXPECT_THAT(log.Lines(), ElementsAre("display: using cached modes (2 entries)"));
}

TEST_F(DisplayManagerTest, WaylandIsDetectedBySocketAndTheToolGetsItsEnvironment) {
  // No WAYLAND_DISPLAY; the kiosk's socket exists; XDG_RUNTIME_DIR names a folder without it.
  WriteFile(runtime_ / "wayland-0", "");
  ::setenv("XDG_RUNTIME_DIR", "/run/user/0", 1);
  tools_.Install("wlr-randr");
  tools_.SetAnswer("wlr-randr", {kWaylandListing, 0});
  auto manager = Make();
  ASSERT_TRUE(manager->ListModes().ok());
  auto calls = tools_.CallsOf("wlr-randr");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_THAT(calls[0].arguments, IsEmpty());
  const auto& environment = calls[0].environment;
  EXPECT_EQ(calls[0].Env("WAYLAND_DISPLAY"), "wayland-0");
  EXPECT_EQ(calls[0].Env("XDG_RUNTIME_DIR"), runtime_.string());
  EXPECT_EQ(calls[0].Env("FAKE_TOOLS_DIR"), tools_.root().string());  // the rest is the server's own
  // Each variable must appear exactly once in the tool's environment, so the manager replaces
  // inherited entries rather than adding second copies.
  int display_entries = 0, runtime_entries = 0;
  for (const std::string& entry : environment) {
    display_entries += entry.starts_with("WAYLAND_DISPLAY=");
    runtime_entries += entry.starts_with("XDG_RUNTIME_DIR=");
  }
  EXPECT_EQ(display_entries, 1);
  EXPECT_EQ(runtime_entries, 1);

  // A runtime folder that holds the named display is kept.
  std::filesystem::path other = tools_.root() / "xdg";
  WriteFile(other / "wayland-5", "");
  ::setenv("XDG_RUNTIME_DIR", other.c_str(), 1);
  ::setenv("WAYLAND_DISPLAY", "wayland-5", 1);
  ASSERT_TRUE(manager->ListModes().ok());
  calls = tools_.CallsOf("wlr-randr");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].Env("WAYLAND_DISPLAY"), "wayland-5");
  EXPECT_EQ(calls[1].Env("XDG_RUNTIME_DIR"), other.string());
}

TEST_F(DisplayManagerTest, X11ListingAndModeChange) {
  tools_.Install("xrandr");
  tools_.SetAnswer("xrandr", {kXrandrQuery, 0});
  auto manager = Make();
  Result<std::vector<Mode>> modes = manager->ListModes();
  ASSERT_TRUE(modes.ok());
  EXPECT_THAT(*modes, ElementsAre(Mode{"1920x1080", "60.00", true}, Mode{"1280x720", "60.00", false}));

  // Each change queries again to find the output. "--rate" is added only when a refresh is given,
  // and X11 changes never sleep.
  EXPECT_TRUE(manager->SetResolution("1280x720", "60.00").ok());
  EXPECT_TRUE(manager->SetResolution("1024x768", "").ok());
  EXPECT_THAT(tools_.CallLines(), ElementsAre("xrandr --query", "xrandr --query",
                                              "xrandr --output HDMI-1 --mode 1280x720 --rate 60.00",
                                              "xrandr --query", "xrandr --output HDMI-1 --mode 1024x768"));
  EXPECT_THAT(Sleeps(), IsEmpty());
}

TEST_F(DisplayManagerTest, X11ModeChangeErrors) {
  struct Case {
    std::string query;
    Answer change;
    std::string message;
  };
  // A query with no connected output fails before any change runs. A failing change reports its
  // exit status and the tool's text with the surrounding spaces and newline trimmed.
  const Case cases[] = {
      {"DP-1 disconnected\n", {}, "no output detected"},
      {kXrandrQuery, {"", 1, "  xrandr: cannot find mode 1234x5\n"}, "xrandr: exit status 1 (xrandr: cannot find mode 1234x5)"},
  };
  for (const Case& c : cases) {
    FakeTools tools;
    tools.Install("xrandr");
    tools.SetAnswer("xrandr", {c.query, 0}, 1);
    tools.SetAnswer("xrandr", c.change, 2);
    auto manager = Make();
    Result<void> set = manager->SetResolution("1234x5", "");
    ASSERT_FALSE(set.ok());
    EXPECT_EQ(set.error().message, c.message);
  }
}

TEST_F(DisplayManagerTest, HangingToolIsKilledAtItsTimeOut) {
  tools_.Install("xrandr");
  tools_.SetAnswer("xrandr", {kXrandrQuery, 0, "", 30});
  // The query does not finish within 300 ms, so ListModes falls back to the four fixed modes and
  // SetResolution reports the kill.
  auto manager = Make(300ms);
  Result<std::vector<Mode>> modes = manager->ListModes();
  ASSERT_TRUE(modes.ok());
  EXPECT_EQ(modes->size(), 4u);
  Result<void> set = manager->SetResolution("1280x720", "");
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error().message, "signal: killed");
}

TEST_F(DisplayManagerTest, WaylandFastPath) {
  ::setenv("WAYLAND_DISPLAY", "wayland-1", 1);
  tools_.Install("wlr-randr");
  tools_.SetAnswer("wlr-randr", {kWaylandListing, 0});
  LogCapture log;
  auto manager = Make();
  // Each change runs a no-argument detection call first. A refresh is appended as "@60Hz"; an
  // empty one leaves the bare mode.
  EXPECT_TRUE(manager->SetResolution("1280x720", "60").ok());
  EXPECT_TRUE(manager->SetResolution("1280x720", "").ok());
  EXPECT_THAT(tools_.CallLines(), ElementsAre("wlr-randr", "wlr-randr --output HDMI-A-1 --mode 1280x720@60Hz",
                                              "wlr-randr", "wlr-randr --output HDMI-A-1 --mode 1280x720"));
  EXPECT_EQ(tools_.CallsOf("wlr-randr")[1].Env("WAYLAND_DISPLAY"), "wayland-1");
  EXPECT_THAT(log.Lines(), IsEmpty());
  EXPECT_THAT(Sleeps(), IsEmpty());
}

TEST_F(DisplayManagerTest, WaylandRecoveryThroughSystemctl) {
  ::setenv("WAYLAND_DISPLAY", "wayland-1", 1);
  tools_.Install("wlr-randr");
  tools_.Install("sudo");
  tools_.Install("systemctl");
  tools_.SetAnswer("wlr-randr", {kWaylandListing, 0});
  // Each attempt is a detection then a change; the changes of the fast path and of the
  // first two attempts after the restart fail.
  for (int call : {2, 4, 6}) tools_.SetAnswer("wlr-randr", {"", 1, "compositor gone\n"}, call);
  LogCapture log;
  auto manager = Make();
  Result<void> set = manager->SetResolution("1280x720", "60");
  ASSERT_TRUE(set.ok()) << set.error().message;
  EXPECT_THAT(log.Lines(), ElementsAre("display: wlr-randr fast path failed: wlr-randr: exit status 1 (compositor gone)",
                                       "display: restarting tavrin-kiosk to recover compositor",
                                       "display: kiosk restart issued via systemctl",
                                       "display: mode 1280x720@60Hz applied after kiosk restart (attempt 3)"));
  // The restart is followed by one 5000 ms wait, then a 1000 ms wait before each of the three
  // attempts.
  EXPECT_THAT(Sleeps(), ElementsAre(5000, 1000, 1000, 1000));
  std::vector<std::string> calls = tools_.CallLines();
  ASSERT_EQ(calls.size(), 10u);
  // Call 3 is systemctl run through sudo, so the restart shows up as two call lines.
  EXPECT_EQ(calls[2], "sudo systemctl restart tavrin-kiosk");
  EXPECT_EQ(calls[3], "systemctl restart tavrin-kiosk");
  EXPECT_EQ(calls[9], "wlr-randr --output HDMI-A-1 --mode 1280x720@60Hz");
}

TEST_F(DisplayManagerTest, WaylandRecoveryFallsBackToPkillAndGivesUpAfterTwentyAttempts) {
  struct Case {
    bool wlr_randr;
    std::string message;
  };
  // With systemctl missing, sudo fails and pkill sends TERM to cage. After a 15000 ms wait, the
  // manager makes 20 attempts, each after 1000 ms, and returns the last attempt's error inside the
  // restart prefix.
  const Case cases[] = {
      {true, "failed to set mode after kiosk restart: detect output: no output detected"},
      {false,
       "failed to set mode after kiosk restart: detect output: exec: \"wlr-randr\": executable file not found in "
       "$PATH"},
  };
  ::setenv("WAYLAND_DISPLAY", "wayland-1", 1);
  for (const Case& c : cases) {
    FakeTools tools;
    tools.Install("sudo");  // but no systemctl: sudo fails
    tools.Install("pkill");
    // This wlr-randr prints no output, so every detection fails, and 21 calls means the fast path
    // plus 20 attempts with no change call.
    if (c.wlr_randr) tools.Install("wlr-randr");  // answers with no output at all
    sleeps_.clear();
    LogCapture log;
    auto manager = Make();
    Result<void> set = manager->SetResolution("1280x720", "");
    ASSERT_FALSE(set.ok());
    EXPECT_EQ(set.error().message, c.message);

    std::vector<long> expected_sleeps = {15000};
    expected_sleeps.insert(expected_sleeps.end(), 20, 1000);
    EXPECT_EQ(Sleeps(), expected_sleeps);
    // The fast-path log line carries the same detection error that ends the message, so it is
    // recovered by stripping the prefix.
    std::string fast_path = c.message.substr(std::string("failed to set mode after kiosk restart: ").size());
    EXPECT_THAT(log.Lines(),
                ElementsAre("display: wlr-randr fast path failed: " + fast_path,
                            "display: restarting tavrin-kiosk to recover compositor",
                            "display: systemctl restart failed: exit status 1 (sudo: systemctl: command not found), "
                            "falling back to pkill"));
    EXPECT_EQ(tools.CallsOf("pkill").size(), 1u);
    EXPECT_THAT(tools.CallsOf("pkill")[0].arguments, ElementsAre("-TERM", "cage"));
    EXPECT_EQ(tools.CallsOf("wlr-randr").size(), c.wlr_randr ? 21u : 0u);
  }
}

// The mode text and the restart tool's output are logged as they are, with only line
// breaks and other control characters written as escapes.
TEST_F(DisplayManagerTest, RecoveryLinesShowTheValuesAsTheyAre) {
  struct Case {
    std::string resolution;
    std::string refresh;
    std::string restart_output;  // what the failing restart prints
    std::string failed_line;
    std::string applied_line;
  };
  // Newlines, carriage returns and tabs are logged as \n, \r and \t while quotes stay as they are.
  // The empty refresh in the second case drops the "@...Hz" part.
  const Case cases[] = {
      {"1280x720", "60", "sudo: a password is required\n",
       "display: systemctl restart failed: exit status 1 (sudo: a password is required), falling back to pkill",
       "display: mode 1280x720@60Hz applied after kiosk restart (attempt 1)"},
      {"1280x720\nFAKE", "", "first line\nsecond \"line\"\n",
       R"(display: systemctl restart failed: exit status 1 (first line\nsecond "line"), falling back to pkill)",
       R"(display: mode 1280x720\nFAKE applied after kiosk restart (attempt 1))"},
      {"1280x720", "6\r0", "a\r\nb\tc",
       R"(display: systemctl restart failed: exit status 1 (a\r\nb\tc), falling back to pkill)",
       R"(display: mode 1280x720@6\r0Hz applied after kiosk restart (attempt 1))"},
  };
  ::setenv("WAYLAND_DISPLAY", "wayland-1", 1);
  for (const Case& c : cases) {
    FakeTools tools;
    tools.Install("wlr-randr");
    tools.Install("sudo");
    tools.Install("pkill");
    tools.SetAnswer("wlr-randr", {kWaylandListing, 0});
    // Only the fast path's change fails. The restart then fails through sudo and falls back to
    // pkill, so the first attempt applies the mode.
    tools.SetAnswer("wlr-randr", {"", 1, "compositor gone\n"}, 2);  // the fast path's change
    tools.SetAnswer("sudo", {c.restart_output, 1});
    LogCapture log;
    auto manager = Make();
    Result<void> set = manager->SetResolution(c.resolution, c.refresh);
    ASSERT_TRUE(set.ok()) << set.error().message;
    EXPECT_THAT(log.Lines(),
                ElementsAre("display: wlr-randr fast path failed: wlr-randr: exit status 1 (compositor gone)",
                            "display: restarting tavrin-kiosk to recover compositor", c.failed_line, c.applied_line))
        << c.resolution;
  }
}

}  // namespace
}  // namespace tavrin::display
