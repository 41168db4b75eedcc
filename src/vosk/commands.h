// The spoken-phrase table: a whole finished utterance that equals one of its phrases becomes
// that phrase's command message type.
//
// Thread rules: built once per capture loop, then only read; Match may be called from any
// thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tavrin::vosk {

class CommandMapper {
 public:
  // The message type of the phrase, or none. The phrase must already be lower-cased and
  // trimmed: the lookup compares whole texts, byte for byte.
  std::optional<std::string> Match(std::string_view phrase) const;

  // Number of phrases in the table.
  size_t size() const { return commands.size(); }

  std::unordered_map<std::string, std::string> commands;
};

// The table of the language "en" or "ru" (exactly these codes); any other code gives a table
// without phrases.
CommandMapper NewCommandMapper(std::string_view language);

}  // namespace tavrin::vosk
