// The recogniser end to end without hardware: real PortAudio capturing through ALSA's file
// plugin from raw files of the test's own, and the stand-in speech library whose script
// travels inside those files.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "fake_speech.h"
#include "vosk/capture.h"
#include "vosk/recognizer.h"
#include "wait/wait_until.h"

namespace tavrin::vosk {
namespace {

namespace fs = std::filesystem;
using testing::FakeSpeech;
using testing::Injected;
using testing::LogCapture;
using testing::RecordingSink;
using testing::Script;
using namespace std::chrono_literals;

// The process's own ALSA configuration: two file-backed capture devices, "tavrin_in" (the
// default) and "tavrin_other". It must be in place before PortAudio first starts ALSA.
struct AlsaFixture {
  fs::path folder;
  AlsaFixture() {
    char pattern[] = "/tmp/tavrin-vosk-test-XXXXXX";
    folder = mkdtemp(pattern);
    std::ofstream conf(folder / "asound.conf");
    for (const char* name : {"tavrin_in", "tavrin_other"}) {
      conf << "pcm." << name << " { type file slave.pcm { type null } file \"/dev/null\" infile \""
           << (folder / (std::string(name) + ".raw")).string() << "\" format \"raw\" }\n";
    }
    conf << "pcm.!default tavrin_in\n";
    conf.close();
    setenv("ALSA_CONFIG_PATH", (folder / "asound.conf").c_str(), 1);
    WriteAudio("tavrin_in", "");
    WriteAudio("tavrin_other", "");
  }
  ~AlsaFixture() {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
  // The device's audio: the scripts, each between stretches of silence long enough to
  // reach the recogniser in callbacks of their own, then plenty of silence.
  void WriteAudio(const std::string& device, const std::vector<std::string>& scripts) {
    std::string bytes(32 * 1024, '\0');
    for (const auto& script : scripts) {
      bytes += script;
      bytes.append(32 * 1024, '\0');
    }
    bytes.append(256 * 1024, '\0');
    std::ofstream(folder / (device + ".raw"), std::ios::binary) << bytes;
  }
  void WriteAudio(const std::string& device, const std::string& script) {
    WriteAudio(device, script.empty() ? std::vector<std::string>{} : std::vector<std::string>{script});
  }
};

AlsaFixture& Alsa() {
  static AlsaFixture fixture;
  return fixture;
}
// Set up before any test touches the audio library.
[[maybe_unused]] const bool alsa_ready = (Alsa(), true);

Injected Final(const std::string& text) { return {"voice.transcript", TranscriptPayload(text, false), {}}; }
Injected Partial(const std::string& text) { return {"voice.transcript", TranscriptPayload(text, true), {}}; }
Injected Command(const std::string& type) { return {type, std::nullopt, {}}; }
Injected VoiceStatus(const std::string& phrase) { return {"voice.status", StatusPayload(phrase), {}}; }

class RecognizerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(FakeSpeech::Get().library, nullptr);
    FakeSpeech::Get().set_model_delay_ms(0);
    FakeSpeech::Get().hold_model_load(0);
    FakeSpeech::Get().reset_counters();
    char pattern[] = "/tmp/tavrin-vosk-data-XXXXXX";
    data_ = mkdtemp(pattern);
    model_ = data_ / "models" / "test-model";
    MakeModel(model_, "model.conf");
    cfg_ = config::Config::Defaults();
    auto& fields = cfg_->UnsafeFields();
    fields.DataDir = data_.string();
    fields.Voice.ModelPath = model_.string();
    fields.Voice.DeviceName = "default";
    fields.Voice.Language = "en";
    Alsa().WriteAudio("tavrin_in", "");
    Alsa().WriteAudio("tavrin_other", "");
  }
  void TearDown() override {
    if (recognizer_) {
      Close(*recognizer_);
      EXPECT_TRUE(WaitUntilIdle(*recognizer_, 10s));
      recognizer_.reset();
    }
    EXPECT_EQ(FakeSpeech::Get().live_recognizers(), 0);
    EXPECT_EQ(FakeSpeech::Get().live_models(), 0);
    EXPECT_EQ(FakeSpeech::Get().misuse(), 0);
    std::error_code ignored;
    fs::remove_all(data_, ignored);
  }

  static void MakeModel(const fs::path& folder, const char* marker) {
    fs::create_directories(folder / "conf");
    std::ofstream(folder / "conf" / marker) << "--sample-frequency=16000\n";
  }

  Recognizer& Make(std::string library = FAKE_VOSK_LIBRARY) {
    recognizer_ = NewRecognizer(cfg_.get(), sink_.Sink(), RecognizerOptions{std::move(library)});
    return *recognizer_;
  }

  void SetVoice(const std::function<void(config::VoiceConfig&)>& change) {
    (void)cfg_->Update([&](config::Settings& settings) { change(settings.Voice); });
  }

  fs::path data_;
  fs::path model_;
  std::unique_ptr<config::Config> cfg_;
  RecordingSink sink_;
  std::shared_ptr<Recognizer> recognizer_;
};

TEST_F(RecognizerTest, HearsCapturedSpeechAndInjectsInOrder) {
  LogCapture logs;
  Alsa().WriteAudio("tavrin_in", {Script('P', "Fas"), Script('F', "Faster "), Script('F', "go faster")});
  Recognizer& recognizer = Make();
  EXPECT_EQ(State(recognizer), RecognizerState::Off);
  Start(recognizer);
  ASSERT_TRUE(sink_.WaitFor(5));
  EXPECT_EQ(sink_.Messages(), (std::vector<Injected>{Partial("Fas"), Final("faster"), Command("scroll.speed.up"),
                                                     VoiceStatus("faster"), Final("go faster")}));
  EXPECT_EQ(State(recognizer), RecognizerState::Running);
  EXPECT_EQ(FakeSpeech::Get().log_level(), -1);

  Stop(recognizer);
  ASSERT_TRUE(WaitUntilIdle(recognizer, 10s));
  EXPECT_EQ(State(recognizer), RecognizerState::Off);
  // The device delivers its first data as soon as it starts, so the start line may come
  // after the first things heard.
  std::vector<std::string> lines = logs.Matching("vosk: ");
  const std::string started =
      "vosk: started, model=" + model_.string() + " device=default lang=en rate=16000Hz";
  EXPECT_EQ(std::erase(lines, started), 1u);
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "vosk: voice recognition started",
                "vosk: resolved model path: " + model_.string(),
                "vosk: model found, loading...",
                "vosk: heard: \"faster\"",
                "vosk: command \"faster\" -> scroll.speed.up",
                "vosk: heard: \"go faster\"",
                "vosk: voice recognition stopped",
            }));
}

TEST_F(RecognizerTest, PartialsKeepTheir400MillisecondSpacing) {
  // The file plugin delivers far faster than real time, so the callback is asked again and
  // again while the same partial result stands.
  // The bound is read from the whole time the loop ran, which encloses the recogniser's own
  // clock readings, so a late delivery on a busy machine cannot make it fail: at most one
  // partial at the start and one per 400 ms after it.
  Alsa().WriteAudio("tavrin_in", Script('P', "still talking"));
  auto began = std::chrono::steady_clock::now();
  Start(Make());
  ASSERT_TRUE(sink_.WaitFor(3, 5s));
  Stop(*recognizer_);
  Close(*recognizer_);
  auto ran = std::chrono::steady_clock::now() - began;
  auto messages = sink_.Messages();
  for (const auto& message : messages) EXPECT_EQ(message, Partial("still talking"));
  EXPECT_LE(messages.size(), static_cast<size_t>(ran / 400ms) + 1)
      << messages.size() << " partials in " << std::chrono::duration_cast<std::chrono::milliseconds>(ran).count()
      << " ms";
}

TEST_F(RecognizerTest, ChoosesTheConfiguredDevice) {
  auto devices = ListAudioDevices();
  ASSERT_TRUE(devices.ok()) << devices.error().message;
  std::string other_id;
  for (const auto& device : *devices) {
    if (device.Name == "tavrin_other") other_id = device.ID;
  }
  // The identifier is ours: the host API's and the device's names, so it survives re-ordering.
  std::string record = std::string("ALSA") + '\0' + "tavrin_other";
  std::string expected_id;
  for (unsigned char c : record) {
    static const char digits[] = "0123456789abcdef";
    expected_id += digits[c >> 4];
    expected_id += digits[c & 15];
  }
  EXPECT_EQ(other_id, expected_id);

  Alsa().WriteAudio("tavrin_in", Script('F', "from the default"));
  Alsa().WriteAudio("tavrin_other", Script('F', "from the other"));
  struct Case {
    std::string device;
    std::string heard;
    std::string logged_device;
  };
  const Case cases[] = {
      {"", "from the default", "default"},
      {"default", "from the default", "default"},
      {"tavrin_other", "from the other", "tavrin_other"},
      {other_id, "from the other", other_id},
      {"Tavrin_Other", "from the default", "Tavrin_Other"},  // no match: the default, shown as configured
  };
  for (const auto& c : cases) {
    LogCapture logs;
    sink_.Clear();
    SetVoice([&](config::VoiceConfig& voice) { voice.DeviceName = c.device; });
    if (!recognizer_) Make();
    Start(*recognizer_);
    ASSERT_TRUE(sink_.WaitFor(1)) << c.device;
    EXPECT_EQ(sink_.Messages()[0], Final(c.heard)) << c.device;
    Stop(*recognizer_);
    ASSERT_TRUE(WaitUntilIdle(*recognizer_, 10s));
    EXPECT_EQ(
        logs.Matching("vosk: started, model=" + model_.string() + " device=" + c.logged_device + " lang=en ")
            .size(),
        1u)
        << c.device;
  }
}

TEST_F(RecognizerTest, FailedStepsEndTheLoopAndLeaveVoiceEnabled) {
  struct Case {
    std::string folder;  // under the data folder
    const char* marker;  // file made in its "conf" folder, or none
    std::string library;
    std::string expected;  // the loop's last line; {model} stands for the model folder
  };
  const std::string missing_library = (data_ / "no-such-lib" / "libvosk.so").string();
  const Case cases[] = {
      {"absent", nullptr, FAKE_VOSK_LIBRARY,
       "vosk: model not found at {model} (expected {model}/conf/model.conf)"},
      {"mfcc-only", "mfcc.conf", FAKE_VOSK_LIBRARY,
       "vosk: model not found at {model} (expected {model}/conf/model.conf)"},
      {"fail-model", "model.conf", FAKE_VOSK_LIBRARY, "vosk: failed to load model from {model}"},
      {"fail-recognizer", "model.conf", FAKE_VOSK_LIBRARY,
       "vosk: failed to create recognizer: the speech library returned no recognizer"},
      {"good", "model.conf", missing_library, "vosk: cannot load speech library " + missing_library + ": "},
  };
  for (const auto& c : cases) {
    fs::path folder = data_ / c.folder;
    if (c.marker) MakeModel(folder, c.marker);
    SetVoice([&](config::VoiceConfig& voice) {
      voice.ModelPath = folder.string();
      voice.Enabled = true;
    });
    LogCapture logs;
    Recognizer& recognizer = Make(c.library);
    EXPECT_EQ(State(recognizer), RecognizerState::Ready);
    Start(recognizer);
    ASSERT_TRUE(WaitUntilIdle(recognizer, 10s));
    EXPECT_EQ(State(recognizer), RecognizerState::Ready) << c.folder;
    auto lines = logs.Matching("vosk: ");
    ASSERT_FALSE(lines.empty());
    std::string expected = c.expected;
    for (size_t at; (at = expected.find("{model}")) != std::string::npos;) expected.replace(at, 7, folder.string());
    EXPECT_TRUE(lines.back().starts_with(expected)) << lines.back() << "\nwanted: " << expected;
    EXPECT_EQ(lines.front(), "vosk: voice recognition started");
    EXPECT_TRUE(sink_.Messages().empty());
    recognizer_.reset();
  }
}

// Folders, device names and languages are logged as they are, with only line breaks and
// other control characters written as escapes.
TEST_F(RecognizerTest, LinesShowTheSettingsAsTheyAre) {
  struct Case {
    std::string folder;  // under the data folder
    bool with_marker;
    std::string device;
    std::string language;
    std::vector<std::string> lines;  // {model} stands for the model folder as logged
  };
  const Case cases[] = {
      {"plain-model", true, "default", "en",
       {"vosk: resolved model path: {model}", "vosk: model found, loading...",
        "vosk: started, model={model} device=default lang=en rate=16000Hz"}},
      {"line\nbreak", true, "my\nmic", "e\rn",
       {"vosk: resolved model path: {model}", "vosk: model found, loading...",
        R"(vosk: started, model={model} device=my\nmic lang=e\rn rate=16000Hz)"}},
      {"say \"hi\" \\ model", true, "", "ru",
       {"vosk: resolved model path: {model}", "vosk: model found, loading...",
        "vosk: started, model={model} device=default lang=ru rate=16000Hz"}},
      {"absent", false, "default", "en",
       {"vosk: resolved model path: {model}", "vosk: model not found at {model} (expected {model}/conf/model.conf)"}},
      {"absent\nmodel", false, "default", "en",
       {"vosk: resolved model path: {model}", "vosk: model not found at {model} (expected {model}/conf/model.conf)"}},
      {"fail-model", true, "default", "en",
       {"vosk: resolved model path: {model}", "vosk: model found, loading...", "vosk: failed to load model from {model}"}},
      // A break at the very end of a line is the value's, and shows.
      {"fail-model\n", true, "default", "en",
       {"vosk: resolved model path: {model}", "vosk: model found, loading...", "vosk: failed to load model from {model}"}},
  };
  for (const auto& c : cases) {
    fs::path folder = data_ / c.folder;
    if (c.with_marker) MakeModel(folder, "model.conf");
    SetVoice([&](config::VoiceConfig& voice) {
      voice.ModelPath = folder.string();
      voice.DeviceName = c.device;
      voice.Language = c.language;
    });
    std::string logged = folder.string();
    for (size_t at; (at = logged.find_first_of("\r\n")) != std::string::npos;)
      logged.replace(at, 1, logged[at] == '\n' ? "\\n" : "\\r");
    LogCapture logs;
    Recognizer& recognizer = Make();
    Start(recognizer);
    if (c.lines.back().starts_with("vosk: started")) {
      EXPECT_TRUE(logs.WaitForLine("vosk: started")) << c.folder;
      Stop(recognizer);
    }
    ASSERT_TRUE(WaitUntilIdle(recognizer, 10s)) << c.folder;
    std::vector<std::string> expected = {"vosk: voice recognition started"};
    for (std::string line : c.lines) {
      for (size_t at; (at = line.find("{model}")) != std::string::npos;) line.replace(at, 7, logged);
      expected.push_back(line);
    }
    std::vector<std::string> lines = logs.Matching("vosk: ");
    std::erase(lines, "vosk: voice recognition stopped");
    EXPECT_EQ(lines, expected) << c.folder;
    recognizer_.reset();
  }
}

TEST_F(RecognizerTest, NoCaptureDeviceEndsTheLoopAfterTheModelIsReleased) {
  // Without their files the two devices cannot open, so none is listed and there is no
  // default capture device.
  fs::remove(Alsa().folder / "tavrin_in.raw");
  fs::remove(Alsa().folder / "tavrin_other.raw");
  auto devices = ListAudioDevices();
  ASSERT_TRUE(devices.ok()) << devices.error().message;
  EXPECT_TRUE(devices->empty());

  LogCapture logs;
  Recognizer& recognizer = Make();
  Start(recognizer);
  ASSERT_TRUE(WaitUntilIdle(recognizer, 10s));
  auto lines = logs.Matching("vosk: ");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "vosk: cannot create capture device: no default capture device");
  EXPECT_EQ(State(recognizer), RecognizerState::Ready);
  EXPECT_TRUE(sink_.Messages().empty());
}

TEST_F(RecognizerTest, StartAndStopFollowTheStateMachine) {
  LogCapture logs;
  Alsa().WriteAudio("tavrin_in", Script('F', "hello"));
  Recognizer& recognizer = Make();
  Stop(recognizer);  // off: nothing
  Close(recognizer);
  Close(recognizer);  // harmless, twice
  EXPECT_TRUE(logs.Lines().empty());

  Start(recognizer);
  Start(recognizer);  // running: nothing more
  SetEnabled(recognizer, true);
  ASSERT_TRUE(sink_.WaitFor(1));
  EXPECT_EQ(logs.Matching("vosk: voice recognition started").size(), 1u);
  EXPECT_EQ(FakeSpeech::Get().max_live_recognizers(), 1);

  SetEnabled(recognizer, false);
  Stop(recognizer);  // stopping or off: nothing more
  ASSERT_TRUE(WaitUntilIdle(recognizer, 10s));
  EXPECT_EQ(State(recognizer), RecognizerState::Off);
  EXPECT_EQ(logs.Matching("vosk: voice recognition stopped").size(), 1u);
}

TEST_F(RecognizerTest, StopWhileTheModelLoadsSendsNothing) {
  LogCapture logs;
  Alsa().WriteAudio("tavrin_in", Script('F', "stop"));
  FakeSpeech::Get().set_model_delay_ms(300);
  Recognizer& recognizer = Make();
  Start(recognizer);
  ASSERT_TRUE(logs.WaitForLine("vosk: model found, loading..."));
  Stop(recognizer);
  EXPECT_EQ(State(recognizer), RecognizerState::Stopping);
  ASSERT_TRUE(WaitUntilIdle(recognizer, 10s));
  EXPECT_EQ(State(recognizer), RecognizerState::Off);
  EXPECT_EQ(logs.Matching("vosk: started, model=").size(), 1u);
  EXPECT_TRUE(sink_.Messages().empty());
}

TEST_F(RecognizerTest, CloseDoesNotWaitForAModelStillLoading) {
  Alsa().WriteAudio("tavrin_in", Script('F', "late"));
  FakeSpeech::Get().hold_model_load(1);
  Recognizer& recognizer = Make();
  Start(recognizer);
  ASSERT_TRUE(tavrin::testing::WaitUntil([] { return FakeSpeech::Get().loads_held() == 1; }, 20s));
  // The shutdown's Close returns while the loop is still inside the library.
  std::atomic<bool> closed{false};
  std::thread closing([&] {
    Close(recognizer);
    closed = true;
  });
  bool returned = tavrin::testing::WaitUntil([&] { return closed.load(); }, 20s);
  EXPECT_TRUE(returned);
  EXPECT_EQ(FakeSpeech::Get().loads_held(), 1);
  EXPECT_NE(State(recognizer), RecognizerState::Off);
  FakeSpeech::Get().hold_model_load(0);
  closing.join();
  // Once the load returns the loop sees its stop signal, releases the model and ends.
  ASSERT_TRUE(WaitUntilIdle(recognizer, 20s));
  EXPECT_TRUE(sink_.Messages().empty());
}

TEST_F(RecognizerTest, RestartWaitsForTheOldLoopToRelease) {
  Alsa().WriteAudio("tavrin_in", Script('F', "first"));
  FakeSpeech::Get().set_model_delay_ms(200);
  Recognizer& recognizer = Make();
  Start(recognizer);
  ASSERT_TRUE(sink_.WaitFor(1));
  // The restart of the device and language routes: the new loop reads the new settings and
  // opens its device only after the old one has been released.
  SetVoice([](config::VoiceConfig& voice) { voice.DeviceName = "tavrin_other"; });
  Alsa().WriteAudio("tavrin_other", Script('F', "second"));
  SetEnabled(recognizer, false);
  SetEnabled(recognizer, true);
  EXPECT_EQ(State(recognizer), RecognizerState::Running);
  ASSERT_TRUE(sink_.WaitFor(2));
  EXPECT_EQ(sink_.Messages()[1], Final("second"));
  EXPECT_EQ(FakeSpeech::Get().max_live_recognizers(), 1);
  EXPECT_EQ(State(recognizer), RecognizerState::Running);
}

// Whether the running loop goes on feeding captured audio to the recogniser: a loop whose
// stop signal was raised stops feeding it and ends. Bounded by a generous time-out.
bool KeepsListening(Recognizer& recognizer) {
  constexpr long long kMoreBytes = 3 * 32 * 1024;  // several callbacks' worth, at least
  long long from = FakeSpeech::Get().accepted_bytes();
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (FakeSpeech::Get().accepted_bytes() < from + kMoreBytes) {
    if (State(recognizer) != RecognizerState::Running || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return State(recognizer) == RecognizerState::Running;
}

TEST_F(RecognizerTest, ConcurrentSwitchingNeverRunsTwoLoopsNorLosesTheLastStart) {
  Alsa().WriteAudio("tavrin_in", Script('F', "still here"));
  FakeSpeech::Get().set_model_delay_ms(2);
  Recognizer& recognizer = Make();
  for (int round = 0; round < 6; ++round) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&recognizer, seed = round * 10 + t] {
        std::mt19937 random(seed);
        for (int i = 0; i < 20; ++i) SetEnabled(recognizer, random() % 2 == 0);
      });
    }
    for (auto& thread : threads) thread.join();
    // Whatever happened last, recognition is either wanted and listening, or not wanted:
    // never wanted with its loop stopped underneath. A loop told to stop finishes first.
    if (State(recognizer) == RecognizerState::Stopping) {
      EXPECT_TRUE(WaitUntilIdle(recognizer, 10s));
    }
    RecognizerState settled = State(recognizer);
    EXPECT_TRUE(settled == RecognizerState::Running || settled == RecognizerState::Off) << "round " << round;
    if (settled == RecognizerState::Running) {
      EXPECT_TRUE(KeepsListening(recognizer)) << "round " << round;
    }
    SetEnabled(recognizer, round % 2 == 0);
    if (round % 2 == 0) {
      EXPECT_TRUE(KeepsListening(recognizer)) << "round " << round;
    } else {
      EXPECT_TRUE(WaitUntilIdle(recognizer, 10s));
      EXPECT_EQ(State(recognizer), RecognizerState::Off) << "round " << round;
    }
  }
  EXPECT_EQ(FakeSpeech::Get().max_live_recognizers(), 1);
  // A fresh loop still hears its device.
  SetEnabled(recognizer, false);
  ASSERT_TRUE(WaitUntilIdle(recognizer, 10s));
  sink_.Clear();
  SetEnabled(recognizer, true);
  ASSERT_TRUE(sink_.WaitFor(1));
  EXPECT_EQ(sink_.Messages().back(), Final("still here"));
}

TEST_F(RecognizerTest, RealSpeechLibraryRefusesMissingAndBrokenModels) {
  ASSERT_TRUE(LoadSpeechLibrary(REAL_VOSK_LIBRARY).ok()) << "libvosk.so is installed by scripts/install-deps";
  struct Case {
    const char* folder;
    bool with_marker;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"vosk-model-absent", false,
       {"vosk: voice recognition started", "vosk: resolved model path: {model}",
        "vosk: model not found at {model} (expected {model}/conf/model.conf)"}},
      {"vosk-model-broken", true,
       {"vosk: voice recognition started", "vosk: resolved model path: {model}", "vosk: model found, loading...",
        "vosk: failed to load model from {model}"}},
  };
  for (const auto& c : cases) {
    fs::path folder = data_ / c.folder;
    if (c.with_marker) MakeModel(folder, "model.conf");
    SetVoice([&](config::VoiceConfig& voice) { voice.ModelPath = folder.string(); });
    LogCapture logs;
    Recognizer& recognizer = Make(REAL_VOSK_LIBRARY);
    Start(recognizer);
    ASSERT_TRUE(WaitUntilIdle(recognizer, 30s));
    std::vector<std::string> expected;
    for (std::string line : c.lines) {
      for (size_t at; (at = line.find("{model}")) != std::string::npos;) line.replace(at, 7, folder.string());
      expected.push_back(line);
    }
    EXPECT_EQ(logs.Matching("vosk: "), expected);
    EXPECT_EQ(State(recognizer), RecognizerState::Ready);
    recognizer_.reset();
  }
}

}  // namespace
}  // namespace tavrin::vosk
