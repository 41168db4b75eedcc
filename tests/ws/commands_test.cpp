/*
 * Checks how the hub applies incoming command messages, through a fixture that starts the hub,
 * sends raw bytes, and reads back the state, the broadcasts, the log lines and whether the
 * settings file was written. A table covers each state-changing type. Each case prepares the state
 * under its mutex, sends one message, and expects its field changed or kept within range. It also
 * expects exactly one "state" broadcast matching the new state, no log line, and a save only for
 * persisted fields. Further tests cover types passed on untouched, undecodable and unknown
 * messages, and the text commands that read the text library.
 */
#include <functional>

#include "ws/hub_fixture.h"

namespace tavrin::ws::testing {
namespace {

// A live command applied to the state as start-up leaves it (speed 3, font size 48,
// "sans", line height 1.6, "center", margins 8 and 15, colours 0/0/0/100, no text).
struct CommandCase {
  // Raw message bytes as a client would send them.
  const char* message;
  // Adjusts the start-up state before sending; run while holding the state's mutex.
  std::function<void(TavrinState&)> before;
  std::function<bool(const StateData&)> expected;
  // True for saved fields even when the value is refused.
  bool saved;
};

const std::vector<CommandCase>& Cases() {
  auto none = [](TavrinState&) {};
  // Speed is an integer from 1 to 10: "5", 5.0 and 11 are refused. Up and down move it by 2 and
  // stop at the ends, so 3 goes to 5 or 1, 9 up gives 10, and 7 down gives 5. When data or its
  // field is missing or unreadable, the outcome is as if zero were sent: position, paddingH, bgHue
  // and textBrightness become 0, while speed keeps 3 because 0 is refused. An out-of-range value,
  // such as position 1.5, keeps the old one.
  static const std::vector<CommandCase> cases = {
      {R"({"type":"scroll.start"})", none, [](auto& s) { return s.Scrolling; }, false},
      {R"({"type":"scroll.stop"})", [](auto& s) { s.Scrolling = true; }, [](auto& s) { return !s.Scrolling; }, false},
      {R"({"type":"scroll.toggle"})", none, [](auto& s) { return s.Scrolling; }, false},
      {R"({"type":"scroll.toggle","data":{"x":1}})", none, [](auto& s) { return s.Scrolling; }, false},
      {R"({"type":"scroll.speed","data":{"speed":5}})", none, [](auto& s) { return s.Speed == 5; }, true},
      {R"({"type":"scroll.speed","data":{"speed":10}})", none, [](auto& s) { return s.Speed == 10; }, true},
      {R"({"type":"scroll.speed","data":{"speed":1}})", none, [](auto& s) { return s.Speed == 1; }, true},
      // A number too large for a double is valid JSON: only a field that must hold it fails.
      {R"({"type":"scroll.speed","data":{"speed":4,"note":1e400}})", none, [](auto& s) { return s.Speed == 4; }, true},
      {R"({"type":"scroll.speed","data":{"speed":1e400}})", none, [](auto& s) { return s.Speed == 3; }, true},
      {R"({"type":"scroll.position","data":{"position":1e400}})", [](auto& s) { s.Position = 0.3; },
       [](auto& s) { return s.Position == 0; }, false},
      {R"({"type":"scroll.speed","data":{"speed":11}})", none, [](auto& s) { return s.Speed == 3; }, true},
      {R"({"type":"scroll.speed","data":{"speed":0}})", none, [](auto& s) { return s.Speed == 3; }, true},
      {R"({"type":"scroll.speed","data":{"speed":-1}})", none, [](auto& s) { return s.Speed == 3; }, true},
      {R"({"type":"scroll.speed","data":{"speed":"5"}})", none, [](auto& s) { return s.Speed == 3; }, true},
      {R"({"type":"scroll.speed","data":{"speed":5.0}})", none, [](auto& s) { return s.Speed == 3; }, true},
      {R"({"type":"scroll.speed"})", none, [](auto& s) { return s.Speed == 3; }, true},
      {R"({"type":"scroll.speed.up"})", none, [](auto& s) { return s.Speed == 5; }, true},
      {R"({"type":"scroll.speed.up"})", [](auto& s) { s.Speed = 9; }, [](auto& s) { return s.Speed == 10; }, true},
      {R"({"type":"scroll.speed.up"})", [](auto& s) { s.Speed = 10; }, [](auto& s) { return s.Speed == 10; }, true},
      {R"({"type":"scroll.speed.down"})", [](auto& s) { s.Speed = 2; }, [](auto& s) { return s.Speed == 1; }, true},
      {R"({"type":"scroll.speed.down"})", none, [](auto& s) { return s.Speed == 1; }, true},
      {R"({"type":"scroll.speed.down"})", [](auto& s) { s.Speed = 7; }, [](auto& s) { return s.Speed == 5; }, true},
      {R"({"type":"scroll.position","data":{"position":0.5}})", none, [](auto& s) { return s.Position == 0.5; }, false},
      {R"({"type":"scroll.position","data":{"position":1.5}})", [](auto& s) { s.Position = 0.3; },
       [](auto& s) { return s.Position == 0.3; }, false},
      {R"({"type":"scroll.position"})", [](auto& s) { s.Position = 0.3; }, [](auto& s) { return s.Position == 0; },
       false},
      {R"({"type":"scroll.position","data":"x"})", [](auto& s) { s.Position = 0.3; },
       [](auto& s) { return s.Position == 0; }, false},
      {R"({"type":"font.size","data":{"size":100}})", none, [](auto& s) { return s.FontSize == 100; }, true},
      {R"({"type":"font.size","data":{"size":16}})", none, [](auto& s) { return s.FontSize == 16; }, true},
      {R"({"type":"font.size","data":{"size":600}})", none, [](auto& s) { return s.FontSize == 48; }, true},
      {R"({"type":"font.size","data":{"size":15}})", none, [](auto& s) { return s.FontSize == 48; }, true},
      {R"({"type":"font.size.up"})", [](auto& s) { s.FontSize = 480; }, [](auto& s) { return s.FontSize == 500; }, true},
      {R"({"type":"font.size.up"})", none, [](auto& s) { return s.FontSize == 78; }, true},
      {R"({"type":"font.size.down"})", [](auto& s) { s.FontSize = 40; }, [](auto& s) { return s.FontSize == 16; }, true},
      {R"({"type":"font.family","data":{"family":"serif"}})", none, [](auto& s) { return s.FontFamily == "serif"; }, true},
      {R"({"type":"font.family","data":{"family":"Serif"}})", none, [](auto& s) { return s.FontFamily == "sans"; }, true},
      {R"({"type":"font.bold.toggle"})", none, [](auto& s) { return s.FontBold; }, true},
      {R"({"type":"font.lineHeight","data":{"lineHeight":3}})", none, [](auto& s) { return s.LineHeight == 3.0; }, true},
      {R"({"type":"font.lineHeight","data":{"lineHeight":1.0}})", none, [](auto& s) { return s.LineHeight == 1.0; }, true},
      {R"({"type":"font.lineHeight","data":{"lineHeight":3.01}})", none, [](auto& s) { return s.LineHeight == 1.6; }, true},
      {R"({"type":"font.lineHeight","data":{"lineHeight":0.5}})", none, [](auto& s) { return s.LineHeight == 1.6; }, true},
      {R"({"type":"font.align","data":{"align":"justify"}})", none, [](auto& s) { return s.TextAlign == "justify"; }, true},
      {R"({"type":"font.align","data":{"align":"right"}})", none, [](auto& s) { return s.TextAlign == "center"; }, true},
      {R"({"type":"font.paddingH","data":{"value":20}})", none, [](auto& s) { return s.PaddingH == 20; }, true},
      {R"({"type":"font.paddingH","data":{"value":21}})", none, [](auto& s) { return s.PaddingH == 8; }, true},
      {R"({"type":"font.paddingH"})", none, [](auto& s) { return s.PaddingH == 0; }, true},
      {R"({"type":"font.paddingV","data":{"value":50}})", none, [](auto& s) { return s.PaddingV == 50; }, true},
      {R"({"type":"font.paddingV","data":{"value":-1}})", none, [](auto& s) { return s.PaddingV == 15; }, true},
      {R"({"type":"mirror.toggle"})", none, [](auto& s) { return s.Mirror; }, true},
      {R"({"type":"display.bgHue","data":{"value":360}})", none, [](auto& s) { return s.BgHue == 360; }, true},
      {R"({"type":"display.bgHue","data":{"value":361}})", [](auto& s) { s.BgHue = 7; }, [](auto& s) { return s.BgHue == 7; },
       true},
      {R"({"type":"display.bgHue","data":null})", [](auto& s) { s.BgHue = 7; }, [](auto& s) { return s.BgHue == 0; }, true},
      {R"({"type":"display.bgBrightness","data":{"value":100}})", none, [](auto& s) { return s.BgBrightness == 100; }, true},
      {R"({"type":"display.bgBrightness","data":{"value":101}})", none, [](auto& s) { return s.BgBrightness == 0; }, true},
      {R"({"type":"display.textHue","data":{"value":200}})", none, [](auto& s) { return s.TextHue == 200; }, true},
      {R"({"type":"display.textBrightness","data":{"value":150}})", none, [](auto& s) { return s.TextBrightness == 100; },
       true},
      {R"({"type":"display.textBrightness"})", none, [](auto& s) { return s.TextBrightness == 0; }, true},
      {R"({"type":"text.content","data":{"content":"new words"}})", [](auto& s) { s.TextID = 4; },
       [](auto& s) { return s.TextContent == "new words" && s.TextID == 4; }, false},
      {R"({"type":"text.content"})", [](auto& s) { s.TextContent = "x"; }, [](auto& s) { return s.TextContent.empty(); },
       false},
      {R"({"type":"text.clear"})",
       [](auto& s) {
         // text.clear empties the text and its id, goes to the top, stops scrolling and is saved.
         // text.content changes only the words, keeps the id and is not saved.
         s.TextID = 4;
         s.TextTitle = "t";
         s.TextContent = "c";
         s.Position = 0.5;
         s.Scrolling = true;
       },
       [](auto& s) { return s.TextID == 0 && s.TextTitle.empty() && s.TextContent.empty() && s.Position == 0 && !s.Scrolling; },
       true},
      {"{\"type\":\"voice.wakeword.set\",\"data\":{\"wakeWord\":\"  \xD0\x97\xD0\xB5\xD0\xB2\xD1\x81\\t \"}}", none,
       [](auto& s) { return s.WakeWord == "\xD0\x97\xD0\xB5\xD0\xB2\xD1\x81"; }, true},
      {R"({"type":"voice.wakeword.set","data":{"wakeWord":"   "}})", none, [](auto& s) { return s.WakeWord.empty(); }, true},
      {R"({"type":"voice.wakeword.set"})", none, [](auto& s) { return s.WakeWord.empty(); }, true},
      {R"({"type":"voice.follow.toggle"})", none, [](auto& s) { return s.VoiceFollow; }, true},
      {R"({"type":"voice.highlight.toggle"})", none, [](auto& s) { return s.VoiceHighlight; }, true},
  };
  return cases;
}

class CommandTest : public HubFixture {
 protected:
  // Where the prompt stands, as the display pages have left it.
  void PutPlace(double position, bool scrolling) {
    // Takes the state's mutex before writing, as the table's before step does.
    std::unique_lock lock(impl().state.mu);
    impl().state.Position = position;
    impl().state.Scrolling = scrolling;
  }
};

// Other ranges in the table: font size 16 to 500 in steps of 30 (48 up gives 78, 480 up stops at
// 500, 40 down stops at 16), line height 1.0 to 3.0, paddingH 0 to 20, hue 0 to 360, and
// brightness at most 100. Family and alignment take exact words, so "Serif" and "right" keep the
// old value. The wake word is trimmed of spaces and tabs, and an all-blank word becomes empty.
TEST_F(CommandTest, EachTypeChangesItsFieldWithinRangeThenBroadcastsAndMaybeSaves) {
  for (const CommandCase& c : Cases()) {
    // Called first so that the check below sees only a write the command itself causes.
    SettingsWritten();
    Start();
    // Start-up logs are dropped so that the empty check covers only the command.
    TakeLogs();
    {
      std::unique_lock lock(impl().state.mu);
      c.before(impl().state);
    }
    Send(c.message);
    StateData after = State();
    EXPECT_TRUE(c.expected(after)) << c.message;
    std::vector<std::string> sent = TakeBroadcasts();
    // A refused value still gives one broadcast, carrying the unchanged state.
    ASSERT_EQ(sent.size(), 1u) << c.message;
    // The one "state" message carries the state as it is after the command.
    EXPECT_EQ(sent[0], *NewStateMessage(after).value()) << c.message;
    EXPECT_EQ(SettingsWritten(), c.saved) << c.message;
    EXPECT_TRUE(TakeLogs().empty()) << c.message;
  }
}

TEST_F(CommandTest, SaveWritesEverySettingAlsoWhenTheValueIsRejected) {
  Start();
  Send(R"({"type":"font.size","data":{"size":120}})");
  Send(R"({"type":"mirror.toggle"})");
  Send(R"({"type":"scroll.position","data":{"position":0.75}})");
  SettingsWritten();
  // The refused size 600 still rewrites the file, which keeps the accepted 120 and the untouched
  // start-up values.
  Send(R"({"type":"font.size","data":{"size":600}})");
  ASSERT_TRUE(std::filesystem::exists(settings_path_));
  boost::json::value saved = SavedSettings();
  EXPECT_EQ(saved.at("fontSize").as_int64(), 120);
  EXPECT_EQ(saved.at("mirror").as_bool(), true);
  EXPECT_EQ(saved.at("speed").as_int64(), 3);
  EXPECT_EQ(saved.at("textBrightness").as_int64(), 100);
  // Position lives only in the running state and is left out of the file.
  EXPECT_FALSE(saved.as_object().contains("position"));
}

TEST_F(CommandTest, PassedOnTypesGoOutByteForByteWithoutStateOrSave) {
  Start();
  SettingsWritten();
  // The spaces in this message survive, which shows the bytes are passed on without being
  // re-encoded.
  const std::string back = R"({"type":"scroll.back", "data": {"lines": 3}})";
  const std::string status = R"({"type":"voice.status","data":{"active":true,"lastCommand":"start"}})";
  Send(back);
  Send(status);
  EXPECT_EQ(TakeBroadcasts(), (std::vector<std::string>{back, status}));
  EXPECT_FALSE(SettingsWritten());

  // Through the incoming queue: what goes out is the very bytes that came in, shared.
  Encoded received = std::make_shared<const std::string>(status);
  ASSERT_TRUE(impl().OfferIncoming(received, nullptr));
  ASSERT_TRUE(impl().TryServeOne());
  ASSERT_EQ(impl().broadcast.size(), 1u);
  EXPECT_EQ(impl().broadcast.front().get(), received.get());
  TakeBroadcasts();
}

TEST_F(CommandTest, PassedOnMessagesThatAreNotUtf8GoOutAsValidText) {
  Start();
  // Possible in a binary frame; a browser must refuse such bytes in a text frame.
  Send("{\"type\":\"scroll.back\",\"data\":{\"note\":\"a\xFF\"}}");
  EXPECT_EQ(TakeBroadcasts(), (std::vector<std::string>{R"({"type":"scroll.back","data":{"note":"a\ufffd"}})"}));
}

TEST_F(CommandTest, UndecodableAndUnknownMessagesAreLoggedAndDropped) {
  Start();
  SettingsWritten();
  TakeLogs();
  struct Case {
    const char* bytes;
    const char* log_prefix;
  };
  // Type matching is exact: case and spaces count and are not trimmed. A missing type and a
  // literal null both give an empty type. A non-string type, text after the object, and empty
  // input fail to parse.
  for (const Case& c : std::initializer_list<Case>{
           {R"({"type":"Scroll.start"})", "unknown message type: Scroll.start"},
           {R"({"type":" scroll.start"})", "unknown message type:  scroll.start"},
           {R"({"type":"scroll.start "})", "unknown message type: scroll.start "},
           {R"({"data":{}})", "unknown message type: "},
           {"null", "unknown message type: "},
           {R"({"type":5})", "parse message error: "},
           {R"({"type":"scroll.start"} trailing)", "parse message error: "},
           {"", "parse message error: "},
       }) {
    Send(c.bytes);
    std::vector<std::string> logs = TakeLogs();
    ASSERT_EQ(logs.size(), 1u) << c.bytes;
    // rfind from position 0 is a starts-with test; parse errors add a detail after the prefix, so
    // only unknown-type lines are compared whole.
    EXPECT_EQ(logs[0].rfind(c.log_prefix, 0), 0u) << logs[0];
    if (std::string(c.log_prefix).rfind("unknown", 0) == 0) {
      EXPECT_EQ(logs[0], c.log_prefix);
    }
    EXPECT_TRUE(TakeBroadcasts().empty()) << c.bytes;
  }
  // None of these started scrolling, not even the near-misses of scroll.start.
  EXPECT_FALSE(State().Scrolling);
  EXPECT_FALSE(SettingsWritten());
}

TEST_F(CommandTest, TextLoadReadsTheLibraryAndMissingIdsChangeNothing) {
  auto id = database_->CreateText("Speech", "Good <evening>");
  ASSERT_TRUE(id);
  Start();
  PutPlace(0.4, true);
  Send(R"({"type":"text.load","data":{"id":)" + std::to_string(*id) + "}}");
  StateData loaded = State();
  EXPECT_EQ(loaded.TextID, *id);
  EXPECT_EQ(loaded.TextTitle, "Speech");
  EXPECT_EQ(loaded.TextContent, "Good <evening>");
  // Loading goes to the top and stops the scrolling that PutPlace set.
  EXPECT_EQ(loaded.Position, 0);
  EXPECT_FALSE(loaded.Scrolling);
  EXPECT_EQ(SavedSettings().at("textId").as_int64(), *id);
  // The browsers are told that the prompt starts over, after the state that does it.
  EXPECT_EQ(TakeBroadcasts(), (std::vector<std::string>{*NewStateMessage(loaded).value(), R"({"type":"scroll.reset"})"}));

  PutPlace(0.4, true);
  SettingsWritten();
  // An unknown id keeps the text, place and scrolling, yet one state message still goes out and
  // the settings are still written.
  Send(R"({"type":"text.load","data":{"id":999}})");
  StateData unchanged = State();
  EXPECT_EQ(unchanged.TextID, *id);
  EXPECT_EQ(unchanged.Position, 0.4);
  EXPECT_TRUE(unchanged.Scrolling);
  // No scroll.reset follows a load that found nothing.
  EXPECT_EQ(TakeTypes(), (std::vector<std::string>{"state"}));
  EXPECT_TRUE(SettingsWritten());
}

TEST_F(CommandTest, ResetTakesThePositionToTheTopKeepsScrollingAndTellsTheBrowsers) {
  Start();
  PutPlace(0.4, true);
  SettingsWritten();
  // A payload is ignored: what goes out is the hub's own message.
  Send(R"({"type":"scroll.reset","data":{"x":1}})");
  StateData after = State();
  // The position returns to 0 while scrolling stays on, unlike text.load.
  EXPECT_EQ(after.Position, 0);
  EXPECT_TRUE(after.Scrolling);
  EXPECT_EQ(TakeBroadcasts(), (std::vector<std::string>{*NewStateMessage(after).value(), R"({"type":"scroll.reset"})"}));
  // Position is not saved, so a reset writes no settings.
  EXPECT_FALSE(SettingsWritten());
}

TEST_F(CommandTest, TextSavedTakesTheStoredTitleAndContentOfTheCurrentTextAndKeepsThePlace) {
  auto id = database_->CreateText("Speech", "Good evening");
  auto other = database_->CreateText("Other", "Other words");
  ASSERT_TRUE(id && other);
  Start();
  Send(R"({"type":"text.load","data":{"id":)" + std::to_string(*id) + "}}");
  // The live words now differ from the stored ones, and the stored text is then updated, so
  // text.saved must take the stored version.
  Send(R"({"type":"text.content","data":{"content":"Good evenin"}})");
  ASSERT_TRUE(database_->UpdateText(*id, "Speech, final", "Good evening, all"));
  // The place is set after the load to show that text.saved keeps it.
  PutPlace(0.4, true);
  TakeBroadcasts();
  SettingsWritten();

  Send(R"({"type":"text.saved","data":{"id":)" + std::to_string(*id) + "}}");
  StateData saved = State();
  EXPECT_EQ(saved.TextID, *id);
  EXPECT_EQ(saved.TextTitle, "Speech, final");
  EXPECT_EQ(saved.TextContent, "Good evening, all");
  EXPECT_EQ(saved.Position, 0.4);
  EXPECT_TRUE(saved.Scrolling);
  // One state and no start over; nothing to save, since the text's id stays.
  EXPECT_EQ(TakeBroadcasts(), (std::vector<std::string>{*NewStateMessage(saved).value()}));
  EXPECT_FALSE(SettingsWritten());

  // Another text than the current one, or one no longer stored, changes nothing.
  for (std::string id_text : {std::to_string(*other), std::string("999"), std::string("0")}) {
    Send(R"({"type":"text.saved","data":{"id":)" + id_text + "}}");
    StateData unchanged = State();
    EXPECT_EQ(unchanged.TextTitle, "Speech, final") << id_text;
    EXPECT_EQ(unchanged.TextContent, "Good evening, all") << id_text;
    EXPECT_EQ(TakeTypes(), (std::vector<std::string>{"state"})) << id_text;
  }
  // Once the text is deleted, nothing is stored, so the live words stay as they were.
  ASSERT_TRUE(database_->DeleteText(*id));
  Send(R"({"type":"text.saved","data":{"id":)" + std::to_string(*id) + "}}");
  EXPECT_EQ(State().TextContent, "Good evening, all");
}

}  // namespace
}  // namespace tavrin::ws::testing
