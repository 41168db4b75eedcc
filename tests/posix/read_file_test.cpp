/*
 * Tests ReadWholeFile, which returns a FileRead holding the step it reached, the content and an
 * errno value. Also tests Descriptor, which owns a file descriptor and closes it. The fixture
 * gives each test its own mkdtemp folder and removes it afterwards, ignoring errors. Write puts
 * exact bytes, NULs included, into a file in that folder and returns its path.
 */
#include "posix/read_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "posix/descriptor.h"

namespace tavrin::posix {
namespace {

namespace fs = std::filesystem;

class ReadWholeFileTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tavrin-posix-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    // The error_code overload keeps TearDown from throwing when removal fails.
    fs::remove_all(folder_, ignored);
  }
  std::string Write(const std::string& name, const std::string& bytes) {
    std::string path = folder_ + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  std::string folder_;
};

TEST_F(ReadWholeFileTest, GivesTheContentOrTheStepThatFailed) {
  // Larger than one read, with a NUL inside: nothing is cut or lost.
  std::string bytes(200000, 'x');
  bytes[70000] = '\0';
  FileRead whole = ReadWholeFile(Write("big", bytes));
  EXPECT_EQ(whole.step, FileRead::Step::Done);
  EXPECT_EQ(whole.content, bytes);

  // The optional second argument is a size limit in bytes: exactly 5 bytes passes, while 6 bytes
  // gives TooLarge.
  EXPECT_EQ(ReadWholeFile(Write("exact", "12345"), 5).step, FileRead::Step::Done);
  EXPECT_EQ(ReadWholeFile(Write("over", "123456"), 5).step, FileRead::Step::TooLarge);
  // An endless source stops at the limit instead of taking all memory.
  EXPECT_EQ(ReadWholeFile("/dev/zero", 1 << 20).step, FileRead::Step::TooLarge);

  FileRead missing = ReadWholeFile(folder_ + "/missing");
  EXPECT_EQ(missing.step, FileRead::Step::Open);
  EXPECT_EQ(missing.error, ENOENT);
  FileRead folder = ReadWholeFile(folder_);
  // Opening a folder succeeds, so the failure is reported at the Read step with EISDIR.
  EXPECT_EQ(folder.step, FileRead::Step::Read);
  EXPECT_EQ(folder.error, EISDIR);
}

TEST(Descriptor, ClosesOnceWhenItGoesOrIsReset) {
  int first = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int second = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  {
    Descriptor held(first);
    // Reset must close the descriptor it held before taking the new one.
    held.Reset(second);
    EXPECT_EQ(::fcntl(first, F_GETFD), -1);  // the first is closed by the reset
    EXPECT_NE(::fcntl(second, F_GETFD), -1);
    EXPECT_EQ(held.Close(), 0);
    EXPECT_FALSE(held.valid());
    // A second Close finds nothing held and returns 0 instead of an error.
    EXPECT_EQ(held.Close(), 0);  // nothing left to close
  }
  // After the scope ends, second is still closed; it was closed by the first explicit Close.
  EXPECT_EQ(::fcntl(second, F_GETFD), -1);
}

}  // namespace
}  // namespace tavrin::posix
