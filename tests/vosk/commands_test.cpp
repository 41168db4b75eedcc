// The spoken-phrase tables, phrase normalisation and device identifier texts.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "vosk/audio.h"
#include "vosk/capture.h"
#include "vosk/commands.h"

namespace tavrin::vosk {
namespace {

struct MatchCase {
  const char* language;
  const char* phrase;
  std::optional<std::string> type;
};

TEST(CommandMapper, MatchesWholePhrasesOfItsOwnLanguageOnly) {
  const MatchCase cases[] = {
      {"en", "start", "scroll.start"},          {"en", "go", "scroll.start"},
      {"en", "stop", "scroll.stop"},            {"en", "pause", "scroll.stop"},
      {"en", "faster", "scroll.speed.up"},      {"en", "slower", "scroll.speed.down"},
      {"en", "bigger", "font.size.up"},         {"en", "larger", "font.size.up"},
      {"en", "smaller", "font.size.down"},      {"en", "back", "scroll.back"},
      {"ru", "старт", "scroll.start"},          {"ru", "начать", "scroll.start"},
      {"ru", "начало", "scroll.start"},         {"ru", "стоп", "scroll.stop"},
      {"ru", "остановить", "scroll.stop"},      {"ru", "пауза", "scroll.stop"},
      {"ru", "быстрее", "scroll.speed.up"},     {"ru", "медленнее", "scroll.speed.down"},
      {"ru", "крупнее", "font.size.up"},        {"ru", "больше", "font.size.up"},
      {"ru", "мельче", "font.size.down"},       {"ru", "меньше", "font.size.down"},
      {"ru", "назад", "scroll.back"},
      // Only the exact, whole, lower-case phrase counts.
      {"en", "Faster", std::nullopt},           {"en", "faster please", std::nullopt},
      {"en", "go faster", std::nullopt},        {"en", " faster", std::nullopt},
      {"en", "", std::nullopt},                 {"ru", "Стоп", std::nullopt},
      // The tables are not translations of each other.
      {"ru", "stop", std::nullopt},             {"en", "стоп", std::nullopt},
      {"en", "начало", std::nullopt},
      // A wake word in front makes it a longer utterance: the hub handles that, not the table.
      {"ru", "зевс старт", std::nullopt},       {"en", "зевс stop", std::nullopt},
      // Any other language code gives an empty table.
      {"EN", "faster", std::nullopt},           {"en-US", "faster", std::nullopt},
      {"en ", "faster", std::nullopt},          {"", "start", std::nullopt},
      {"de", "stop", std::nullopt},             {"RU", "стоп", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NewCommandMapper(c.language).Match(c.phrase), c.type) << c.language << " / " << c.phrase;
  }
}

TEST(CommandMapper, TableSizes) {
  EXPECT_EQ(NewCommandMapper("en").size(), 10u);
  EXPECT_EQ(NewCommandMapper("ru").size(), 13u);
  EXPECT_EQ(NewCommandMapper("de").size(), 0u);
}

TEST(NormalisePhrase, LowerCasesEveryLetterAndTrimsWhiteSpace) {
  const std::pair<const char*, const char*> cases[] = {
      {"Faster ", "faster"},
      {"  СТОП\t\n", "стоп"},
      {"Go  Faster", "go  faster"},  // inner white space is kept
      {"\xC2\xA0Назад\xE3\x80\x80", "назад"},  // no-break and ideographic spaces
      {"ÉCOLE Ärger", "école ärger"},
      {"   ", ""},
      {"", ""},
      {"A\xFF" "B", "a\xFF" "b"},  // bytes that are not UTF-8 pass through
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(NormalisePhrase(input), expected) << input;
}

TEST(IdentifierText, DropsTrailingZerosButKeepsOneByte) {
  DeviceIdentifier id{};
  EXPECT_EQ(IdentifierText(id), "00");
  id[0] = 0xAB;
  id[1] = 0x01;
  EXPECT_EQ(IdentifierText(id), "ab01");
  id[3] = 0xF0;  // a zero inside is kept
  EXPECT_EQ(IdentifierText(id), "ab0100f0");
  id.fill(0xFF);
  EXPECT_EQ(IdentifierText(id), std::string(512, 'f'));
}

}  // namespace
}  // namespace tavrin::vosk
