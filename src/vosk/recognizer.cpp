// Placeholder until capture and recognition land: voice stays idle.
#include "vosk/recognizer.h"

namespace tavrin::vosk {

struct Recognizer {
  config::Config* cfg = nullptr;
  CommandSink sink;
};

std::shared_ptr<Recognizer> NewRecognizer(config::Config* cfg, CommandSink sink) {
  auto recognizer = std::make_shared<Recognizer>();
  recognizer->cfg = cfg;
  recognizer->sink = std::move(sink);
  return recognizer;
}

void Start(Recognizer&) {}
void Stop(Recognizer&) {}
void SetEnabled(Recognizer& recognizer, bool enabled) {
  if (enabled) Start(recognizer); else Stop(recognizer);
}
void Close(Recognizer&) {}

Result<std::vector<AudioDevice>> ListAudioDevices() { return std::vector<AudioDevice>{}; }

}  // namespace tavrin::vosk
