// File and folder helpers of the model downloads. A folder with its parents is made by
// posix::MakeFolders.
//
// The staging folder is made as mkdir makes it with mode 0755: the process's file-creation
// mask still applies (under 077 it gets 0700).
//
// Thread rules: any thread; the functions keep no state.
#pragma once

#include <cstddef>
#include <string>

#include "result/result.h"

namespace tavrin::models {

// "<context>: <the system's text for the errno value>".
std::string SystemError(const std::string& context, int code);

// Makes a new folder "<parent>/<prefix><six random characters>" with mode 0755 and gives its
// path. Fails with "create staging folder: <why>".
Result<std::string> MakeStagingFolder(const std::string& parent, const std::string& prefix);

// Removes a folder tree on every way out; nothing when the path is empty.
struct RemoveTreeGuard {
  std::string path;
  RemoveTreeGuard() = default;
  explicit RemoveTreeGuard(std::string folder) : path(std::move(folder)) {}
  RemoveTreeGuard(const RemoveTreeGuard&) = delete;
  RemoveTreeGuard& operator=(const RemoveTreeGuard&) = delete;
  ~RemoveTreeGuard();
};

}  // namespace tavrin::models
