/*
 * Checks the path helpers Clean, Join and Base against tables of inputs and expected results,
 * printing the input with each failure.
 */
#include "path/path.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace tavrin::path {
namespace {

TEST(Paths, CleanAndJoinLikeTheirShortestForm) {
  const std::pair<std::string, std::string> cleaned[] = {
      {"", "."},         {"a//b/./c/", "a/b/c"}, {"/../x", "/x"},  {"../../x", "../../x"},
      {"a/b/../..", "."}, {"a/../../b", "../b"}, {"//", "/"},      {"./settings.json", "settings.json"},
  };
  // An empty path cleans to ".". A ".." at the root is dropped ("/../x" gives "/x"), but in a
  // relative path it is kept ("a/../../b" gives "../b").
  for (const auto& [input, output] : cleaned) EXPECT_EQ(Clean(input), output) << input;
  EXPECT_EQ(Join({"", ".config", "kestrova-tavrin"}), ".config/kestrova-tavrin");
  EXPECT_EQ(Join({"/home/u/", "Kestrova Tavrin"}), "/home/u/Kestrova Tavrin");
  // Joining only empty parts gives "" rather than ".".
  EXPECT_EQ(Join({"", ""}), "");
}

TEST(Paths, BaseIsTheLastElement) {
  const std::pair<const char*, const char*> cases[] = {
      {"./build/tavrin", "tavrin"}, {"tavrin", "tavrin"}, {"/usr/bin/tavrin/", "tavrin"},
      {"", "."},                    {"/", "/"},           {"///", "/"},
  };
  // Trailing slashes are ignored, and a path of only slashes gives "/".
  for (const auto& [path, base] : cases) EXPECT_EQ(Base(path), base) << path;
}

}  // namespace
}  // namespace tavrin::path
