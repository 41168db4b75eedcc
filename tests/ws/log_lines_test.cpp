// What browsers send never splits a log line or passes for a line of its own.
#include "ws/hub_fixture.h"

namespace tavrin::ws::testing {
namespace {

class LogLineTest : public HubFixture {};

TEST_F(LogLineTest, AnUnknownTypeWithALineBreakIsOneLine) {
  Start();
  TakeLogs();
  Send(*NewMessage("x\n2026/01/01 00:00:00 server: FORGED LINE").value());
  std::vector<std::string> logs = TakeLogs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0], R"(unknown message type: "x\n2026/01/01 00:00:00 server: FORGED LINE")");
  EXPECT_EQ(logs[0].find_first_of("\r\n"), std::string::npos);
  EXPECT_TRUE(TakeBroadcasts().empty());
}

TEST_F(LogLineTest, AWakeWordWithALineBreakIsOneLine) {
  Start();
  Send(*NewMessage("voice.wakeword.set", WakeWordData{"hey\r\nFAKE"}.Encode()).value());
  TakeBroadcasts();
  TakeLogs();
  Send(*NewMessage("voice.transcript", TranscriptData{"hey\r\nfake start", false}.Encode()).value());
  EXPECT_TRUE(State().Scrolling);
  EXPECT_EQ(TakeLogs(), (std::vector<std::string>{R"(voice command: start (wake word: "hey\r\nFAKE"))"}));
}

}  // namespace
}  // namespace tavrin::ws::testing
