#include "vosk/audio_library.h"

#include <alsa/asoundlib.h>
#include <dlfcn.h>

#include <map>
#include <memory>
#include <mutex>

namespace tavrin::vosk {

namespace {

std::mutex libraries_mu;
// Every library loaded so far, by the name asked for; never unloaded.
std::map<std::string, std::unique_ptr<AudioLibrary>>& Libraries() {
  static auto* libraries = new std::map<std::string, std::unique_ptr<AudioLibrary>>();
  return *libraries;
}

template <class Function>
void Bind(void* handle, const char* symbol, Function& out, std::string& missing) {
  out = reinterpret_cast<Function>(dlsym(handle, symbol));
  if (out == nullptr && missing.empty()) missing = symbol;
}

Error Unavailable(const std::string& name, const std::string& reason) {
  return MakeError("audio: " + name + " not available: " + reason);
}

void IgnoreAlsaError(const char*, int, const char*, int, const char*, ...) {}
void IgnoreJackMessage(const char*) {}

// Looked up through the handle, which searches PortAudio's own dependencies: the ALSA and
// JACK it uses, not whatever else the process may hold.
void SilenceBackends(void* handle) {
  if (auto setter = reinterpret_cast<decltype(&snd_lib_error_set_handler)>(dlsym(handle, "snd_lib_error_set_handler"))) {
    setter(&IgnoreAlsaError);
  }
  using JackSetter = void (*)(void (*)(const char*));
  for (const char* name : {"jack_set_error_function", "jack_set_info_function"}) {
    if (auto setter = reinterpret_cast<JackSetter>(dlsym(handle, name))) setter(&IgnoreJackMessage);
  }
}

}  // namespace

Result<const AudioLibrary*> LoadAudioLibrary(const std::string& name) {
  std::lock_guard lock(libraries_mu);
  auto& libraries = Libraries();
  if (auto found = libraries.find(name); found != libraries.end()) return found->second.get();

  void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = dlerror();
    return Unavailable(name, reason ? reason : "unknown error");
  }
  auto library = std::make_unique<AudioLibrary>();
  library->name = name;
  std::string missing;
  Bind(handle, "Pa_Initialize", library->initialize, missing);
  Bind(handle, "Pa_Terminate", library->terminate, missing);
  Bind(handle, "Pa_GetErrorText", library->get_error_text, missing);
  Bind(handle, "Pa_GetLastHostErrorInfo", library->get_last_host_error_info, missing);
  Bind(handle, "Pa_GetDefaultHostApi", library->get_default_host_api, missing);
  Bind(handle, "Pa_GetHostApiInfo", library->get_host_api_info, missing);
  Bind(handle, "Pa_HostApiDeviceIndexToDeviceIndex", library->host_api_device_index_to_device_index, missing);
  Bind(handle, "Pa_GetDeviceInfo", library->get_device_info, missing);
  Bind(handle, "Pa_GetDefaultInputDevice", library->get_default_input_device, missing);
  Bind(handle, "Pa_OpenStream", library->open_stream, missing);
  Bind(handle, "Pa_StartStream", library->start_stream, missing);
  Bind(handle, "Pa_StopStream", library->stop_stream, missing);
  Bind(handle, "Pa_CloseStream", library->close_stream, missing);
  if (!missing.empty()) {
    dlclose(handle);
    return Unavailable(name, "it has no function " + missing);
  }
  // Before the first Pa_Initialize, which probes every device.
  SilenceBackends(handle);
  const AudioLibrary* loaded = library.get();
  libraries.emplace(name, std::move(library));
  return loaded;
}

Result<const AudioLibrary*> DefaultAudioLibrary() { return LoadAudioLibrary(kAudioLibraryName); }

}  // namespace tavrin::vosk
