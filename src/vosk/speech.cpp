/*
 * Loads the speech library with dlopen, at most once per path, binds its eight functions and keeps
 * each loaded library in a process-wide map for good, so the pointers handed out stay valid. A
 * path that fails to load or lacks a function is not recorded, so a later call tries again.
 * DefaultSpeechLibrary picks the file beside the running program, else the bare name.
 */
#include "vosk/speech.h"

#include <dlfcn.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

namespace tavrin::vosk {

namespace {

std::mutex libraries_mu;
// Every library loaded so far, by the path asked for; never unloaded.
std::map<std::string, std::unique_ptr<SpeechLibrary>>& Libraries() {
  // Allocated and never deleted, so no exit-time destructor frees a library still in use.
  static auto* libraries = new std::map<std::string, std::unique_ptr<SpeechLibrary>>();
  return *libraries;
}

template <class Function>
bool Bind(void* handle, const char* symbol, Function& out, std::string& missing) {
  out = reinterpret_cast<Function>(dlsym(handle, symbol));
  // Only the first absent symbol is named; the rest are still looked up.
  if (out == nullptr && missing.empty()) missing = symbol;
  return out != nullptr;
}

}  // namespace

Result<const SpeechLibrary*> LoadSpeechLibrary(const std::string& path) {
  // Held across dlopen so that two threads asking for one path load it once.
  std::lock_guard lock(libraries_mu);
  auto& libraries = Libraries();
  if (auto found = libraries.find(path); found != libraries.end()) return found->second.get();

  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = dlerror();
    return MakeError("cannot load speech library " + path + ": " + (reason ? reason : "unknown error"));
  }
  auto library = std::make_unique<SpeechLibrary>();
  library->path = path;
  std::string missing;
  Bind(handle, "vosk_set_log_level", library->set_log_level, missing);
  Bind(handle, "vosk_model_new", library->model_new, missing);
  Bind(handle, "vosk_model_free", library->model_free, missing);
  Bind(handle, "vosk_recognizer_new", library->recognizer_new, missing);
  Bind(handle, "vosk_recognizer_free", library->recognizer_free, missing);
  Bind(handle, "vosk_recognizer_accept_waveform", library->recognizer_accept_waveform, missing);
  Bind(handle, "vosk_recognizer_result", library->recognizer_result, missing);
  Bind(handle, "vosk_recognizer_partial_result", library->recognizer_partial_result, missing);
  if (!missing.empty()) {
    dlclose(handle);
    return MakeError("cannot load speech library " + path + ": it has no function " + missing);
  }
  // Taken before the move: the map takes over the owner, while the object itself stays where it
  // is.
  const SpeechLibrary* loaded = library.get();
  libraries.emplace(path, std::move(library));
  return loaded;
}

Result<const SpeechLibrary*> DefaultSpeechLibrary() {
  std::error_code error;
  // If the link cannot be read, or no file lies beside the program, the bare name is searched
  // instead.
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
    std::filesystem::path beside = self.parent_path() / kSpeechLibraryName;
    if (std::filesystem::exists(beside, error)) return LoadSpeechLibrary(beside.string());
  }
  return LoadSpeechLibrary(kSpeechLibraryName);
}

}  // namespace tavrin::vosk
