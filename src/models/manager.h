// The speech-model catalogue: listing, background downloads with progress, cancel, delete.
//
// A model lives in the folder "models/<name>" of the data folder. A download streams the
// archive into a temporary file "vosk-*.zip" (models/transfer.h), unpacks it into a staging
// folder inside the models folder (models/unpack.h) and renames the model's folder into
// place only when the whole archive has been written, so a model never counts as
// downloaded while it is half written. The models folder, with its parents, is made again
// by a download should it have gone; every folder is made with mode 0755 under the
// process's file-creation mask, and one that exists keeps its mode (posix/folders.h).
// libcurl and libzip are loaded by the first download (models/curl_library.h,
// models/zip_library.h); when either cannot be, every download fails with the reason before
// anything is fetched, and the rest of the manager works.
//
// The archive addresses come from two base addresses, each with a default and an
// environment variable that overrides it (read when the manager is made):
//   TAVRIN_MODEL_MIRROR_URL  "https://huggingface.co/alphacep"  + "/vosk-models/resolve/main/<lang>/<name>.zip?download=true"
//   TAVRIN_MODEL_SITE_URL    "https://alphacephei.com"          + "/vosk/models/<name>.zip"
//
// Thread rules: every method may be called from any thread at once, the destructor when no
// other call is under way. Each download runs on a thread of its own, which shares the
// manager's state and so may outlive the Manager object. Close (also run by the
// destructor) never waits for those threads: it cancels the running transfers and removes
// their temporary files at once, and an unpacking stops at its next entry, or at the
// process's end, leaving a staging folder that the next start removes. A cancel while an
// archive is being unpacked has no effect. The constructor removes those staging folders on
// a thread of its own, which shares nothing with the manager and is waited for by nothing;
// so the manager is made where a thread may be started (at start-up, never on a network
// thread).
#pragma once

#include <chrono>
#include <functional>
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
  // Uses (and creates) the folder "models" in the data folder, and starts removing the
  // staging folders left there by a download that was interrupted; returns without waiting
  // for their removal (when no thread can be started, they are removed before it returns).
  explicit Manager(const std::string& data_dir);
  struct TestHooks;
  // The same, with seams for tests.
  Manager(const std::string& data_dir, TestHooks hooks);
  // Closes the manager.
  ~Manager();

  std::vector<Status> List();
  // Starts the model's download on a thread of its own. Refuses with "unknown model: <name>",
  // "already downloaded", "download in progress", "model manager closed", or
  // "start download: <why>" when no thread can be started (nothing is then left begun).
  Result<void> Download(const std::string& name);
  Result<void> Cancel(const std::string& name);
  Result<void> Delete(const std::string& name);

  // The catalogue this manager serves.
  const std::vector<Info>& Entries() const;
  const std::string& ModelsDir() const;

  // Waits until the latest download of the model has ended (true), or the time ran out or
  // no download was ever started (false). For tests and tools.
  bool WaitForDownload(const std::string& name, std::chrono::milliseconds timeout);

  // Cancels every running transfer, removes its temporary file, and from then on refuses
  // downloads; returns at once, waiting for no download's thread. Again: nothing.
  void Close();
  // Whether every download has ended (a thread may still be on its way out, touching only
  // what it shares with the manager).
  bool Idle();

  // Seams for tests, given to the constructor or set before the first download.
  struct TestHooks {
    // Runs a download's task, or the removal of the staging folders left at the start, on a
    // thread of its own; empty: a detached std::thread. Throws std::system_error, as
    // std::thread does, when no thread can be started.
    std::function<void(std::function<void()> task)> start_thread;
    // Called on the download's thread with each archive entry's name before it is unpacked.
    std::function<void(const std::string& entry)> before_entry;
    // Called on the removal's thread with each staging folder left at the start before it
    // is removed; taken from the hooks given to the constructor.
    std::function<void(const std::string& folder)> before_staging_removal;
  };
  void SetHooksForTesting(TestHooks hooks);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

std::unique_ptr<Manager> NewManager(const std::string& data_dir);

}  // namespace tavrin::models
