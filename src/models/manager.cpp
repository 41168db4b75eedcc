#include "models/manager.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "log/log.h"
#include "models/curl_library.h"
#include "models/zip_library.h"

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

std::string SystemError(const std::string& context, int code) {
  return context + ": " + std::strerror(code);
}

// The record of one download.
struct download {
  std::atomic<int64_t> total{0};       // declared length; -1 when none; 0 until the reply arrived
  std::atomic<int64_t> downloaded{0};  // bytes received so far
  bool done = false;                   // guarded by Impl::mu
  std::optional<Error> err;            // guarded by Impl::mu; kept, never shown
  std::atomic<bool> cancelled{false};  // the cancel operation sets it; the transfer checks it
  void cancel() { cancelled.store(true); }
};

// The byte sink through which the archive's bytes are counted.
struct progressWriter {
  download* dl;
  size_t Write(size_t length) {
    dl->downloaded.fetch_add(static_cast<int64_t>(length));
    return length;
  }
};

// Removes a file on every way out.
struct RemoveFileGuard {
  std::string path;
  ~RemoveFileGuard() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// Removes a folder tree on every way out.
struct RemoveTreeGuard {
  std::string path;
  ~RemoveTreeGuard() {
    if (path.empty()) return;
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

bool WriteAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    ssize_t written = ::write(fd, data, length);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    length -= static_cast<size_t>(written);
  }
  return true;
}

// One HTTP transfer into a temporary file.
//
// Only the final reply counts: libcurl hands over the headers of every reply it reads, the
// interim ones (1xx) and the redirects it follows among them, but only the final reply's
// body. So a reply is taken as final when its headers end with a status that nothing
// follows, when its body begins, or when the transfer is over.
struct Transfer {
  const CurlLibrary* library = nullptr;
  CURL* curl = nullptr;
  download* dl = nullptr;
  progressWriter progress{nullptr};
  int fd = -1;
  RemoveFileGuard temp;
  long status = 0;        // the final reply's status, once it is known
  bool refused = false;   // the status was not 200; the body is not wanted
  std::optional<Error> file_error;

  ~Transfer() {
    if (fd >= 0) ::close(fd);
  }

  long ResponseCode() const {
    long code = 0;
    library->easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }

  // An interim reply or a redirect: another reply may come after it.
  static bool MayBeFollowed(long code) { return code < 200 || (code >= 300 && code < 400); }

  // The final reply has arrived: decide about its body and prepare its file.
  bool OnFinalReply(long code) {
    status = code;
    if (code != 200) {
      refused = true;
      return false;
    }
    curl_off_t length = -1;
    if (library->easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length < 0) length = -1;
    dl->total.store(static_cast<int64_t>(length));
    return OpenTemporaryFile();
  }

  bool OpenTemporaryFile() {
    if (fd >= 0) return true;
    std::error_code error;
    fs::path folder = fs::temp_directory_path(error);
    if (error) folder = "/tmp";
    std::string pattern = (folder / "vosk-XXXXXX.zip").string();
    // The file is made exclusively with mode 0600, and programs started meanwhile never inherit it.
    fd = ::mkostemps(pattern.data(), 4, O_CLOEXEC);
    if (fd < 0) {
      file_error = MakeError(SystemError("create temporary file", errno));
      return false;
    }
    temp.path = pattern;
    return true;
  }

  static size_t OnHeader(char* data, size_t size, size_t count, void* self_pointer) {
    auto* self = static_cast<Transfer*>(self_pointer);
    size_t length = size * count;
    bool end_of_headers = (length == 2 && data[0] == '\r' && data[1] == '\n') || (length == 1 && data[0] == '\n');
    if (!end_of_headers || self->status != 0) return length;
    long code = self->ResponseCode();
    if (!MayBeFollowed(code) && !self->OnFinalReply(code)) return 0;
    return length;
  }

  static size_t OnBody(char* data, size_t size, size_t count, void* self_pointer) {
    auto* self = static_cast<Transfer*>(self_pointer);
    size_t length = size * count;
    if (self->dl->cancelled.load()) return 0;
    // A body of a redirect that is not followed (no Location, or 304 and the like) is the
    // final reply's too.
    if (self->status == 0 && !self->OnFinalReply(self->ResponseCode())) return 0;
    if (self->refused) return 0;
    self->progress.Write(length);
    if (!WriteAll(self->fd, data, length)) {
      self->file_error = MakeError(SystemError("write " + self->temp.path, errno));
      return 0;
    }
    return length;
  }

  static int OnProgress(void* self_pointer, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* self = static_cast<Transfer*>(self_pointer);
    return self->dl->cancelled.load() ? 1 : 0;
  }

  // The connections are made here so that programs started meanwhile never inherit them.
  static curl_socket_t OnOpenSocket(void*, curlsocktype, curl_sockaddr* address) {
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  }
};

// Makes the folder with its parents; the folder itself gets mode 0755 when this makes it.
Result<void> MakeFolders(const std::string& folder) {
  std::error_code error;
  bool made = fs::create_directories(folder, error);
  if (error) return MakeError("create " + folder + ": " + error.message());
  if (made) fs::permissions(folder, fs::perms(0755), fs::perm_options::replace, error);
  return {};
}

Error Cancelled() { return MakeError("download cancelled"); }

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

struct Manager::Impl : std::enable_shared_from_this<Manager::Impl> {
  std::string modelsDir;
  std::vector<Info> catalogue;
  std::shared_mutex mu;
  std::condition_variable_any ended;  // notified when a download record is marked done
  std::map<std::string, std::shared_ptr<download>> downloads;

  // The download threads with their records, joined once their download is done (by the
  // next download) or when the manager ends.
  std::mutex workers_mu;
  std::vector<std::pair<std::shared_ptr<download>, std::thread>> workers;  // under workers_mu

  // Starts the download's thread, after joining those of downloads that are over.
  void StartWorker(Info entry, std::shared_ptr<download> record) {
    std::lock_guard lock(workers_mu);
    for (auto it = workers.begin(); it != workers.end();) {
      if (IsDone(*it->first)) {
        // Its download is over: only its line is left to write.
        it->second.join();
        it = workers.erase(it);
      } else {
        ++it;
      }
    }
    // Room first, so that a started thread is always kept.
    workers.reserve(workers.size() + 1);
    std::thread thread([this, entry = std::move(entry), record] { RunDownload(entry, record); });
    workers.emplace_back(std::move(record), std::move(thread));
  }

  bool IsDone(const download& record) {
    std::shared_lock lock(mu);
    return record.done;
  }

  // Cancels the downloads still running and waits for every download thread to end.
  void Close() {
    std::vector<std::pair<std::shared_ptr<download>, std::thread>> ending;
    {
      std::lock_guard lock(workers_mu);
      ending.swap(workers);
    }
    for (auto& [record, thread] : ending) record->cancel();
    for (auto& [record, thread] : ending) thread.join();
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

  void RunDownload(Info entry, std::shared_ptr<download> record) {
    std::optional<Error> err;
    if (Result<void> result = downloadAndExtract(entry, *record); !result) err = result.error();
    // A failed download's folder is removed before the record is marked done: once it is
    // done, a new download of the same model may start and make the folder again, which a
    // late removal would take away from under it.
    if (err && !isDownloaded(entry.Name)) {
      // The folder can only hold what an earlier, broken attempt left; never a model.
      std::error_code ignored;
      fs::remove_all(fs::path(modelsDir) / entry.Name, ignored);
    }
    {
      std::unique_lock lock(mu);
      record->done = true;
      record->err = err;
    }
    ended.notify_all();
    if (err) {
      if (record->cancelled.load()) {
        log::Line("models: download " + log::Plain(entry.Name) + " cancelled");
      } else {
        log::Line("models: download " + log::Plain(entry.Name) + " failed: " + log::Plain(err->message));
      }
      return;
    }
    log::Line("models: downloaded " + log::Plain(entry.Name));
  }

  Result<void> downloadAndExtract(const Info& entry, download& record) {
    // The models folder may have been removed while the server runs; a download that could
    // not be unpacked is not worth starting.
    if (Result<void> made = MakeFolders(modelsDir); !made) return made;
    // Nor is one whose unpacking library is missing.
    if (auto unzip = DefaultZipLibrary(); !unzip) return unzip.error();
    auto loaded = DefaultCurlLibrary();
    if (!loaded) return loaded.error();
    const CurlLibrary& http = **loaded;
    CURL* curl = http.easy_init();
    if (curl == nullptr) return MakeError("create HTTP request: out of memory");
    std::unique_ptr<CURL, void (*)(CURL*)> curl_guard(curl, http.easy_cleanup);

    Transfer transfer;
    transfer.library = &http;
    transfer.curl = curl;
    transfer.dl = &record;
    transfer.progress.dl = &record;
    char error_text[CURL_ERROR_SIZE] = {0};
    http.easy_setopt(curl, CURLOPT_URL, entry.url.c_str());
    http.easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    http.easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    http.easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    http.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    http.easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    http.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    http.easy_setopt(curl, CURLOPT_USERAGENT, "tavrin");
    http.easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
    http.easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
    http.easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    http.easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
    http.easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    http.easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Transfer::OnProgress);
    http.easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    http.easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    http.easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, &Transfer::OnOpenSocket);

    CURLcode code = http.easy_perform(curl);
    if (record.cancelled.load()) return Cancelled();
    if (transfer.refused) return MakeError("HTTP " + std::to_string(transfer.status));
    if (transfer.file_error) return *transfer.file_error;
    if (code != CURLE_OK) {
      std::string reason = error_text[0] != '\0' ? error_text : http.easy_strerror(code);
      while (!reason.empty() && reason.back() == '\n') reason.pop_back();
      return MakeError("Get " + log::Quote(entry.url) + ": " + reason);
    }
    // A final reply without a body (a 304, say) is only known now.
    if (transfer.status == 0 && !transfer.OnFinalReply(transfer.ResponseCode())) {
      if (transfer.refused) return MakeError("HTTP " + std::to_string(transfer.status));
      return *transfer.file_error;
    }
    // The temporary file is complete; a close error is ignored, as a damaged archive
    // fails the extraction anyway.
    ::close(transfer.fd);
    transfer.fd = -1;
    if (record.cancelled.load()) return Cancelled();
    return Install(transfer.temp.path, entry.Name);
  }

  // Unpacks into a staging folder and moves the model's folder into place.
  Result<void> Install(const std::string& archive, const std::string& name) {
    // Again, should the models folder have gone during the transfer.
    if (Result<void> made = MakeFolders(modelsDir); !made) return made;
    std::string pattern = (fs::path(modelsDir) / (std::string(kStagingPrefix) + name + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) return MakeError(SystemError("create staging folder", errno));
    RemoveTreeGuard staging{pattern};
    if (Result<void> extracted = extractZip(archive, staging.path); !extracted) return extracted;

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

// The directory bit of the MS-DOS attribute byte.
constexpr zip_uint32_t kDosDirectory = 0x10;

// Whether an archive entry is a folder: its name ends with "/", or its external attributes
// say so, as the system that wrote the archive keeps them (a Unix mode in the upper 16 bits,
// or the MS-DOS attribute byte).
bool IsFolderEntry(const ZipLibrary& zip, zip_t* archive, zip_uint64_t index, const std::string& name) {
  if (!name.empty() && name.back() == '/') return true;
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip.file_get_external_attributes(archive, index, 0, &system, &attributes) != 0) return false;
  switch (system) {
    case ZIP_OPSYS_UNIX:
    case ZIP_OPSYS_OS_X:
      return S_ISDIR(static_cast<mode_t>(attributes >> 16));
    case ZIP_OPSYS_DOS:
    case ZIP_OPSYS_WINDOWS_NTFS:
    case ZIP_OPSYS_VFAT:
      return (attributes & kDosDirectory) != 0;
    default:
      return false;
  }
}

}  // namespace

Result<void> extractZip(const std::string& archive_path, const std::string& destination) {
  auto loaded = DefaultZipLibrary();
  if (!loaded) return loaded.error();
  const ZipLibrary& zip = **loaded;
  auto open_failure = [&zip](zip_error_t* error) {
    std::string message = "open archive: " + std::string(zip.error_strerror(error));
    zip.error_fini(error);
    return MakeError(message);
  };
  zip_error_t open_error;
  zip.error_init(&open_error);
  // The archive is opened here rather than by the zip library, so that programs started
  // meanwhile never inherit it ("e": close-on-exec).
  FILE* file = std::fopen(archive_path.c_str(), "rbe");
  if (file == nullptr) {
    zip.error_set(&open_error, ZIP_ER_OPEN, errno);
    return open_failure(&open_error);
  }
  zip_source_t* source = zip.source_filep_create(file, 0, -1, &open_error);
  if (source == nullptr) {
    std::fclose(file);
    return open_failure(&open_error);
  }
  zip_t* archive = zip.open_from_source(source, ZIP_RDONLY, &open_error);
  if (archive == nullptr) {
    zip.source_free(source);  // closes the file
    return open_failure(&open_error);
  }
  zip.error_fini(&open_error);
  std::unique_ptr<zip_t, void (*)(zip_t*)> archive_guard(archive, zip.discard);

  const std::string prefix = fs::path(destination).lexically_normal().string() + "/";
  std::vector<char> buffer(64 * 1024);
  zip_int64_t count = zip.get_num_entries(archive, 0);
  for (zip_int64_t index = 0; index < count; ++index) {
    const char* raw_name = zip.get_name(archive, static_cast<zip_uint64_t>(index), 0);
    if (raw_name == nullptr) return MakeError("read archive: " + std::string(zip.archive_strerror(archive)));
    std::string name = raw_name;
    fs::path target = (fs::path(destination) / name).lexically_normal();
    std::string target_text = target.string();
    // Names that would land outside the destination are never written.
    if (!(target_text + "/").starts_with(prefix)) continue;

    std::error_code ignored;
    if (IsFolderEntry(zip, archive, static_cast<zip_uint64_t>(index), name)) {
      fs::create_directories(target, ignored);
      continue;
    }
    fs::create_directories(target.parent_path(), ignored);
    int fd = ::open(target_text.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return MakeError(SystemError("create " + log::Quote(target_text), errno));
    zip_file_t* entry = zip.file_open_index(archive, static_cast<zip_uint64_t>(index), 0);
    if (entry == nullptr) {
      std::string message = "open " + log::Quote(name) + " in archive: " + zip.archive_strerror(archive);
      ::close(fd);
      return MakeError(message);
    }
    std::optional<Error> failure;
    for (;;) {
      zip_int64_t read = zip.file_read(entry, buffer.data(), buffer.size());
      if (read < 0) {
        failure = MakeError("read " + log::Quote(name) + " from archive: " + zip.file_strerror(entry));
        break;
      }
      if (read == 0) break;
      if (!WriteAll(fd, buffer.data(), static_cast<size_t>(read))) {
        failure = MakeError(SystemError("write " + log::Quote(target_text), errno));
        break;
      }
    }
    // Both are closed whatever happened; a damaged entry shows up when it is closed.
    int entry_closed = zip.file_close(entry);
    int file_closed = ::close(fd);
    int close_errno = errno;
    if (failure) return *failure;
    if (entry_closed != 0) {
      zip_error_t error;
      zip.error_init_with_code(&error, entry_closed);
      std::string message = "read " + log::Quote(name) + " from archive: " + zip.error_strerror(&error);
      zip.error_fini(&error);
      return MakeError(message);
    }
    if (file_closed != 0) return MakeError(SystemError("close " + log::Quote(target_text), close_errno));
  }
  return {};
}

Manager::Manager(const std::string& data_dir) : impl_(std::make_shared<Impl>()) {
  impl_->modelsDir = (fs::path(data_dir) / "models").string();
  impl_->catalogue = Catalogue(MirrorBaseURL(), SiteBaseURL());
  std::error_code error;
  fs::create_directories(impl_->modelsDir, error);
  if (!error) fs::permissions(impl_->modelsDir, fs::perms(0755), fs::perm_options::replace, error);
  // Staging folders of downloads that a crash or a stop interrupted.
  for (fs::directory_iterator it(impl_->modelsDir, error), end; !error && it != end; it.increment(error)) {
    if (it->path().filename().string().starts_with(kStagingPrefix)) {
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
    }
  }
}

Manager::~Manager() { impl_->Close(); }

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
    auto found = impl_->downloads.find(name);
    if (found != impl_->downloads.end() && !found->second->done) return MakeError("download in progress");
    impl_->downloads[name] = record;
  }
  impl_->StartWorker(*entry, record);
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
