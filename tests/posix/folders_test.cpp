/*
 * Exercises MakeFolders inside a fresh mkdtemp folder. It covers nested creation with mode 0755
 * under a 022 umask, repeated calls, paths blocked by a file or by permissions, the empty path and
 * a relative path. Each failure is checked for an exact message naming the folder that could not
 * be made.
 */
#include "posix/folders.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace tavrin::posix {
namespace {

namespace fs = std::filesystem;

TEST(MakeFolders, CreatesParentsWith0755) {
  std::string pattern = (fs::temp_directory_path() / "tavrin-cli-XXXXXX").string();
  std::string root = ::mkdtemp(pattern.data());
  // The umask is fixed so that the expected 0755 comes from the creation call and not from the
  // caller's mask. The old mask is restored before cleanup.
  mode_t old_mask = ::umask(022);
  std::string deep = root + "/a/b//c/";
  EXPECT_TRUE(MakeFolders(deep).ok());
  // A second call on folders that already exist must still succeed.
  EXPECT_TRUE(MakeFolders(deep).ok());  // existing is fine
  struct stat info {};
  for (const char* sub : {"/a", "/a/b", "/a/b/c"}) {
    ASSERT_EQ(::stat((root + sub).c_str(), &info), 0) << sub;
    EXPECT_EQ(info.st_mode & 0777, 0755u) << sub;
  }
  std::ofstream(root + "/file") << "x";
  Result<void> through_file = MakeFolders(root + "/file/sub");
  ASSERT_FALSE(through_file.ok());
  // The message names the prefix that is a file, not the full path that was requested.
  EXPECT_EQ(through_file.error().message, "mkdir " + root + "/file: not a directory");
  Result<void> is_file = MakeFolders(root + "/file");
  ASSERT_FALSE(is_file.ok());
  EXPECT_EQ(is_file.error().message, "mkdir " + root + "/file: not a directory");
  EXPECT_EQ(MakeFolders("").error().message, "mkdir : no such file or directory");
  // The folder that could not be made, and the reason in lower case; permissions do not
  // hold back root.
  if (::geteuid() != 0) {
    fs::create_directories(root + "/locked");
    fs::permissions(root + "/locked", fs::perms(0555), fs::perm_options::replace);
    Result<void> denied = MakeFolders(root + "/locked/sub/deeper");
    ASSERT_FALSE(denied.ok());
    EXPECT_EQ(denied.error().message, "mkdir " + root + "/locked/sub: permission denied");
  }
  // A relative path is made under the current working directory and removed straight after.
  EXPECT_TRUE(MakeFolders("relative-" + std::to_string(::getpid())).ok());
  fs::remove("relative-" + std::to_string(::getpid()));
  ::umask(old_mask);
  fs::remove_all(root);
}

}  // namespace
}  // namespace tavrin::posix
