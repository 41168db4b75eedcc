// The speech library (libvosk), loaded at run time. Only the eight functions of its
// published native interface that the recogniser uses are looked up.
//
// Thread rules: LoadSpeechLibrary and DefaultSpeechLibrary may be called from any thread;
// a loaded library stays loaded for the life of the process, so the returned pointer never
// dangles. The functions themselves follow the library's own rules: one recogniser handle
// is used by one thread at a time.
#pragma once

#include <string>

#include "result/result.h"

namespace tavrin::vosk {

struct VoskModel;
struct VoskRecognizer;

struct SpeechLibrary {
  std::string path;  // the file that was loaded
  void (*set_log_level)(int level) = nullptr;
  VoskModel* (*model_new)(const char* model_path) = nullptr;
  void (*model_free)(VoskModel* model) = nullptr;
  VoskRecognizer* (*recognizer_new)(VoskModel* model, float sample_rate) = nullptr;
  void (*recognizer_free)(VoskRecognizer* recognizer) = nullptr;
  int (*recognizer_accept_waveform)(VoskRecognizer* recognizer, const char* data, int length) = nullptr;
  const char* (*recognizer_result)(VoskRecognizer* recognizer) = nullptr;
  const char* (*recognizer_partial_result)(VoskRecognizer* recognizer) = nullptr;
};

// The file name looked for beside the program and then on the system's library path.
inline constexpr const char* kSpeechLibraryName = "libvosk.so";

// Loads the library at that path (a bare file name searches the system's library path).
// Loading the same path again gives the same library. The error names the library and
// says why it could not be loaded.
Result<const SpeechLibrary*> LoadSpeechLibrary(const std::string& path);

// libvosk.so from the folder of the running program (/proc/self/exe), else from the
// system's library path.
Result<const SpeechLibrary*> DefaultSpeechLibrary();

}  // namespace tavrin::vosk
