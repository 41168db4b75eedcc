// Speech recognition from a capture device, fed into the live hub.
//
// Thread rules: Start, Stop, SetEnabled and Close may be called from any thread at once;
// at most one capture loop runs at a time: a Start that follows a Stop waits until the old
// loop has released its device, audio context, recogniser and model. Each loop runs on a
// thread of its own; its data callback runs on the audio library's capture thread and
// calls the sink's Inject directly. ListAudioDevices is independent of the loop.
#pragma once

#include <boost/json/value.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "result/result.h"

namespace tavrin::vosk {

// What the recogniser needs of the hub: feed a message in as if a browser had sent it.
// `payload` is the value of "data", or none for a message without data; its texts are
// valid UTF-8.
struct CommandSink {
  std::function<void(std::string type, std::optional<boost::json::value> payload)> Inject;
};

struct AudioDevice {
  std::string ID;    // "id": the device identifier as lower-case hexadecimal
  std::string Name;  // "name"
};

// The payload of "voice.transcript".
struct VoiceTranscriptData {
  std::string Text;
  bool Partial = false;
};

// The payload of "voice.status".
struct VoiceStatusData {
  bool Active = true;
  std::string LastCommand;
};

struct Recognizer;  // defined in recognizer.cpp

struct RecognizerOptions {
  // The speech library to load; empty: libvosk.so beside the program, then the system's.
  std::string speech_library;
};

// Binds to the store and the sink; starts nothing. The speech library is loaded (and its
// logging switched off) by the first capture loop that needs it.
std::shared_ptr<Recognizer> NewRecognizer(config::Config* cfg, CommandSink sink);
std::shared_ptr<Recognizer> NewRecognizer(config::Config* cfg, CommandSink sink, RecognizerOptions options);

// Starts a capture loop unless one runs and recognition is enabled.
void Start(Recognizer& recognizer);
// Stops recognition if it is enabled; does not wait for the loop to end.
void Stop(Recognizer& recognizer);
void SetEnabled(Recognizer& recognizer, bool enabled);
// Raises the running loop's stop signal and returns without waiting for the loop to end
// (shutdown: a loop still loading its model is left to the process's end; WaitUntilIdle
// tells whether one still runs); idempotent.
void Close(Recognizer& recognizer);

enum class RecognizerState {
  Off,       // not enabled, no loop
  Ready,     // enabled, no loop (none started yet, or the last one failed)
  Running,   // enabled, a loop runs
  Stopping,  // not enabled, a loop is still releasing
};
RecognizerState State(Recognizer& recognizer);

// Waits until no capture loop runs; false when the time ran out first.
bool WaitUntilIdle(Recognizer& recognizer, std::chrono::milliseconds timeout);

Result<std::vector<AudioDevice>> ListAudioDevices();

}  // namespace tavrin::vosk
