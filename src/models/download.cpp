#include "models/download.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "models/files.h"

namespace tavrin::models {

namespace fs = std::filesystem;

void download::cancelAndRemoveFile() {
  std::lock_guard lock(file_mu_);
  // Under the file's lock, so that a file is either made before this, and removed here, or
  // not made at all.
  cancel();
  if (!temp_path_.empty()) ::unlink(temp_path_.c_str());
  temp_path_.clear();
}

Result<int> download::createTemporaryFile() {
  std::lock_guard lock(file_mu_);
  if (cancelled.load()) return Cancelled();
  std::error_code error;
  fs::path folder = fs::temp_directory_path(error);
  if (error) folder = "/tmp";
  std::string pattern = (folder / "vosk-XXXXXX.zip").string();
  // The file is made exclusively with mode 0600, and programs started meanwhile never inherit it.
  int fd = ::mkostemps(pattern.data(), 4, O_CLOEXEC);
  if (fd < 0) return MakeError(SystemError("create temporary file", errno));
  temp_path_ = pattern;
  return fd;
}

std::string download::temporaryFile() {
  std::lock_guard lock(file_mu_);
  return temp_path_;
}

void download::removeTemporaryFile() {
  std::lock_guard lock(file_mu_);
  if (!temp_path_.empty()) ::unlink(temp_path_.c_str());
  temp_path_.clear();
}

}  // namespace tavrin::models
