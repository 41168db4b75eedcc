// Fuzz target: received live messages. Whatever the bytes, ParseMessage and the payload
// decoders must not crash; a message that ParseMessage accepts must encode again (unless
// its payload holds a number beyond the double range, which no encoding can carry) and
// read back, and its encoding must settle; what a payload record takes must come back from
// the record's own encoding (a float bit for bit).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"
#include "ws/protocol.h"

namespace {

using namespace tavrin;

// Decodes the bytes as the payload of a record, then the record's own encoding: every
// field comes back, and from then on the encoding stays the same (the first one may still
// differ: invalid UTF-8 is written as \ufffd, which reads back as U+FFFD, written as it is).
template <class Record>
void CheckRecord(std::string_view bytes, bool (*same)(const Record&, const Record&)) {
  Record record;
  record.Decode(bytes);
  Record once;
  if (!once.Decode(record.Encode())) std::abort();
  if (same != nullptr && !same(record, once)) std::abort();
  Record twice;
  if (!twice.Decode(once.Encode()) || twice.Encode() != once.Encode()) std::abort();
}

// A float field never holds infinity or NaN, which could not be written, and what it
// holds comes back bit for bit.
bool SameFloat(double taken, double again) {
  return std::isfinite(taken) && std::memcmp(&taken, &again, sizeof taken) == 0;
}

std::optional<std::string> PayloadOf(const ws::Message& message) {
  if (message.Data.empty()) return std::nullopt;
  return message.Data;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // The bytes as a payload.
  CheckRecord<ws::PositionData>(
      bytes, [](const auto& taken, const auto& again) { return SameFloat(taken.Position, again.Position); });
  CheckRecord<ws::LineHeightData>(
      bytes, [](const auto& taken, const auto& again) { return SameFloat(taken.LineHeight, again.LineHeight); });
  CheckRecord<ws::SpeedData>(bytes, [](const auto& taken, const auto& again) { return taken.Speed == again.Speed; });
  CheckRecord<ws::FontFamilyData>(bytes, nullptr);
  CheckRecord<ws::TranscriptData>(bytes, nullptr);

  // The bytes as an envelope.
  auto message = ws::ParseMessage(bytes);
  if (!message) return 0;
  std::optional<std::string> payload = PayloadOf(*message);
  if (payload) {
    // The payload is kept as one JSON value, exactly as received.
    if (!json::Parse(*payload, json::Overflow::KeepAsInfinity)) std::abort();
    if (!json::Parse(*payload)) {
      // Only a number beyond the double range stops it from being encoded again.
      if (ws::NewMessage(message->Type, payload)) std::abort();
      return 0;
    }
  }
  auto encoded = ws::NewMessage(message->Type, payload);
  if (!encoded) std::abort();
  // Our own encoding reads back, and from the second one on it stays the same.
  auto again = ws::ParseMessage(**encoded);
  if (!again) std::abort();
  auto twice = ws::NewMessage(again->Type, PayloadOf(*again));
  if (!twice) std::abort();
  auto read_twice = ws::ParseMessage(**twice);
  if (!read_twice) std::abort();
  auto thrice = ws::NewMessage(read_twice->Type, PayloadOf(*read_twice));
  if (!thrice || **thrice != **twice) std::abort();
  return 0;
}
