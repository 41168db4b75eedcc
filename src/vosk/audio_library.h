// PortAudio, loaded at run time by the first audio context (a capture or a device listing).
// Linked, it and the ALSA and JACK libraries under it would be mapped into every run of the
// server, voice control or not. Only the thirteen functions the capture uses are looked up;
// the types and constants come from its header.
//
// On loading, the ALSA and JACK libraries that PortAudio itself uses are told to keep quiet:
// they report every probe of an absent device on standard error, and our log has only the
// lines we write. A PortAudio without either of them loads all the same.
//
// Thread rules: LoadAudioLibrary and DefaultAudioLibrary may be called from any thread at
// once; a loaded library stays loaded for the life of the process, so the returned pointer
// never dangles. The functions follow the library's own rules (see audio.cpp).
#pragma once

#include <portaudio.h>

#include <string>

#include "result/result.h"

namespace tavrin::vosk {

struct AudioLibrary {
  std::string name;  // the name that was loaded
  decltype(&Pa_Initialize) initialize = nullptr;
  decltype(&Pa_Terminate) terminate = nullptr;
  decltype(&Pa_GetErrorText) get_error_text = nullptr;
  decltype(&Pa_GetLastHostErrorInfo) get_last_host_error_info = nullptr;
  decltype(&Pa_GetDefaultHostApi) get_default_host_api = nullptr;
  decltype(&Pa_GetHostApiInfo) get_host_api_info = nullptr;
  decltype(&Pa_HostApiDeviceIndexToDeviceIndex) host_api_device_index_to_device_index = nullptr;
  decltype(&Pa_GetDeviceInfo) get_device_info = nullptr;
  decltype(&Pa_GetDefaultInputDevice) get_default_input_device = nullptr;
  decltype(&Pa_OpenStream) open_stream = nullptr;
  decltype(&Pa_StartStream) start_stream = nullptr;
  decltype(&Pa_StopStream) stop_stream = nullptr;
  decltype(&Pa_CloseStream) close_stream = nullptr;
};

// The library's file name, looked for on the system's library path.
inline constexpr const char* kAudioLibraryName = "libportaudio.so.2";

// Loads the library of that name (a bare file name searches the system's library path).
// Loading the same name again gives the same library; a failed load is tried again next
// time. The error reads "audio: <name> not available: <why>".
Result<const AudioLibrary*> LoadAudioLibrary(const std::string& name);

// libportaudio.so.2 from the system's library path.
Result<const AudioLibrary*> DefaultAudioLibrary();

}  // namespace tavrin::vosk
