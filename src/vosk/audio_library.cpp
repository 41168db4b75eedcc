/*
 * Binds the thirteen PortAudio entry points into an AudioLibrary through dl::Load. Before the
 * library is first used, it also points ALSA's and JACK's message hooks at functions that discard
 * everything. The hooks are looked up through the loaded library's binder, and each one is skipped
 * when its symbol is not found.
 */
#include "vosk/audio_library.h"

#include <alsa/asoundlib.h>

#include "dl/library.h"

namespace tavrin::vosk {

namespace {

// Matches ALSA's variadic error-handler signature and ignores every argument.
void IgnoreAlsaError(const char*, int, const char*, int, const char*, ...) {}
void IgnoreJackMessage(const char*) {}

// Looked up in PortAudio and its own dependencies: the ALSA and JACK it uses, not whatever
// else the process may hold.
void SilenceBackends(const dl::Binder& library) {
  // The setter's type comes from the ALSA header, so the cast matches the declared signature. A
  // null lookup leaves ALSA untouched.
  if (auto setter = reinterpret_cast<decltype(&snd_lib_error_set_handler)>(library.Find("snd_lib_error_set_handler"))) {
    setter(&IgnoreAlsaError);
  }
  using JackSetter = void (*)(void (*)(const char*));
  // JACK's error and info hooks share one signature, so both are set to the same no-op in one
  // loop.
  for (const char* name : {"jack_set_error_function", "jack_set_info_function"}) {
    if (auto setter = reinterpret_cast<JackSetter>(library.Find(name))) setter(&IgnoreJackMessage);
  }
}

}  // namespace

Result<const AudioLibrary*> LoadAudioLibrary(const std::string& name) {
  // Each line pairs a C symbol name with the AudioLibrary field that receives its address.
  auto bind = [](dl::Binder& bind, AudioLibrary& library) {
    bind("Pa_Initialize", library.initialize);
    bind("Pa_Terminate", library.terminate);
    bind("Pa_GetErrorText", library.get_error_text);
    bind("Pa_GetLastHostErrorInfo", library.get_last_host_error_info);
    bind("Pa_GetDefaultHostApi", library.get_default_host_api);
    bind("Pa_GetHostApiInfo", library.get_host_api_info);
    bind("Pa_HostApiDeviceIndexToDeviceIndex", library.host_api_device_index_to_device_index);
    bind("Pa_GetDeviceInfo", library.get_device_info);
    bind("Pa_GetDefaultInputDevice", library.get_default_input_device);
    bind("Pa_OpenStream", library.open_stream);
    bind("Pa_StartStream", library.start_stream);
    bind("Pa_StopStream", library.stop_stream);
    bind("Pa_CloseStream", library.close_stream);
  };
  // Before the first Pa_Initialize, which probes every device.
  auto start = [](const dl::Binder& library, AudioLibrary&) {
    SilenceBackends(library);
    return Result<void>();
  };
  return dl::Load<AudioLibrary>("audio", name, bind, start);
}

Result<const AudioLibrary*> DefaultAudioLibrary() { return LoadAudioLibrary(kAudioLibraryName); }

}  // namespace tavrin::vosk
