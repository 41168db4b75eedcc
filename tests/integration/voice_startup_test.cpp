// The built program with voice enabled in its settings: the recogniser starts with the
// server, loads the speech library from beside the program, and reports the model it
// cannot use; the voice routes switch it off.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "integration/http_client.h"
#include "integration/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The program on the port over the data folder, with a sound configuration whose only
// device is a card that does not exist.
tavrin::testing::ProcessOptions WithoutSoundCards(int port, const fs::path& data) {
  std::ofstream(data / "asound.conf") << "pcm.!default { type hw card 99 }\n";
  return {.arguments = {"-p", std::to_string(port), "-d", data.string()},
          .environment = {{"ALSA_CONFIG_PATH", (data / "asound.conf").string()}}};
}

TEST(VoiceStartup, RecogniserStartsWithTheServerAndTheRoutesSwitchItOff) {
  char pattern[] = "/tmp/tavrin-voice-startup-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  fs::path data = pattern;
  // A folder that passes the marker check but holds no model, so the real speech library
  // (beside the program) is loaded and refuses it.
  fs::path model = data / "models" / "vosk-model-small-ru-0.22";
  fs::create_directories(model / "conf");
  std::ofstream(model / "conf" / "model.conf") << "--sample-frequency=16000\n";
  std::ofstream(data / "settings.json") << R"({"voice": {"enabled": true}})";
  int port = tavrin::testing::FreeLoopbackPort();
  tavrin::testing::Process server(WithoutSoundCards(port, data));
  ASSERT_TRUE(server.started()) << server.start_error();
  ASSERT_TRUE(server.WaitForStderr("server: listening on", 20s)) << server.Stderr();
  ASSERT_TRUE(server.WaitForStderr("vosk: failed to load model from", 30s)) << server.Stderr();

  std::string log = server.Stderr();
  size_t started = log.find("vosk: voice recognition started");
  size_t resolved = log.find("vosk: resolved model path: " + model.string() + "\n");
  size_t loading = log.find("vosk: model found, loading...");
  size_t refused = log.find("vosk: failed to load model from " + model.string() + "\n");
  EXPECT_NE(started, std::string::npos) << log;
  EXPECT_LT(started, resolved) << log;
  EXPECT_LT(resolved, loading) << log;
  EXPECT_LT(loading, refused) << log;
  EXPECT_EQ(log.find("cannot load speech library"), std::string::npos) << log;

  tavrin::testing::HttpConnection connection(port);
  ASSERT_TRUE(connection.connected());
  EXPECT_EQ(connection.Exchange("GET", "/api/voice/status").body, "{\"enabled\":true,\"language\":\"ru\"}\n");
  EXPECT_EQ(connection.Exchange("GET", "/api/voice/devices").body, "{\"current\":\"default\",\"devices\":[]}\n");
  EXPECT_EQ(connection.Exchange("PUT", "/api/voice/toggle", "{}").body, "{\"enabled\":false}\n");
  EXPECT_TRUE(server.WaitForStderr("vosk: voice recognition stopped", 10s)) << server.Stderr();
  EXPECT_EQ(connection.Exchange("GET", "/api/voice/status").body, "{\"enabled\":false,\"language\":\"ru\"}\n");

  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(20s), std::optional<int>(0));
  std::ifstream saved(data / "settings.json");
  std::string settings((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
  EXPECT_NE(settings.find("\"enabled\": false"), std::string::npos) << settings;
  std::error_code ignored;
  fs::remove_all(data, ignored);
}

TEST(VoiceStartup, TheEnabledLineShowsTheLanguageAsItIs) {
  struct Case {
    const char* settings_language;  // as written in the settings file
    const char* line;
  };
  const Case cases[] = {
      {"en", "voice: enabled (en)"},
      {"r\\\"u", "voice: enabled (r\"u)"},
      {"r\\nu", "voice: enabled (r\\nu)"},
  };
  for (const Case& c : cases) {
    char pattern[] = "/tmp/tavrin-voice-line-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    fs::path data = pattern;
    std::ofstream(data / "settings.json") << R"({"voice": {"enabled": true, "language": ")" << c.settings_language
                                          << "\"}}";
    tavrin::testing::Process server(WithoutSoundCards(tavrin::testing::FreeLoopbackPort(), data));
    ASSERT_TRUE(server.started()) << server.start_error();
    ASSERT_TRUE(server.WaitForStderr("server: listening on", 20s)) << server.Stderr();
    EXPECT_NE(server.Stderr().find(std::string(c.line) + "\n"), std::string::npos) << server.Stderr();
    server.Signal(SIGTERM);
    EXPECT_EQ(server.Wait(20s), std::optional<int>(0));
    std::error_code ignored;
    fs::remove_all(data, ignored);
  }
}

}  // namespace
