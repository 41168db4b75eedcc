#include "posix/folders.h"

#include <sys/stat.h>

#include <cerrno>

namespace tavrin::posix {

std::optional<FolderFailure> MakeFolders(const std::string& path) {
  if (path.empty()) return FolderFailure{path, ENOENT};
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
    return FolderFailure{partial, error == EEXIST ? ENOTDIR : error};
  }
  return std::nullopt;
}

}  // namespace tavrin::posix
