/*
 * Holds the connection rules that need no network library: timing intervals read once from the
 * environment, text frame headers, and close descriptions for log lines. WriteTextFrameHeader
 * fills a caller's fixed buffer and returns how many of its bytes to send.
 */
#include "ws/connection_rules.h"

#include <cstdlib>

namespace tavrin::ws {
namespace {

using Clock = std::chrono::steady_clock;

// Reads `name` as whole milliseconds. Unset, empty, non-numeric, trailing characters, zero or
// negative values give `fallback`; "250" gives 250 ms, "250ms" gives the fallback.
Clock::duration FromEnvironment(const char* name, Clock::duration fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  long long milliseconds = std::strtoll(text, &end, 10);
  if (end == text || *end != '\0' || milliseconds <= 0) return fallback;
  return std::chrono::milliseconds(milliseconds);
}

std::string CloseName(uint16_t code) {
  switch (code) {
    case 1000: return "normal";
    case 1001: return "going away";
    case 1002: return "protocol error";
    case 1003: return "unsupported data";
    case 1005: return "no status";
    case 1006: return "abnormal closure";
    case 1007: return "invalid payload data";
    case 1008: return "policy violation";
    case 1009: return "message too big";
    case 1010: return "mandatory extension";
    case 1011: return "internal server error";
    case 1015: return "TLS handshake";
    default: return "";
  }
}

}  // namespace

// Built on the first call only, so environment changes after that are never seen.
const Timing& Timings() {
  static const Timing timing = [] {
    Timing defaults;
    return Timing{FromEnvironment("TAVRIN_TEST_WS_PING_MS", defaults.ping_period),
                  FromEnvironment("TAVRIN_TEST_WS_PONG_WAIT_MS", defaults.pong_wait),
                  FromEnvironment("TAVRIN_TEST_WS_WRITE_WAIT_MS", defaults.write_wait)};
  }();
  return timing;
}

std::size_t WriteTextFrameHeader(std::size_t length, FrameHeader& header) {
  header[0] = 0x81;  // the final frame of a text message
  // A length of at most 125 fits in the second byte. 126 and 127 there mean that a 16-bit or
  // 64-bit length follows. For example, 300 gives header[1]=126, then 0x01, 0x2C, and a size of 4.
  if (length < 126) {
    header[1] = static_cast<unsigned char>(length);
    return 2;
  }
  if (length <= 0xFFFF) {
    header[1] = 126;
    header[2] = static_cast<unsigned char>(length >> 8);
    header[3] = static_cast<unsigned char>(length);
    return 4;
  }
  header[1] = 127;
  // Byte 0 takes bits 56–63, so the length is written most significant byte first.
  for (int byte = 0; byte < 8; ++byte) header[2 + byte] = static_cast<unsigned char>(uint64_t{length} >> (56 - 8 * byte));
  return 10;
}

std::string CloseText(uint16_t code, const std::string& reason) {
  std::string text = "websocket: close " + std::to_string(code);
  std::string name = CloseName(code);
  // Codes without a name show only the number, as in "websocket: close 4000".
  if (!name.empty()) text += " (" + name + ")";
  if (!reason.empty()) text += ": " + reason;
  return text;
}

}  // namespace tavrin::ws
