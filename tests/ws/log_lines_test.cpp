// What browsers send is logged as it is, never splits a log line or passes for a line of its
// own: only line breaks, other control characters, the Unicode line separators and bytes
// that are not UTF-8 are written as escapes; quotes and backslashes stay as they are.
#include "ws/hub_fixture.h"

namespace tavrin::ws::testing {
namespace {

class LogLineTest : public HubFixture {};

TEST_F(LogLineTest, AnUnknownTypeIsLoggedAsItIs) {
  struct Case {
    std::string bytes;  // the message as received
    std::string logged;
  };
  const Case cases[] = {
      {R"({"type":"scroll.sideways"})", "unknown message type: scroll.sideways"},
      {R"({"type":"x\n2026/01/01 00:00:00 server: FORGED LINE"})",
       R"(unknown message type: x\n2026/01/01 00:00:00 server: FORGED LINE)"},
      // A break at the very end is the value's, not the line's end.
      {R"({"type":"x\r\n"})", R"(unknown message type: x\r\n)"},
      {R"({"type":"say \"hi\" \\ bye"})", R"(unknown message type: say "hi" \ bye)"},
      {R"({"type":"a\u2028b\u0085c\u001bd"})", R"(unknown message type: a\u2028b\u0085c\x1bd)"},
      {"{\"type\":\"bad\xff\"}", R"(unknown message type: bad\xff)"},
  };
  Start();
  TakeLogs();
  for (const Case& c : cases) {
    Send(c.bytes);
    EXPECT_EQ(TakeLogs(), std::vector<std::string>{c.logged}) << c.bytes;
    EXPECT_TRUE(TakeBroadcasts().empty()) << c.bytes;
  }
}

TEST_F(LogLineTest, TheWakeWordIsLoggedAsItIs) {
  struct Case {
    std::string wake_word;
    std::string command;      // what follows the wake word in the transcript
    bool scrolling_before;
    std::string logged;
  };
  const Case cases[] = {
      {"Zevs", "start", false, "voice command: start (wake word: Zevs)"},
      {"Zevs", "stop", true, "voice command: stop (wake word: Zevs)"},
      {"Zevs", "back", false, "voice command: back (wake word: Zevs)"},
      {"hey\r\nFAKE", "start", false, R"(voice command: start (wake word: hey\r\nFAKE))"},
      {"hey\nFAKE", "stop", true, R"(voice command: stop (wake word: hey\nFAKE))"},
      {"hey\nFAKE", "back", true, R"(voice command: back (wake word: hey\nFAKE))"},
      {R"(say "hi" \)", "start", false, R"(voice command: start (wake word: say "hi" \))"},
  };
  Start();
  for (const Case& c : cases) {
    Send(*NewMessage("voice.wakeword.set", WakeWordData{c.wake_word}.Encode()).value());
    Send(*NewMessage(c.scrolling_before ? "scroll.start" : "scroll.stop").value());
    TakeBroadcasts();
    TakeLogs();
    Send(*NewMessage("voice.transcript", TranscriptData{c.wake_word + " " + c.command, false}.Encode()).value());
    EXPECT_EQ(TakeLogs(), std::vector<std::string>{c.logged}) << c.wake_word << " " << c.command;
  }
}

}  // namespace
}  // namespace tavrin::ws::testing
