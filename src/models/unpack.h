// Unpacking a model archive into a folder.
//
// Entries whose names climb out of the folder (".." elements or an absolute path) are
// skipped; folders (a name ending in "/", or external attributes that mark a folder) are
// made with mode 0755, every other entry becomes a plain file (mode 0666 before the
// process's file-creation mask). Nothing else is restored: no times, no modes, no links.
//
// Thread rules: any thread; one unpacking per archive at a time. The stop flag may be set
// from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "result/result.h"

namespace tavrin::models {

struct UnpackOptions {
  // Once set, the unpacking stops before the next entry or the next piece of one, failing
  // with "unpacking stopped"; what was written stays.
  const std::atomic<bool>* stop = nullptr;
  // Called with each entry's name before the entry is looked at; a seam for tests.
  std::function<void(const std::string& entry)> before_entry;
};

// Unpacks the archive into the destination folder, which exists. Fails with the step and
// the reason ("open archive: <why>", "read <entry> from archive: <why>", ...), or
// "unzip: libzip.so.4 not available: <why>" when libzip cannot be loaded.
Result<void> extractZip(const std::string& archive_path, const std::string& destination,
                        const UnpackOptions& options = {});

}  // namespace tavrin::models
