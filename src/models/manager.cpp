#include "models/manager.h"

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "log/log.h"
#include "models/download.h"
#include "models/files.h"
#include "models/transfer.h"
#include "models/unpack.h"
#include "models/zip_library.h"
#include "posix/folders.h"

namespace tavrin::models {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDefaultMirrorHost = "huggingface.co";
constexpr const char* kDefaultMirrorOwner = "alphacep";
constexpr const char* kDefaultSiteHost = "alphacephei.com";

std::string EnvironmentOr(const char* variable, std::string fallback) {
  const char* value = std::getenv(variable);
  std::string chosen = (value != nullptr && value[0] != '\0') ? std::string(value) : std::move(fallback);
  while (!chosen.empty() && chosen.back() == '/') chosen.pop_back();
  return chosen;
}

}  // namespace

std::string MirrorBaseURL() {
  return EnvironmentOr("TAVRIN_MODEL_MIRROR_URL",
                       std::string("https://") + kDefaultMirrorHost + "/" + kDefaultMirrorOwner);
}

std::string SiteBaseURL() { return EnvironmentOr("TAVRIN_MODEL_SITE_URL", std::string("https://") + kDefaultSiteHost); }

std::vector<Info> Catalogue(const std::string& mirror_base, const std::string& site_base) {
  auto mirror = [&](const std::string& lang, const std::string& name) {
    return mirror_base + "/vosk-models/resolve/main/" + lang + "/" + name + ".zip?download=true";
  };
  auto site = [&](const std::string& name) { return site_base + "/vosk/models/" + name + ".zip"; };
  return {
      {"vosk-model-small-ru-0.22", "ru", "45 MB", mirror("ru", "vosk-model-small-ru-0.22")},
      {"vosk-model-ru-0.42", "ru", "1.8 GB", site("vosk-model-ru-0.42")},
      {"vosk-model-small-en-us-0.15", "en", "40 MB", mirror("en", "vosk-model-small-en-us-0.15")},
      {"vosk-model-en-us-0.22", "en", "1.8 GB", site("vosk-model-en-us-0.22")},
  };
}

// The manager's state. Every download thread holds it too, so it lives until the manager
// and the last of its threads are gone.
struct Manager::Impl : std::enable_shared_from_this<Manager::Impl> {
  std::string modelsDir;
  std::vector<Info> catalogue;
  std::shared_mutex mu;
  std::condition_variable_any ended;  // notified when a download record is marked done or dropped
  std::map<std::string, std::shared_ptr<download>> downloads;
  // Set once, under mu, by Close; the unpacking reads it without the lock.
  std::atomic<bool> closed{false};
  TestHooks hooks;  // set before the first download, read-only afterwards

  // Runs the task on a detached thread of its own (or the test's); throws std::system_error
  // or std::bad_alloc when none can be started.
  void StartThread(std::function<void()> task) {
    if (hooks.start_thread) {
      hooks.start_thread(std::move(task));
    } else {
      std::thread(std::move(task)).detach();
    }
  }

  // Starts the download's thread; an error when none can be started.
  Result<void> StartTask(Info entry, std::shared_ptr<download> record) {
    try {
      StartThread([self = shared_from_this(), entry = std::move(entry), record = std::move(record)] {
        self->RunDownload(entry, record);
      });
    } catch (const std::system_error& error) {
      return MakeError("start download: " + error.code().message());
    } catch (const std::bad_alloc&) {
      return MakeError("start download: out of memory");
    } catch (const std::exception& error) {
      return MakeError(std::string("start download: ") + error.what());
    } catch (...) {
      return MakeError("start download: failed");
    }
    return {};
  }

  // Cancels the downloads still running and removes their temporary files; waits for nothing.
  void Close() {
    std::vector<std::shared_ptr<download>> running;
    {
      std::unique_lock lock(mu);
      if (closed.exchange(true)) return;
      for (const auto& [name, record] : downloads) {
        if (!record->done) running.push_back(record);
      }
    }
    for (const auto& record : running) record->cancelAndRemoveFile();
  }

  const Info* Find(const std::string& name) const {
    for (const auto& entry : catalogue) {
      if (entry.Name == name) return &entry;
    }
    return nullptr;
  }

  bool isDownloaded(const std::string& name) const {
    fs::path conf = fs::path(modelsDir) / name / "conf";
    struct stat info;
    return ::stat((conf / "model.conf").c_str(), &info) == 0 || ::stat((conf / "mfcc.conf").c_str(), &info) == 0;
  }

  // On the download's own thread: nothing may escape it, and the record is marked done
  // however the download ends.
  void RunDownload(const Info& entry, const std::shared_ptr<download>& record) noexcept {
    std::optional<Error> err;
    try {
      if (Result<void> result = downloadAndExtract(entry, *record); !result) err = result.error();
      // A failed download's folder is removed before the record is marked done: once it is
      // done, a new download of the same model may start and make the folder again, which a
      // late removal would take away from under it.
      if (err && !isDownloaded(entry.Name)) {
        // The folder can only hold what an earlier, broken attempt left; never a model.
        std::error_code ignored;
        fs::remove_all(fs::path(modelsDir) / entry.Name, ignored);
      }
    } catch (...) {
      // Memory ran out on the way, the one failure that is thrown: the download has failed.
      err = MakeError("out of memory");
    }
    {
      std::unique_lock lock(mu);
      record->done = true;
      record->err = std::move(err);
    }
    ended.notify_all();
    // Read once done: nothing changes the record's error any more.
    const std::optional<Error>& failure = record->err;
    try {
      if (!failure) {
        log::Line("models: downloaded " + log::Plain(entry.Name));
      } else if (record->cancelled.load()) {
        log::Line("models: download " + log::Plain(entry.Name) + " cancelled");
      } else {
        log::Line("models: download " + log::Plain(entry.Name) + " failed: " + log::Plain(failure->message));
      }
    } catch (...) {
      // No memory for the line: it is lost, never the process.
    }
  }

  Result<void> downloadAndExtract(const Info& entry, download& record) {
    // The models folder may have been removed while the server runs; a download that could
    // not be unpacked is not worth starting.
    if (Result<void> made = posix::MakeFolders(modelsDir); !made) return made;
    // Nor is one whose unpacking library is missing.
    if (auto unzip = DefaultZipLibrary(); !unzip) return unzip.error();
    TemporaryFileGuard temporary{record};
    if (Result<void> fetched = fetchArchive(entry.url, record); !fetched) return fetched;
    if (record.cancelled.load()) return Cancelled();
    std::string archive = record.temporaryFile();
    if (archive.empty()) return Cancelled();  // taken away by the manager's end
    return Install(archive, entry.Name);
  }

  // Unpacks into a staging folder and moves the model's folder into place.
  Result<void> Install(const std::string& archive, const std::string& name) {
    // Again, should the models folder have gone during the transfer.
    if (Result<void> made = posix::MakeFolders(modelsDir); !made) return made;
    auto made = MakeStagingFolder(modelsDir, std::string(kStagingPrefix) + name + "-");
    if (!made) return made.error();
    RemoveTreeGuard staging(*made);
    UnpackOptions options;
    options.stop = &closed;
    options.before_entry = hooks.before_entry;
    if (Result<void> extracted = extractZip(archive, staging.path, options); !extracted) return extracted;

    std::error_code error;
    fs::path unpacked = fs::path(staging.path) / name;
    if (!fs::is_directory(fs::symlink_status(unpacked, error))) {
      return MakeError("archive holds no folder " + name + "/");
    }
    fs::path target = fs::path(modelsDir) / name;
    if (fs::exists(fs::symlink_status(target, error))) {
      if (isDownloaded(name)) return MakeError("already downloaded");
      fs::remove_all(target, error);
      if (error) return MakeError("remove " + target.string() + ": " + error.message());
    }
    fs::rename(unpacked, target, error);
    if (error) return MakeError("move " + name + " into place: " + error.message());
    return {};
  }
};

namespace {

// Removes the staging folders, each with everything in it; errors are ignored.
void RemoveStagingFolders(const std::vector<std::string>& folders,
                          const std::function<void(const std::string& folder)>& before_removal) {
  try {
    for (const auto& folder : folders) {
      if (before_removal) before_removal(folder);
      std::error_code ignored;
      fs::remove_all(folder, ignored);
    }
  } catch (...) {
    // No memory to go on with (on a thread of its own, where nothing may escape): the next
    // start removes the rest.
  }
}

}  // namespace

Manager::Manager(const std::string& data_dir) : Manager(data_dir, TestHooks{}) {}

Manager::Manager(const std::string& data_dir, TestHooks hooks) : impl_(std::make_shared<Impl>()) {
  impl_->modelsDir = (fs::path(data_dir) / "models").string();
  impl_->catalogue = Catalogue(MirrorBaseURL(), SiteBaseURL());
  impl_->hooks = std::move(hooks);
  // A failure shows up in the operations that need the folder.
  (void)posix::MakeFolders(impl_->modelsDir);
  // Staging folders of downloads that a crash or a stop interrupted. They are named now,
  // before any download can make one of its own, so that only these are removed.
  auto leftovers = std::make_shared<std::vector<std::string>>();
  std::error_code error;
  for (fs::directory_iterator it(impl_->modelsDir, error), end; !error && it != end; it.increment(error)) {
    if (it->path().filename().string().starts_with(kStagingPrefix)) leftovers->push_back(it->path().string());
  }
  if (leftovers->empty()) return;
  // A stopped unpacking can leave a hundred thousand files, which take seconds to remove:
  // they go on a thread of their own, so that the server listens meanwhile. The thread owns
  // all it touches (the names and its own copy of the seam) and shares nothing with the
  // manager, so neither the manager's end nor the stop waits for it, and one still at work
  // when the process ends is cut short; the next start removes the rest. Nothing lists a
  // staging folder meanwhile, and a new download's staging folder has a name of its own.
  std::function<void(const std::string&)> before_removal = impl_->hooks.before_staging_removal;
  try {
    impl_->StartThread([leftovers, before_removal] { RemoveStagingFolders(*leftovers, before_removal); });
  } catch (...) {
    RemoveStagingFolders(*leftovers, before_removal);  // no thread to spare: now, as the start waits
  }
}

Manager::~Manager() { Close(); }

void Manager::Close() { impl_->Close(); }

bool Manager::Idle() {
  std::shared_lock lock(impl_->mu);
  for (const auto& [name, record] : impl_->downloads) {
    if (!record->done) return false;
  }
  return true;
}

void Manager::SetHooksForTesting(TestHooks hooks) { impl_->hooks = std::move(hooks); }

const std::vector<Info>& Manager::Entries() const { return impl_->catalogue; }
const std::string& Manager::ModelsDir() const { return impl_->modelsDir; }

std::vector<Status> Manager::List() {
  std::vector<Status> list;
  list.reserve(impl_->catalogue.size());
  for (const auto& entry : impl_->catalogue) {
    Status status{entry.Name, entry.Lang, entry.Size};
    status.Downloaded = impl_->isDownloaded(entry.Name);
    {
      std::shared_lock lock(impl_->mu);
      auto found = impl_->downloads.find(entry.Name);
      if (found != impl_->downloads.end() && !found->second->done) {
        status.Downloading = true;
        int64_t total = found->second->total.load();
        if (total > 0) {
          status.Progress = static_cast<double>(found->second->downloaded.load()) / static_cast<double>(total) * 100;
        }
      }
    }
    list.push_back(std::move(status));
  }
  return list;
}

Result<void> Manager::Download(const std::string& name) {
  const Info* entry = impl_->Find(name);
  if (entry == nullptr) return MakeError("unknown model: " + name);
  if (impl_->isDownloaded(name)) return MakeError("already downloaded");
  auto record = std::make_shared<download>();
  {
    std::unique_lock lock(impl_->mu);
    if (impl_->closed.load()) return MakeError("model manager closed");
    auto found = impl_->downloads.find(name);
    if (found != impl_->downloads.end() && !found->second->done) return MakeError("download in progress");
    impl_->downloads[name] = record;
  }
  if (Result<void> started = impl_->StartTask(*entry, record); !started) {
    // Never begun: the record goes, so that the model is not shown as downloading.
    {
      std::unique_lock lock(impl_->mu);
      auto found = impl_->downloads.find(name);
      if (found != impl_->downloads.end() && found->second == record) impl_->downloads.erase(found);
    }
    impl_->ended.notify_all();
    log::Line("models: download " + log::Plain(name) + " failed: " + log::Plain(started.error().message));
    return started;
  }
  return {};
}

Result<void> Manager::Cancel(const std::string& name) {
  std::shared_ptr<download> record;
  {
    std::shared_lock lock(impl_->mu);
    auto found = impl_->downloads.find(name);
    if (found == impl_->downloads.end() || found->second->done) return MakeError("no active download");
    record = found->second;
  }
  record->cancel();
  return {};
}

Result<void> Manager::Delete(const std::string& name) {
  if (impl_->Find(name) == nullptr) return MakeError("model not found");
  fs::path folder = fs::path(impl_->modelsDir) / name;
  std::error_code error;
  fs::file_status status = fs::symlink_status(folder, error);
  if (status.type() == fs::file_type::not_found) return MakeError("model not found");
  error.clear();
  fs::remove_all(folder, error);
  if (error) return MakeError("remove " + folder.string() + ": " + error.message());
  return {};
}

bool Manager::WaitForDownload(const std::string& name, std::chrono::milliseconds timeout) {
  std::shared_lock lock(impl_->mu);
  bool ended = false;
  impl_->ended.wait_for(lock, timeout, [&] {
    auto found = impl_->downloads.find(name);
    ended = found != impl_->downloads.end() && found->second->done;
    return ended || found == impl_->downloads.end();
  });
  return ended;
}

std::unique_ptr<Manager> NewManager(const std::string& data_dir) { return std::make_unique<Manager>(data_dir); }

}  // namespace tavrin::models
