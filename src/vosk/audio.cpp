/*
 * Wraps the run-time-loaded PortAudio functions into a context, a device listing and a capture
 * stream. The context initialises the library on creation and terminates it on release. The
 * listing covers the input devices of the default host API. The stream is mono and 16-bit, and its
 * callback forwards raw bytes to the caller's function. CaptureDevice::Create borrows the
 * context's function table and resolves the requested identifier against a fresh listing. A single
 * process-wide mutex serialises initialise, terminate, listing, opening and closing, while Start
 * and Stop on a device run without it.
 */
#include "vosk/audio.h"

#include <cstring>
#include <map>
#include <mutex>

#include "vosk/audio_library.h"

namespace tavrin::vosk {

namespace {

constexpr double kSampleRate = 16000.0;

// Pa_Initialize, Pa_Terminate, the device queries and opening and closing streams touch the
// library's global state and are not safe to run at the same time.
std::mutex& LibraryMutex() {
  // The mutex is allocated once and never destroyed, so it stays usable from destructors that run
  // during process exit.
  static auto* mu = new std::mutex();
  return *mu;
}

Error LibraryError(const AudioLibrary& pa, PaError code) {
  const char* text = pa.get_error_text(code);
  // The generic text for an unanticipated host error says little, so the host API's own message is
  // appended in parentheses when it is non-empty.
  if (code == paUnanticipatedHostError) {
    const PaHostErrorInfo* host = pa.get_last_host_error_info();
    if (host != nullptr && host->errorText != nullptr && host->errorText[0] != '\0') {
      return MakeError(std::string(text) + " (" + host->errorText + ")");
    }
  }
  return MakeError(text ? text : "unknown audio error");
}

// Pairs the library's device index, which is needed to open a stream, with the name and identifier
// handed to callers.
struct ListedDevice {
  PaDeviceIndex index;
  CaptureDeviceInfo info;
};

// Caller holds LibraryMutex.
Result<std::vector<ListedDevice>> ListLocked(const AudioLibrary& pa) {
  PaHostApiIndex api_index = pa.get_default_host_api();
  // A negative host API index is itself a PaError code, so it is passed to LibraryError unchanged.
  if (api_index < 0) return LibraryError(pa, api_index);
  const PaHostApiInfo* api = pa.get_host_api_info(api_index);
  if (api == nullptr) return MakeError("no default host API");
  std::string api_name = api->name ? api->name : "";
  std::vector<ListedDevice> devices;
  std::map<std::string, int> seen;
  for (int i = 0; i < api->deviceCount; ++i) {
    PaDeviceIndex index = pa.host_api_device_index_to_device_index(api_index, i);
    if (index < 0) return LibraryError(pa, index);
    const PaDeviceInfo* info = pa.get_device_info(index);
    // Entries with no input channels are skipped, so only capture devices are listed.
    if (info == nullptr || info->maxInputChannels < 1) continue;
    std::string name = info->name ? info->name : "";
    if (name.size() > 256) name.resize(256);
    ListedDevice device{index, {}};
    device.info.name = name;
    std::string record = api_name;
    record.push_back('\0');
    record += name;
    // Devices sharing a name are counted in listing order. The first "Mic" gets no suffix, the
    // second gets a zero byte and "2", and the third gets "3".
    int occurrence = ++seen[name];
    if (occurrence > 1) {
      record.push_back('\0');
      record += std::to_string(occurrence);
    }
    // Record bytes past 256 are dropped. A shorter record leaves the rest of the zero-initialised
    // array as zeros.
    std::memcpy(device.info.id.data(), record.data(), std::min(record.size(), device.info.id.size()));
    devices.push_back(std::move(device));
  }
  return devices;
}

}  // namespace

std::string IdentifierText(const DeviceIdentifier& identifier) {
  size_t length = identifier.size();
  while (length > 1 && identifier[length - 1] == 0) --length;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(length * 2);
  for (size_t i = 0; i < length; ++i) {
    text.push_back(kDigits[identifier[i] >> 4]);
    text.push_back(kDigits[identifier[i] & 0xf]);
  }
  return text;
}

Result<std::unique_ptr<AudioContext>> AudioContext::Create() {
  // The library is loaded before the mutex is taken; only the initialise call needs it.
  auto library = DefaultAudioLibrary();
  if (!library) return library.error();
  const AudioLibrary& pa = **library;
  std::lock_guard lock(LibraryMutex());
  PaError code = pa.initialize();
  if (code != paNoError) return LibraryError(pa, code);
  // A context exists only after a successful initialise, so each terminate in the destructor is
  // paired with one.
  return std::unique_ptr<AudioContext>(new AudioContext(pa));
}

AudioContext::~AudioContext() {
  std::lock_guard lock(LibraryMutex());
  library_.terminate();
}

Result<std::vector<CaptureDeviceInfo>> AudioContext::CaptureDevices() {
  std::lock_guard lock(LibraryMutex());
  // Listing errors pass through unchanged. On success the library indices are dropped and only
  // names and identifiers are returned.
  auto listed = ListLocked(library_);
  if (!listed) return listed.error();
  std::vector<CaptureDeviceInfo> devices;
  devices.reserve(listed->size());
  for (auto& device : *listed) devices.push_back(std::move(device.info));
  return devices;
}

// Holds the stream and the callback target for one capture device.
struct CaptureDevice::Impl {
  const AudioLibrary* library = nullptr;
  PaStream* stream = nullptr;
  bool started = false;
  DataCallback callback = nullptr;
  void* callback_context = nullptr;

  static int OnData(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                    PaStreamCallbackFlags, void* user) {
    auto* self = static_cast<Impl*>(user);
    // A mono 16-bit frame is two bytes, so 480 frames arrive as 960 bytes. Null input and zero
    // frames are not forwarded, and paContinue keeps the stream running.
    if (input != nullptr && frames > 0) self->callback(input, frames * sizeof(int16_t), self->callback_context);
    return paContinue;
  }
};

CaptureDevice::CaptureDevice(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<CaptureDevice>> CaptureDevice::Create(AudioContext& context,
                                                             const std::optional<DeviceIdentifier>& device,
                                                             DataCallback callback, void* callback_context) {
  const AudioLibrary& pa = context.library_;
  // Impl lives on the heap, so the impl.get() pointer given to the library as callback user data
  // stays valid after the Impl moves into the CaptureDevice.
  auto impl = std::make_unique<Impl>();
  impl->library = &pa;
  impl->callback = callback;
  impl->callback_context = callback_context;

  std::lock_guard lock(LibraryMutex());
  PaDeviceIndex index = paNoDevice;
  if (device) {
    // If the listing fails or no identifier matches, the index stays paNoDevice and the default
    // input device is used below.
    auto listed = ListLocked(pa);
    if (listed) {
      for (const auto& candidate : *listed) {
        if (candidate.info.id == *device) {
          index = candidate.index;
          break;
        }
      }
    }
  }
  if (index == paNoDevice) index = pa.get_default_input_device();
  if (index == paNoDevice) return MakeError("no default capture device");
  const PaDeviceInfo* info = pa.get_device_info(index);
  // A missing device info is reported with the library's invalid-device text.
  if (info == nullptr) return LibraryError(pa, paInvalidDevice);

  PaStreamParameters input{};
  input.device = index;
  input.channelCount = 1;
  input.sampleFormat = paInt16;
  input.suggestedLatency = info->defaultLowInputLatency;
  input.hostApiSpecificStreamInfo = nullptr;
  // Passing no output parameters makes the stream input-only. The library chooses the buffer size,
  // and the Impl becomes the callback's user pointer.
  PaError code = pa.open_stream(&impl->stream, &input, nullptr, kSampleRate, paFramesPerBufferUnspecified, paNoFlag,
                                &Impl::OnData, impl.get());
  if (code != paNoError) return LibraryError(pa, code);
  return std::unique_ptr<CaptureDevice>(new CaptureDevice(std::move(impl)));
}

Result<void> CaptureDevice::Start() {
  // Start runs without the library mutex. The started flag is set only on success, so after a
  // failed start Stop does nothing.
  PaError code = impl_->library->start_stream(impl_->stream);
  if (code != paNoError) return LibraryError(*impl_->library, code);
  impl_->started = true;
  return {};
}

void CaptureDevice::Stop() {
  // A stream that was never started, or was already stopped, is left alone.
  if (!impl_->started) return;
  impl_->library->stop_stream(impl_->stream);
  impl_->started = false;
}

CaptureDevice::~CaptureDevice() {
  Stop();
  // The stream is closed after stopping, and under the library mutex like opening.
  std::lock_guard lock(LibraryMutex());
  impl_->library->close_stream(impl_->stream);
}

}  // namespace tavrin::vosk
