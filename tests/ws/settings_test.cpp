/*
 * Checks how the hub reads its saved settings at start: values outside their accepted ranges or
 * choices fall back, a saved text id is looked up in the text library, and edits made over the
 * socket are written back for the next start. Each test calls Start with a settings string, or
 * with none to read again the file the last run wrote. It then reads the resulting StateData
 * through State, and TakeLogs returns what the hub logged since the previous call.
 */
#include "ws/hub_fixture.h"

namespace tavrin::ws::testing {
namespace {

class SettingsTest : public HubFixture {};

TEST_F(SettingsTest, SavedValuesOutsideTheirRangesFallBack) {
  struct Case {
    const char* settings;
    // Each case has its own predicate, so it checks only the fields its settings string names.
    std::function<bool(const StateData&)> expected;
  };
  const std::vector<Case> cases = {
      {R"({"speed":0,"fontSize":600,"fontFamily":"comic","lineHeight":0.5,"paddingH":25,"paddingV":-1})",
       [](auto& s) {
         // Every value in this case is out of range or unknown, so each field takes its fallback:
         // speed 0 gives 3, fontSize 600 gives 48, the unknown family gives sans, lineHeight 0.5
         // gives 1.6, paddingH 25 gives 8 and paddingV -1 gives 15.
         return s.Speed == 3 && s.FontSize == 48 && s.FontFamily == "sans" && s.LineHeight == 1.6 && s.PaddingH == 8 &&
                s.PaddingV == 15;
       }},
      {R"({"speed":10,"fontSize":16,"fontFamily":"mono","lineHeight":3,"paddingH":0,"paddingV":50})",
       [](auto& s) {
         // Accepted values are kept as written, so speed 10, lineHeight 3 and paddings of 0 and 50
         // all lie inside their ranges.
         return s.Speed == 10 && s.FontSize == 16 && s.FontFamily == "mono" && s.LineHeight == 3.0 && s.PaddingH == 0 &&
                s.PaddingV == 50;
       }},
      {R"({"textAlign":"justify"})", [](auto& s) { return s.TextAlign == "justify"; }},
      {R"({"textAlign":"right"})", [](auto& s) { return s.TextAlign == "center"; }},
      {R"({"bgHue":400,"bgBrightness":-5,"textHue":361,"textBrightness":150})",
       [](auto& s) { return s.BgHue == 0 && s.BgBrightness == 0 && s.TextHue == 0 && s.TextBrightness == 100; }},
      {R"({"bgHue":360,"bgBrightness":100,"textHue":12,"textBrightness":0})",
       [](auto& s) { return s.BgHue == 360 && s.BgBrightness == 100 && s.TextHue == 12 && s.TextBrightness == 0; }},
      {R"({"wakeWord":""})", [](auto& s) { return s.WakeWord.empty(); }},
      {R"({"wakeWord":"Atlas"})", [](auto& s) { return s.WakeWord == "Atlas"; }},
      {R"({"fontBold":true,"mirror":true,"voiceFollow":true,"voiceHighlight":true})",
       [](auto& s) { return s.FontBold && s.Mirror && s.VoiceFollow && s.VoiceHighlight; }},
      {R"({"textId":-3})", [](auto& s) { return s.TextID == 0 && s.TextContent.empty(); }},
      {R"({})",
       [](auto& s) {
         // An empty object yields the defaults, including the default wake word and hostname
         // prompter, with scrolling off and position 0.
         return s.Speed == 3 && s.FontSize == 48 && s.WakeWord == "\xD0\xB7\xD0\xB5\xD0\xB2\xD1\x81" &&
                s.Hostname == "prompter" && !s.Scrolling && s.Position == 0;
       }},
  };
  // Start runs again for every case, so each case is checked against a freshly started hub.
  for (const Case& c : cases) {
    Start(c.settings);
    EXPECT_TRUE(c.expected(State())) << c.settings;
  }
}

TEST_F(SettingsTest, SavedTextComesFromTheLibraryAndAMissingOneLeavesNoText) {
  auto id = database_->CreateText("Opening", "Ladies and gentlemen");
  ASSERT_TRUE(id);
  // The id is spliced into the JSON so that the settings point at the row just created; the title
  // and content then come from the library, not from the settings.
  Start(R"({"speed":7,"fontSize":90,"mirror":true,"textId":)" + std::to_string(*id) + "}");
  StateData loaded = State();
  EXPECT_EQ(loaded.TextID, *id);
  EXPECT_EQ(loaded.TextTitle, "Opening");
  EXPECT_EQ(loaded.TextContent, "Ladies and gentlemen");
  // Exactly one log line is expected, reporting speed, fontSize, mirror and the resolved textId.
  EXPECT_EQ(TakeLogs(), (std::vector<std::string>{"settings: loaded (speed=7, fontSize=90, mirror=true, textId=" +
                                                  std::to_string(*id) + ")"}));

  // Once the row is deleted, the same id no longer resolves, so the hub resets the text id to 0
  // and leaves the content empty.
  ASSERT_TRUE(database_->DeleteText(*id));
  Start(R"({"textId":)" + std::to_string(*id) + "}");
  EXPECT_EQ(State().TextID, 0);
  EXPECT_EQ(State().TextContent, "");
  // Speed, fontSize and mirror show their defaults here because this settings string names only
  // textId.
  EXPECT_EQ(TakeLogs(), (std::vector<std::string>{"settings: loaded (speed=3, fontSize=48, mirror=false, textId=0)"}));
}

TEST_F(SettingsTest, LiveEditsSurviveARestartButNotTheUnsavedFields) {
  auto id = database_->CreateText("Stored", "stored words");
  ASSERT_TRUE(id);
  Start();
  // Each message changes state through the hub as a browser would, and the fields the hub keeps
  // are saved for the next start.
  for (const std::string& message : {
           std::string(R"({"type":"text.load","data":{"id":)") + std::to_string(*id) + "}}",
           std::string(R"({"type":"text.content","data":{"content":"live edit"}})"),
           std::string(R"({"type":"font.family","data":{"family":"serif"}})"),
           std::string(R"({"type":"display.textHue","data":{"value":220}})"),
           std::string(R"({"type":"voice.highlight.toggle"})"),
           std::string(R"({"type":"scroll.position","data":{"position":0.6}})"),
           std::string(R"({"type":"scroll.start"})"),
       })
    Send(message);
  Start();  // the same settings file, read again as the next start does
  StateData restarted = State();
  EXPECT_EQ(restarted.TextID, *id);
  // The live edit is not kept: the content is loaded again from the library by the saved id.
  EXPECT_EQ(restarted.TextContent, "stored words");
  EXPECT_EQ(restarted.FontFamily, "serif");
  EXPECT_EQ(restarted.TextHue, 220);
  EXPECT_TRUE(restarted.VoiceHighlight);
  // Position and scrolling are not restored, so the restarted hub stands at the start and does not
  // scroll.
  EXPECT_EQ(restarted.Position, 0);
  EXPECT_FALSE(restarted.Scrolling);
}

}  // namespace
}  // namespace tavrin::ws::testing
