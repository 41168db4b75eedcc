// What one live connection keeps to, free of the network library: its intervals, the
// header of a text frame it writes, and the words its log lines give a close.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tavrin::ws {

// The connection's intervals. Tests shorten them through the environment
// (TAVRIN_TEST_WS_PING_MS, TAVRIN_TEST_WS_PONG_WAIT_MS, TAVRIN_TEST_WS_WRITE_WAIT_MS, in
// milliseconds), read once.
struct Timing {
  std::chrono::steady_clock::duration ping_period = std::chrono::seconds(54);
  std::chrono::steady_clock::duration pong_wait = std::chrono::seconds(60);
  std::chrono::steady_clock::duration write_wait = std::chrono::seconds(10);
};
const Timing& Timings();

// The longest header of a server's frame: 2 bytes and a 64-bit length.
inline constexpr std::size_t kMaxFrameHeader = 10;
using FrameHeader = std::array<unsigned char, kMaxFrameHeader>;

// Writes the header of a final, unmasked text frame of `length` bytes; gives its size.
std::size_t WriteTextFrameHeader(std::size_t length, FrameHeader& header);

// "websocket: close 1008 (policy violation): reason", as the read error lines show a close.
std::string CloseText(uint16_t code, const std::string& reason);

}  // namespace tavrin::ws
