// The data callback of one capture loop: feeds captured samples to the speech recogniser
// and turns its results into transcripts, commands and voice statuses for the hub.
//
// Thread rules: a CaptureSession belongs to one capture loop; OnAudio runs only on the
// audio library's capture thread while the device runs, takes no lock and allocates
// nothing unless it has something to send.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "vosk/commands.h"
#include "vosk/recognizer.h"
#include "vosk/speech.h"

namespace tavrin::vosk {

// Smallest spacing between two partial transcripts.
inline constexpr std::chrono::milliseconds kPartialSpacing{400};

// The text lower-cased (every letter, Cyrillic included) and stripped of leading and
// trailing white space.
std::string NormalisePhrase(std::string_view text);

// The payloads of "voice.transcript" and "voice.status", keys in wire order. Bytes of the
// text that are not valid UTF-8 become U+FFFD, as the hub's encoder would write them.
boost::json::value TranscriptPayload(std::string_view text, bool partial);
boost::json::value StatusPayload(std::string_view last_command);

struct CaptureSession {
  using Clock = std::chrono::steady_clock;

  const SpeechLibrary* library = nullptr;
  VoskRecognizer* recognizer = nullptr;
  CommandMapper mapper;
  const std::atomic<bool>* stopped = nullptr;  // the loop's own stop signal
  const CommandSink* sink = nullptr;
  Clock::time_point (*now)() = &Clock::now;
  // When the last partial transcript was sent; none means never.
  std::optional<Clock::time_point> last_partial;

  void OnAudio(const void* bytes, size_t count);

  // The DataCallback form, with the session as context.
  static void Callback(const void* bytes, size_t count, void* session) {
    static_cast<CaptureSession*>(session)->OnAudio(bytes, count);
  }
};

}  // namespace tavrin::vosk
