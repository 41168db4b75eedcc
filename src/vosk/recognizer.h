// Speech recognition from a capture device, fed into the live hub.
//
// Thread rules: Start, Stop, SetEnabled and Close may be called from any thread at once;
// at most one capture loop runs at a time. ListAudioDevices is independent of the loop.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "result/result.h"

namespace tavrin::vosk {

// What the recogniser needs of the hub: feed a message in as if a browser had sent it.
// `payload` is the encoded JSON of the "data" value, or none for a message without data.
struct CommandSink {
  std::function<void(const std::string& type, std::optional<std::string> payload)> Inject;
};

struct AudioDevice {
  std::string ID;
  std::string Name;
};

struct Recognizer;  // defined in recognizer.cpp

// Sets the speech library's log level, binds to the store and the sink; starts nothing.
std::shared_ptr<Recognizer> NewRecognizer(config::Config* cfg, CommandSink sink);

void Start(Recognizer& recognizer);
void Stop(Recognizer& recognizer);
void SetEnabled(Recognizer& recognizer, bool enabled);
void Close(Recognizer& recognizer);

Result<std::vector<AudioDevice>> ListAudioDevices();

}  // namespace tavrin::vosk
