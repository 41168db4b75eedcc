#include "vosk/capture.h"

#include <utf8proc.h>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include <cstddef>

#include "log/log.h"
#include "text/text.h"

namespace tavrin::vosk {

namespace {

// The string member `key` of the JSON result, or none when the text is not a JSON object.
// The result is parsed into a buffer on the stack, so the capture thread does not touch the
// heap unless the result is large or the member is a long text.
std::optional<std::string> ResultField(const char* result, std::string_view key) {
  if (result == nullptr) return std::nullopt;
  alignas(std::max_align_t) unsigned char buffer[4096];
  boost::json::monotonic_resource resource(buffer, sizeof buffer);
  boost::json::parse_options options;
  options.allow_invalid_utf8 = true;
  boost::system::error_code error;
  boost::json::value parsed = boost::json::parse(result, error, &resource, options);
  if (error || !parsed.is_object()) return std::nullopt;
  const boost::json::object& object = parsed.as_object();
  auto found = object.find(key);
  if (found == object.end() || !found->value().is_string()) return std::string();
  return std::string(found->value().as_string());
}

// The text with every byte that is not valid UTF-8 replaced by U+FFFD: the hub passes a
// transcript on as encoded from this value, and a browser must get valid UTF-8.
boost::json::string ValidText(std::string_view text) {
  boost::json::string valid;
  valid.reserve(text.size());
  size_t offset = 0;
  while (offset < text.size()) {
    int32_t c = 0;
    size_t length = text::DecodeUtf8(text, offset, c);
    if (c < 0) {
      valid.append("\xEF\xBF\xBD");
    } else {
      valid.append(text.substr(offset, length));
    }
    offset += length;
  }
  return valid;
}

}  // namespace

std::string NormalisePhrase(std::string_view text) {
  std::string lowered;
  lowered.reserve(text.size());
  size_t first = std::string::npos;  // where the first byte that is not space landed
  size_t last = 0;                   // one past the last byte that is not space
  size_t offset = 0;
  while (offset < text.size()) {
    // Not UTF-8 (c is -1): the byte is kept as it is.
    int32_t c = 0;
    size_t length = text::DecodeUtf8(text, offset, c);
    if (c >= 0 && text::IsSpace(c)) {
      lowered.append(text.substr(offset, length));
    } else {
      if (first == std::string::npos) first = lowered.size();
      if (c < 0) {
        lowered.push_back(text[offset]);
      } else {
        utf8proc_uint8_t encoded[4];
        utf8proc_ssize_t written = utf8proc_encode_char(utf8proc_tolower(c), encoded);
        lowered.append(reinterpret_cast<const char*>(encoded), written);
      }
      last = lowered.size();
    }
    offset += length;
  }
  if (first == std::string::npos) return {};
  return lowered.substr(first, last - first);
}

boost::json::value TranscriptPayload(std::string_view text, bool partial) {
  boost::json::object payload;
  payload.reserve(2);
  payload.emplace("text", ValidText(text));
  payload.emplace("partial", partial);
  return payload;
}

boost::json::value StatusPayload(std::string_view last_command) {
  boost::json::object payload;
  payload.reserve(2);
  payload.emplace("active", true);
  payload.emplace("lastCommand", ValidText(last_command));
  return payload;
}

void CaptureSession::OnAudio(const void* bytes, size_t count) {
  if (stopped->load(std::memory_order_acquire) || count == 0) return;
  int accepted = library->recognizer_accept_waveform(recognizer, static_cast<const char*>(bytes),
                                                     static_cast<int>(count));
  if (accepted != 0) {
    auto text = ResultField(library->recognizer_result(recognizer), "text");
    if (!text || text->empty()) return;
    std::string phrase = NormalisePhrase(*text);
    log::Line("vosk: heard: " + log::Quote(phrase));
    sink->Inject("voice.transcript", TranscriptPayload(phrase, false));
    last_partial.reset();
    if (auto type = mapper.Match(phrase)) {
      log::Line("vosk: command " + log::Quote(phrase) + " -> " + *type);
      sink->Inject(*type, std::nullopt);
      sink->Inject("voice.status", StatusPayload(phrase));
    }
    return;
  }
  Clock::time_point moment = now();
  if (last_partial && moment - *last_partial < kPartialSpacing) return;
  auto partial = ResultField(library->recognizer_partial_result(recognizer), "partial");
  if (!partial || partial->empty()) return;
  sink->Inject("voice.transcript", TranscriptPayload(*partial, true));
  last_partial = moment;
}

}  // namespace tavrin::vosk
