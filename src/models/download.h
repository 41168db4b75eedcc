// The record of one download, shared by the manager, which lists and cancels it, and the
// download's own thread, which fills it in.
//
// The record also owns the download's temporary file "vosk-*.zip": whichever of the two
// removes it first does, once. The manager's end takes it away from a thread it no longer
// waits for, and a file is never made for a download already cancelled.
//
// Thread rules: `total`, `downloaded` and `cancelled` are atomic; `done` and `err` are
// guarded by the manager's lock; the temporary-file operations may be called from any
// thread at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "result/result.h"

namespace tavrin::models {

struct download {
  std::atomic<int64_t> total{0};       // declared length; -1 when none; 0 until the reply arrived
  std::atomic<int64_t> downloaded{0};  // bytes received so far
  bool done = false;                   // guarded by the manager's lock
  std::optional<Error> err;            // guarded by the manager's lock; kept, never shown
  std::atomic<bool> cancelled{false};  // the cancel operation sets it; the transfer checks it

  void cancel() { cancelled.store(true); }

  // Cancels the download and removes its temporary file at once, for a caller that will
  // not wait for the download's thread to do it.
  void cancelAndRemoveFile();

  // Makes the temporary file in the system's folder for temporary files, exclusively with
  // mode 0600 and close-on-exec, and gives its descriptor. Fails with "download cancelled"
  // once the download is cancelled, or "create temporary file: <why>".
  Result<int> createTemporaryFile();

  // The temporary file's path; empty when there is none (any more).
  std::string temporaryFile();

  // Removes the temporary file if it is still there.
  void removeTemporaryFile();

 private:
  std::mutex file_mu_;
  std::string temp_path_;  // under file_mu_
};

// Removes the record's temporary file on every way out.
struct TemporaryFileGuard {
  download& record;
  ~TemporaryFileGuard() { record.removeTemporaryFile(); }
};

inline Error Cancelled() { return MakeError("download cancelled"); }

}  // namespace tavrin::models
