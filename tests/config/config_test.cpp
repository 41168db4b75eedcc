/*
 * Tests the settings store end to end: `Encode` writes `Settings` in one fixed JSON layout, and
 * `Decode` lays a JSON text over a base `Settings`, key by key. `Config::Load` reads a file, or
 * gives the defaults when there is none, and clears the temporaries of cut saves. `Update` changes
 * the settings in memory and then saves through a temporary file that replaces the real one. `Get`
 * hands out copies. The `TempDir`, file and mode helpers give each test its own folder and let it
 * check the exact bytes, permission bits and stray entries that a save leaves behind.
 */
#include "config/config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

namespace tavrin::config {
namespace {

namespace fs = std::filesystem;

// The settings file of a store that holds only the built-in defaults.
const char kDefaultFile[] =
    "{\n"
    "  \"listenAddr\": \":80\",\n"
    "  \"hostname\": \"tavrin.local\",\n"
    "  \"voice\": {\n"
    "    \"enabled\": false,\n"
    "    \"modelPath\": \"vosk-model-small-ru-0.22\",\n"
    "    \"deviceName\": \"default\",\n"
    "    \"language\": \"ru\",\n"
    "    \"sampleRate\": 16000\n"
    "  },\n"
    "  \"display\": {\n"
    "    \"resolution\": \"auto\"\n"
    "  },\n"
    "  \"wifi\": {\n"
    "    \"mode\": \"ap\",\n"
    "    \"apSsid\": \"Tavrin\",\n"
    "    \"apPass\": \"mirtanse\"\n"
    "  },\n"
    "  \"speed\": 3,\n"
    "  \"fontSize\": 48,\n"
    "  \"fontFamily\": \"sans\",\n"
    "  \"fontBold\": false,\n"
    "  \"lineHeight\": 1.6,\n"
    "  \"textAlign\": \"center\",\n"
    "  \"paddingH\": 8,\n"
    "  \"paddingV\": 15,\n"
    "  \"mirror\": false,\n"
    "  \"voiceFollow\": false,\n"
    "  \"voiceHighlight\": false,\n"
    "  \"wakeWord\": \"\xD0\xB7\xD0\xB5\xD0\xB2\xD1\x81\",\n"
    "  \"textId\": 0,\n"
    "  \"bgHue\": 0,\n"
    "  \"bgBrightness\": 0,\n"
    "  \"textHue\": 0,\n"
    "  \"textBrightness\": 100\n"
    "}";

// Gives each test its own empty folder, which is removed with everything in it when the object
// goes out of scope.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "tavrin-config-XXXXXX").string();
    // `mkdtemp` replaces the trailing X's in place inside `pattern`'s buffer, so every instance
    // gets a distinct folder that no other process has.
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    // Gives the owner full rights back first, because a test makes this folder read-only (0555),
    // and `remove_all` cannot delete its entries then. The `error_code` overloads keep the
    // destructor from throwing.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
  }
  std::string File(const std::string& name) const { return (fs::path(path_) / name).string(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Reads in binary mode, so the bytes compare exactly with expected text, newlines included.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  // Truncates, so a rewrite replaces all the old content rather than leaving a longer tail behind.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

unsigned Mode(const std::string& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  // The 07777 mask keeps only the permission, setuid, setgid and sticky bits, so a result compares
  // directly with octal values like 0600. A failed `stat` leaves the zeroed struct and gives 0.
  return info.st_mode & 07777;
}

// Names in the folder other than the settings file: left-over temporary files.
std::vector<std::string> OtherEntries(const TempDir& dir, const std::string& keep) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path()))
    if (entry.path().filename() != keep) names.push_back(entry.path().filename().string());
  return names;
}

// The defaults encode to `kDefaultFile` exactly: the field order, two-space indentation and no
// final newline. The three path fields are empty and do not appear in the text.
TEST(Encode, DefaultsGiveTheFixedLayout) {
  Settings defaults = Config::Defaults()->Get();
  EXPECT_EQ(Encode(defaults), kDefaultFile);
  EXPECT_TRUE(defaults.path.empty());
  EXPECT_TRUE(defaults.DataDir.empty());
  EXPECT_TRUE(defaults.DatabasePath.empty());
}

TEST(Encode, LeavesOutEmptyAddressAndHostAndEscapesHtml) {
  Settings settings;
  settings.ListenAddr = "";
  settings.Hostname = "";
  settings.WakeWord = "<wake> & \xE2\x80\xA8";
  settings.LineHeight = 2;
  settings.Speed = -4;
  std::string text = Encode(settings);
  EXPECT_EQ(text.find("listenAddr"), std::string::npos);
  EXPECT_EQ(text.find("hostname"), std::string::npos);
  // `rfind` starting at position 0 can only match at the very start, so this is a prefix check.
  EXPECT_EQ(text.rfind("{\n  \"voice\": {\n", 0), 0u) << text;
  EXPECT_NE(text.find("\"wakeWord\": \"\\u003cwake\\u003e \\u0026 \\u2028\",\n"), std::string::npos) << text;
  // A whole-number double is written without a fraction, and a negative speed is kept as it is.
  EXPECT_NE(text.find("\"lineHeight\": 2,\n"), std::string::npos);
  EXPECT_NE(text.find("\"speed\": -4,\n"), std::string::npos);
}

// NaN has no JSON form, so `EncodeChecked` returns an error instead of text.
TEST(Encode, RefusesALineHeightThatIsNoNumber) {
  Settings settings;
  settings.LineHeight = std::numeric_limits<double>::quiet_NaN();
  auto encoded = EncodeChecked(settings);
  ASSERT_FALSE(encoded.ok());
  EXPECT_EQ(encoded.error().message, "json: unsupported value: NaN");
}

TEST(Decode, EncodingReadsBackToTheSameSettings) {
  Settings settings;
  settings.ListenAddr = "0.0.0.0:80";
  settings.Voice.Enabled = true;
  settings.Voice.ModelPath = "/models/x";
  settings.Display.Resolution = "1920x1080@60";
  settings.WiFi.APPass = "a\"b<c>";
  settings.LineHeight = 0.1 + 0.2;
  settings.TextID = 9007199254740993;  // not exact as a double
  settings.TextBrightness = -1;
  // The second argument is the base: every key absent from the text keeps its value from it.
  auto decoded = Decode(Encode(settings), Settings{});
  ASSERT_TRUE(decoded.ok()) << decoded.error().message;
  EXPECT_EQ(Encode(*decoded), Encode(settings));
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so this passes only if integers are
  // parsed without going through a double. 0.1 + 0.2 must also come back bit for bit.
  EXPECT_EQ(decoded->TextID, 9007199254740993);
  EXPECT_EQ(decoded->LineHeight, 0.1 + 0.2);
}

// Sections merge per key: voice.enabled changes while modelPath and sampleRate stay. A null
// section or value keeps the base. Keys match regardless of case, and the later match wins (SPEED
// 5, then speed 6, gives 6). An empty string is a real value. path, dataDir and databasePath are
// never taken from the text.
TEST(Decode, TakesPresentKeysOverTheDefaults) {
  auto decoded = Decode(R"({
    "voice": {"enabled": true},
    "wifi": {"apSsid": "Stage"},
    "display": null,
    "FontSize": 60,
    "SPEED": 5, "speed": 6,
    "fontFamily": null,
    "listenAddr": "",
    "path": "/elsewhere", "dataDir": "/x", "databasePath": "/y",
    "unknown": {"deep": [1, 2]}
  })", Settings{});
  ASSERT_TRUE(decoded.ok()) << decoded.error().message;
  const Settings& s = *decoded;
  EXPECT_TRUE(s.Voice.Enabled);
  EXPECT_EQ(s.Voice.ModelPath, "vosk-model-small-ru-0.22");
  EXPECT_EQ(s.Voice.SampleRate, 16000);
  EXPECT_EQ(s.WiFi.APSSID, "Stage");
  EXPECT_EQ(s.WiFi.APPass, "mirtanse");
  EXPECT_EQ(s.Display.Resolution, "auto");
  EXPECT_EQ(s.FontSize, 60);
  EXPECT_EQ(s.Speed, 6);
  EXPECT_EQ(s.FontFamily, "sans");
  EXPECT_EQ(s.ListenAddr, "");
  EXPECT_EQ(s.Hostname, kDefaultHostname);
  EXPECT_TRUE(s.path.empty());
  EXPECT_TRUE(s.DataDir.empty());
  EXPECT_TRUE(s.DatabasePath.empty());
}

TEST(Decode, NullDocumentKeepsEveryDefault) {
  // A JSON null document leaves the whole base untouched.
  auto decoded = Decode("null", Settings{});
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(Encode(*decoded), kDefaultFile);
}

// Unknown keys are skipped whatever they hold, even numbers beyond double range, which are errors
// in known fields (see the huge_number cases). dataDir and path count as unknown here.
TEST(Decode, IgnoresUnknownKeysWhateverTheyHold) {
  struct Case {
    const char* text;
    int64_t speed;  // what the known key beside them sets
  };
  const Case cases[] = {
      {R"({"unknownKey": 1e400, "speed": 4})", 4},
      {R"({"speed": 4, "unknownKey": -1e400})", 4},
      {R"({"voice": {"other": 1e400}, "speed": 5})", 5},
      {R"({"wifi": {"deep": [1, {"x": 1e999}]}, "speed": 6})", 6},
      {R"({"dataDir": 1e400, "path": [1e400], "speed": 7})", 7},
      {R"({"unknown": {"a": 1e400, "b": "x"}, "speed": 8})", 8},
  };
  for (const Case& c : cases) {
    auto decoded = Decode(c.text, Settings{});
    ASSERT_TRUE(decoded.ok()) << c.text << ": " << decoded.error().message;
    EXPECT_EQ(decoded->Speed, c.speed) << c.text;
    // An unknown key inside the voice section leaves its known siblings at their base values.
    EXPECT_EQ(decoded->Voice.SampleRate, 16000) << c.text;
  }

  // The same for a settings file at start-up.
  TempDir dir;
  std::string path = dir.File("settings.json");
  // `Load` decodes with the same rules, so unknown huge numbers do not stop the program from
  // starting.
  std::ofstream(path) << R"({"unknownKey": 1e400, "voice": {"other": 1e400, "enabled": true}, "speed": 4})";
  auto loaded = Config::Load(path);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  EXPECT_EQ((*loaded)->Get().Speed, 4);
  EXPECT_TRUE((*loaded)->Get().Voice.Enabled);
}

// One bad input. `name` becomes the test's name through the lambda at the end of the
// instantiation.
struct BadFile {
  const char* name;
  const char* text;
  const char* message;  // a part of the error message
};

class DecodeFailure : public ::testing::TestWithParam<BadFile> {};

TEST_P(DecodeFailure, IsAnError) {
  auto decoded = Decode(GetParam().text, Settings{});
  ASSERT_FALSE(decoded.ok());
  // Checks only that the expected part appears somewhere in the message, not the whole message.
  EXPECT_NE(decoded.error().message.find(GetParam().message), std::string::npos) << decoded.error().message;
}

// A type error names the field by its declared lower-case path, with dots for nesting
// (voice.enabled), even when the file spelled it otherwise (TEXTALIGN gives textAlign). 1e2 is
// refused for an integer field. 9223372036854775808 is one past the int64 maximum. A 1e400 inside
// an array for an integer field reports the type mismatch, not the range.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeFailure,
    ::testing::Values(
        BadFile{"empty_file", "", "unexpected end of JSON input"},
        BadFile{"bad_syntax", "{\"speed\": }", ""},
        BadFile{"trailing_text", "{} {}", ""},
        BadFile{"string_for_integer", R"({"speed": "5"})", "cannot unmarshal string into field speed of type int64"},
        BadFile{"fraction_for_integer", R"({"fontSize": 3.5})",
                "cannot unmarshal number 3.5 into field fontSize of type int64"},
        BadFile{"exponent_for_integer", R"({"textId": 1e2})", "field textId"},
        BadFile{"integer_beyond_64_bits", R"({"bgHue": 9223372036854775808})", "field bgHue"},
        BadFile{"number_for_flag", R"({"mirror": 1})", "field mirror of type bool"},
        BadFile{"string_for_float", R"({"lineHeight": "1.6"})", "field lineHeight of type float64"},
        BadFile{"nested_wrong_kind", R"({"voice": {"enabled": "yes"}})", "field voice.enabled of type bool"},
        BadFile{"section_not_object", R"({"wifi": "open"})", "field wifi of type config.WiFiConfig"},
        BadFile{"case_insensitive_wrong_kind", R"({"TEXTALIGN": 1})", "field textAlign"},
        BadFile{"array_document", "[]", "cannot unmarshal array"},
        BadFile{"number_document", "5", "cannot unmarshal number"},
        BadFile{"huge_number", R"({"lineHeight": 1e400})", "number out of range"},
        BadFile{"huge_negative_number", R"({"lineHeight": -1e400})", "number out of range"},
        BadFile{"huge_number_for_integer", R"({"speed": 1e400})", "number out of range"},
        BadFile{"huge_number_in_section", R"({"voice": {"sampleRate": 1e400}})", "number out of range"},
        BadFile{"huge_number_for_section", R"({"display": 1e400})", "number out of range"},
        BadFile{"huge_number_other_case", R"({"LineHeight": 1e400})", "number out of range"},
        BadFile{"huge_number_document", "1e400", "number out of range"},
        BadFile{"huge_number_in_known_array", R"({"speed": [1e400]})", "field speed of type int64"}),
    [](const auto& info) { return std::string(info.param.name); });

// A missing file, or a missing parent folder, gives the defaults with `path` set to the given
// path. Nothing is written, and no folder is made.
TEST(Load, MissingFileGivesDefaultsAndCreatesNothing) {
  TempDir dir;
  for (const std::string& path : {dir.File("settings.json"), dir.File("missing/settings.json")}) {
    auto loaded = Config::Load(path);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message;
    Settings settings = (*loaded)->Get();
    EXPECT_EQ(settings.path, path);
    EXPECT_EQ(Encode(settings), kDefaultFile);
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// `Load` follows the link and removes, beside its target, only regular files named `<settings
// file>.tmp-` plus exactly six letters or digits.
TEST(Load, RemovesTemporaryFilesLeftByAnInterruptedSave) {
  TempDir dir;
  fs::create_directory(dir.File("real"));
  WriteFile(dir.File("real/settings.json"), "{\"speed\": 7}");
  fs::create_symlink("real/settings.json", dir.File("settings.json"));
  const std::string passphrase = "{\"wifi\": {\"apPass\": \"secret\"}}";
  // Beside the file a save replaces: the temporaries of that file go, everything else stays.
  const std::vector<std::string> leftovers = {"settings.json.tmp-aB3xZ9", "settings.json.tmp-000000"};
  // Each of these differs from a leftover in one way: a five- or seven-character suffix, a dash
  // inside it, an empty suffix, another prefix, or an entry that is not a regular file.
  const std::vector<std::string> kept = {
      "settings.json",           "settings.json.tmp-aB3xZ",  "settings.json.tmp-aB3xZ9a", "settings.json.tmp-aB3-Z9",
      "settings.json.tmp-",      "settings.json.bak",        "other.json.tmp-aB3xZ9",     "xsettings.json.tmp-aB3xZ9",
      "settings.json.tmp-dir000", "settings.json.tmp-link00",
  };
  for (const std::string& name : leftovers) WriteFile(dir.File("real/" + name), passphrase);
  for (const std::string& name : kept) {
    if (name == "settings.json") continue;
    // Both suffixes are six characters long, so only their kind (folder, link) keeps them from
    // removal.
    if (name.ends_with("dir000")) {
      fs::create_directory(dir.File("real/" + name));
    } else if (name.ends_with("link00")) {
      // This link points to `dir/outside`. Both the link and its target must survive, so the
      // cleanup must not follow links.
      fs::create_symlink("../outside", dir.File("real/" + name));
    } else {
      WriteFile(dir.File("real/" + name), passphrase);
    }
  }
  WriteFile(dir.File("outside"), "kept");
  // The folder of the link itself is not where a save writes.
  WriteFile(dir.File("settings.json.tmp-aB3xZ9"), passphrase);

  auto loaded = Config::Load(dir.File("settings.json"));
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  EXPECT_EQ((*loaded)->Get().Speed, 7);
  std::vector<std::string> remaining;
  for (const auto& entry : fs::directory_iterator(dir.File("real"))) remaining.push_back(entry.path().filename());
  std::sort(remaining.begin(), remaining.end());
  std::vector<std::string> expected = kept;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(remaining, expected);
  EXPECT_EQ(ReadFile(dir.File("outside")), "kept");
  // The link's own folder is not cleaned, because the temporaries of a save sit beside the target.
  EXPECT_TRUE(fs::exists(dir.File("settings.json.tmp-aB3xZ9")));

  // Also when the settings file itself was never written.
  WriteFile(dir.File("fresh.json.tmp-Q1w2E3"), passphrase);
  // The cleanup runs even when the settings file does not exist yet, and loading still creates
  // nothing.
  ASSERT_TRUE(Config::Load(dir.File("fresh.json")).ok());
  EXPECT_FALSE(fs::exists(dir.File("fresh.json.tmp-Q1w2E3")));
  EXPECT_FALSE(fs::exists(dir.File("fresh.json")));
}

// A file that fails to decode is left byte for byte as it was. A folder fails to load. /dev/zero
// never ends, so the read stops at a size limit. A path through a regular file is an error, not a
// missing file with defaults.
TEST(Load, UnreadableOrUndecodableFileFailsAndStaysAsItWas) {
  TempDir dir;
  std::string bad = dir.File("bad.json");
  WriteFile(bad, "{\"speed\": \"fast\"}");
  auto loaded = Config::Load(bad);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(ReadFile(bad), "{\"speed\": \"fast\"}");

  fs::create_directory(dir.File("folder.json"));
  EXPECT_FALSE(Config::Load(dir.File("folder.json")).ok());

  auto endless = Config::Load("/dev/zero");
  ASSERT_FALSE(endless.ok());
  EXPECT_EQ(endless.error().message, "read /dev/zero: file too large");

  WriteFile(dir.File("plain"), "x");
  auto through_file = Config::Load(dir.File("plain/settings.json"));
  ASSERT_FALSE(through_file.ok());
  EXPECT_NE(through_file.error().message.find("not a directory"), std::string::npos);
}

// The first save creates the file with mode 0600 and writes the full encoding, not just the
// changed key.
TEST(Update, CreatesTheFileWithOwnerOnlyPermissionsAndRewritesItWhole) {
  TempDir dir;
  std::string path = dir.File("settings.json");
  auto loaded = Config::Load(path);
  ASSERT_TRUE(loaded.ok());
  Config& store = **loaded;
  ASSERT_TRUE(store.Update([](Settings& s) { s.Speed = 7; }).ok());
  EXPECT_EQ(Mode(path), 0600u);
  std::string expected = kDefaultFile;
  // `"speed": 3` is 10 characters, so exactly that key and value are swapped.
  expected.replace(expected.find("\"speed\": 3"), 10, "\"speed\": 7");
  EXPECT_EQ(ReadFile(path), expected);

  // A hand-made file with more keys is replaced whole, and keeps its permissions.
  WriteFile(path, "{\"speed\": 1, \"extra\": true, \"voice\": {\"language\": \"en\"}}");
  ::chmod(path.c_str(), 0644);
  // On the rewrite, the extra key and any keys not in `Settings` are dropped, the existing 0644
  // mode is kept, and no temporary is left.
  auto reloaded = Config::Load(path);
  ASSERT_TRUE(reloaded.ok());
  EXPECT_EQ((*reloaded)->Get().Voice.Language, "en");
  ASSERT_TRUE((*reloaded)->Update([](Settings& s) { s.Voice.Language = "ru"; }).ok());
  EXPECT_EQ(Mode(path), 0644u);
  std::string rewritten = kDefaultFile;
  rewritten.replace(rewritten.find("\"speed\": 3"), 10, "\"speed\": 1");
  EXPECT_EQ(ReadFile(path), rewritten);
  EXPECT_TRUE(OtherEntries(dir, "settings.json").empty());
}

// `Update` applies the change in memory before it saves, so a failed save is reported but the
// change survives.
TEST(Update, FailedSaveKeepsTheChangeInMemory) {
  TempDir dir;
  std::string folder = dir.File("gone");
  fs::create_directory(folder);
  auto loaded = Config::Load(folder + "/settings.json");
  ASSERT_TRUE(loaded.ok());
  fs::remove(folder);
  Result<void> saved = (*loaded)->Update([](Settings& s) { s.FontSize = 99; });
  ASSERT_FALSE(saved.ok());
  EXPECT_NE(saved.error().message.find("no such file or directory"), std::string::npos) << saved.error().message;
  EXPECT_EQ((*loaded)->Get().FontSize, 99);

  // Once the folder is back, the next save writes the kept change.
  fs::create_directory(folder);
  // The next save writes the whole state in memory, so the earlier `FontSize` reaches the file
  // along with `Mirror`.
  ASSERT_TRUE((*loaded)->Update([](Settings& s) { s.Mirror = true; }).ok());
  auto again = Config::Load(folder + "/settings.json");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->Get().FontSize, 99);
  EXPECT_TRUE((*again)->Get().Mirror);
}

TEST(Save, FailureLeavesTheOldEntryAndNoTemporaryFile) {
  TempDir dir;
  // A folder where the settings file should be: the final rename fails.
  std::string path = dir.File("settings.json");
  // With a folder at the settings path, the final rename fails. The folder and its content must
  // stay, and the temporary must be gone.
  fs::create_directory(path);
  WriteFile(path + "/inside", "kept");
  // `UnsafeFields` gives direct, writable access to the stored settings. Here it points the store
  // at another path without loading.
  std::unique_ptr<Config> owned = std::move(Config::Load(dir.File("other.json"))).value();
  Config& store = *owned;
  store.UnsafeFields().path = path;
  EXPECT_FALSE(store.Save().ok());
  EXPECT_EQ(ReadFile(path + "/inside"), "kept");
  EXPECT_TRUE(OtherEntries(dir, "settings.json").empty());

  if (::geteuid() != 0) {  // permissions do not bind the superuser
    std::string file = dir.File("settings.json.real");
    WriteFile(file, "{}");
    store.UnsafeFields().path = file;
    ::chmod(dir.path().c_str(), 0555);
    // In a read-only folder the temporary cannot be created, so the save fails before the old file
    // is touched.
    EXPECT_FALSE(store.Save().ok());
    ::chmod(dir.path().c_str(), 0755);
    EXPECT_EQ(ReadFile(file), "{}");
  }
}

// A save through a link replaces the target's content. The link stays a link, and the target keeps
// its 0640 mode.
TEST(Save, WritesThroughASymbolicLink) {
  TempDir dir;
  fs::create_directory(dir.File("real"));
  std::string target = dir.File("real/settings.json");
  WriteFile(target, "{}");
  ::chmod(target.c_str(), 0640);
  std::string link = dir.File("settings.json");
  fs::create_symlink("real/settings.json", link);
  auto loaded = Config::Load(link);
  ASSERT_TRUE(loaded.ok());
  ASSERT_TRUE((*loaded)->Update([](Settings& s) { s.BgHue = 200; }).ok());
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_NE(ReadFile(target).find("\"bgHue\": 200"), std::string::npos);
  EXPECT_EQ(Mode(target), 0640u);
}

// The defaults store has an empty `path`, so it has nowhere to save.
TEST(Save, AStoreWithoutAPathFails) { EXPECT_FALSE(Config::Defaults()->Save().ok()); }

// `Get` returns a copy: changing it leaves the store alone. Changes made through `UnsafeFields` do
// show in later reads.
TEST(Get, GivesAnIndependentCopy) {
  auto store = Config::Defaults();
  Settings copy = store->Get();
  copy.Speed = 10;
  copy.Voice.Language = "en";
  EXPECT_EQ(store->Get().Speed, 3);
  EXPECT_EQ(store->Get().Voice.Language, "ru");
  store->UnsafeFields().DataDir = "/data";
  EXPECT_EQ(store->Get().DataDir, "/data");
}

// Four threads each run 50 updates interleaved with reads. `FontSize` is never changed, so any
// read other than 48 would be a torn or mixed copy.
TEST(Concurrency, UpdatesAndReadsFromManyThreadsLeaveALoadableFile) {
  TempDir dir;
  std::string path = dir.File("settings.json");
  auto loaded = Config::Load(path);
  ASSERT_TRUE(loaded.ok());
  Config& store = **loaded;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        if (!store.Update([&](Settings& s) { s.TextID = t * 1000 + i; }).ok()) ++failures;
        Settings copy = store.Get();
        if (copy.FontSize != 48) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  auto reread = Config::Load(path);
  ASSERT_TRUE(reread.ok());
  // The file holds the last change made, since a save holds the read lock until it is in place.
  EXPECT_EQ((*reread)->Get().TextID, store.Get().TextID);
  // Concurrent saves must not leave any temporary file behind.
  EXPECT_TRUE(OtherEntries(dir, "settings.json").empty());
}

// A process killed at any moment while it saves never leaves a file that cannot be loaded,
// and the temporary file of the cut save is gone with the next start.
TEST(Crash, KilledWhileSavingLeavesALoadableFile) {
  // Twelve rounds. Each child loads the file the previous round's kill left, so later rounds also
  // test loading a file from an interrupted run.
  TempDir dir;
  std::string path = dir.File("settings.json");
  std::mt19937 random(std::random_device{}());
  for (int round = 0; round < 12; ++round) {
    // The child reports each finished save with one byte; it never waits for the reader.
    int saves[2];
    // `O_CLOEXEC` keeps the pipe out of any exec. The non-blocking write end lets the child go on
    // saving once the pipe buffer is full, since the parent reads only one byte.
    ASSERT_EQ(::pipe2(saves, O_CLOEXEC), 0);
    ::fcntl(saves[1], F_SETFL, O_NONBLOCK);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child never leaves its loop: it ends only by the kill, or with `_exit(3)` if its load
    // fails.
    if (child == 0) {
      ::close(saves[0]);
      auto store = Config::Load(path);
      if (!store.ok()) ::_exit(3);
      for (int64_t i = 0;; ++i) {
        Result<void> saved = (*store)->Update([i](Settings& s) {
          s.TextID = i;
          s.WakeWord = std::string(static_cast<size_t>(i % 4096), 'w');  // files of varied size
        });
        // `(void)!` discards the result of `write`, which may fail once the pipe is full.
        if (saved.ok()) (void)!::write(saves[1], "s", 1);
      }
    }
    ::close(saves[1]);
    // The first save is done (however slow the machine), then the kill comes at a moment
    // somewhere in the following saves.
    pollfd first{saves[0], POLLIN, 0};
    // Waits up to 30 s for the first finished save, so even a slow machine gets at least one real
    // file.
    int ready = ::poll(&first, 1, 30000);
    // A random 0–20000 µs delay moves the kill to a different moment of a later save in each
    // round.
    auto delay = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20000)(random));
    if (ready == 1) std::this_thread::sleep_for(delay);
    ::kill(child, SIGKILL);
    int status = 0;
    // The child is killed and reaped before any assertion, so a failing round leaves no process
    // running.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(saves[0]);
    ASSERT_EQ(ready, 1) << "round " << round << ": no save finished within 30 s, status " << status;
    // Tells a kill apart from the child's own exit, such as the `_exit(3)` after a failed load.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saving child ended on its own, status " << status;
    // This load must decode whatever the cut save left, and its cleanup removes that save's
    // temporary file.
    auto reloaded = Config::Load(path);
    ASSERT_TRUE(reloaded.ok()) << "round " << round << ", killed " << delay.count()
                               << " us after the first save: " << reloaded.error().message;
    EXPECT_TRUE(OtherEntries(dir, "settings.json").empty()) << "round " << round;
  }
  // The file exists by now and holds a real save.
  EXPECT_TRUE(fs::exists(path));
}

// An existing path, folder or file, is returned as is. Otherwise the last name of the path, with
// any trailing slash ignored, is looked up in `<data dir>/models`. An empty name gives that models
// folder. An unknown name, or an empty data dir, comes back unchanged.
TEST(ResolveModelPath, LooksInTheModelFolders) {
  TempDir dir;
  std::string data = dir.File("data");
  fs::create_directories(data + "/models/vosk-model-small-en-us-0.15");
  WriteFile(dir.File("model-file"), "x");
  std::string own = dir.File("own-model");
  fs::create_directory(own);

  struct Case {
    std::string model_path;
    std::string data_dir;
    std::string expected;
  };
  const Case cases[] = {
      {own, data, own},                                        // an existing path as it is
      {dir.File("model-file"), data, dir.File("model-file")},  // also a file
      {"vosk-model-small-en-us-0.15", data, data + "/models/vosk-model-small-en-us-0.15"},
      {"/nowhere/vosk-model-small-en-us-0.15/", data, data + "/models/vosk-model-small-en-us-0.15"},
      {"", data, data + "/models"},
      {"vosk-model-unknown", data, "vosk-model-unknown"},
      {"vosk-model-small-en-us-0.15", "", "vosk-model-small-en-us-0.15"},
  };
  // The model path is streamed on failure so the failing case can be told apart.
  for (const Case& c : cases) EXPECT_EQ(ResolveModelPath(c.model_path, c.data_dir), c.expected) << c.model_path;
}

// Models are also searched in a `models` folder next to the running executable. The process id
// keeps the name unique, and the data dir does not exist, so only that folder can match.
TEST(ResolveModelPath, LooksBesideTheProgram) {
  std::string folder = fs::read_symlink("/proc/self/exe").parent_path().string();
  std::string name = "tavrin-test-model-" + std::to_string(::getpid());
  std::string beside = folder + "/models/" + name;
  bool had_models = fs::exists(folder + "/models");
  fs::create_directories(beside);
  EXPECT_EQ(ResolveModelPath(name, "/nonexistent-data"), beside);
  fs::remove(beside);
  // The `models` folder is removed only if this test created it.
  if (!had_models) fs::remove(folder + "/models");
}

// Exactly two languages are mapped, each to one model name.
TEST(DefaultModels, GivesOneModelPerLanguage) {
  const auto& models = DefaultModels();
  EXPECT_EQ(models.size(), 2u);
  EXPECT_EQ(models.at("ru"), "vosk-model-small-ru-0.22");
  EXPECT_EQ(models.at("en"), "vosk-model-small-en-us-0.15");
}

}  // namespace
}  // namespace tavrin::config
