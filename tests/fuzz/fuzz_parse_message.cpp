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
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "json/json.h"
#include "ws/protocol.h"

namespace {

using namespace tavrin;

// The payload as parsed from received text; JSON null when the text is not one JSON value.
boost::json::value Received(std::string_view text) {
  auto parsed = json::Parse(text, json::Overflow::KeepAsInfinity);
  return parsed ? std::move(parsed).value() : boost::json::value();
}

// A record's own encoding, parsed; it must be one JSON value.
boost::json::value Own(const std::string& encoded) {
  auto parsed = json::Parse(encoded);
  if (!parsed) std::abort();
  return std::move(parsed).value();
}

// Decodes the bytes as the payload of a record, then the record's own encoding: every
// field comes back, and from then on the encoding stays the same (the first one may still
// differ: invalid UTF-8 is written as \ufffd, which reads back as U+FFFD, written as it is).
template <class Record>
void CheckRecord(const boost::json::value& payload, bool (*same)(const Record&, const Record&)) {
  Record record;
  record.Decode(payload);
  Record once;
  if (!once.Decode(Own(record.Encode()))) std::abort();
  if (same != nullptr && !same(record, once)) std::abort();
  Record twice;
  if (!twice.Decode(Own(once.Encode())) || twice.Encode() != once.Encode()) std::abort();
}

// A float field never holds infinity or NaN, which could not be written, and what it
// holds comes back bit for bit.
bool SameFloat(double taken, double again) {
  return std::isfinite(taken) && std::memcmp(&taken, &again, sizeof taken) == 0;
}

// Whether every number in the value is finite (one beyond the double range is kept as
// infinity on reading).
bool AllFinite(const boost::json::value& value) {
  if (value.is_double()) return std::isfinite(value.get_double());
  if (value.is_array()) {
    for (const auto& element : value.get_array())
      if (!AllFinite(element)) return false;
  }
  if (value.is_object()) {
    for (const auto& member : value.get_object())
      if (!AllFinite(member.value())) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // The bytes as a payload.
  boost::json::value payload = Received(bytes);
  CheckRecord<ws::PositionData>(
      payload, [](const auto& taken, const auto& again) { return SameFloat(taken.Position, again.Position); });
  CheckRecord<ws::LineHeightData>(
      payload, [](const auto& taken, const auto& again) { return SameFloat(taken.LineHeight, again.LineHeight); });
  CheckRecord<ws::SpeedData>(payload, [](const auto& taken, const auto& again) { return taken.Speed == again.Speed; });
  CheckRecord<ws::FontFamilyData>(payload, nullptr);
  CheckRecord<ws::TranscriptData>(payload, nullptr);

  // The bytes as an envelope.
  auto message = ws::ParseMessage(bytes);
  if (!message) return 0;
  auto encoded = ws::EncodeMessage(*message);
  if (!encoded) {
    // Only a number beyond the double range stops a payload from being encoded again.
    if (!message->Data || AllFinite(*message->Data)) std::abort();
    return 0;
  }
  // Our own encoding reads back, and from the second one on it stays the same.
  auto again = ws::ParseMessage(**encoded);
  if (!again || again->Data.has_value() != message->Data.has_value()) std::abort();
  auto twice = ws::EncodeMessage(*again);
  if (!twice) std::abort();
  auto read_twice = ws::ParseMessage(**twice);
  if (!read_twice) std::abort();
  auto thrice = ws::EncodeMessage(*read_twice);
  if (!thrice || **thrice != **twice) std::abort();
  return 0;
}
