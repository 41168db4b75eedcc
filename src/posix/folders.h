// Making folders as mkdir makes them.
//
// Thread rules: any thread; nothing is kept.
#pragma once

#include <optional>
#include <string>

namespace tavrin::posix {

// Why a folder could not be made: the folder (the path up to it) and the errno value,
// ENOTDIR where something that is no folder stands in the way.
struct FolderFailure {
  std::string folder;
  int error = 0;
};

// Makes the folder and every parent it lacks, each with mode 0755 under the process's
// file-creation mask (under 077 a folder gets 0700). A folder that exists already, made
// meanwhile by someone else included, is left as it is, its mode too. An empty path fails
// with ENOENT.
std::optional<FolderFailure> MakeFolders(const std::string& path);

}  // namespace tavrin::posix
