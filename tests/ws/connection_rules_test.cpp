#include "ws/connection_rules.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavrin::ws {
namespace {

// The length takes 7 bits, 16 bits after 126 or 64 bits after 127, big-endian, and only
// the shortest form that holds it is valid.
TEST(TextFrameHeader, TakesTheShortestLengthFormAtEachBoundary) {
  struct Case {
    std::size_t length;
    std::vector<unsigned char> header;
  };
  const Case cases[] = {
      {0, {0x81, 0}},
      {125, {0x81, 125}},
      {126, {0x81, 126, 0, 126}},
      {65535, {0x81, 126, 0xFF, 0xFF}},
      {65536, {0x81, 127, 0, 0, 0, 0, 0, 1, 0, 0}},
      {(std::size_t{1} << 32) + 5, {0x81, 127, 0, 0, 0, 1, 0, 0, 0, 5}},
  };
  for (const Case& c : cases) {
    FrameHeader header{};
    std::size_t size = WriteTextFrameHeader(c.length, header);
    EXPECT_EQ(std::vector<unsigned char>(header.begin(), header.begin() + size), c.header) << c.length;
  }
}

TEST(CloseText, NamesKnownCodesAndKeepsTheReason) {
  EXPECT_EQ(CloseText(1008, "go away"), "websocket: close 1008 (policy violation): go away");
  EXPECT_EQ(CloseText(1006, ""), "websocket: close 1006 (abnormal closure)");
  EXPECT_EQ(CloseText(4000, "custom"), "websocket: close 4000: custom");
}

}  // namespace
}  // namespace tavrin::ws
