// The settings store: one Config per process, loaded from the settings file at start-up
// and rewritten whole after every change.
//
// Thread rules: Get, Update and Save may be called from any thread at once. The change
// function given to Update runs under the store's write lock and must not call back into
// the same store. The entry point sets DataDir, DatabasePath and ListenAddr directly on the
// store before any other thread starts; everybody else uses Get and Update.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "result/result.h"

namespace tavrin::json {
class Writer;
}  // namespace tavrin::json

namespace tavrin::config {

// The appliance's built-in host name: the default of Hostname, and the name the entry
// point replaces with the machine's own.
inline constexpr const char* kDefaultHostname = "tavrin.local";

struct VoiceConfig {
  bool Enabled = false;
  std::string ModelPath = "vosk-model-small-ru-0.22";
  std::string DeviceName = "default";
  std::string Language = "ru";
  int64_t SampleRate = 16000;
};

struct DisplayConfig {
  std::string Resolution = "auto";
};

struct WiFiConfig {
  std::string Mode = "ap";
  std::string APSSID = "Tavrin";
  std::string APPass = "mirtanse";
};

// The plain fields of the store, without its lock; also what Get returns.
struct Settings {
  std::string path;  // the settings file that Save writes; never written to the file
  std::string ListenAddr = ":80";
  std::string Hostname = kDefaultHostname;
  std::string DatabasePath;  // never written
  std::string DataDir;       // never written
  VoiceConfig Voice;
  DisplayConfig Display;
  WiFiConfig WiFi;
  int64_t Speed = 3;
  int64_t FontSize = 48;
  std::string FontFamily = "sans";
  bool FontBold = false;
  double LineHeight = 1.6;
  std::string TextAlign = "center";
  int64_t PaddingH = 8;
  int64_t PaddingV = 15;
  bool Mirror = false;
  bool VoiceFollow = false;
  bool VoiceHighlight = false;
  std::string WakeWord = "\xD0\xB7\xD0\xB5\xD0\xB2\xD1\x81";  // "зевс"
  int64_t TextID = 0;
  int64_t BgHue = 0;
  int64_t BgBrightness = 0;
  int64_t TextHue = 0;
  int64_t TextBrightness = 100;
};

// The settings file's text for these settings: the fixed key order, two-space indent,
// no final line break.
// Empty when a value cannot be encoded (a line height that is not a finite number).
std::string Encode(const Settings& settings);

// The same, with the reason when the settings cannot be encoded.
Result<std::string> EncodeChecked(const Settings& settings);

// Writes the voice section as an object, keys in the settings file's order (also the
// order of the settings reply).
void WriteVoiceSection(json::Writer& writer, const VoiceConfig& voice);

// Decodes a settings file's text over `base`: every key present replaces its field (matched
// exactly, else without regard to letter case; the last matching key wins), JSON null and
// missing keys keep the field, unknown keys are ignored, and a value of the wrong kind (a
// fraction for an integer field among them) is an error.
Result<Settings> Decode(std::string_view text, Settings base);

class Config {
 public:
  // A store holding every built-in default, with empty path, DatabasePath and DataDir.
  static std::unique_ptr<Config> Defaults();

  // Loads the settings file over the defaults. A missing file gives the defaults (and
  // creates nothing); a file that cannot be read or decoded is an error.
  static Result<std::unique_ptr<Config>> Load(const std::string& path);

  // A copy of every field.
  Settings Get() const;

  // Applies the change under the write lock, then saves. The change stays in memory
  // whether or not the save succeeds.
  Result<void> Update(const std::function<void(Settings&)>& change);

  // Writes the whole store to its settings file, atomically: a crash never leaves a file
  // that the next start cannot load.
  Result<void> Save() const;

  // Direct access for the entry point before other threads start.
  Settings& UnsafeFields() { return fields_; }

 private:
  mutable std::shared_mutex mu_;
  Settings fields_;
};

// Finds the folder to load the speech model from: the path itself when it exists, else an
// entry of its base name in "models" under the data folder, beside the program, or in the
// system-wide models folder; else the path unchanged.
std::string ResolveModelPath(const std::string& model_path, const std::string& data_dir);

// Default speech model of each supported language.
const std::map<std::string, std::string>& DefaultModels();

}  // namespace tavrin::config
