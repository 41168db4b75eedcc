// Helpers shared by the recogniser's tests: the stand-in speech library, a sink that
// records what the recogniser injects, and a log capture.
#pragma once

#include <dlfcn.h>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "log/log.h"
#include "vosk/recognizer.h"
#include "vosk/speech.h"

namespace tavrin::vosk::testing {

// The stand-in library's inspection functions.
struct FakeSpeech {
  const SpeechLibrary* library = nullptr;
  int (*live_models)() = nullptr;
  int (*live_recognizers)() = nullptr;
  int (*max_live_recognizers)() = nullptr;
  int (*misuse)() = nullptr;
  int (*log_level)() = nullptr;
  long long (*accepted_bytes)() = nullptr;
  void (*set_model_delay_ms)(int) = nullptr;
  void (*hold_model_load)(int) = nullptr;  // while held, a model load does not return
  int (*loads_held)() = nullptr;           // model loads waiting for the hold to end
  void (*reset_counters)() = nullptr;

  static FakeSpeech& Get() {
    static FakeSpeech fake = [] {
      FakeSpeech f;
      auto loaded = LoadSpeechLibrary(FAKE_VOSK_LIBRARY);
      if (!loaded) return f;
      f.library = *loaded;
      void* handle = dlopen(FAKE_VOSK_LIBRARY, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
      auto bind = [handle](auto& out, const char* name) { out = reinterpret_cast<std::decay_t<decltype(out)>>(dlsym(handle, name)); };
      bind(f.live_models, "fake_vosk_live_models");
      bind(f.live_recognizers, "fake_vosk_live_recognizers");
      bind(f.max_live_recognizers, "fake_vosk_max_live_recognizers");
      bind(f.misuse, "fake_vosk_misuse");
      bind(f.log_level, "fake_vosk_log_level");
      bind(f.accepted_bytes, "fake_vosk_accepted_bytes");
      bind(f.set_model_delay_ms, "fake_vosk_set_model_delay_ms");
      bind(f.hold_model_load, "fake_vosk_hold_model_load");
      bind(f.loads_held, "fake_vosk_loads_held");
      bind(f.reset_counters, "fake_vosk_reset_counters");
      return f;
    }();
    return fake;
  }
};

struct Injected {
  std::string type;
  std::optional<boost::json::value> payload;
  std::chrono::steady_clock::time_point at;
  bool operator==(const Injected& other) const { return type == other.type && payload == other.payload; }
};

inline std::ostream& operator<<(std::ostream& out, const Injected& message) {
  return out << message.type << " " << (message.payload ? boost::json::serialize(*message.payload) : "(none)");
}

// Records every injected message; safe to use from the capture thread.
class RecordingSink {
 public:
  CommandSink Sink() {
    return CommandSink{[this](std::string type, std::optional<boost::json::value> payload) {
      std::lock_guard lock(mu_);
      messages_.push_back({std::move(type), std::move(payload), std::chrono::steady_clock::now()});
      cv_.notify_all();
    }};
  }
  std::vector<Injected> Messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    messages_.clear();
  }
  // Waits until at least `count` messages arrived.
  bool WaitFor(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return messages_.size() >= count; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Injected> messages_;
};

// Captures log lines (without their time prefix) while it lives.
class LogCapture {
 public:
  LogCapture() { log::SetSinkForTesting(&LogCapture::Add, this); }
  ~LogCapture() { log::SetSinkForTesting(nullptr, nullptr); }

  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Lines that begin with the prefix, in order.
  std::vector<std::string> Matching(std::string_view prefix) {
    std::vector<std::string> found;
    for (auto& line : Lines()) {
      if (line.starts_with(prefix)) found.push_back(line);
    }
    return found;
  }
  bool WaitForLine(std::string_view prefix, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      for (auto& line : lines_) {
        if (line.starts_with(prefix)) return true;
      }
      return false;
    });
  }

 private:
  static void Add(std::string_view line, void* self_pointer) {
    auto* self = static_cast<LogCapture*>(self_pointer);
    std::string text(line);
    // Drop the "YYYY/MM/DD HH:MM:SS " prefix when present, and the line feed.
    if (text.size() >= 20 && text[4] == '/' && text[7] == '/' && text[19] == ' ') text.erase(0, 20);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    std::lock_guard lock(self->mu_);
    self->lines_.push_back(std::move(text));
    self->cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// A scripted utterance for the stand-in library, as bytes of the audio stream.
inline std::string Script(char kind, std::string_view text) {
  return std::string("@@") + kind + ":" + std::string(text) + "\n";
}

}  // namespace tavrin::vosk::testing
