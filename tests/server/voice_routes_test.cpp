// The voice and model routes over a real settings store, models manager and hub, with a
// voice controller that records how the recogniser is switched.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "config/config.h"
#include "fakes/fake_tools.h"
#include "models/http_fixture.h"
#include "models/manager.h"
#include "server/router.h"
#include "server/server.h"
#include "ws/hub.h"

namespace tavrin::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class VoiceRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX of the buffer in place, so root_ takes the name of the
    // directory it actually created.
    char pattern[] = "/tmp/tavrin-voice-routes-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    // No capture devices: an audio configuration of our own whose only device cannot open.
    std::ofstream(root_ / "asound.conf") << "pcm.!default { type hw card 99 }\n";
    setenv("ALSA_CONFIG_PATH", (root_ / "asound.conf").c_str(), 1);
    // Model downloads go to the fixture's own HTTP server under /mirror, where ModelRoutes serves
    // the archive it wants fetched.
    setenv("TAVRIN_MODEL_MIRROR_URL", (http_.Base() + "/mirror").c_str(), 1);
    // Any temporary file made through TMPDIR lands inside root_, which TearDown removes; TMPDIR is
    // unset there again.
    setenv("TMPDIR", root_.c_str(), 1);
    // The settings file does not exist yet, and loading must still succeed; tests later read the
    // file back to see what was saved.
    auto loaded = config::Config::Load((root_ / "settings.json").string());
    ASSERT_TRUE(loaded.ok()) << loaded.error().message;
    cfg_ = std::move(loaded).value();
    // DataDir and the models manager both use root_, so model folders the test creates under
    // root_/models are the ones the routes list and delete.
    cfg_->UnsafeFields().DataDir = root_.string();
    hub_ = ws::NewHub(nullptr, cfg_.get());
    // The controller only records each requested state, under mu_, because Switches() reads and
    // clears the same list.
    hub_->SetVoiceController(ws::VoiceController{[this](bool enabled) {
      std::lock_guard lock(mu_);
      switches_.push_back(enabled);
    }});
    server_.cfg = cfg_.get();
    server_.hub = hub_.get();
    server_.modelsMgr = models::NewManager(root_.string());
    // The router is built last, after cfg, hub and modelsMgr are set on server_, since VoiceRoutes
    // is handed server_.
    router_ = std::make_unique<Router>(VoiceRoutes(server_));
  }

  void TearDown() override {
    // The mirror is released before the wait, so a reply held part-way cannot keep the download
    // open; root_ is removed only after that download is done.
    http_.Release();
    server_.modelsMgr->WaitForDownload("vosk-model-small-ru-0.22", 10s);
    unsetenv("TMPDIR");
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // Routes the target as the server would and runs the handler; a target that does not reach a
  // handler fails the expectation and leaves the response default-built.
  Response Call(const std::string& method, const std::string& target, const std::string& body = "") {
    Request request;
    request.method = method;
    request.body = body;
    Response response;
    Routed routed = RouteRequest(*router_, target, request, response);
    EXPECT_EQ(routed.disposition, Disposition::Handler) << method << " " << target;
    if (routed.disposition == Disposition::Handler) routed.route->handler(request, response);
    return response;
  }

  // "<status> <body without its line feed>"
  std::string Answer(const std::string& method, const std::string& target, const std::string& body = "") {
    Response response = Call(method, target, body);
    std::string text = response.body;
    // Every body ends with one line feed, and only that byte is dropped: a body of
    // {"enabled":true} plus line feed with status 200 gives 200 {"enabled":true}.
    EXPECT_TRUE(text.ends_with("\n"));
    if (!text.empty()) text.pop_back();
    return std::to_string(response.status) + " " + text;
  }

  // Swapping drains the list, so each call sees only the switches since the previous one; two
  // calls in a row give the list and then an empty one.
  std::vector<bool> Switches() {
    std::lock_guard lock(mu_);
    std::vector<bool> taken;
    taken.swap(switches_);
    return taken;
  }

  void SetVoiceEnabled(bool enabled) {
    (void)cfg_->Update([enabled](config::Settings& settings) { settings.Voice.Enabled = enabled; });
  }

  fs::path root_;
  models::testing::HttpServer http_;
  std::unique_ptr<config::Config> cfg_;
  std::unique_ptr<ws::Hub> hub_;
  Server server_;
  std::unique_ptr<Router> router_;
  std::mutex mu_;
  std::vector<bool> switches_;
};

TEST_F(VoiceRoutesTest, ToggleStoresTheFlagAndSwitchesTheRecogniser) {
  // With no settings file, voice starts off and the language is ru.
  EXPECT_EQ(Answer("GET", "/api/voice/status"), R"(200 {"enabled":false,"language":"ru"})");
  EXPECT_EQ(Answer("PUT", "/api/voice/toggle", R"({"enabled":true})"), R"(200 {"enabled":true})");
  EXPECT_TRUE(cfg_->Get().Voice.Enabled);
  EXPECT_EQ(Answer("GET", "/api/voice/status"), R"(200 {"enabled":true,"language":"ru"})");
  // A body without the key turns voice off; so does null.
  EXPECT_EQ(Answer("PUT", "/api/voice/toggle", "{}"), R"(200 {"enabled":false})");
  EXPECT_FALSE(cfg_->Get().Voice.Enabled);
  EXPECT_EQ(Answer("PUT", "/api/voice/toggle", "null"), R"(200 {"enabled":false})");
  // Each toggle switches the recogniser, even the second false that finds voice already off, so
  // three toggles give three entries.
  EXPECT_EQ(Switches(), (std::vector<bool>{true, false, false}));
  // The file holds the change.
  std::ifstream file(root_ / "settings.json");
  std::string saved((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The saved file is written with a space after each colon, which the search string has to match.
  EXPECT_NE(saved.find("\"enabled\": false"), std::string::npos) << saved;
}

TEST_F(VoiceRoutesTest, BadBodiesAreRefusedAndChangeNothing) {
  const std::pair<const char*, const char*> cases[] = {
      {"/api/voice/toggle", R"({"enabled":"yes"})"},
      {"/api/voice/toggle", "[true]"},
      {"/api/voice/toggle", "not json"},
      {"/api/voice/device", R"({"device_name":5})"},
      {"/api/voice/device", R"("hw:1")"},
      {"/api/voice/language", R"({"language":1})"},
      {"/api/voice/language", R"({"language":"en","model":false})"},
  };
  // Voice is on so that a bad body which still reached a restart would show up in Switches().
  SetVoiceEnabled(true);
  for (const auto& [target, body] : cases) {
    EXPECT_EQ(Answer("PUT", target, body), R"(400 {"error":"invalid request body"})") << target << " " << body;
  }
  // The model routes want the name as a string; an array is refused like the other bad bodies.
  for (const char* target : {"/api/voice/models/download", "/api/voice/models/cancel"}) {
    EXPECT_EQ(Answer("POST", target, R"({"name":["x"]})"), R"(400 {"error":"invalid request body"})");
  }
  config::Settings settings = cfg_->Get();
  EXPECT_EQ(settings.Voice.DeviceName, "default");
  EXPECT_EQ(settings.Voice.Language, "ru");
  EXPECT_TRUE(Switches().empty());
}

TEST_F(VoiceRoutesTest, LanguageAndModelChoice) {
  struct Case {
    const char* body;
    const char* answer;
    const char* language;  // stored afterwards
    const char* model;
  };
  // Each case also holds what must be stored afterwards, refused or not: de alone is refused and
  // leaves en with the ru model, while de with an explicit path is accepted and stored as given.
  const Case cases[] = {
      {R"({"language":"en"})", R"(200 {"language":"en","model":"vosk-model-small-en-us-0.15"})", "en",
       "vosk-model-small-en-us-0.15"},
      {R"({"model":"vosk-model-ru-0.42"})", R"(200 {"language":"en","model":"vosk-model-ru-0.42"})", "en",
       "vosk-model-ru-0.42"},
      {R"({"language":"de"})", R"(400 {"error":"unsupported language"})", "en", "vosk-model-ru-0.42"},
      {R"({})", R"(400 {"error":"unsupported language"})", "en", "vosk-model-ru-0.42"},
      {R"({"language":"de","model":"/opt/models/de"})", R"(200 {"language":"de","model":"/opt/models/de"})", "de",
       "/opt/models/de"},
      {R"({"language":"ru"})", R"(200 {"language":"ru","model":"vosk-model-small-ru-0.22"})", "ru",
       "vosk-model-small-ru-0.22"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Answer("PUT", "/api/voice/language", c.body), c.answer) << c.body;
    config::Settings settings = cfg_->Get();
    EXPECT_EQ(settings.Voice.Language, c.language) << c.body;
    EXPECT_EQ(settings.Voice.ModelPath, c.model) << c.body;
  }
  EXPECT_TRUE(Switches().empty()) << "voice is off: nothing restarts";
}

TEST_F(VoiceRoutesTest, DeviceAndLanguageChangesRestartVoiceOnlyWhenEnabled) {
  EXPECT_EQ(Answer("PUT", "/api/voice/device", R"({"device_name":"USB Mic"})"), R"(200 {"device_name":"USB Mic"})");
  EXPECT_EQ(cfg_->Get().Voice.DeviceName, "USB Mic");
  // With voice off, a device change is stored and nothing is switched.
  EXPECT_TRUE(Switches().empty());

  SetVoiceEnabled(true);
  EXPECT_EQ(Answer("PUT", "/api/voice/device", R"({"device_name":""})"), R"(200 {"device_name":""})");
  EXPECT_EQ(cfg_->Get().Voice.DeviceName, "");
  // With voice on, a device change restarts the recogniser as off and then on, and an empty name
  // is stored as it is.
  EXPECT_EQ(Switches(), (std::vector<bool>{false, true}));
  EXPECT_EQ(Answer("PUT", "/api/voice/language", R"({"language":"en"})").substr(0, 3), "200");
  EXPECT_EQ(Switches(), (std::vector<bool>{false, true}));
  EXPECT_EQ(Answer("PUT", "/api/voice/language", R"({"language":"xx"})").substr(0, 3), "400");
  // A refused language restarts nothing.
  EXPECT_TRUE(Switches().empty());
}

TEST_F(VoiceRoutesTest, DevicesWithoutCaptureHardware) {
  (void)cfg_->Update([](config::Settings& settings) { settings.Voice.DeviceName = "USB \"Mic\""; });
  // The list is empty because the only device in asound.conf cannot open; the current name comes
  // back JSON-escaped.
  EXPECT_EQ(Answer("GET", "/api/voice/devices"), R"(200 {"current":"USB \"Mic\"","devices":[]})");
}

TEST_F(VoiceRoutesTest, ModelRoutes) {
  // The catalogue of four models in fixed order, none on disk; current is the stored model
  // setting.
  const std::string empty_list =
      R"({"current":"vosk-model-small-ru-0.22","models":[)"
      R"({"name":"vosk-model-small-ru-0.22","lang":"ru","size":"45 MB","downloaded":false},)"
      R"({"name":"vosk-model-ru-0.42","lang":"ru","size":"1.8 GB","downloaded":false},)"
      R"({"name":"vosk-model-small-en-us-0.15","lang":"en","size":"40 MB","downloaded":false},)"
      R"({"name":"vosk-model-en-us-0.22","lang":"en","size":"1.8 GB","downloaded":false}]})";
  EXPECT_EQ(Answer("GET", "/api/voice/models"), "200 " + empty_list);

  // An unknown name is a conflict, 409, not a 404.
  EXPECT_EQ(Answer("POST", "/api/voice/models/download", R"({"name":"vosk-model-xx"})"),
            R"(409 {"error":"unknown model: vosk-model-xx"})");
  EXPECT_EQ(Answer("POST", "/api/voice/models/cancel", R"({"name":"vosk-model-small-ru-0.22"})"),
            R"(404 {"error":"no active download"})");
  EXPECT_EQ(Answer("DELETE", "/api/voice/models/vosk-model-small-ru-0.22"), R"(404 {"error":"model not found"})");
  // The encoded ../ is taken as a model name and not found, so settings.json in root_ is
  // untouched.
  EXPECT_EQ(Answer("DELETE", "/api/voice/models/..%2Fsettings.json"), R"(404 {"error":"model not found"})");

  // A download that waits half-way.
  tavrin::testing::LogCapture logs;
  // 4000 bytes with a pause after 2000: half the archive is sent, so progress reads 2000 of 4000,
  // 50.
  std::string archive(4000, 'z');
  http_.Serve("/mirror/vosk-models/resolve/main/ru/vosk-model-small-ru-0.22.zip?download=true",
              [&] {
                models::testing::Reply reply;
                reply.body = archive;
                reply.pause_after = 2000;
                return reply;
              }());
  EXPECT_EQ(Answer("POST", "/api/voice/models/download", R"({"name":"vosk-model-small-ru-0.22"})"),
            R"(200 {"status":"downloading"})");
  // Go on only once the mirror holds the reply at its pause.
  ASSERT_TRUE(http_.WaitUntilPaused());
  // Half the archive is sent; the list shows 50 once the download has read it.
  std::string listed;
  // The download reads on its own thread, so the list is polled until it reports 50 or 20 seconds
  // pass.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (true) {
    listed = Answer("GET", "/api/voice/models");
    if (listed.find(R"("progress":50)") != std::string::npos || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(listed.find(R"({"name":"vosk-model-small-ru-0.22","lang":"ru","size":"45 MB","downloaded":false,)"
                        R"("downloading":true,"progress":50})"),
            std::string::npos)
      << listed;
  // A second download of a name already downloading is refused with 409.
  EXPECT_EQ(Answer("POST", "/api/voice/models/download", R"({"name":"vosk-model-small-ru-0.22"})"),
            R"(409 {"error":"download in progress"})");
  EXPECT_EQ(Answer("POST", "/api/voice/models/cancel", R"({"name":"vosk-model-small-ru-0.22"})"),
            R"(200 {"status":"cancelled"})");
  // Cancelling only asks; the wait returns true once the download is done.
  ASSERT_TRUE(server_.modelsMgr->WaitForDownload("vosk-model-small-ru-0.22", 10s));
  // The cancelled download clears its partial folder after it is marked done; its log line
  // comes last.
  auto cancelled = [&logs] {
    std::vector<std::string> lines = logs.Lines();
    return std::find(lines.begin(), lines.end(), "models: download vosk-model-small-ru-0.22 cancelled") != lines.end();
  };
  deadline = std::chrono::steady_clock::now() + 20s;
  while (!cancelled() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(cancelled());

  // Deleting the current model is allowed and leaves the setting alone.
  fs::create_directories(root_ / "models" / "vosk-model-small-ru-0.22" / "conf");
  // With this folder and file in place, the list reports the model as downloaded.
  std::ofstream(root_ / "models" / "vosk-model-small-ru-0.22" / "conf" / "model.conf") << "x";
  EXPECT_NE(Answer("GET", "/api/voice/models").find(R"("size":"45 MB","downloaded":true})"), std::string::npos);
  EXPECT_EQ(Answer("DELETE", "/api/voice/models/vosk-model-small-ru-0.22"), R"(200 {"status":"deleted"})");
  // After the delete the list matches the first one again, current included.
  EXPECT_EQ(Answer("GET", "/api/voice/models"), "200 " + empty_list);
}

}  // namespace
}  // namespace tavrin::server
