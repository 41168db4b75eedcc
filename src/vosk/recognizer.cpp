#include "vosk/recognizer.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "log/log.h"
#include "vosk/audio.h"
#include "vosk/capture.h"
#include "vosk/commands.h"
#include "vosk/speech.h"

namespace tavrin::vosk {

namespace {

constexpr int kSampleRate = 16000;

// A one-shot stop signal: once raised it stays raised.
struct StopSignal {
  std::atomic<bool> raised{false};
  std::mutex mu;
  std::condition_variable cv;

  void Raise() {
    {
      std::lock_guard lock(mu);
      raised.store(true, std::memory_order_release);
    }
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return raised.load(std::memory_order_acquire); });
  }
};

std::optional<DeviceIdentifier> findDeviceID(const std::string& name) {
  if (name.empty() || name == "default") return std::nullopt;
  auto context = AudioContext::Create();
  if (!context) return std::nullopt;
  auto devices = (*context)->CaptureDevices();
  if (!devices) return std::nullopt;
  for (const auto& device : *devices) {
    if (device.name == name || IdentifierText(device.id) == name) return device.id;
  }
  return std::nullopt;
}

}  // namespace

struct Recognizer {
  config::Config* cfgStore = nullptr;
  CommandSink sink;
  std::string speech_library;  // empty: the default lookup

  std::mutex mu;
  std::condition_variable loop_ended;  // notified when `active` turns false
  bool active = false;
  std::shared_ptr<StopSignal> stopCh = std::make_shared<StopSignal>();
  bool enabled = false;
  // The thread of the capture loop that runs or ran last; joined by the next Start and at
  // the end. Close does not join it: a loop still inside the speech library (a large model
  // takes tens of seconds to load) is left to the process's end.
  std::thread loop_thread;

  ~Recognizer() {
    Close(*this);
    if (loop_thread.joinable()) loop_thread.join();
  }

  Result<const SpeechLibrary*> Library() const {
    return speech_library.empty() ? DefaultSpeechLibrary() : LoadSpeechLibrary(speech_library);
  }

  void Listen(const std::shared_ptr<StopSignal>& stop);
  void Capture(const std::shared_ptr<StopSignal>& stop);
};

std::shared_ptr<Recognizer> NewRecognizer(config::Config* cfg, CommandSink sink) {
  return NewRecognizer(cfg, std::move(sink), RecognizerOptions{});
}

std::shared_ptr<Recognizer> NewRecognizer(config::Config* cfg, CommandSink sink, RecognizerOptions options) {
  auto recognizer = std::make_shared<Recognizer>();
  // The speech library maps several megabytes, so it is loaded only when a capture loop
  // first needs it; its own logging is switched off there, before any model is loaded.
  recognizer->speech_library = std::move(options.speech_library);
  recognizer->cfgStore = cfg;
  recognizer->sink = std::move(sink);
  recognizer->enabled = cfg->Get().Voice.Enabled;
  return recognizer;
}

void Start(Recognizer& recognizer) {
  std::shared_ptr<StopSignal> stop;
  std::thread ended;
  {
    std::unique_lock lock(recognizer.mu);
    for (;;) {
      if (recognizer.enabled && recognizer.active) return;
      if (!recognizer.active) break;
      // The previous loop was told to stop and is still releasing; never run two at once.
      recognizer.loop_ended.wait(lock);
    }
    recognizer.enabled = true;
    recognizer.stopCh = std::make_shared<StopSignal>();
    recognizer.active = true;
    stop = recognizer.stopCh;
    ended = std::move(recognizer.loop_thread);
    // Written as the loop is launched, before the loop's own lines, whether or not it succeeds.
    log::Line("vosk: voice recognition started");
    try {
      recognizer.loop_thread = std::thread([&recognizer, stop] { recognizer.Listen(stop); });
    } catch (const std::exception& failure) {
      // No thread for the loop: as for a loop that ended at once, recognition stays enabled
      // but idle until the next start.
      recognizer.active = false;
      recognizer.loop_ended.notify_all();
      log::Line(std::string("vosk: cannot start the capture loop: ") + failure.what());
    }
  }
  // The previous loop has released everything; its thread is only returning.
  if (ended.joinable()) ended.join();
}

void Stop(Recognizer& recognizer) {
  {
    // Clearing the flag and raising the current signal under one hold of the lock: a Start
    // that comes in between would otherwise have its new loop stopped.
    std::lock_guard lock(recognizer.mu);
    if (!recognizer.enabled) return;
    recognizer.enabled = false;
    recognizer.stopCh->Raise();
  }
  log::Line("vosk: voice recognition stopped");
}

void SetEnabled(Recognizer& recognizer, bool enabled) {
  if (enabled) {
    Start(recognizer);
  } else {
    Stop(recognizer);
  }
}

void Close(Recognizer& recognizer) {
  std::lock_guard lock(recognizer.mu);
  if (!recognizer.stopCh->raised.load()) recognizer.stopCh->Raise();
}

RecognizerState State(Recognizer& recognizer) {
  std::lock_guard lock(recognizer.mu);
  if (recognizer.active) return recognizer.enabled ? RecognizerState::Running : RecognizerState::Stopping;
  return recognizer.enabled ? RecognizerState::Ready : RecognizerState::Off;
}

bool WaitUntilIdle(Recognizer& recognizer, std::chrono::milliseconds timeout) {
  std::unique_lock lock(recognizer.mu);
  return recognizer.loop_ended.wait_for(lock, timeout, [&] { return !recognizer.active; });
}

void Recognizer::Listen(const std::shared_ptr<StopSignal>& stop) {
  try {
    Capture(stop);
  } catch (...) {
    // Memory ran out on the way (the one failure that is thrown): voice control stops, as
    // it does when the device fails, and the process lives on.
    log::Failure("vosk: capture failed", std::current_exception());
  }
  {
    std::lock_guard lock(mu);
    active = false;
  }
  loop_ended.notify_all();
}

// Every acquired resource is released in reverse order on every way out: the device
// (stopped first when it was started), the audio context, the recogniser, the model.
void Recognizer::Capture(const std::shared_ptr<StopSignal>& stop) {
  config::Settings settings = cfgStore->Get();
  CaptureSession session;
  session.mapper = NewCommandMapper(settings.Voice.Language);
  session.stopped = &stop->raised;
  session.sink = &sink;

  std::string model_path = config::ResolveModelPath(settings.Voice.ModelPath, settings.DataDir);
  log::Line("vosk: resolved model path: " + log::Plain(model_path));

  std::string marker = (std::filesystem::path(model_path) / "conf" / "model.conf").string();
  std::error_code error;
  std::filesystem::file_status marker_status = std::filesystem::status(marker, error);
  if (error || !std::filesystem::exists(marker_status)) {
    log::Line("vosk: model not found at " + log::Plain(model_path) + " (expected " + log::Plain(marker) + ")");
    return;
  }
  log::Line("vosk: model found, loading...");

  auto library = Library();
  if (!library) {
    log::Line("vosk: " + log::Plain(library.error().message));
    return;
  }
  session.library = *library;
  session.library->set_log_level(-1);

  std::unique_ptr<VoskModel, void (*)(VoskModel*)> model(session.library->model_new(model_path.c_str()),
                                                         session.library->model_free);
  if (!model) {
    model.release();
    log::Line("vosk: failed to load model from " + log::Plain(model_path));
    return;
  }
  std::unique_ptr<VoskRecognizer, void (*)(VoskRecognizer*)> speech(
      session.library->recognizer_new(model.get(), static_cast<float>(kSampleRate)), session.library->recognizer_free);
  if (!speech) {
    speech.release();
    log::Line("vosk: failed to create recognizer: the speech library returned no recognizer");
    return;
  }
  session.recognizer = speech.get();

  auto context = AudioContext::Create();
  if (!context) {
    log::Line("vosk: cannot create audio context: " + log::Plain(context.error().message));
    return;
  }
  std::optional<DeviceIdentifier> device_id = findDeviceID(settings.Voice.DeviceName);
  auto device = CaptureDevice::Create(**context, device_id, &CaptureSession::Callback, &session);
  if (!device) {
    log::Line("vosk: cannot create capture device: " + log::Plain(device.error().message));
    return;
  }
  if (Result<void> started = (*device)->Start(); !started) {
    log::Line("vosk: cannot start capture device: " + log::Plain(started.error().message));
    return;
  }
  std::string device_name = settings.Voice.DeviceName.empty() ? "default" : settings.Voice.DeviceName;
  log::Line("vosk: started, model=" + log::Plain(model_path) + " device=" + log::Plain(device_name) +
            " lang=" + log::Plain(settings.Voice.Language) + " rate=" + std::to_string(kSampleRate) + "Hz");

  stop->Wait();
  // Stopping waits for a running callback, so the recogniser is no longer in use when the
  // unique pointers below release it after the device and the context.
  (*device)->Stop();
  device->reset();
  context->reset();
}

Result<std::vector<AudioDevice>> ListAudioDevices() {
  auto context = AudioContext::Create();
  if (!context) return context.error().Wrap("create audio context");
  auto devices = (*context)->CaptureDevices();
  if (!devices) return devices.error().Wrap("list capture devices");
  std::vector<AudioDevice> listed;
  listed.reserve(devices->size());
  for (const auto& device : *devices) listed.push_back(AudioDevice{IdentifierText(device.id), device.name});
  return listed;
}

}  // namespace tavrin::vosk
