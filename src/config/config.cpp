#include "config/config.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cerrno>
#include <mutex>
#include <vector>

#include "json/json.h"
#include "path/path.h"
#include "posix/descriptor.h"
#include "posix/read_file.h"
#include "posix/write_all.h"
#include "text/text.h"

namespace tavrin::config {
namespace {

constexpr size_t kMaxSettingsFileBytes = 16 << 20;

Error SystemError(std::string_view operation, const std::string& path, int error) {
  return MakeError(std::string(operation) + " " + path + ": " + text::ErrnoText(error));
}

const char* KindName(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "number";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
  }
  return "value";
}

// ---- Decoding over the defaults ----------------------------------------------------------

// One field of a record as the settings file names it, and how to take its value.
struct FieldRule {
  std::string_view key;
  std::function<bool(const boost::json::value&, std::string& type_name)> take;
};

FieldRule IntField(std::string_view key, int64_t& field) {
  return {key, [&field](const boost::json::value& value, std::string& type_name) {
            type_name = "int64";
            return json::ReadInt(&value, field);
          }};
}
FieldRule FloatField(std::string_view key, double& field) {
  return {key, [&field](const boost::json::value& value, std::string& type_name) {
            type_name = "float64";
            return json::ReadFloat(&value, field);
          }};
}
FieldRule TextField(std::string_view key, std::string& field) {
  return {key, [&field](const boost::json::value& value, std::string& type_name) {
            type_name = "string";
            return json::ReadString(&value, field);
          }};
}
FieldRule FlagField(std::string_view key, bool& field) {
  return {key, [&field](const boost::json::value& value, std::string& type_name) {
            type_name = "bool";
            return json::ReadBool(&value, field);
          }};
}

Result<void> DecodeRecord(const boost::json::value& value, const std::vector<FieldRule>& rules,
                    std::string_view record_name, std::string_view path_prefix);

FieldRule SectionField(std::string_view key, std::string_view record_name, std::vector<FieldRule> rules,
                       Result<void>& nested_error) {
  return {key, [rules = std::move(rules), record_name, key, &nested_error](const boost::json::value& value,
                                                                           std::string& type_name) {
            type_name = "config." + std::string(record_name);
            if (value.is_null()) return true;
            if (!value.is_object()) return false;
            Result<void> decoded = DecodeRecord(value, rules, record_name, std::string(key) + ".");
            if (!decoded && nested_error.ok()) nested_error = decoded;
            return true;
          }};
}

// A number beyond the range of a double, which the parse keeps as an infinity.
bool OutOfRange(const boost::json::value& value) { return value.is_double() && !std::isfinite(value.get_double()); }

// Takes every member of the object in order: each key fills the field it names exactly, or
// else the field it names in another letter case; a later key overwrites an earlier one.
// Keys that name no field are skipped, whatever they hold. The first value of a wrong kind,
// or a number out of range where a field was to take it, is the error.
Result<void> DecodeRecord(const boost::json::value& value, const std::vector<FieldRule>& rules,
                    std::string_view record_name, std::string_view path_prefix) {
  if (value.is_null()) return {};
  if (OutOfRange(value)) return MakeError("number out of range");
  if (!value.is_object()) {
    return MakeError("json: cannot unmarshal " + std::string(KindName(value)) + " into value of type config." +
                     std::string(record_name));
  }
  Result<void> first_error;
  for (const auto& member : value.get_object()) {
    std::string_view key(member.key().data(), member.key().size());
    const FieldRule* rule = nullptr;
    for (const FieldRule& candidate : rules)
      if (candidate.key == key) rule = &candidate;
    if (rule == nullptr)
      for (const FieldRule& candidate : rules)
        if (text::EqualFoldAscii(candidate.key, key)) rule = &candidate;
    if (rule == nullptr) continue;
    std::string type_name;
    if (!rule->take(member.value(), type_name) && first_error.ok()) {
      if (OutOfRange(member.value())) {
        first_error = MakeError("number out of range");
        continue;
      }
      std::string what = KindName(member.value());
      if (member.value().is_double()) {
        what += " ";
        json::AppendFloat(what, member.value().get_double());
      } else if (member.value().is_int64()) {
        what += " " + std::to_string(member.value().get_int64());
      } else if (member.value().is_uint64()) {
        what += " " + std::to_string(member.value().get_uint64());
      }
      first_error = MakeError("json: cannot unmarshal " + what + " into field " + std::string(path_prefix) +
                              std::string(rule->key) + " of type " + type_name);
    }
  }
  return first_error;
}

Result<void> DecodeSettings(const boost::json::value& document, Settings& settings) {
  Result<void> nested_error;
  std::vector<FieldRule> voice = {
      FlagField("enabled", settings.Voice.Enabled),       TextField("modelPath", settings.Voice.ModelPath),
      TextField("deviceName", settings.Voice.DeviceName), TextField("language", settings.Voice.Language),
      IntField("sampleRate", settings.Voice.SampleRate),
  };
  std::vector<FieldRule> display = {TextField("resolution", settings.Display.Resolution)};
  std::vector<FieldRule> wifi = {
      TextField("mode", settings.WiFi.Mode),
      TextField("apSsid", settings.WiFi.APSSID),
      TextField("apPass", settings.WiFi.APPass),
  };
  std::vector<FieldRule> rules = {
      TextField("listenAddr", settings.ListenAddr),
      TextField("hostname", settings.Hostname),
      SectionField("voice", "VoiceConfig", std::move(voice), nested_error),
      SectionField("display", "DisplayConfig", std::move(display), nested_error),
      SectionField("wifi", "WiFiConfig", std::move(wifi), nested_error),
      IntField("speed", settings.Speed),
      IntField("fontSize", settings.FontSize),
      TextField("fontFamily", settings.FontFamily),
      FlagField("fontBold", settings.FontBold),
      FloatField("lineHeight", settings.LineHeight),
      TextField("textAlign", settings.TextAlign),
      IntField("paddingH", settings.PaddingH),
      IntField("paddingV", settings.PaddingV),
      FlagField("mirror", settings.Mirror),
      FlagField("voiceFollow", settings.VoiceFollow),
      FlagField("voiceHighlight", settings.VoiceHighlight),
      TextField("wakeWord", settings.WakeWord),
      IntField("textId", settings.TextID),
      IntField("bgHue", settings.BgHue),
      IntField("bgBrightness", settings.BgBrightness),
      IntField("textHue", settings.TextHue),
      IntField("textBrightness", settings.TextBrightness),
  };
  Result<void> decoded = DecodeRecord(document, rules, "Config", "");
  if (!decoded) return decoded;
  return nested_error;
}

// ---- Saving --------------------------------------------------------------------------------

// Follows symbolic links, so that a save replaces the file a link points to and keeps the
// link itself.
Result<std::string> ResolveLinks(const std::string& path) {
  std::string current = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat info {};
    if (::lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return current;
    std::vector<char> target(PATH_MAX + 1);
    ssize_t length = ::readlink(current.c_str(), target.data(), PATH_MAX);
    if (length < 0) return SystemError("readlink", current, errno);
    std::string next(target.data(), static_cast<size_t>(length));
    if (next.empty() || next[0] != '/') {
      size_t slash = current.rfind('/');
      next = slash == std::string::npos ? next : current.substr(0, slash + 1) + next;
    }
    current = next;
  }
  return SystemError("open", path, ELOOP);
}

Result<void> WriteAll(int fd, std::string_view bytes, const std::string& path) {
  if (!posix::WriteAll(fd, bytes)) return SystemError("write", path, errno);
  return {};
}

// What a save adds to the settings file's name for its temporary file; mkstemp replaces
// the six X with letters and digits.
constexpr std::string_view kTemporarySuffix = ".tmp-XXXXXX";

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

// Whether `name` is a temporary file name of a save of the file named `base`.
bool IsTemporaryOf(std::string_view name, std::string_view base) {
  std::string_view stem = kTemporarySuffix.substr(0, kTemporarySuffix.find('X'));
  size_t random_length = kTemporarySuffix.size() - stem.size();
  if (name.size() != base.size() + stem.size() + random_length) return false;
  if (!name.starts_with(base) || name.substr(base.size(), stem.size()) != stem) return false;
  for (char c : name.substr(base.size() + stem.size())) {
    bool letter_or_digit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letter_or_digit) return false;
  }
  return true;
}

// Replaces the file at `path` with `bytes` so that the file is at every moment either the
// old content or the new one: a temporary file in the same folder, flushed to disk, is
// renamed over it, and the folder is flushed too.
Result<void> ReplaceFile(const std::string& path, std::string_view bytes) {
  if (path.empty()) return SystemError("open", path, ENOENT);
  Result<std::string> resolved = ResolveLinks(path);
  if (!resolved) return resolved.error();
  const std::string& target = *resolved;
  std::string folder = FolderOf(target);

  std::string temporary = target + std::string(kTemporarySuffix);
  posix::Descriptor file(::mkostemp(temporary.data(), O_CLOEXEC));  // exclusive, permissions 0600
  if (!file.valid()) return SystemError("open", path, errno);
  auto fail = [&](Error error) -> Result<void> {
    file.Close();
    ::unlink(temporary.c_str());
    return error;
  };

  struct stat existing {};
  if (::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
    if (::fchmod(file.get(), existing.st_mode & 07777) != 0) return fail(SystemError("chmod", path, errno));
  }
  if (Result<void> written = WriteAll(file.get(), bytes, path); !written) return fail(written.error());
  if (::fsync(file.get()) != 0) return fail(SystemError("sync", path, errno));
  if (file.Close() != 0) return fail(SystemError("close", path, errno));
  if (::rename(temporary.c_str(), target.c_str()) != 0) return fail(SystemError("rename", path, errno));

  // The rename itself reaches the disk with the folder. Some file systems cannot flush a
  // folder; the file is in place either way, so that is not reported.
  posix::Descriptor folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder_fd.valid()) ::fsync(folder_fd.get());
  return {};
}

// A save cut short between creating its temporary file and renaming it (the process
// killed, the power lost) leaves the temporary file behind, holding every setting, the
// access-point passphrase among them. Removes those of this settings file: regular files
// beside the file a save would replace, named exactly as a save names them; nothing else.
void RemoveLeftoverTemporaries(const std::string& path) {
  if (path.empty()) return;
  Result<std::string> resolved = ResolveLinks(path);
  if (!resolved) return;
  const std::string& target = *resolved;
  size_t slash = target.rfind('/');
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  if (base.empty()) return;

  int folder_fd = ::open(FolderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd < 0) return;
  DIR* folder = ::fdopendir(folder_fd);
  if (folder == nullptr) {
    ::close(folder_fd);
    return;
  }
  std::vector<std::string> leftovers;
  while (const dirent* entry = ::readdir(folder)) {
    if (IsTemporaryOf(entry->d_name, base)) leftovers.emplace_back(entry->d_name);
  }
  for (const std::string& name : leftovers) {
    struct stat info {};
    if (::fstatat(folder_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode))
      ::unlinkat(folder_fd, name.c_str(), 0);
  }
  ::closedir(folder);  // closes folder_fd too
}

bool Exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

std::string ExecutableFolder() {
  std::vector<char> buffer(PATH_MAX + 1);
  ssize_t length = ::readlink("/proc/self/exe", buffer.data(), PATH_MAX);
  if (length <= 0) return "";
  std::string path(buffer.data(), static_cast<size_t>(length));
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}


}  // namespace



void WriteVoiceSection(json::Writer& writer, const VoiceConfig& voice) {
  writer.BeginObject();
  writer.Key("enabled").Bool(voice.Enabled);
  writer.Key("modelPath").String(voice.ModelPath);
  writer.Key("deviceName").String(voice.DeviceName);
  writer.Key("language").String(voice.Language);
  writer.Key("sampleRate").Int(voice.SampleRate);
  writer.EndObject();
}

Result<std::string> EncodeChecked(const Settings& settings) {
  json::Writer writer(json::Layout::Indented);
  writer.BeginObject();
  if (!settings.ListenAddr.empty()) writer.Key("listenAddr").String(settings.ListenAddr);
  if (!settings.Hostname.empty()) writer.Key("hostname").String(settings.Hostname);
  writer.Key("voice");
  WriteVoiceSection(writer, settings.Voice);
  writer.Key("display").BeginObject();
  writer.Key("resolution").String(settings.Display.Resolution);
  writer.EndObject();
  writer.Key("wifi").BeginObject();
  writer.Key("mode").String(settings.WiFi.Mode);
  writer.Key("apSsid").String(settings.WiFi.APSSID);
  writer.Key("apPass").String(settings.WiFi.APPass);
  writer.EndObject();
  writer.Key("speed").Int(settings.Speed);
  writer.Key("fontSize").Int(settings.FontSize);
  writer.Key("fontFamily").String(settings.FontFamily);
  writer.Key("fontBold").Bool(settings.FontBold);
  writer.Key("lineHeight").Float(settings.LineHeight);
  writer.Key("textAlign").String(settings.TextAlign);
  writer.Key("paddingH").Int(settings.PaddingH);
  writer.Key("paddingV").Int(settings.PaddingV);
  writer.Key("mirror").Bool(settings.Mirror);
  writer.Key("voiceFollow").Bool(settings.VoiceFollow);
  writer.Key("voiceHighlight").Bool(settings.VoiceHighlight);
  writer.Key("wakeWord").String(settings.WakeWord);
  writer.Key("textId").Int(settings.TextID);
  writer.Key("bgHue").Int(settings.BgHue);
  writer.Key("bgBrightness").Int(settings.BgBrightness);
  writer.Key("textHue").Int(settings.TextHue);
  writer.Key("textBrightness").Int(settings.TextBrightness);
  writer.EndObject();
  if (!writer.ok()) {
    std::string shown = std::isnan(settings.LineHeight) ? "NaN" : (settings.LineHeight > 0 ? "+Inf" : "-Inf");
    return MakeError("json: unsupported value: " + shown);
  }
  return writer.Take();
}

std::string Encode(const Settings& settings) {
  Result<std::string> encoded = EncodeChecked(settings);
  return encoded ? *encoded : std::string();
}

Result<Settings> Decode(std::string_view text, Settings settings) {
  // Out-of-range numbers are refused only where a field takes them, so that a key that
  // matches no field is ignored whatever it holds.
  Result<boost::json::value> document = json::Parse(text, json::Overflow::KeepAsInfinity);
  if (!document) return document.error();
  if (Result<void> decoded = DecodeSettings(*document, settings); !decoded) return decoded.error();
  return settings;
}

std::unique_ptr<Config> Config::Defaults() { return std::unique_ptr<Config>(new Config()); }

Result<std::unique_ptr<Config>> Config::Load(const std::string& path) {
  std::unique_ptr<Config> store = Defaults();
  store->fields_.path = path;
  RemoveLeftoverTemporaries(path);

  // A settings file is a few hundred bytes; an endless source (-c /dev/zero) must not take
  // all memory.
  posix::FileRead read = posix::ReadWholeFile(path, kMaxSettingsFileBytes);
  switch (read.step) {
    case posix::FileRead::Step::Done: break;
    case posix::FileRead::Step::Open:
      if (read.error == ENOENT) return store;
      return SystemError("open", path, read.error);
    case posix::FileRead::Step::Read: return SystemError("read", path, read.error);
    case posix::FileRead::Step::TooLarge: return MakeError("read " + path + ": file too large");
  }

  Result<Settings> decoded = Decode(read.content, store->fields_);
  if (!decoded) return decoded.error();
  store->fields_ = std::move(decoded).value();
  return store;
}

Settings Config::Get() const {
  std::shared_lock lock(mu_);
  return fields_;
}

Result<void> Config::Update(const std::function<void(Settings&)>& change) {
  {
    std::unique_lock lock(mu_);
    change(fields_);
  }
  return Save();
}

Result<void> Config::Save() const {
  // The read lock is held until the new file is in place, so an older encoding can never
  // replace a newer one.
  std::shared_lock lock(mu_);
  Result<std::string> encoded = EncodeChecked(fields_);
  if (!encoded) return encoded.error();
  return ReplaceFile(fields_.path, *encoded);
}

std::string ResolveModelPath(const std::string& model_path, const std::string& data_dir) {
  if (!model_path.empty() && Exists(model_path)) return model_path;
  std::string base = path::Base(model_path);
  if (!data_dir.empty()) {
    std::string candidate = path::Join({data_dir, "models", base});
    if (Exists(candidate)) return candidate;
  }
  if (std::string folder = ExecutableFolder(); !folder.empty()) {
    std::string candidate = path::Join({folder, "models", base});
    if (Exists(candidate)) return candidate;
  }
  std::string candidate = path::Join({"/usr/share/tavrin/models", base});
  if (Exists(candidate)) return candidate;
  return model_path;
}

const std::map<std::string, std::string>& DefaultModels() {
  static const std::map<std::string, std::string> models = {
      {"ru", "vosk-model-small-ru-0.22"},
      {"en", "vosk-model-small-en-us-0.15"},
  };
  return models;
}

}  // namespace tavrin::config
