/*
 * Builds the phrase-to-command lookup from two fixed tables, English and Russian, chosen by exact
 * language code. Several phrases can map to one message type; for example, "go" and "start" both
 * give scroll.start. Match is a plain hash lookup on the whole phrase.
 */
#include "vosk/commands.h"

#include <utility>

namespace tavrin::vosk {

namespace {

using Row = std::pair<const char*, const char*>;

constexpr Row kEnglish[] = {
    {"start", "scroll.start"},       {"go", "scroll.start"},        {"stop", "scroll.stop"},
    {"pause", "scroll.stop"},        {"faster", "scroll.speed.up"}, {"slower", "scroll.speed.down"},
    {"bigger", "font.size.up"},      {"larger", "font.size.up"},    {"smaller", "font.size.down"},
    {"back", "scroll.back"},
};

constexpr Row kRussian[] = {
    {"старт", "scroll.start"},       {"начать", "scroll.start"},       {"начало", "scroll.start"},
    {"стоп", "scroll.stop"},         {"остановить", "scroll.stop"},    {"пауза", "scroll.stop"},
    {"быстрее", "scroll.speed.up"},  {"медленнее", "scroll.speed.down"},
    {"крупнее", "font.size.up"},     {"больше", "font.size.up"},
    {"мельче", "font.size.down"},    {"меньше", "font.size.down"},
    {"назад", "scroll.back"},
};

}  // namespace

std::optional<std::string> CommandMapper::Match(std::string_view phrase) const {
  // A std::string is built for the lookup because the map's default hash does not accept a
  // string_view. The found type is returned as a copy.
  auto found = commands.find(std::string(phrase));
  if (found == commands.end()) return std::nullopt;
  return found->second;
}

CommandMapper NewCommandMapper(std::string_view language) {
  CommandMapper mapper;
  auto fill = [&mapper](const auto& rows) {
    // Phrases are inserted in table order, and emplace would keep the first entry if a phrase
    // appeared twice.
    for (const auto& [phrase, type] : rows) mapper.commands.emplace(phrase, type);
  };
  // Codes are compared exactly, so "EN" or "en-US" yields an empty table on which Match finds
  // nothing.
  if (language == "en") fill(kEnglish);
  if (language == "ru") fill(kRussian);
  return mapper;
}

}  // namespace tavrin::vosk
