// The recogniser's data callback under load: ten minutes of 16 kHz audio fed as fast as
// possible through CaptureSession::OnAudio with the stand-in speech library, which answers
// at once. Reports the time per callback (p50, p99, max) and the heap allocations made
// inside callbacks that sent nothing, which must be none. With the audio clock, partial
// results are read (and, while speaking, sent) every 400 ms of audio, as in real time.
//
//   tavrin_bench_voice_callback [--minutes N] [--period-frames N]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "vosk/capture.h"
#include "vosk/speech.h"

namespace {

// Heap allocations made on this thread while `counting` is set.
thread_local bool counting = false;
thread_local long allocations = 0;

}  // namespace

void* operator new(std::size_t size) {
  if (counting) ++allocations;
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }

namespace {

using namespace tavrin::vosk;
using Clock = std::chrono::steady_clock;

// The audio's own time, for the cases that pace partials by the audio instead of the wall.
Clock::time_point audio_time{};
Clock::time_point AudioNow() { return audio_time; }

struct Figures {
  double p50_us, p99_us, max_us;
  long callbacks, sent, quiet_allocations;
};

Figures Run(const SpeechLibrary* library, const std::string& script, bool audio_clock, int minutes,
            int period_frames) {
  VoskModel* model = library->model_new("/bench/model");
  VoskRecognizer* recognizer = library->recognizer_new(model, 16000.0f);
  std::atomic<bool> stopped{false};
  std::atomic<long> sent{0};
  CommandSink sink{[&sent](std::string, std::optional<boost::json::value>) { ++sent; }};
  CaptureSession session;
  session.library = library;
  session.recognizer = recognizer;
  session.mapper = NewCommandMapper("en");
  session.stopped = &stopped;
  session.sink = &sink;
  if (audio_clock) session.now = &AudioNow;
  audio_time = Clock::time_point{} + std::chrono::hours(1);

  const size_t period_bytes = static_cast<size_t>(period_frames) * 2;
  const long callbacks = static_cast<long>(minutes) * 60 * 16000 / period_frames;
  std::vector<char> period(period_bytes, 0);
  // The script, if any, goes into the first period; the rest is silence.
  std::memcpy(period.data(), script.data(), std::min(script.size(), period.size()));
  std::vector<double> times;
  times.reserve(static_cast<size_t>(callbacks));
  long quiet_allocations = 0;
  for (long i = 0; i < callbacks; ++i) {
    const char* bytes = period.data();
    long sent_before = sent.load();
    allocations = 0;
    counting = true;
    auto start = Clock::now();
    session.OnAudio(bytes, period_bytes);
    auto end = Clock::now();
    counting = false;
    if (sent.load() == sent_before) quiet_allocations += allocations;
    times.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    if (i == 0) std::memset(period.data(), 0, period.size());
    audio_time += std::chrono::microseconds(1000000L * period_frames / 16000);
  }
  library->recognizer_free(recognizer);
  library->model_free(model);
  std::sort(times.begin(), times.end());
  auto at = [&](double q) { return times[static_cast<size_t>(q * static_cast<double>(times.size() - 1))]; };
  return {at(0.50), at(0.99), times.back(), callbacks, sent.load(), quiet_allocations};
}

}  // namespace

int main(int argc, char** argv) {
  int minutes = 10;
  int period_frames = 160;  // 10 ms
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--minutes") == 0) minutes = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--period-frames") == 0) period_frames = std::atoi(argv[i + 1]);
  }
  auto library = LoadSpeechLibrary(FAKE_VOSK_LIBRARY);
  if (!library) {
    std::fprintf(stderr, "%s\n", library.error().message.c_str());
    return 1;
  }
  struct Case {
    const char* name;
    std::string script;
    bool audio_clock;
  };
  const Case cases[] = {
      {"silence, wall clock", "", false},
      {"silence, audio clock", "", true},
      {"speaking, audio clock", "@@P:still talking\n", true},
  };
  std::printf("%d min of audio in periods of %d frames, fed as fast as possible\n", minutes, period_frames);
  std::printf("%-36s %10s %10s %10s %10s %8s %18s\n", "case", "callbacks", "p50 us", "p99 us", "max us", "sent",
              "quiet allocations");
  bool within = true;
  for (const auto& c : cases) {
    Figures f = Run(*library, c.script, c.audio_clock, minutes, period_frames);
    std::printf("%-36s %10ld %10.2f %10.2f %10.1f %8ld %18ld\n", c.name, f.callbacks, f.p50_us, f.p99_us, f.max_us,
                f.sent, f.quiet_allocations);
    within = within && f.p99_us <= 200 && f.quiet_allocations == 0;
  }
  std::printf("%s\n", within ? "within target (p99 <= 200 us, no allocation in quiet callbacks)"
                             : "OUTSIDE TARGET");
  return within ? 0 : 1;
}
