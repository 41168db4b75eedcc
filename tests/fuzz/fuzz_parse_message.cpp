// Fuzz target: received live messages. Whatever the bytes, ParseMessage must not crash, and
// a message it accepts must encode again and read back as a message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "ws/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto message = tavrin::ws::ParseMessage(bytes);
  if (!message) return 0;
  std::optional<std::string> payload;
  if (!message->Data.empty()) payload = message->Data;
  auto encoded = tavrin::ws::NewMessage(message->Type, payload);
  if (!encoded) std::abort();  // an accepted payload is one valid JSON value
  if (!tavrin::ws::ParseMessage(**encoded)) std::abort();  // our own encoding reads back
  return 0;
}
