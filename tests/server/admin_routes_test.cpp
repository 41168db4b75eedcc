// The Wi-Fi and screen-mode routes against fake screen and network tools.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "config/config.h"
#include "display/manager.h"
#include "fakes/fake_tools.h"
#include "server/server.h"

namespace tavrin::server {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using tavrin::testing::Answer;
using tavrin::testing::FakeTools;
using tavrin::testing::LogCapture;

// Builds a server whose settings file, DRM directory and runtime directory all lie under the fake
// tools' root. It then indexes the admin routes by pattern, so tests call the handlers directly
// with no network.
class AdminRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The two session variables are cleared so display handling cannot depend on the machine
    // running the test. Each old value, or nullopt when the variable was unset, goes into saved_
    // for TearDown to put back.
    for (const char* name : {"WAYLAND_DISPLAY", "XDG_RUNTIME_DIR"}) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
      ::unsetenv(name);
    }
    // A failed load stops SetUp with the loader's message, so no test runs with a null cfg_.
    auto loaded = config::Config::Load((tools_.root() / "settings.json").string());
    ASSERT_TRUE(loaded.ok()) << loaded.error().message;
    cfg_ = std::move(loaded).value();
    // server_ keeps only a raw pointer. cfg_ is declared before server_, so it is destroyed after
    // it and the pointer never outlives its object.
    server_.cfg = cfg_.get();

    display::ManagerOptions options;
    options.drm_root = (tools_.root() / "drm").string();
    options.runtime_root = (tools_.root() / "run-user").string();
    // Any wait the manager makes returns at once, so retries cost no test time.
    options.sleep = [](std::chrono::milliseconds) {};
    server_.displayMgr = std::make_unique<display::Manager>(std::move(options));

    // emplace keeps the first handler if two routes ever share a pattern.
    for (Route& route : AdminRoutes(server_)) routes_.emplace(route.pattern, route.handler);
  }

  void TearDown() override {
    // Restores each variable exactly as SetUp found it, unsetting those that were absent.
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  // Splits the pattern at its first space: "POST /api/wifi/ap" gives method "POST" and path
  // "/api/wifi/ap". Lookup uses the whole pattern, so only exact table entries reach a handler;
  // anything else records a failure and returns a default Response.
  Response Call(const std::string& pattern, const std::string& body = "") {
    Request request;
    request.method = pattern.substr(0, pattern.find(' '));
    request.path = pattern.substr(pattern.find(' ') + 1);
    request.body = body;
    Response response;
    auto found = routes_.find(pattern);
    if (found == routes_.end()) {
      ADD_FAILURE() << "no route " << pattern;
      return response;
    }
    found->second(request, response);
    return response;
  }

  FakeTools tools_;
  std::unique_ptr<config::Config> cfg_;
  Server server_;
  std::map<std::string, Handler> routes_;
  // Each entry is a variable name and its value before SetUp, or nullopt when it was unset.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The table's order is fixed, not only its contents.
TEST_F(AdminRoutesTest, TableHoldsTheFourRoutes) {
  std::vector<std::string> patterns;
  for (const Route& route : AdminRoutes(server_)) patterns.push_back(route.pattern);
  EXPECT_THAT(patterns, ElementsAre("GET /api/wifi/status", "POST /api/wifi/ap", "GET /api/display/modes",
                                    "POST /api/display/resolution"));
}

TEST_F(AdminRoutesTest, MachineWithoutTheAppliancesTools) {
  // With no xrandr present, the modes route answers with a built-in list of four modes, the first
  // marked current.
  Response modes = Call("GET /api/display/modes");
  EXPECT_EQ(modes.status, 200);
  EXPECT_EQ(modes.body,
            "[{\"resolution\":\"1920x1080\",\"refresh\":\"60\",\"current\":true},"
            "{\"resolution\":\"1280x720\",\"refresh\":\"60\",\"current\":false},"
            "{\"resolution\":\"1024x768\",\"refresh\":\"60\",\"current\":false},"
            "{\"resolution\":\"800x600\",\"refresh\":\"60\",\"current\":false}]\n");

  // With no network tool, the mode is reported as "unknown" with empty SSID and address.
  Response status = Call("GET /api/wifi/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body, "{\"mode\":\"unknown\",\"ssid\":\"\",\"ip\":\"\"}\n");

  (void)cfg_->Update([](config::Settings& s) { s.WiFi.Mode = "client"; });
  LogCapture log;
  // sudo is missing, so the AP cannot be created. The failure leaves the stored mode at "client",
  // as set just before.
  Response ap = Call("POST /api/wifi/ap", "{}");
  EXPECT_EQ(ap.status, 500);
  EXPECT_EQ(ap.body, "{\"error\":\"create AP: : exec: \\\"sudo\\\": executable file not found in $PATH\"}\n");
  EXPECT_EQ(cfg_->Get().WiFi.Mode, "client");

  // A failed mode change leaves the stored resolution at its default "auto".
  Response resolution = Call("POST /api/display/resolution", "{\"resolution\":\"1280x720\"}");
  EXPECT_EQ(resolution.status, 500);
  EXPECT_EQ(resolution.body, "{\"error\":\"exec: \\\"xrandr\\\": executable file not found in $PATH\"}\n");
  EXPECT_EQ(cfg_->Get().Display.Resolution, "auto");
}

// Each body leads to one SSID and passphrase, which are both passed to nmcli and stored. Missing,
// null or empty fields and a null body fall back to "Tavrin" and "mirtanse". Key case does not
// matter, and extra keys and trailing text are ignored: the fourth body yields "Hall" and
// "longpass1".
TEST_F(AdminRoutesTest, AccessPointUsesAndStoresTheEffectiveValues) {
  struct Case {
    std::string body;
    std::string ssid;
    std::string passphrase;
  };
  const Case cases[] = {
      {"{}", "Tavrin", "mirtanse"},
      {"null", "Tavrin", "mirtanse"},
      {"{\"ssid\":\"Stage\"}", "Stage", "mirtanse"},
      {"{\"SSID\":\"Hall\",\"Password\":\"longpass1\",\"other\":1} trailing", "Hall", "longpass1"},
      {"{\"ssid\":\"\",\"password\":null}", "Tavrin", "mirtanse"},
  };
  LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Each case has its own FakeTools, so the nmcli calls checked below belong to that case alone.
    FakeTools tools;
    tools.Install("sudo");
    tools.Install("nmcli");
    (void)cfg_->Update([](config::Settings& s) {
      s.WiFi = config::WiFiConfig{};
      s.WiFi.Mode = "client";
    });
    Response response = Call("POST /api/wifi/ap", c.body);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "{\"status\":\"ap_created\"}\n");
    config::Settings stored = cfg_->Get();
    EXPECT_EQ(stored.WiFi.Mode, "ap");
    EXPECT_EQ(stored.WiFi.APSSID, c.ssid);
    EXPECT_EQ(stored.WiFi.APPass, c.passphrase);
    bool found = false;
    // Only the "con modify" call carries the SSID and passphrase, always on the connection named
    // Tavrin-AP.
    for (const auto& call : tools.CallsOf("nmcli")) {
      if (call.arguments.size() > 1 && call.arguments[1] == "modify") {
        found = true;
        EXPECT_THAT(call.arguments, ElementsAre("con", "modify", "Tavrin-AP", "ssid", c.ssid, "wifi-sec.psk",
                                                c.passphrase, "autoconnect", "yes"));
      }
    }
    // Fails the case if no modify call was made at all.
    EXPECT_TRUE(found);
  }
}

// Every tool is installed, so a 400 can only come from the body check. The empty call list at the
// end shows no tool ran for any refused body.
TEST_F(AdminRoutesTest, BadBodiesAreRefusedBeforeAnyToolRuns) {
  tools_.Install("sudo");
  tools_.Install("nmcli");
  tools_.Install("xrandr");
  // Fields of the other route are ignored, so each route has its own wrong types.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      // A NUL byte would cut the text short on the tool's command line.
      {"POST /api/wifi/ap",
       {"", "[]", "not json", "\"text\"", "{\"ssid\":5}", "{\"password\":true}",
        "{\"ssid\":\"Stage\",\"password\":\"12345678\\u0000rest\"}", "{\"ssid\":\"\\u0000\"}"}},
      {"POST /api/display/resolution",
       {"", "[]", "not json", "7", "{\"resolution\":1280}", "{\"refresh\":60}", "{\"Resolution\":[]}",
        "{\"resolution\":\"1280x720\\u0000\"}", "{\"resolution\":\"1280x720\",\"refresh\":\"60\\u0000\"}"}},
  };
  for (const auto& [route, bodies] : cases) {
    for (const std::string& body : bodies) {
      Response response = Call(route, body);
      EXPECT_EQ(response.status, 400) << route << " " << body;
      EXPECT_EQ(response.body, "{\"error\":\"invalid request body\"}\n");
    }
  }
  EXPECT_THAT(tools_.Calls(), IsEmpty());
}

TEST_F(AdminRoutesTest, ResolutionIsSetAndOnlyItIsStored) {
  tools_.Install("xrandr");
  // This query output names HDMI-1 as the connected output that the mode change is sent to.
  tools_.SetAnswer("xrandr", {"HDMI-1 connected primary 1920x1080+0+0\n   1920x1080     60.00*+\n"});
  Response plain = Call("POST /api/display/resolution", "{\"resolution\":\"1280x720\"}");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(cfg_->Get().Display.Resolution, "1280x720");

  Response rated = Call("POST /api/display/resolution", "{\"resolution\":\"1024x768\",\"refresh\":\"75.00\"}");
  EXPECT_EQ(rated.status, 200);
  EXPECT_EQ(cfg_->Get().Display.Resolution, "1024x768");
  // Each change first queries the outputs. "--rate" is added only when a refresh is given.
  EXPECT_THAT(tools_.CallLines(),
              ElementsAre("xrandr --query", "xrandr --output HDMI-1 --mode 1280x720", "xrandr --query",
                          "xrandr --output HDMI-1 --mode 1024x768 --rate 75.00"));

  // Answers are tied to the xrandr call number, counted from one. Calls 1 to 4 happened above, so
  // call 5 is the next query and call 6 the change.
  tools_.SetAnswer("xrandr", {"HDMI-1 connected\n"}, 5);  // the query answers, the change fails
  tools_.SetAnswer("xrandr", {"", 1, "xrandr: cannot find mode 9x9\n"}, 6);
  Response failed = Call("POST /api/display/resolution", "{\"resolution\":\"9x9\"}");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "{\"error\":\"xrandr: exit status 1 (xrandr: cannot find mode 9x9)\"}\n");
  // A failed change keeps the last stored resolution.
  EXPECT_EQ(cfg_->Get().Display.Resolution, "1024x768");

  Response modes = Call("GET /api/display/modes");
  // The seventh call falls back to the default answer set earlier; its "*" marks 1920x1080 at
  // 60.00 as current.
  EXPECT_EQ(modes.body, "[{\"resolution\":\"1920x1080\",\"refresh\":\"60.00\",\"current\":true}]\n");
}

TEST_F(AdminRoutesTest, WifiStatusReply) {
  tools_.Install("sudo");
  tools_.Install("nmcli");
  tools_.Install("hostname");
  tools_.SetAnswer("nmcli", {"802-11-wireless:Tavrin-AP:wlan0\n"}, 1);
  tools_.SetAnswer("nmcli", {"802-11-wireless.ssid:<Stage & Co>\n"}, 2);
  tools_.SetAnswer("hostname", {"192.168.4.1 10.0.0.2\n"});
  Response status = Call("GET /api/wifi/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body, "{\"mode\":\"ap\",\"ssid\":\"\\u003cStage \\u0026 Co\\u003e\",\"ip\":\"192.168.4.1\"}\n");
}

}  // namespace
}  // namespace tavrin::server
