// The model manager against a local HTTP server serving archives made by the test.
#include <gtest/gtest.h>
#include <zip.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "http_fixture.h"
#include "log/log.h"
#include "models/manager.h"
#include "models/unpack.h"

namespace tavrin::models {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HttpServer;
using testing::Reply;

constexpr const char* kSmallRu = "vosk-model-small-ru-0.22";
constexpr const char* kSmallRuPath = "/mirror/vosk-models/resolve/main/ru/vosk-model-small-ru-0.22.zip?download=true";
constexpr const char* kLargeRuPath = "/site/vosk/models/vosk-model-ru-0.42.zip";

// Polls the condition until it holds (true) or a generous deadline has passed (false).
template <class Condition>
bool Eventually(Condition condition, std::chrono::milliseconds limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

struct Entry {
  std::string name;  // ending in "/" for a folder
  std::string content;
  // External attributes written into the entry, as the system that made the archive would:
  // that system's code and the attribute bits.
  std::optional<std::pair<zip_uint8_t, zip_uint32_t>> attributes = std::nullopt;
};

// A zip archive with the entries, stored uncompressed, as bytes.
std::string MakeArchive(const fs::path& folder, const std::vector<Entry>& entries) {
  fs::path path = folder / "made.zip";
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  EXPECT_NE(archive, nullptr);
  for (const auto& entry : entries) {
    if (entry.name.back() == '/') {
      zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_UTF_8);
      continue;
    }
    zip_source_t* source = zip_source_buffer(archive, entry.content.data(), entry.content.size(), 0);
    zip_int64_t index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    EXPECT_GE(index, 0) << entry.name;
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    if (entry.attributes) {
      EXPECT_EQ(zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, entry.attributes->first,
                                                 entry.attributes->second),
                0);
    }
  }
  EXPECT_EQ(zip_close(archive), 0);
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  fs::remove(path);
  return bytes.str();
}

std::vector<Entry> ModelEntries(const std::string& name, size_t payload = 1000) {
  return {{name + "/", ""},
          {name + "/conf/", ""},
          {name + "/conf/model.conf", "--sample-frequency=16000\n"},
          {name + "/am/final.mdl", std::string(payload, 'm')}};
}

Reply MakeReply(int status, std::string body, bool declare_length = true, long pause_after = -1,
                std::string location = "", std::vector<int> interim = {}) {
  Reply reply;
  reply.interim = std::move(interim);
  reply.status = status;
  reply.body = std::move(body);
  reply.declare_length = declare_length;
  reply.pause_after = pause_after;
  reply.location = std::move(location);
  return reply;
}

class Lines {
 public:
  Lines() { log::SetSinkForTesting(&Lines::Add, this); }
  ~Lines() { log::SetSinkForTesting(nullptr, nullptr); }
  std::vector<std::string> Get() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The lines once there are at least `count` of them (or the deadline passed): a download's
  // record is marked done just before its line is written.
  std::vector<std::string> WaitFor(size_t count) {
    Eventually([&] { return Get().size() >= count; });
    return Get();
  }

 private:
  static void Add(std::string_view line, void* self) {
    auto* lines = static_cast<Lines*>(self);
    std::lock_guard lock(lines->mu_);
    lines->lines_.emplace_back(line.size() > 20 ? line.substr(20) : line);
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tavrin-models-test-XXXXXX";
    root_ = mkdtemp(pattern);
    fs::create_directories(root_ / "tmp");
    fs::create_directories(root_ / "data");
    setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
    setenv("TAVRIN_MODEL_MIRROR_URL", (server_.Base() + "/mirror").c_str(), 1);
    setenv("TAVRIN_MODEL_SITE_URL", (server_.Base() + "/site/").c_str(), 1);
    manager_ = NewManager((root_ / "data").string());
    models_ = root_ / "data" / "models";
  }
  void TearDown() override {
    server_.Release();
    unsetenv("TMPDIR");
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  Status StatusOf(const std::string& name) {
    for (auto& status : manager_->List()) {
      if (status.Name == name) return status;
    }
    ADD_FAILURE() << name;
    return {};
  }

  // Polls the list until the predicate holds for the model.
  template <class Predicate>
  bool ListUntil(const std::string& name, Predicate predicate) {
    return Eventually([&] { return predicate(StatusOf(name)); });
  }

  // Waits until the download's temporary file holds `bytes` bytes: the manager itself has
  // received (and counted) them, not just the server sent them.
  bool ReceivedBytes(uintmax_t bytes) {
    return Eventually([&] {
      std::error_code error;
      for (fs::directory_iterator it(root_ / "tmp", error), end; !error && it != end; it.increment(error)) {
        if (it->path().filename().string().starts_with("vosk-") && fs::file_size(it->path(), error) == bytes) {
          return true;
        }
      }
      return false;
    });
  }

  bool NothingLeft(const std::string& name) {
    return !fs::exists(models_ / name) && fs::is_empty(root_ / "tmp") && fs::is_empty(models_);
  }

  fs::path root_;
  fs::path models_;
  HttpServer server_;
  std::unique_ptr<Manager> manager_;
};

TEST(Catalogue, BuildsAddressesFromTheTwoBases) {
  auto entries = Catalogue("https://mirror.example/owner", "https://site.example");
  ASSERT_EQ(entries.size(), 4u);
  const std::vector<std::vector<std::string>> expected = {
      {"vosk-model-small-ru-0.22", "ru", "45 MB",
       "https://mirror.example/owner/vosk-models/resolve/main/ru/vosk-model-small-ru-0.22.zip?download=true"},
      {"vosk-model-ru-0.42", "ru", "1.8 GB", "https://site.example/vosk/models/vosk-model-ru-0.42.zip"},
      {"vosk-model-small-en-us-0.15", "en", "40 MB",
       "https://mirror.example/owner/vosk-models/resolve/main/en/vosk-model-small-en-us-0.15.zip?download=true"},
      {"vosk-model-en-us-0.22", "en", "1.8 GB", "https://site.example/vosk/models/vosk-model-en-us-0.22.zip"},
  };
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ((std::vector<std::string>{entries[i].Name, entries[i].Lang, entries[i].Size, entries[i].url}),
              expected[i]);
  }
  unsetenv("TAVRIN_MODEL_MIRROR_URL");
  unsetenv("TAVRIN_MODEL_SITE_URL");
  EXPECT_TRUE(MirrorBaseURL().starts_with("https://"));
  EXPECT_EQ(SiteBaseURL(), "https://alphacephei.com");
}

TEST_F(ManagerTest, ListsTheCatalogueWithNothingPresent) {
  auto list = manager_->List();
  std::vector<std::string> names;
  for (const auto& status : list) {
    names.push_back(status.Name);
    EXPECT_FALSE(status.Downloaded || status.Downloading);
    EXPECT_EQ(status.Progress, 0);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"vosk-model-small-ru-0.22", "vosk-model-ru-0.42",
                                             "vosk-model-small-en-us-0.15", "vosk-model-en-us-0.22"}));
}

TEST_F(ManagerTest, DownloadsWithProgressAndInstallsTheModel) {
  Lines lines;
  std::string archive = MakeArchive(root_, ModelEntries(kSmallRu, 20000));
  if (archive.size() % 2 != 0) archive = MakeArchive(root_, ModelEntries(kSmallRu, 20001));
  ASSERT_EQ(archive.size() % 2, 0u) << "half the archive must be a whole number of bytes";
  server_.Serve(kSmallRuPath, MakeReply(200, archive, true, static_cast<long>(archive.size() / 2), ""));

  ASSERT_TRUE(manager_->Download(kSmallRu).ok());
  ASSERT_TRUE(server_.WaitUntilPaused());
  EXPECT_TRUE(ListUntil(kSmallRu, [](const Status& s) { return s.Downloading && s.Progress == 50; }));
  EXPECT_FALSE(StatusOf(kSmallRu).Downloaded);
  EXPECT_EQ(manager_->Download(kSmallRu).error().message, "download in progress");

  server_.Release();
  ASSERT_TRUE(manager_->WaitForDownload(kSmallRu, 10s));
  Status status = StatusOf(kSmallRu);
  EXPECT_TRUE(status.Downloaded);
  EXPECT_FALSE(status.Downloading);
  EXPECT_EQ(status.Progress, 0);
  EXPECT_GE(fs::file_size(models_ / kSmallRu / "am" / "final.mdl"), 20000u);
  EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
  EXPECT_EQ(std::distance(fs::directory_iterator(models_), fs::directory_iterator()), 1);  // no staging left
  EXPECT_EQ(lines.WaitFor(1), std::vector<std::string>{"models: downloaded vosk-model-small-ru-0.22"});
  EXPECT_EQ(manager_->Download(kSmallRu).error().message, "already downloaded");
}

TEST_F(ManagerTest, FollowsRedirectsAndCopesWithoutADeclaredLength) {
  std::string archive = MakeArchive(root_, ModelEntries("vosk-model-ru-0.42"));
  // The bodies of the redirects are not the archive's.
  server_.Serve(kLargeRuPath, MakeReply(302, "moved", true, -1, "/elsewhere/one"));
  server_.Serve("/elsewhere/one", MakeReply(301, "", true, -1, server_.Base() + "/elsewhere/two"));
  server_.Serve("/elsewhere/two", MakeReply(200, archive, false, 100, ""));

  ASSERT_TRUE(manager_->Download("vosk-model-ru-0.42").ok());
  ASSERT_TRUE(server_.WaitUntilPaused());
  ASSERT_TRUE(ReceivedBytes(100));
  Status during = StatusOf("vosk-model-ru-0.42");
  EXPECT_TRUE(during.Downloading);
  EXPECT_EQ(during.Progress, 0);
  server_.Release();
  ASSERT_TRUE(manager_->WaitForDownload("vosk-model-ru-0.42", 10s));
  EXPECT_TRUE(StatusOf("vosk-model-ru-0.42").Downloaded);
}

TEST_F(ManagerTest, FailedDownloadsLeaveNothingBehind) {
  struct Case {
    const char* what;
    Reply reply;
    std::string logged;
  };
  std::string no_folder = MakeArchive(root_, {{"other-name/conf/model.conf", "x"}});
  std::string damaged = MakeArchive(root_, ModelEntries(kSmallRu, 5000));
  damaged[damaged.find(std::string(5000, 'm')) + 2500] = 'X';  // the stored entry's bytes no longer match its CRC
  const Case cases[] = {
      {"404", MakeReply(404, "missing", true, -1, ""), "models: download vosk-model-small-ru-0.22 failed: HTTP 404"},
      {"500 with no body", MakeReply(500, "", true, -1, ""), "models: download vosk-model-small-ru-0.22 failed: HTTP 500"},
      // Only the final reply's status counts.
      {"100 Continue, then 404", MakeReply(404, "missing", true, -1, "", {100}),
       "models: download vosk-model-small-ru-0.22 failed: HTTP 404"},
      {"302 without a Location, with a body", MakeReply(302, "moved somewhere", true, -1, ""),
       "models: download vosk-model-small-ru-0.22 failed: HTTP 302"},
      {"302 without a Location or a body", MakeReply(302, "", true, -1, ""),
       "models: download vosk-model-small-ru-0.22 failed: HTTP 302"},
      {"304", MakeReply(304, "", true, -1, ""), "models: download vosk-model-small-ru-0.22 failed: HTTP 304"},
      {"not an archive", MakeReply(200, "this is not a zip file", true, -1, ""),
       "models: download vosk-model-small-ru-0.22 failed: open archive: "},
      {"no model folder", MakeReply(200, no_folder, true, -1, ""),
       "models: download vosk-model-small-ru-0.22 failed: archive holds no folder vosk-model-small-ru-0.22/"},
      {"damaged entry", MakeReply(200, damaged, true, -1, ""), "models: download vosk-model-small-ru-0.22 failed: read "},
  };
  for (const auto& c : cases) {
    Lines lines;
    server_.Serve(kSmallRuPath, c.reply);
    ASSERT_TRUE(manager_->Download(kSmallRu).ok()) << c.what;
    ASSERT_TRUE(manager_->WaitForDownload(kSmallRu, 10s)) << c.what;
    auto logged = lines.WaitFor(1);
    ASSERT_EQ(logged.size(), 1u) << c.what;
    EXPECT_TRUE(logged[0].starts_with(c.logged)) << c.what << ": " << logged[0];
    if (c.logged.find("HTTP ") != std::string::npos) {
      EXPECT_EQ(logged[0], c.logged) << c.what;
    }
    EXPECT_TRUE(NothingLeft(kSmallRu)) << c.what;
    Status status = StatusOf(kSmallRu);
    EXPECT_FALSE(status.Downloaded || status.Downloading) << c.what;
  }
}

// Memory running out on the download's thread (stood in for by a throw while unpacking)
// fails the download like any other failure, instead of ending the process.
TEST_F(ManagerTest, MemoryRunningOutFailsTheDownloadAndLeavesNothingBehind) {
  Lines lines;
  Manager::TestHooks hooks;
  hooks.before_entry = [](const std::string&) { throw std::bad_alloc(); };
  manager_->SetHooksForTesting(hooks);
  server_.Serve(kSmallRuPath, MakeReply(200, MakeArchive(root_, ModelEntries(kSmallRu)), true, -1, ""));
  ASSERT_TRUE(manager_->Download(kSmallRu).ok());
  ASSERT_TRUE(manager_->WaitForDownload(kSmallRu, 10s));
  EXPECT_EQ(lines.WaitFor(1),
            std::vector<std::string>{"models: download vosk-model-small-ru-0.22 failed: out of memory"});
  EXPECT_TRUE(NothingLeft(kSmallRu));
  Status status = StatusOf(kSmallRu);
  EXPECT_FALSE(status.Downloaded || status.Downloading);
}

TEST_F(ManagerTest, InterimRepliesBeforeTheArchiveAreSkipped) {
  Lines lines;
  server_.Serve(kSmallRuPath, MakeReply(200, MakeArchive(root_, ModelEntries(kSmallRu)), true, -1, "", {100, 102}));
  ASSERT_TRUE(manager_->Download(kSmallRu).ok());
  ASSERT_TRUE(manager_->WaitForDownload(kSmallRu, 10s));
  EXPECT_EQ(lines.WaitFor(1), std::vector<std::string>{"models: downloaded vosk-model-small-ru-0.22"});
  EXPECT_TRUE(StatusOf(kSmallRu).Downloaded);
}

TEST_F(ManagerTest, ARemovedModelsFolderIsMadeAgain) {
  std::string archive = MakeArchive(root_, ModelEntries(kSmallRu));
  fs::remove_all(root_ / "data");  // the models folder and its parent
  server_.Serve(kSmallRuPath, MakeReply(200, archive, true, -1, ""));
  ASSERT_TRUE(manager_->Download(kSmallRu).ok());
  ASSERT_TRUE(manager_->WaitForDownload(kSmallRu, 10s));
  EXPECT_TRUE(StatusOf(kSmallRu).Downloaded);
  EXPECT_EQ(fs::status(models_).permissions(), fs::perms(0755));

  // Also when it goes while the archive is on its way.
  server_.Serve(kLargeRuPath,
                MakeReply(200, MakeArchive(root_, ModelEntries("vosk-model-ru-0.42")), true, 10, ""));
  ASSERT_TRUE(manager_->Download("vosk-model-ru-0.42").ok());
  ASSERT_TRUE(server_.WaitUntilPaused());
  fs::remove_all(models_);
  server_.Release();
  ASSERT_TRUE(manager_->WaitForDownload("vosk-model-ru-0.42", 10s));
  EXPECT_TRUE(StatusOf("vosk-model-ru-0.42").Downloaded);
}

// The descriptors a download opens itself, its connection and its temporary file, are
// close-on-exec, so the tools the server starts meanwhile never inherit them.
TEST_F(ManagerTest, ADownloadsDescriptorsAreNotInherited) {
  // Each open descriptor with what it refers to (a number can be used again for another).
  auto descriptors = [] {
    std::map<int, std::string> open;
    for (const auto& item : fs::directory_iterator("/proc/self/fd")) {
      std::error_code error;
      open[std::stoi(item.path().filename())] = fs::read_symlink(item.path(), error).string();
    }
    return open;
  };
  // "socket:[<inode>]" for every TCP socket of the machine.
  auto tcp_sockets = [] {
    std::vector<std::string> sockets;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
      std::ifstream in(table);
      std::string line;
      std::getline(in, line);  // the column names
      while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string field;
        for (int column = 0; column < 10 && fields >> field; ++column) {
        }
        sockets.push_back("socket:[" + field + "]");
      }
    }
    return sockets;
  };
  std::map<int, std::string> before = descriptors();
  server_.Serve(kSmallRuPath, MakeReply(200, MakeArchive(root_, ModelEntries(kSmallRu)), true, 100, ""));
  ASSERT_TRUE(manager_->Download(kSmallRu).ok());
  ASSERT_TRUE(server_.WaitUntilPaused());
  ASSERT_TRUE(ReceivedBytes(100));
  std::vector<std::string> sockets = tcp_sockets();
  int temporary_files = 0;
  int connections = 0;
  for (const auto& [fd, target] : descriptors()) {
    if (before.contains(fd) && before[fd] == target) continue;
    bool temporary = target.starts_with((root_ / "tmp" / "vosk-").string());
    bool connection = std::find(sockets.begin(), sockets.end(), target) != sockets.end();
    if (!temporary && !connection) continue;  // the listing's own, or the HTTP library's inner ones
    temporary_files += temporary;
    connections += connection;  // the test server's end is counted too
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd << " -> " << target;
  }
  EXPECT_EQ(temporary_files, 1);
  EXPECT_GE(connections, 2);
  server_.Release();
  ASSERT_TRUE(manager_->WaitForDownload(kSmallRu, 10s));
  EXPECT_TRUE(StatusOf(kSmallRu).Downloaded);
}

TEST_F(ManagerTest, CancelDuringTheTransferOrAfterTheLastByte) {
  std::string archive = MakeArchive(root_, ModelEntries(kSmallRu, 20000));
  struct Case {
    const char* what;
    Reply reply;
  };
  const Case cases[] = {
      {"mid-transfer", MakeReply(200, archive, true, 1000)},
      // Without a declared length the reply ends with the close: every byte is there, but
      // the transfer has not ended.
      {"after the last byte", MakeReply(200, archive, false, static_cast<long>(archive.size()))},
  };
  for (const auto& c : cases) {
    Lines lines;
    server_.Serve(kSmallRuPath, c.reply);
    ASSERT_TRUE(manager_->Download(kSmallRu).ok());
    ASSERT_TRUE(server_.WaitUntilPaused()) << c.what;
    ASSERT_TRUE(ReceivedBytes(static_cast<uintmax_t>(c.reply.pause_after))) << c.what;
    ASSERT_TRUE(manager_->Cancel(kSmallRu).ok()) << c.what;
    // Until the task has ended, the download still counts as running.
    EXPECT_EQ(manager_->Download(kSmallRu).error().message, "download in progress") << c.what;
    ASSERT_TRUE(manager_->WaitForDownload(kSmallRu, 10s)) << c.what;
    // Gone as soon as the download counts as ended, so a new download's folder is never
    // removed by the old one.
    EXPECT_TRUE(NothingLeft(kSmallRu)) << c.what;
    EXPECT_EQ(lines.WaitFor(1), std::vector<std::string>{"models: download vosk-model-small-ru-0.22 cancelled"}) << c.what;
    EXPECT_EQ(manager_->Cancel(kSmallRu).error().message, "no active download");
    server_.Release();
  }
}

TEST_F(ManagerTest, RefusalsChangeNothing) {
  EXPECT_EQ(manager_->Download("vosk-model-de-0.1").error().message, "unknown model: vosk-model-de-0.1");
  EXPECT_EQ(manager_->Cancel(kSmallRu).error().message, "no active download");
  EXPECT_EQ(manager_->Delete(kSmallRu).error().message, "model not found");

  // A folder with only the older marker file counts as present.
  fs::create_directories(models_ / "vosk-model-small-en-us-0.15" / "conf");
  std::ofstream(models_ / "vosk-model-small-en-us-0.15" / "conf" / "mfcc.conf") << "x";
  EXPECT_TRUE(StatusOf("vosk-model-small-en-us-0.15").Downloaded);
  EXPECT_EQ(manager_->Download("vosk-model-small-en-us-0.15").error().message, "already downloaded");

  // Names outside the catalogue never reach the file system.
  fs::create_directories(root_ / "data" / "keep");
  for (const char* name : {"..", "../keep", "../models", "vosk-model-small-en-us-0.15/conf", "", "/tmp"}) {
    EXPECT_EQ(manager_->Delete(name).error().message, "model not found") << name;
  }
  EXPECT_TRUE(fs::exists(root_ / "data" / "keep"));
  EXPECT_TRUE(fs::exists(models_ / "vosk-model-small-en-us-0.15" / "conf" / "mfcc.conf"));

  EXPECT_TRUE(manager_->Delete("vosk-model-small-en-us-0.15").ok());
  EXPECT_FALSE(fs::exists(models_ / "vosk-model-small-en-us-0.15"));
  EXPECT_FALSE(StatusOf("vosk-model-small-en-us-0.15").Downloaded);
}

TEST_F(ManagerTest, EntriesThatClimbOutAreSkipped) {
  fs::path outside = root_ / "outside-absolute.txt";
  std::vector<Entry> entries = ModelEntries(kSmallRu);
  entries.push_back({"../escaped.txt", "no"});
  entries.push_back({std::string(kSmallRu) + "/../../escaped-too.txt", "no"});
  entries.push_back({std::string(kSmallRu) + "/../../../data-escape.txt", "no"});
  entries.push_back({outside.string(), "no"});
  entries.push_back({std::string(kSmallRu) + "/./inner/../kept.txt", "yes"});
  server_.Serve(kSmallRuPath, MakeReply(200, MakeArchive(root_, entries), true, -1, ""));
  ASSERT_TRUE(manager_->Download(kSmallRu).ok());
  ASSERT_TRUE(manager_->WaitForDownload(kSmallRu, 10s));
  EXPECT_TRUE(StatusOf(kSmallRu).Downloaded);
  EXPECT_TRUE(fs::exists(models_ / kSmallRu / "kept.txt"));
  for (const fs::path& escaped : {models_ / "escaped.txt", models_ / "escaped-too.txt", root_ / "data" / "escaped.txt",
                                   root_ / "data" / "escaped-too.txt", root_ / "data-escape.txt", outside}) {
    EXPECT_FALSE(fs::exists(escaped)) << escaped;
  }
}

// Archivers mark folders by their attributes alone, with no "/" at the end of the name.
TEST_F(ManagerTest, EntriesMarkedAsFoldersByTheirAttributesBecomeFolders) {
  constexpr zip_uint32_t kUnixFolder = (S_IFDIR | 0755u) << 16;
  constexpr zip_uint32_t kUnixFile = (S_IFREG | 0644u) << 16;
  struct Case {
    const char* what;
    std::pair<zip_uint8_t, zip_uint32_t> attributes;
    bool folder;
  };
  const Case cases[] = {
      {"Unix folder mode", {ZIP_OPSYS_UNIX, kUnixFolder}, true},
      {"macOS folder mode", {ZIP_OPSYS_OS_X, kUnixFolder}, true},
      {"MS-DOS directory bit", {ZIP_OPSYS_DOS, 0x10}, true},
      {"NTFS directory bit", {ZIP_OPSYS_WINDOWS_NTFS, 0x10 | 0x20}, true},
      {"VFAT directory bit", {ZIP_OPSYS_VFAT, 0x10}, true},
      {"Unix file mode", {ZIP_OPSYS_UNIX, kUnixFile}, false},
      {"Unix file mode with the MS-DOS directory bit", {ZIP_OPSYS_UNIX, kUnixFile | 0x10}, false},
      {"MS-DOS archive bit", {ZIP_OPSYS_DOS, 0x20}, false},
      {"Unix folder mode from another system", {ZIP_OPSYS_AMIGA, kUnixFolder}, false},
  };
  for (const Case& c : cases) {
    fs::path destination = root_ / "unpacked";
    fs::remove_all(destination);
    fs::create_directories(destination);
    std::vector<Entry> entries = {{"model/", ""},
                                  {"model/marked", "", c.attributes},
                                  {"model/plain.txt", "text", std::make_pair(ZIP_OPSYS_UNIX, kUnixFile)}};
    if (c.folder) entries.push_back({"model/marked/inside.conf", "inner"});
    fs::path archive = root_ / "attributes.zip";
    std::ofstream(archive, std::ios::binary) << MakeArchive(root_, entries);

    Result<void> extracted = extractZip(archive.string(), destination.string());
    ASSERT_TRUE(extracted.ok()) << c.what << ": " << extracted.error().message;
    EXPECT_EQ(fs::is_directory(destination / "model" / "marked"), c.folder) << c.what;
    EXPECT_EQ(fs::is_regular_file(destination / "model" / "marked"), !c.folder) << c.what;
    EXPECT_TRUE(fs::is_regular_file(destination / "model" / "plain.txt")) << c.what;
    if (c.folder) {
      EXPECT_TRUE(fs::is_regular_file(destination / "model" / "marked" / "inside.conf")) << c.what;
    }
  }
}

// The archive as some archivers write it: the folders without a trailing "/", their Unix
// mode saying what they are.
TEST_F(ManagerTest, DownloadsAModelWhoseFoldersAreMarkedOnlyByTheirMode) {
  Lines lines;
  const std::pair<zip_uint8_t, zip_uint32_t> folder{ZIP_OPSYS_UNIX, (S_IFDIR | 0755u) << 16};
  std::vector<Entry> entries = {{kSmallRu, "", folder},
                                {std::string(kSmallRu) + "/conf", "", folder},
                                {std::string(kSmallRu) + "/conf/model.conf", "--sample-frequency=16000\n"},
                                {std::string(kSmallRu) + "/am", "", folder},
                                {std::string(kSmallRu) + "/am/final.mdl", std::string(1000, 'm')}};
  server_.Serve(kSmallRuPath, MakeReply(200, MakeArchive(root_, entries), true, -1, ""));
  ASSERT_TRUE(manager_->Download(kSmallRu).ok());
  ASSERT_TRUE(manager_->WaitForDownload(kSmallRu, 10s));
  EXPECT_EQ(lines.WaitFor(1), std::vector<std::string>{"models: downloaded vosk-model-small-ru-0.22"});
  EXPECT_TRUE(StatusOf(kSmallRu).Downloaded);
  EXPECT_TRUE(fs::is_regular_file(models_ / kSmallRu / "conf" / "model.conf"));
  EXPECT_EQ(fs::file_size(models_ / kSmallRu / "am" / "final.mdl"), 1000u);
}

TEST_F(ManagerTest, AnInterruptedExtractionNeverCountsAsDownloaded) {
  // What a crash in the middle of unpacking leaves: a staging folder holding a model that
  // already has its marker file.
  fs::path staging = models_ / (std::string(kStagingPrefix) + kSmallRu + "-a1b2c3");
  fs::create_directories(staging / kSmallRu / "conf");
  std::ofstream(staging / kSmallRu / "conf" / "model.conf") << "x";
  // And an older broken attempt in place, without a marker file.
  fs::create_directories(models_ / kSmallRu / "am");
  std::ofstream(models_ / kSmallRu / "am" / "stale.bin") << "old";
  EXPECT_FALSE(StatusOf(kSmallRu).Downloaded);

  manager_ = NewManager((root_ / "data").string());
  EXPECT_TRUE(Eventually([&] { return !fs::exists(staging); }));
  EXPECT_FALSE(StatusOf(kSmallRu).Downloaded);

  // A new download replaces the broken folder.
  server_.Serve(kSmallRuPath, MakeReply(200, MakeArchive(root_, ModelEntries(kSmallRu)), true, -1, ""));
  ASSERT_TRUE(manager_->Download(kSmallRu).ok());
  ASSERT_TRUE(manager_->WaitForDownload(kSmallRu, 10s));
  EXPECT_TRUE(StatusOf(kSmallRu).Downloaded);
  EXPECT_TRUE(fs::exists(models_ / kSmallRu / "am" / "final.mdl"));
  EXPECT_FALSE(fs::exists(models_ / kSmallRu / "am" / "stale.bin"));
}

TEST_F(ManagerTest, DownloadsOfDifferentModelsRunSideBySide) {
  std::string ru = MakeArchive(root_, ModelEntries(kSmallRu));
  std::string en = MakeArchive(root_, ModelEntries("vosk-model-small-en-us-0.15"));
  server_.Serve(kSmallRuPath, MakeReply(200, ru, true, 10, ""));
  server_.Serve("/mirror/vosk-models/resolve/main/en/vosk-model-small-en-us-0.15.zip?download=true",
                MakeReply(200, en, true, 10, ""));
  ASSERT_TRUE(manager_->Download(kSmallRu).ok());
  ASSERT_TRUE(manager_->Download("vosk-model-small-en-us-0.15").ok());
  // Both replies wait half-sent at the same time.
  ASSERT_TRUE(server_.WaitUntilPaused(2));
  EXPECT_TRUE(ListUntil("vosk-model-small-en-us-0.15", [](const Status& s) { return s.Progress > 0; }));
  EXPECT_TRUE(ListUntil(kSmallRu, [](const Status& s) { return s.Progress > 0; }));
  server_.Release();
  ASSERT_TRUE(manager_->WaitForDownload(kSmallRu, 10s));
  ASSERT_TRUE(manager_->WaitForDownload("vosk-model-small-en-us-0.15", 10s));
  EXPECT_TRUE(StatusOf(kSmallRu).Downloaded);
  EXPECT_TRUE(StatusOf("vosk-model-small-en-us-0.15").Downloaded);
}

// A models folder that cannot be made again fails the download before anything is
// fetched, with the folder that could not be made and the system's reason.
TEST_F(ManagerTest, ADownloadWhoseModelsFolderCannotBeMadeSaysWhy) {
  struct Case {
    const char* what;
    fs::path blocked;  // made a plain file
    fs::path named;    // the folder the error names
    fs::perms data_mode = fs::perms(0755);
  };
  const fs::path data = root_ / "data";
  const Case cases[] = {
      {"a file in place of the models folder", models_, models_},
      {"a file in place of the data folder", data, data},
      {"a data folder without write permission", {}, models_, fs::perms(0555)},
  };
  for (const Case& c : cases) {
    // Permissions do not hold back root.
    if (c.data_mode != fs::perms(0755) && ::geteuid() == 0) continue;
    Lines lines;
    fs::remove_all(data);
    if (!c.blocked.empty()) {
      fs::create_directories(c.blocked.parent_path());
      std::ofstream(c.blocked) << "x";
    } else {
      fs::create_directories(data);
      fs::permissions(data, c.data_mode, fs::perm_options::replace);
    }
    ASSERT_TRUE(manager_->Download(kSmallRu).ok()) << c.what;
    ASSERT_TRUE(manager_->WaitForDownload(kSmallRu, 10s)) << c.what;
    std::string why = c.data_mode != fs::perms(0755) ? "permission denied" : "not a directory";
    EXPECT_EQ(lines.WaitFor(1),
              std::vector<std::string>{"models: download vosk-model-small-ru-0.22 failed: mkdir " + c.named.string() +
                                       ": " + why})
        << c.what;
    fs::permissions(data, fs::perms(0755), fs::perm_options::replace);
  }
  EXPECT_EQ(server_.Requests(), 0);
}

// Holds a download's unpacking at an entry, on the download's thread, until released (or
// a generous deadline passed, so that a manager that waits for it fails the test instead
// of hanging it).
class UnpackGate {
 public:
  void Hold() {
    std::unique_lock lock(mu_);
    holding_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, 20s, [&] { return released_; });
    holding_ = false;
  }
  bool WaitUntilHeld() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 20s, [&] { return holding_; });
  }
  bool Holding() {
    std::lock_guard lock(mu_);
    return holding_;
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool holding_ = false;
  bool released_ = false;
};

// The manager's end (Close, or the destructor that runs it) waits for no download: one
// held in its unpacking and one held in its transfer. The transfer's temporary file goes at
// once; the unpacking stops at its next entry once let go, and nothing is left.
TEST_F(ManagerTest, TheManagersEndReturnsAtOnceAndLeavesNothing) {
  enum class End { Close, Destruction };
  for (End end : {End::Close, End::Destruction}) {
    const char* what = end == End::Close ? "Close" : "destruction";
    Lines lines;
    if (!manager_) manager_ = NewManager((root_ / "data").string());
    auto gate = std::make_shared<UnpackGate>();
    auto held = std::make_shared<std::atomic<bool>>(false);
    Manager::TestHooks hooks;
    hooks.before_entry = [gate, held](const std::string& entry) {
      if (entry.starts_with(kSmallRu) && !held->exchange(true)) gate->Hold();
    };
    manager_->SetHooksForTesting(hooks);
    server_.Serve(kSmallRuPath, MakeReply(200, MakeArchive(root_, ModelEntries(kSmallRu, 20000))));
    server_.Serve(kLargeRuPath, MakeReply(200, MakeArchive(root_, ModelEntries("vosk-model-ru-0.42", 20000)), true, 1000));
    ASSERT_TRUE(manager_->Download(kSmallRu).ok()) << what;
    ASSERT_TRUE(manager_->Download("vosk-model-ru-0.42").ok()) << what;
    ASSERT_TRUE(gate->WaitUntilHeld()) << what;
    ASSERT_TRUE(server_.WaitUntilPaused()) << what;
    ASSERT_TRUE(ReceivedBytes(1000)) << what;

    if (end == End::Close) {
      manager_->Close();
      manager_->Close();  // again: nothing
      EXPECT_EQ(manager_->Download("vosk-model-small-en-us-0.15").error().message, "model manager closed") << what;
      // The stop can tell that a download is still at work.
      EXPECT_FALSE(manager_->Idle()) << what;
    } else {
      manager_.reset();
    }
    // Returned while the unpacking is still held, and the temporary files are gone already.
    EXPECT_TRUE(gate->Holding()) << what;
    EXPECT_TRUE(fs::is_empty(root_ / "tmp")) << what;

    gate->Release();
    std::vector<std::string> logged = lines.WaitFor(2);
    std::sort(logged.begin(), logged.end());
    EXPECT_EQ(logged, (std::vector<std::string>{"models: download vosk-model-ru-0.42 cancelled",
                                                "models: download vosk-model-small-ru-0.22 cancelled"}))
        << what;
    EXPECT_TRUE(NothingLeft(kSmallRu)) << what;
    EXPECT_TRUE(NothingLeft("vosk-model-ru-0.42")) << what;
    if (manager_) {
      EXPECT_TRUE(manager_->Idle()) << what;
    }
    server_.Release();
    manager_.reset();
  }
}

// What a stop in the middle of unpacking leaves: staging folders, one holding a model
// whose marker file is written already.
std::vector<fs::path> MakeLeftovers(const fs::path& models) {
  std::vector<fs::path> leftovers = {models / (std::string(kStagingPrefix) + kSmallRu + "-a1b2c3"),
                                     models / (std::string(kStagingPrefix) + "vosk-model-ru-0.42-d4e5f6")};
  for (const fs::path& leftover : leftovers) {
    fs::create_directories(leftover / kSmallRu / "conf");
    std::ofstream(leftover / kSmallRu / "conf" / "model.conf") << "x";
    for (int i = 0; i < 50; ++i) std::ofstream(leftover / kSmallRu / ("file-" + std::to_string(i))) << i;
  }
  return leftovers;
}

bool AllExist(const std::vector<fs::path>& paths) {
  return std::all_of(paths.begin(), paths.end(), [](const fs::path& path) { return fs::exists(path); });
}

bool NoneExists(const std::vector<fs::path>& paths) {
  return std::none_of(paths.begin(), paths.end(), [](const fs::path& path) { return fs::exists(path); });
}

// The staging folders left by an earlier run go on a thread of their own: the manager is
// made while their removal is held, nothing lists them meanwhile, a download of the same
// model runs beside them, the manager's end does not wait for them, and the removal takes
// only them, never the staging folder of a download started meanwhile.
TEST_F(ManagerTest, LeftoverStagingFoldersGoWithoutHoldingUpTheStart) {
  Lines lines;
  std::vector<fs::path> leftovers = MakeLeftovers(models_);
  fs::create_directories(models_ / "keep");
  auto removal = std::make_shared<UnpackGate>();
  auto unpacking = std::make_shared<UnpackGate>();
  Manager::TestHooks hooks;
  hooks.before_staging_removal = [removal](const std::string&) { removal->Hold(); };
  hooks.before_entry = [unpacking](const std::string&) {
    if (!unpacking->Holding()) unpacking->Hold();
  };
  // Had the construction waited for the removal, the gate would have run out and the
  // folders would be gone.
  manager_ = std::make_unique<Manager>((root_ / "data").string(), hooks);
  ASSERT_TRUE(removal->WaitUntilHeld());
  EXPECT_TRUE(AllExist(leftovers));
  Status listed = StatusOf(kSmallRu);
  EXPECT_FALSE(listed.Downloaded || listed.Downloading);

  server_.Serve(kSmallRuPath, MakeReply(200, MakeArchive(root_, ModelEntries(kSmallRu))));
  ASSERT_TRUE(manager_->Download(kSmallRu).ok());
  ASSERT_TRUE(unpacking->WaitUntilHeld());
  auto staging_folders = [&] {
    return std::count_if(fs::directory_iterator(models_), fs::directory_iterator(),
                         [](const fs::directory_entry& item) {
                           return item.path().filename().string().starts_with(kStagingPrefix);
                         });
  };
  EXPECT_EQ(staging_folders(), 3);
  removal->Release();
  EXPECT_TRUE(Eventually([&] { return NoneExists(leftovers); }));
  // The download's own staging folder is still there, and the download ends well.
  EXPECT_EQ(staging_folders(), 1);
  unpacking->Release();
  ASSERT_TRUE(manager_->WaitForDownload(kSmallRu, 10s));
  EXPECT_EQ(lines.WaitFor(1), std::vector<std::string>{"models: downloaded vosk-model-small-ru-0.22"});
  EXPECT_TRUE(StatusOf(kSmallRu).Downloaded);
  EXPECT_TRUE(fs::exists(models_ / "keep"));

  // The manager's end, with the removal held again.
  leftovers = MakeLeftovers(models_);
  auto held_again = std::make_shared<UnpackGate>();
  Manager::TestHooks again;
  again.before_staging_removal = [held_again](const std::string&) { held_again->Hold(); };
  manager_ = std::make_unique<Manager>((root_ / "data").string(), again);
  ASSERT_TRUE(held_again->WaitUntilHeld());
  manager_.reset();
  EXPECT_TRUE(held_again->Holding());
  held_again->Release();
  EXPECT_TRUE(Eventually([&] { return NoneExists(leftovers); }));
  EXPECT_TRUE(fs::exists(models_ / kSmallRu / "conf" / "model.conf"));
}

// With no thread to spare, the leftovers are removed before the construction returns.
TEST_F(ManagerTest, LeftoverStagingFoldersGoAtOnceWhenNoThreadCanBeStarted) {
  std::vector<fs::path> leftovers = MakeLeftovers(models_);
  Manager::TestHooks hooks;
  hooks.start_thread = [](std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  manager_ = std::make_unique<Manager>((root_ / "data").string(), hooks);
  EXPECT_TRUE(NoneExists(leftovers));
  EXPECT_TRUE(fs::is_empty(models_));
}

// A cancel by the user while the archive is unpacked keeps having no effect.
TEST_F(ManagerTest, ACancelDuringTheUnpackingHasNoEffect) {
  Lines lines;
  auto gate = std::make_shared<UnpackGate>();
  auto held = std::make_shared<std::atomic<bool>>(false);
  Manager::TestHooks hooks;
  hooks.before_entry = [gate, held](const std::string&) {
    if (!held->exchange(true)) gate->Hold();
  };
  manager_->SetHooksForTesting(hooks);
  server_.Serve(kSmallRuPath, MakeReply(200, MakeArchive(root_, ModelEntries(kSmallRu))));
  ASSERT_TRUE(manager_->Download(kSmallRu).ok());
  ASSERT_TRUE(gate->WaitUntilHeld());
  ASSERT_TRUE(manager_->Cancel(kSmallRu).ok());
  gate->Release();
  ASSERT_TRUE(manager_->WaitForDownload(kSmallRu, 10s));
  EXPECT_EQ(lines.WaitFor(1), std::vector<std::string>{"models: downloaded vosk-model-small-ru-0.22"});
  EXPECT_TRUE(StatusOf(kSmallRu).Downloaded);
  EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
}

// When no thread can be started, however that fails, the download is refused and nothing
// of it is left: the model is not listed as downloading, there is nothing to cancel, and a
// later download runs.
TEST_F(ManagerTest, ADownloadWhoseThreadCannotStartIsRefusedAndLeavesNothing) {
  const std::pair<std::function<void()>, std::string> failures[] = {
      {[] { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); },
       "start download: Resource temporarily unavailable"},
      {[] { throw std::bad_alloc(); }, "start download: out of memory"},
      {[] { throw std::runtime_error("no thread"); }, "start download: no thread"},
      {[] { throw 1; }, "start download: failed"},
  };
  for (const auto& [fail, message] : failures) {
    SCOPED_TRACE(message);
    Lines lines;
    Manager::TestHooks hooks;
    hooks.start_thread = [fail](std::function<void()>) { fail(); };
    manager_->SetHooksForTesting(hooks);
    Result<void> refused = manager_->Download(kSmallRu);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, message);
    EXPECT_EQ(lines.Get(), std::vector<std::string>{"models: download vosk-model-small-ru-0.22 failed: " + message});
    Status status = StatusOf(kSmallRu);
    EXPECT_FALSE(status.Downloading || status.Downloaded);
    EXPECT_EQ(manager_->Cancel(kSmallRu).error().message, "no active download");
    EXPECT_FALSE(manager_->WaitForDownload(kSmallRu, 0ms));
    EXPECT_EQ(server_.Requests(), 0);
    EXPECT_TRUE(NothingLeft(kSmallRu));
  }

  manager_->SetHooksForTesting({});
  server_.Serve(kSmallRuPath, MakeReply(200, MakeArchive(root_, ModelEntries(kSmallRu))));
  ASSERT_TRUE(manager_->Download(kSmallRu).ok());
  ASSERT_TRUE(manager_->WaitForDownload(kSmallRu, 10s));
  EXPECT_TRUE(StatusOf(kSmallRu).Downloaded);
}

// Sets the process's file-creation mask for a scope.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : previous_(::umask(mask)) {}
  ~UmaskScope() { ::umask(previous_); }

 private:
  mode_t previous_;
};

mode_t ModeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Every folder the manager makes gets mode 0755 under the file-creation mask: the data and
// models folders, the staging folder, and the model's folders, whether the archive names
// them or only the files in them.
TEST_F(ManagerTest, FoldersAreMadeWithMode0755UnderTheMask) {
  struct Case {
    mode_t mask;
    mode_t folders;
  };
  const Case cases[] = {{0000, 0755}, {0022, 0755}, {0027, 0750}, {0077, 0700}};
  std::string archive = MakeArchive(root_, ModelEntries(kSmallRu));
  server_.Serve(kSmallRuPath, MakeReply(200, archive));
  for (const Case& c : cases) {
    std::string what = "umask " + std::to_string(c.mask);
    fs::path data = root_ / ("fresh-" + std::to_string(c.mask)) / "data";
    auto staging_mode = std::make_shared<std::atomic<int>>(-1);
    std::unique_ptr<Manager> manager;
    {
      UmaskScope mask(c.mask);
      manager = NewManager(data.string());
      Manager::TestHooks hooks;
      fs::path models = data / "models";
      hooks.before_entry = [staging_mode, models](const std::string&) {
        for (const auto& item : fs::directory_iterator(models)) {
          if (item.path().filename().string().starts_with(kStagingPrefix)) staging_mode->store(ModeOf(item.path()));
        }
      };
      manager->SetHooksForTesting(hooks);
      ASSERT_TRUE(manager->Download(kSmallRu).ok()) << what;
      ASSERT_TRUE(manager->WaitForDownload(kSmallRu, 10s)) << what;
    }
    ASSERT_TRUE(fs::exists(data / "models" / kSmallRu / "conf" / "model.conf")) << what;
    for (const fs::path& folder : {data.parent_path(), data, data / "models", data / "models" / kSmallRu,
                                   data / "models" / kSmallRu / "conf", data / "models" / kSmallRu / "am"}) {
      EXPECT_EQ(ModeOf(folder), c.folders) << what << ": " << folder;
    }
    EXPECT_EQ(staging_mode->load(), static_cast<int>(c.folders)) << what;
  }
}

// A folder that is there keeps its mode, at the start and at a download.
TEST_F(ManagerTest, AnExistingModelsFolderKeepsItsMode) {
  fs::permissions(models_, fs::perms(0700), fs::perm_options::replace);
  manager_ = NewManager((root_ / "data").string());
  EXPECT_EQ(ModeOf(models_), 0700u);
  server_.Serve(kSmallRuPath, MakeReply(200, MakeArchive(root_, ModelEntries(kSmallRu))));
  ASSERT_TRUE(manager_->Download(kSmallRu).ok());
  ASSERT_TRUE(manager_->WaitForDownload(kSmallRu, 10s));
  EXPECT_TRUE(StatusOf(kSmallRu).Downloaded);
  EXPECT_EQ(ModeOf(models_), 0700u);
}

}  // namespace
}  // namespace tavrin::models
