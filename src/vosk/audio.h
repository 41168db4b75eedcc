// Audio capture through PortAudio: an audio context per user, the capture devices of the
// default host API, and a capture stream of signed 16-bit mono samples at 16000 Hz whose
// data callback runs on the library's own capture thread. The library is loaded by the
// first context (vosk/audio_library.h); when it cannot be, creating a context fails with
// the reason.
//
// A device is identified by a 256-byte record of our own: the host API's name, a zero byte,
// the device's name, and (for the second and later device of the same name) a zero byte
// and its occurrence number, zero-padded. It stays the same when devices are re-ordered or
// the program restarts.
//
// Thread rules: contexts and devices may be created and released on any thread, several at
// once (the library's global set-up is serialised here). One CaptureDevice is started,
// stopped and released by one thread; its callback runs on the capture thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "result/result.h"

namespace tavrin::vosk {

struct AudioLibrary;

using DeviceIdentifier = std::array<uint8_t, 256>;

// Lower-case hexadecimal of the identifier without its trailing zero bytes (at least one
// byte is kept, so 256 zero bytes give "00").
std::string IdentifierText(const DeviceIdentifier& identifier);

struct CaptureDeviceInfo {
  DeviceIdentifier id{};
  std::string name;  // at most 256 bytes, up to the first zero byte
};

// Receives the captured bytes (frames × 1 channel × 2 bytes), on the capture thread.
using DataCallback = void (*)(const void* bytes, size_t count, void* context);

class AudioContext {
 public:
  // Loads the library when no context did before and initialises it with its default host
  // API. The error is the library's, or says why it could not be loaded.
  static Result<std::unique_ptr<AudioContext>> Create();
  ~AudioContext();
  AudioContext(const AudioContext&) = delete;
  AudioContext& operator=(const AudioContext&) = delete;

  // The capture devices of the default host API, in the library's order.
  Result<std::vector<CaptureDeviceInfo>> CaptureDevices();

 private:
  friend class CaptureDevice;
  explicit AudioContext(const AudioLibrary& library) : library_(library) {}
  const AudioLibrary& library_;
};

class CaptureDevice {
 public:
  // Opens a capture stream at 16000 Hz, 1 channel, signed 16-bit, on the device with that
  // identifier, or on the default capture device when none is given (or it is no longer
  // present). The context must outlive the device.
  static Result<std::unique_ptr<CaptureDevice>> Create(AudioContext& context,
                                                      const std::optional<DeviceIdentifier>& device,
                                                      DataCallback callback, void* callback_context);
  // Releases the stream (stopping it first when it still runs).
  ~CaptureDevice();
  CaptureDevice(const CaptureDevice&) = delete;
  CaptureDevice& operator=(const CaptureDevice&) = delete;

  Result<void> Start();
  // Returns only after a running data callback has returned.
  void Stop();

  struct Impl;

 private:
  explicit CaptureDevice(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin::vosk
