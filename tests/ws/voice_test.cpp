/*
 * Checks how the hub acts on voice transcripts: in a final transcript, the stored wake word
 * followed by a known command starts or stops scrolling or sends scroll.back. Every transcript is
 * also broadcast unchanged. Tests send messages through the fixture's Send and then look at what
 * was broadcast, logged and written to the settings file. The spoken words are held as UTF-8 byte
 * strings. LowerCase and TrimSpace are checked on their own at the end.
 */
#include "ws/hub_fixture.h"

namespace tavrin::ws::testing {
namespace {

// Words of the tests, spelled out in UTF-8.
const std::string kZevs = "\xD0\xB7\xD0\xB5\xD0\xB2\xD1\x81";           // the built-in wake word
const std::string kZevsCapital = "\xD0\x97\xD0\x95\xD0\x92\xD0\xA1";    // the same in capitals
const std::string kStart = "\xD1\x81\xD1\x82\xD0\xB0\xD1\x80\xD1\x82";  // start
const std::string kStop = "\xD1\x81\xD1\x82\xD0\xBE\xD0\xBF";           // stop
const std::string kStopping = "\xD0\xBE\xD1\x81\xD1\x82\xD0\xB0\xD0\xBD\xD0\xBE\xD0\xB2\xD0\xB8\xD1\x81\xD1\x8C";
const std::string kBack = "\xD0\xBD\xD0\xB0\xD0\xB7\xD0\xB0\xD0\xB4";  // back
const std::string kGo = "\xD0\xBF\xD0\xBE\xD0\xB5\xD1\x85\xD0\xB0\xD0\xBB\xD0\xB8";  // let's go

// Builds a voice.transcript message; partial marks an interim result, which the hub only passes
// on.
std::string Transcript(const std::string& text, bool partial = false) {
  TranscriptData data{text, partial};
  return *NewMessage("voice.transcript", data.Encode()).value();
}

class VoiceTest : public HubFixture {};

TEST_F(VoiceTest, WakeWordCommandsInFinalTranscripts) {
  // Nothing means that only the transcript is broadcast and nothing is logged.
  enum class Outcome { Nothing, Started, Stopped, Back };
  struct Case {
    std::string text;
    bool scrolling_before;
    Outcome outcome;
  };
  // The wake word and the command may be separated by a space, by a comma or period and a space,
  // or by nothing, and other words may come before the wake word. A repeated wake word, a wake
  // word with extra letters, a comma followed by a tab, or an unknown command does nothing. Start
  // while scrolling and stop while still also do nothing, but back works either way.
  const std::vector<Case> cases = {
      {kZevs + " " + kStart, false, Outcome::Started},
      {kZevs + ", " + kStart, false, Outcome::Started},
      {kZevs + ". " + kStart, false, Outcome::Started},
      {kZevs + kStart, false, Outcome::Started},
      {"  ok " + kZevs + " ,. " + kGo + " now", false, Outcome::Started},
      {kZevsCapital + " START please", false, Outcome::Started},
      {kZevs + " " + kStart, true, Outcome::Nothing},
      {kZevs + " " + kStop, true, Outcome::Stopped},
      {kZevs + " " + kStopping, true, Outcome::Stopped},
      {kZevs + " stop the text", true, Outcome::Stopped},
      {kZevs + " " + kStop, false, Outcome::Nothing},
      {kZevs + " " + kBack, false, Outcome::Back},
      {kZevs + " back", true, Outcome::Back},
      {kZevs, false, Outcome::Nothing},
      {kZevs + " " + kZevs + " " + kStart, false, Outcome::Nothing},
      {kZevs + "a " + kStart, false, Outcome::Nothing},
      {kZevs + ",\t" + kStart, false, Outcome::Nothing},
      {"hello " + kStart, false, Outcome::Nothing},
      {kZevs + " hello", false, Outcome::Nothing},
  };
  for (const Case& c : cases) {
    Start();
    {
      // Scrolling is set directly on the shared state under its mutex, so nothing is broadcast for
      // it.
      std::unique_lock lock(impl().state.mu);
      impl().state.Scrolling = c.scrolling_before;
    }
    TakeLogs();
    // SettingsWritten is read here so that the check at the end covers only this transcript.
    SettingsWritten();
    std::string transcript = Transcript(c.text);
    Send(transcript);
    std::vector<std::string> sent = TakeBroadcasts();
    std::vector<std::string> logs = TakeLogs();
    ASSERT_FALSE(sent.empty()) << c.text;
    // The transcript always goes out, last and unchanged.
    EXPECT_EQ(sent.back(), transcript) << c.text;
    sent.pop_back();
    switch (c.outcome) {
      case Outcome::Nothing:
        EXPECT_TRUE(sent.empty()) << c.text;
        EXPECT_TRUE(logs.empty()) << c.text;
        EXPECT_EQ(State().Scrolling, c.scrolling_before) << c.text;
        break;
      case Outcome::Started:
      case Outcome::Stopped: {
        bool started = c.outcome == Outcome::Started;
        ASSERT_EQ(sent.size(), 1u) << c.text;
        // The single extra broadcast carries data.scrolling: true after a start, false after a
        // stop.
        EXPECT_EQ(boost::json::parse(sent[0]).at("data").at("scrolling").as_bool(), started) << c.text;
        EXPECT_EQ(logs, (std::vector<std::string>{std::string("voice command: ") + (started ? "start" : "stop") +
                                                  " (wake word: " + kZevs + ")"}))
            << c.text;
        break;
      }
      case Outcome::Back:
        EXPECT_EQ(sent, (std::vector<std::string>{R"({"type":"scroll.back"})"})) << c.text;
        EXPECT_EQ(logs, (std::vector<std::string>{"voice command: back (wake word: " + kZevs + ")"})) << c.text;
        EXPECT_EQ(State().Scrolling, c.scrolling_before) << c.text;
        break;
    }
    // Voice commands change scrolling without writing the settings file.
    EXPECT_FALSE(SettingsWritten()) << c.text;
  }
}

TEST_F(VoiceTest, WakeWordIsMatchedInAnyCaseAndLoggedAsStored) {
  Start();
  // The wake word is stored trimmed, as the log below shows, and it is matched regardless of
  // letter case.
  Send(*NewMessage("voice.wakeword.set", WakeWordData{" Zevs "}.Encode()).value());
  TakeBroadcasts();
  TakeLogs();
  // The English word start works as a command here as well.
  Send(Transcript("zevs start"));
  EXPECT_TRUE(State().Scrolling);
  EXPECT_EQ(TakeLogs(), (std::vector<std::string>{"voice command: start (wake word: Zevs)"}));
}

TEST_F(VoiceTest, PartialOrUndecodableTranscriptsOrNoWakeWordArePassedOnOnly) {
  Start();
  TakeLogs();
  // A partial transcript, one whose text is a number and one whose data is not an object are
  // broadcast as they came and trigger nothing.
  const std::vector<std::string> only_passed_on = {
      Transcript(kZevs + " " + kStart, /*partial=*/true),
      R"({"type":"voice.transcript","data":{"text":5,"partial":false}})",
      R"({"type":"voice.transcript","data":"text"})",
  };
  for (const std::string& transcript : only_passed_on) {
    Send(transcript);
    EXPECT_EQ(TakeBroadcasts(), (std::vector<std::string>{transcript}));
  }
  // An empty wake word turns voice commands off: words that would start scrolling now only pass
  // through, and nothing is logged.
  Send(*NewMessage("voice.wakeword.set", WakeWordData{""}.Encode()).value());
  TakeBroadcasts();
  Send(Transcript(kZevs + " " + kStart));
  EXPECT_EQ(TakeBroadcasts().size(), 1u);
  EXPECT_FALSE(State().Scrolling);
  EXPECT_TRUE(TakeLogs().empty());
}

TEST(LowerCase, UnicodeRules) {
  EXPECT_EQ(LowerCase("AbC " + kZevsCapital + " \xC3\x89"), "abc " + kZevs + " \xC3\xA9");
  // A byte that is not valid UTF-8 is replaced by the three-byte sequence shown, not kept.
  EXPECT_EQ(LowerCase("a\xFF"), "a\xEF\xBF\xBD");
  // The multi-byte sequences at both ends are removed along with ASCII blanks, and the inner space
  // stays.
  EXPECT_EQ(TrimSpace("\xC2\xA0\t x y \n\xE3\x80\x80"), "x y");
  EXPECT_EQ(TrimSpace(" \t "), "");
}

}  // namespace
}  // namespace tavrin::ws::testing
