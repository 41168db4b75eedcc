// Voice commands: a final transcript that holds the wake word, followed by a command word.
#include <string_view>

#include "log/log.h"
#include "ws/hub_internal.h"

namespace tavrin::ws {
namespace {

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

// Both the wake word and the trimmed transcript go through LowerCase, so matching ignores letter
// case; only the first occurrence of the wake word counts, anywhere in the transcript. True only
// when a start or stop word changes state.Scrolling.
bool Hub::Impl::handleVoiceCommand(const std::string& text) {
  std::string wake_word = LowerCase(state.WakeWord);
  std::string transcript = LowerCase(TrimSpace(text));
  // An empty wake word turns voice commands off.
  if (wake_word.empty()) return false;
  size_t found = transcript.find(wake_word);
  if (found == std::string::npos) return false;
  // The command is what follows the wake word, trimmed, then stripped of leading commas, dots and
  // spaces: with wake word "ok", "hey OK, stop now" gives ", stop now", then "stop now".
  std::string_view command = TrimSpace(std::string_view(transcript).substr(found + wake_word.size()));
  size_t skip = command.find_first_not_of(",. ");
  command = skip == std::string_view::npos ? std::string_view() : command.substr(skip);

  static constexpr std::string_view kStartWords[] = {"\xD1\x81\xD1\x82\xD0\xB0\xD1\x80\xD1\x82",  // старт
                                                     "\xD0\xBD\xD0\xB0\xD1\x87\xD0\xBD\xD0\xB8",  // начни
                                                     "\xD0\xBF\xD0\xBE\xD0\xB5\xD1\x85\xD0\xB0\xD0\xBB\xD0\xB8",  // поехали
                                                     "\xD0\xB7\xD0\xB0\xD0\xBF\xD1\x83\xD1\x81\xD0\xBA",  // запуск
                                                     "start"};
  static constexpr std::string_view kStopWords[] = {"\xD1\x81\xD1\x82\xD0\xBE\xD0\xBF",  // стоп
                                                    "\xD0\xBE\xD1\x81\xD1\x82\xD0\xB0\xD0\xBD\xD0\xBE\xD0\xB2",  // останов
                                                    "\xD0\xBF\xD0\xB0\xD1\x83\xD0\xB7\xD0\xB0",  // пауза
                                                    "stop"};
  static constexpr std::string_view kBackWords[] = {"\xD0\xBD\xD0\xB0\xD0\xB7\xD0\xB0\xD0\xB4",  // назад
                                                    "back"};
  // Matches by prefix only, so a longer word that begins with a listed word counts too.
  auto begins_with_any = [&command](const auto& words) {
    for (std::string_view word : words)
      if (StartsWith(command, word)) return true;
    return false;
  };

  // Start words are tried before stop words, and both before back words.
  if (begins_with_any(kStartWords)) {
    // Already scrolling: nothing changes and nothing is logged.
    if (state.Scrolling) return false;
    state.Scrolling = true;
    log::Line("voice command: start (wake word: " + log::Plain(state.WakeWord) + ")");
    return true;
  }
  if (begins_with_any(kStopWords)) {
    if (!state.Scrolling) return false;
    state.Scrolling = false;
    log::Line("voice command: stop (wake word: " + log::Plain(state.WakeWord) + ")");
    return true;
  }
  if (begins_with_any(kBackWords)) {
    // Broadcast only when NewMessage yields a message; the log line is written either way, and
    // Scrolling is left as it is.
    if (auto back = NewMessage("scroll.back")) queueBroadcast(std::move(back).value());
    log::Line("voice command: back (wake word: " + log::Plain(state.WakeWord) + ")");
    return false;
  }
  return false;
}
}  // namespace tavrin::ws
