// The host name the displays are shown: the stored one, or the machine's own in place of an
// empty or built-in default name; the settings file keeps what it held.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "process.h"
#include "ws_client.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavrin::testing::FreeLoopbackPort;
using tavrin::testing::Process;
using tavrin::testing::ProcessOptions;
using tavrin::testing::WaitUntil;
using tavrin::testing::WsClient;

std::string MachineName() {
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

struct HostnameCase {
  const char* name;
  const char* settings;  // the settings file before the start, or nullptr for none
  bool machine;          // whether the displays see the machine's name
  const char* shown;     // otherwise the name they see
  const char* kept;      // the "hostname" line of the file after a save, or nullptr for none
};

class Hostname : public ::testing::TestWithParam<HostnameCase> {};

TEST_P(Hostname, IsShownAndKept) {
  const HostnameCase& c = GetParam();
  std::string pattern = (fs::temp_directory_path() / "tavrin-core-host-XXXXXX").string();
  std::string data = ::mkdtemp(pattern.data());
  if (c.settings != nullptr) std::ofstream(data + "/settings.json") << c.settings;

  int port = FreeLoopbackPort();
  ProcessOptions options;
  options.arguments = {"-p", std::to_string(port), "-d", data};
  Process server(options);
  ASSERT_TRUE(server.started()) << server.start_error();
  ASSERT_TRUE(server.WaitForStderr("server: listening on", 20s)) << server.Stderr();

  std::optional<WsClient> client;
  ASSERT_TRUE(WaitUntil(
      [&] {
        client.emplace(port);
        return client->ok();
      },
      20s))
      << server.Stderr();
  boost::json::value state = client->ReadStateUntil([](const boost::json::object&) { return true; }, 10s);
  ASSERT_TRUE(state.is_object()) << server.Stderr();
  std::string expected = c.machine ? MachineName() : c.shown;
  EXPECT_EQ(state.as_object().at("hostname"), boost::json::value(expected));

  // A change of a persisted setting saves the file: the store's own name is kept.
  ASSERT_TRUE(client->Write(R"({"type":"scroll.speed","data":{"speed":5}})"));
  client->ReadStateUntil([](const boost::json::object& s) { return s.at("speed") == 5; }, 10s);
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(data + "/settings.json").find("\"speed\": 5") != std::string::npos; }, 20s));
  ASSERT_TRUE(WaitUntil([&] { return server.Catches({SIGTERM}); }, 20s));
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(20s), 0) << server.Stderr();
  std::string saved = ReadFile(data + "/settings.json");
  EXPECT_NE(saved.find("\"speed\": 5"), std::string::npos) << saved;
  if (c.kept != nullptr) {
    EXPECT_NE(saved.find(c.kept), std::string::npos) << saved;
  } else {
    EXPECT_EQ(saved.find("\"hostname\""), std::string::npos) << saved;
  }
  fs::remove_all(data);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Hostname,
    ::testing::Values(
        HostnameCase{"built_in_default", nullptr, true, "", "\n  \"hostname\": \"tavrin.local\",\n"},
        HostnameCase{"stored_name", R"({"hostname": "stage.local"})", false, "stage.local",
                     "\n  \"hostname\": \"stage.local\",\n"},
        HostnameCase{"empty_name", R"({"hostname": ""})", true, "", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
