/*
 * Makes uniquely named staging folders by drawing random names and retrying mkdir on collisions.
 * It also formats errno values as text and removes a folder tree when a guard leaves scope.
 */
#include "models/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <system_error>

namespace tavrin::models {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kFolderMode = 0755;

std::string RandomSuffix(size_t length) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device source;
  // kLetters holds 62 characters plus its terminating null, so the range 0..61 never picks the
  // null.
  std::uniform_int_distribution<size_t> pick(0, sizeof kLetters - 2);
  std::string suffix;
  for (size_t i = 0; i < length; ++i) suffix.push_back(kLetters[pick(source)]);
  return suffix;
}

}  // namespace

std::string SystemError(const std::string& context, int code) { return context + ": " + std::strerror(code); }

Result<std::string> MakeStagingFolder(const std::string& parent, const std::string& prefix) {
  // mkdtemp would make it with mode 0700 whatever the mask says; so the name is drawn here.
  constexpr int kAttempts = 100;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::string path = (fs::path(parent) / (prefix + RandomSuffix(6))).string();
    if (::mkdir(path.c_str(), kFolderMode) == 0) return path;
    // Only a name that is already taken is retried; any other mkdir failure is reported at once.
    if (errno != EEXIST) return MakeError(SystemError("create staging folder", errno));
  }
  return MakeError(SystemError("create staging folder", EEXIST));
}

RemoveTreeGuard::~RemoveTreeGuard() {
  if (path.empty()) return;
  std::error_code ignored;
  // Failures are swallowed into the error code, so the destructor does not throw for a missing or
  // busy tree.
  fs::remove_all(path, ignored);
}

}  // namespace tavrin::models
