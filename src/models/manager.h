// The speech-model catalogue: listing, background downloads with progress, cancel, delete.
//
// A model lives in the folder "models/<name>" of the data folder. A download streams the
// archive into a temporary file "vosk-*.zip", unpacks it into a staging folder inside the
// models folder and renames the model's folder into place only when the whole archive has
// been written, so a model never counts as downloaded while it is half written. Only the
// final reply counts (interim replies and followed redirects are passed over); any final
// status but 200 fails the download with "HTTP <code>" before anything is written. The
// models folder, with its parents, is made again by a download should it have gone.
// libcurl and libzip are loaded by the first download (models/curl_library.h,
// models/zip_library.h); when either cannot be, every download fails with the reason before
// anything is fetched, and the rest of the manager works.
//
// The archive addresses come from two base addresses, each with a default and an
// environment variable that overrides it (read when the manager is made):
//   TAVRIN_MODEL_MIRROR_URL  "https://huggingface.co/alphacep"  + "/vosk-models/resolve/main/<lang>/<name>.zip?download=true"
//   TAVRIN_MODEL_SITE_URL    "https://alphacephei.com"          + "/vosk/models/<name>.zip"
//
// Thread rules: every method may be called from any thread at once; the destructor when no
// other call is under way. Each download runs on a thread of its own. The manager's end
// cancels the downloads still running and waits for their threads: a transfer stops within
// about a second, an archive being unpacked is unpacked to the end.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "result/result.h"

namespace tavrin::models {

struct Info {
  std::string Name;
  std::string Lang;
  std::string Size;
  std::string url;  // never written to JSON
};

struct Status {
  std::string Name;
  std::string Lang;
  std::string Size;
  bool Downloaded = false;
  bool Downloading = false;  // "downloading", left out when false
  double Progress = 0;       // "progress", left out when 0
};

// The model mirror's and the model site's base addresses, with the environment's overrides.
std::string MirrorBaseURL();
std::string SiteBaseURL();

// The catalogue in list order, with the addresses built from these two bases.
std::vector<Info> Catalogue(const std::string& mirror_base, const std::string& site_base);

// Name prefix of the staging folders; a catalogue name never begins with it.
inline constexpr const char* kStagingPrefix = ".partial-";

class Manager {
 public:
  // Uses (and creates) the folder "models" in the data folder, and removes staging folders
  // left there by a download that was interrupted.
  explicit Manager(const std::string& data_dir);
  ~Manager();

  std::vector<Status> List();
  Result<void> Download(const std::string& name);
  Result<void> Cancel(const std::string& name);
  Result<void> Delete(const std::string& name);

  // The catalogue this manager serves.
  const std::vector<Info>& Entries() const;
  const std::string& ModelsDir() const;

  // Waits until the latest download of the model has ended (true), or the time ran out or
  // no download was ever started (false). For tests and tools.
  bool WaitForDownload(const std::string& name, std::chrono::milliseconds timeout);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

std::unique_ptr<Manager> NewManager(const std::string& data_dir);

// Unpacks the archive into the destination folder. Entries whose names climb out of the
// folder (".." elements or an absolute path) are skipped; folders (a name ending in "/", or
// external attributes that mark a folder) are made with mode 0755, every other entry
// becomes a plain file. Used by the download task (into a staging folder).
// Fails with "unzip: libzip.so.4 not available: <why>" when libzip cannot be loaded.
Result<void> extractZip(const std::string& archive_path, const std::string& destination);

}  // namespace tavrin::models
