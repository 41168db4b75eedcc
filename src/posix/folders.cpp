#include "posix/folders.h"

#include <sys/stat.h>

#include <cerrno>

#include "text/text.h"

namespace tavrin::posix {

namespace {

// "mkdir <folder>: <why>", worded as the program quotes system errors everywhere.
Error FolderError(const std::string& folder, int error) {
  return MakeError("mkdir " + folder + ": " + text::ErrnoText(error));
}

}  // namespace

Result<void> MakeFolders(const std::string& path) {
  if (path.empty()) return FolderError(path, ENOENT);
  // Every prefix that ends before a slash, then the whole path: mkdir makes one folder at a
  // time.
  for (size_t end = 1; end <= path.size(); ++end) {
    if (end != path.size() && path[end] != '/') continue;
    if (path[end - 1] == '/') continue;
    std::string partial = path.substr(0, end);
    if (::mkdir(partial.c_str(), 0755) == 0) continue;
    int error = errno;
    struct stat info {};
    if (error == EEXIST && ::stat(partial.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
    return FolderError(partial, error == EEXIST ? ENOTDIR : error);
  }
  return {};
}

}  // namespace tavrin::posix
