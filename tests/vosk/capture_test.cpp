// The data callback against the stand-in speech library, with a clock of the test's own.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "fake_speech.h"
#include "vosk/capture.h"

namespace tavrin::vosk {
namespace {

using testing::FakeSpeech;
using testing::Injected;
using testing::LogCapture;
using testing::RecordingSink;
using testing::Script;
using Clock = std::chrono::steady_clock;

// FakeNow reads this global, which Advance moves; the session's clock is only ever this value.
Clock::time_point fake_now{};
Clock::time_point FakeNow() { return fake_now; }

class CaptureSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(FakeSpeech::Get().library, nullptr) << "the stand-in speech library did not load";
    const SpeechLibrary* library = FakeSpeech::Get().library;
    model_ = library->model_new("/models/test");
    session_.library = library;
    session_.recognizer = library->recognizer_new(model_, 16000.0f);
    session_.mapper = NewCommandMapper(language_);
    session_.stopped = &stopped_;
    session_.sink = &command_sink_;
    session_.now = &FakeNow;
    fake_now = Clock::time_point{} + std::chrono::hours(1);
  }
  // The recogniser is freed before the model it was made from.
  void TearDown() override {
    session_.library->recognizer_free(session_.recognizer);
    session_.library->model_free(model_);
  }

  void Hear(const std::string& bytes) { session_.OnAudio(bytes.data(), bytes.size()); }
  void Silence() { Hear(std::string(640, '\0')); }
  void Advance(int ms) { fake_now += std::chrono::milliseconds(ms); }

  std::string language_ = "en";
  RecordingSink sink_;
  // Declared after sink_, so the command sink is made from an already built recorder.
  CommandSink command_sink_ = sink_.Sink();
  std::atomic<bool> stopped_{false};
  VoskModel* model_ = nullptr;
  CaptureSession session_;
};

Injected Final(const std::string& text) { return {"voice.transcript", TranscriptPayload(text, false), {}}; }
Injected Partial(const std::string& text) { return {"voice.transcript", TranscriptPayload(text, true), {}}; }
Injected Command(const std::string& type) { return {type, std::nullopt, {}}; }
Injected VoiceStatus(const std::string& phrase) { return {"voice.status", StatusPayload(phrase), {}}; }

// The hub encodes a passed-on payload from these values: keys in wire order, texts valid
// UTF-8 (a byte that is not becomes U+FFFD, as the encoder would write it).
TEST(Payloads, KeepTheWireOrderAndValidTexts) {
  EXPECT_EQ(boost::json::serialize(TranscriptPayload("faster", false)), R"({"text":"faster","partial":false})");
  EXPECT_EQ(boost::json::serialize(TranscriptPayload("Hel<lo", true)), R"({"text":"Hel<lo","partial":true})");
  EXPECT_EQ(boost::json::serialize(StatusPayload("faster")), R"({"active":true,"lastCommand":"faster"})");
  // The stray 0xFF and the cut-off lead byte at the end each become EF BF BD, while the valid D0
  // 96 is kept.
  EXPECT_EQ(TranscriptPayload("a\xFF\xD0\x96\xC3", false).at("text").as_string(), "a\xEF\xBF\xBD\xD0\x96\xEF\xBF\xBD");
}

struct UtteranceCase {
  const char* language;
  char kind;  // 'F' accept gives 1, 'E' accept gives -1
  const char* heard;
  std::vector<Injected> expected;
};

TEST_F(CaptureSessionTest, FinishedUtterancesGiveTranscriptThenCommandThenStatus) {
  const UtteranceCase cases[] = {
      {"en", 'F', "Faster ", {Final("faster"), Command("scroll.speed.up"), VoiceStatus("faster")}},
      {"en", 'E', "STOP", {Final("stop"), Command("scroll.stop"), VoiceStatus("stop")}},
      {"en", 'F', "go faster", {Final("go faster")}},
      {"en", 'F', "стоп", {Final("стоп")}},
      {"ru", 'F', " Назад", {Final("назад"), Command("scroll.back"), VoiceStatus("назад")}},
      {"ru", 'F', "зевс старт", {Final("зевс старт")}},  // the wake word is the hub's business
      {"de", 'F', "stop", {Final("stop")}},
      {"en", 'F', "", {}},
  };
  // The mapper is replaced per case, so one session checks each language; the sink is cleared so
  // each case sees only its own messages.
  for (const auto& c : cases) {
    session_.mapper = NewCommandMapper(c.language);
    sink_.Clear();
    Hear(Script(c.kind, c.heard));
    EXPECT_EQ(sink_.Messages(), c.expected) << c.language << " / " << c.heard;
  }
}

TEST_F(CaptureSessionTest, CommandsAreLogged) {
  LogCapture logs;
  Hear(Script('F', "Bigger"));
  EXPECT_EQ(logs.Matching("vosk: "),
            (std::vector<std::string>{"vosk: heard: \"bigger\"", "vosk: command \"bigger\" -> font.size.up"}));
}

TEST_F(CaptureSessionTest, ResultsThatAreNotJsonAreIgnored) {
  Hear(Script('X', "{not json"));
  Hear(Script('X', "[1,2]"));
  Hear(Script('Y', "{broken"));
  Silence();
  EXPECT_TRUE(sink_.Messages().empty());
  // The next callback carries on normally.
  Hear(Script('F', "back"));
  // The finished utterance gives three messages: transcript, command and status.
  EXPECT_EQ(sink_.Messages().size(), 3u);
}

TEST_F(CaptureSessionTest, PartialsGoOutAtMostEvery400Milliseconds) {
  Hear(Script('P', " Hello There"));  // the first partial goes at once, unchanged
  EXPECT_EQ(sink_.Messages(), std::vector<Injected>{Partial(" Hello There")});
  // 399 ms after the first partial the window is still closed; at 400 the next goes out, and 100
  // ms later it is closed again.
  Advance(399);
  Silence();
  EXPECT_EQ(sink_.Messages().size(), 1u);
  Advance(1);
  Silence();
  EXPECT_EQ(sink_.Messages().size(), 2u);
  Advance(100);
  Silence();
  EXPECT_EQ(sink_.Messages().size(), 2u);

  // A finished utterance resets the timer: the next partial goes at once.
  Hear(Script('F', "hello there"));
  Hear(Script('P', "and"));
  auto messages = sink_.Messages();
  // The final is followed at once by the new partial: two earlier partials, then these two.
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[2], Final("hello there"));
  EXPECT_EQ(messages[3], Partial("and"));
}

TEST_F(CaptureSessionTest, EmptyPartialOrEmptyFinalKeepsTheTimer) {
  Silence();  // the partial is empty: nothing, and the timer stays at "never"
  EXPECT_TRUE(sink_.Messages().empty());
  Hear(Script('P', "one"));
  EXPECT_EQ(sink_.Messages().size(), 1u);
  Advance(100);
  Hear(Script('F', ""));  // an empty final does not reset the timer
  Hear(Script('P', "two"));
  EXPECT_EQ(sink_.Messages().size(), 1u);
  // At 400 ms after one, the silent callback sends two, so the partial held earlier is not lost.
  Advance(300);
  Silence();
  EXPECT_EQ(sink_.Messages(), (std::vector<Injected>{Partial("one"), Partial("two")}));
}

TEST_F(CaptureSessionTest, NothingAfterTheStopSignalOrForNoBytes) {
  session_.OnAudio("", 0);
  stopped_ = true;
  Hear(Script('F', "stop"));
  EXPECT_TRUE(sink_.Messages().empty());
  EXPECT_EQ(FakeSpeech::Get().misuse(), 0);
}

}  // namespace
}  // namespace tavrin::vosk
