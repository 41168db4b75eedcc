// A stand-in for libvosk with the same eight functions, for tests and benchmarks. What it
// "hears" is scripted inside the audio bytes themselves, so a script travels through a
// real capture device unchanged: "@@" + kind + ":" + text + "\n" anywhere in the stream.
//   F  a finished utterance: accept gives 1, the result is {"text": text}
//   E  the same, but accept gives -1 (the library's error value)
//   X  a finished utterance whose result is the text itself (raw JSON, or not JSON)
//   P  the partial result becomes {"partial": text} until the next finished utterance
//   Y  the partial result becomes the text itself (raw)
// Bytes outside a script are silence: accept gives 0. A model folder whose path contains
// "fail-model" loads no model; one containing "fail-recognizer" gives no recogniser.
// The fake_vosk_* functions let a test look inside and slow the model loading down or hold it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <string>
#include <thread>

namespace {

std::atomic<int> live_models{0};
std::atomic<int> live_recognizers{0};
std::atomic<int> max_live_recognizers{0};
std::atomic<int> misuse{0};
std::atomic<int> log_level{100};
std::atomic<int> model_delay_ms{0};
// While held, a model load does not return (a large model that takes long to load).
std::atomic<bool> model_load_held{false};
std::atomic<int> loads_held_now{0};
std::atomic<long long> accepted_bytes{0};

constexpr unsigned kMagic = 0x5eecu;

struct Model {
  unsigned magic = kMagic;
  bool fail_recognizer = false;
  std::atomic<int> recognizers{0};
};

struct Event {
  char kind;
  std::string text;
};

struct Recognizer {
  unsigned magic = kMagic;
  Model* model;
  std::atomic<bool> in_use{false};
  // Script parser state.
  int state = 0;  // 0 outside, 1 after '@', 2 after "@@", 3 after kind, 4 reading text
  char kind = 0;
  std::string text;
  std::deque<Event> pending;
  std::string result = "{\"text\":\"\"}";
  std::string partial = "{\"partial\":\"\"}";
};

std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

void Feed(Recognizer& r, const char* data, int length) {
  for (int i = 0; i < length; ++i) {
    char c = data[i];
    switch (r.state) {
      case 0: r.state = c == '@' ? 1 : 0; break;
      case 1: r.state = c == '@' ? 2 : 0; break;
      case 2: r.kind = c; r.state = 3; break;
      case 3: r.state = c == ':' ? 4 : 0; r.text.clear(); break;
      case 4:
        if (c == '\n') {
          r.pending.push_back({r.kind, r.text});
          r.state = 0;
        } else {
          r.text.push_back(c);
        }
        break;
    }
  }
}

}  // namespace

extern "C" {

struct VoskModel;
struct VoskRecognizer;

void vosk_set_log_level(int level) { log_level = level; }

VoskModel* vosk_model_new(const char* path) {
  if (int delay = model_delay_ms.load()) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  // FAKE_VOSK_HOLD_MODEL_LOAD in the environment holds every load for good (a program
  // that loads this library in place of the real one).
  static const bool held_by_environment = std::getenv("FAKE_VOSK_HOLD_MODEL_LOAD") != nullptr;
  if (model_load_held.load() || held_by_environment) {
    ++loads_held_now;
    while (model_load_held.load() || held_by_environment) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    --loads_held_now;
  }
  if (std::string(path).find("fail-model") != std::string::npos) return nullptr;
  ++live_models;
  auto* model = new Model();
  model->fail_recognizer = std::string(path).find("fail-recognizer") != std::string::npos;
  return reinterpret_cast<VoskModel*>(model);
}

void vosk_model_free(VoskModel* handle) {
  auto* model = reinterpret_cast<Model*>(handle);
  if (model == nullptr) return;
  if (model->magic != kMagic || model->recognizers.load() != 0) ++misuse;
  model->magic = 0;
  --live_models;
  delete model;
}

VoskRecognizer* vosk_recognizer_new(VoskModel* handle, float sample_rate) {
  auto* model = reinterpret_cast<Model*>(handle);
  if (model == nullptr || model->magic != kMagic || sample_rate != 16000.0f) {
    ++misuse;
    return nullptr;
  }
  if (model->fail_recognizer) return nullptr;
  auto* recognizer = new Recognizer();
  recognizer->model = model;
  ++model->recognizers;
  int now = ++live_recognizers;
  int seen = max_live_recognizers.load();
  while (now > seen && !max_live_recognizers.compare_exchange_weak(seen, now)) {
  }
  return reinterpret_cast<VoskRecognizer*>(recognizer);
}

void vosk_recognizer_free(VoskRecognizer* handle) {
  auto* recognizer = reinterpret_cast<Recognizer*>(handle);
  if (recognizer == nullptr) return;
  if (recognizer->magic != kMagic || recognizer->in_use.load()) ++misuse;
  recognizer->magic = 0;
  --recognizer->model->recognizers;
  --live_recognizers;
  delete recognizer;
}

int vosk_recognizer_accept_waveform(VoskRecognizer* handle, const char* data, int length) {
  auto* r = reinterpret_cast<Recognizer*>(handle);
  if (r == nullptr || r->magic != kMagic || r->in_use.exchange(true)) {
    ++misuse;
    return 0;
  }
  accepted_bytes += length;
  Feed(*r, data, length);
  int answer = 0;
  while (!r->pending.empty()) {
    Event event = std::move(r->pending.front());
    r->pending.pop_front();
    if (event.kind == 'P') {
      r->partial = "{\"partial\":" + Quoted(event.text) + "}";
      continue;
    }
    if (event.kind == 'Y') {
      r->partial = event.text;
      continue;
    }
    if (event.kind == 'F' || event.kind == 'E' || event.kind == 'X') {
      r->result = event.kind == 'X' ? event.text : "{\"text\":" + Quoted(event.text) + "}";
      r->partial = "{\"partial\":\"\"}";
      answer = event.kind == 'E' ? -1 : 1;
      break;
    }
  }
  r->in_use = false;
  return answer;
}

const char* vosk_recognizer_result(VoskRecognizer* handle) {
  auto* r = reinterpret_cast<Recognizer*>(handle);
  if (r == nullptr || r->magic != kMagic) {
    ++misuse;
    return "{}";
  }
  return r->result.c_str();
}

const char* vosk_recognizer_partial_result(VoskRecognizer* handle) {
  auto* r = reinterpret_cast<Recognizer*>(handle);
  if (r == nullptr || r->magic != kMagic) {
    ++misuse;
    return "{}";
  }
  return r->partial.c_str();
}

// ---- Test controls ----------------------------------------------------------------------

int fake_vosk_live_models() { return live_models; }
int fake_vosk_live_recognizers() { return live_recognizers; }
int fake_vosk_max_live_recognizers() { return max_live_recognizers; }
int fake_vosk_misuse() { return misuse; }
int fake_vosk_log_level() { return log_level; }
long long fake_vosk_accepted_bytes() { return accepted_bytes; }
void fake_vosk_set_model_delay_ms(int delay) { model_delay_ms = delay; }
void fake_vosk_hold_model_load(int hold) { model_load_held = hold != 0; }
int fake_vosk_loads_held() { return loads_held_now; }
void fake_vosk_reset_counters() {
  max_live_recognizers = live_recognizers.load();
  misuse = 0;
  accepted_bytes = 0;
}

}  // extern "C"
