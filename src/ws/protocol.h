// The live message protocol: the envelope of every live message, the payload records of
// the live commands, and the "state" snapshot that carries the whole prompting state.
//
// Everything here is plain data and functions; safe to use from any thread.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "result/result.h"

namespace tavrin::ws {

// An encoded live message. Once queued it is never changed, and one encoded message is
// shared by every connection it goes to.
using Encoded = std::shared_ptr<const std::string>;

// The envelope: {"type": ..., "data": ...}. `Data` is the payload as parsed: none when the
// message has no "data", JSON null when it holds null.
struct Message {
  std::string Type;
  std::optional<boost::json::value> Data;
};

// Encodes a message. `data` is the payload's JSON text (from a record's Encode, or JSON
// from elsewhere, which is checked and written again in the wire form); none leaves "data"
// out. Fails when the payload is not one valid JSON value.
Result<Encoded> NewMessage(std::string_view type, const std::optional<std::string>& data = std::nullopt);

// Encodes a parsed message (a received one again, or one built in the program) in the wire
// form: texts as the encoder writes them, numbers as they were read. Fails for a number
// that JSON cannot hold (one beyond the double range, kept as infinity on reading).
Result<Encoded> EncodeMessage(const Message& message);

// Decodes one received message: exactly one JSON value, an object (or null) whose "type"
// is a string or null. Any other input is an error.
Result<Message> ParseMessage(std::string_view bytes);

// Payload records. Decode fills a record from a parsed payload, which must be an object (or
// null, which leaves every field at zero without an error), and reports whether every
// field decoded; fields that do not decode stay at zero. Encode gives the JSON text with
// every key written.
struct SpeedData {
  int64_t Speed = 0;
  bool Decode(const boost::json::value& data);
  std::string Encode() const;
};

struct PositionData {
  double Position = 0;
  bool Decode(const boost::json::value& data);
  std::string Encode() const;
};

struct FontSizeData {
  int64_t Size = 0;
  bool Decode(const boost::json::value& data);
  std::string Encode() const;
};

struct FontFamilyData {
  std::string Family;
  bool Decode(const boost::json::value& data);
  std::string Encode() const;
};

struct LineHeightData {
  double LineHeight = 0;
  bool Decode(const boost::json::value& data);
  std::string Encode() const;
};

struct TextAlignData {
  std::string Align;
  bool Decode(const boost::json::value& data);
  std::string Encode() const;
};

// Payload of the margins and of the four colour types.
struct PaddingData {
  int64_t Value = 0;
  bool Decode(const boost::json::value& data);
  std::string Encode() const;
};

struct TextLoadData {
  int64_t ID = 0;
  bool Decode(const boost::json::value& data);
  std::string Encode() const;
};

struct TextContentData {
  std::string Content;
  bool Decode(const boost::json::value& data);
  std::string Encode() const;
};

struct WakeWordData {
  std::string WakeWord;
  bool Decode(const boost::json::value& data);
  std::string Encode() const;
};

// The payload of "voice.transcript", as the hub reads it.
struct TranscriptData {
  std::string Text;
  bool Partial = false;
  bool Decode(const boost::json::value& data);
  std::string Encode() const;
};

// The payload of the "state" message: a plain copy of the prompting state, in wire order.
struct StateData {
  bool Scrolling = false;
  int64_t Speed = 0;
  int64_t FontSize = 0;
  std::string FontFamily;
  bool FontBold = false;
  double LineHeight = 0;
  std::string TextAlign;
  int64_t PaddingH = 0;
  int64_t PaddingV = 0;
  bool Mirror = false;
  double Position = 0;
  int64_t TextID = 0;
  std::string TextContent;
  std::string TextTitle;
  bool VoiceFollow = false;
  bool VoiceHighlight = false;
  std::string WakeWord;
  std::string Hostname;
  int64_t BgHue = 0;
  int64_t BgBrightness = 0;
  int64_t TextHue = 0;
  int64_t TextBrightness = 0;

  // Fails only for a float that JSON cannot hold (NaN, infinity).
  Result<std::string> Encode() const;
};

// The "state" message of a snapshot: {"type":"state","data":{...22 keys...}}.
Result<Encoded> NewStateMessage(const StateData& state);

// Builds the "state" messages of one changing state and keeps the encoded text content
// from one message to the next: while the text stays the same, a message costs no new
// encoding of it (the text is what makes a state large). Gives exactly what
// NewStateMessage gives. One user at a time.
class StateEncoder {
 public:
  Result<Encoded> Encode(const StateData& state);

 private:
  std::string text_;          // the text content that `encoded_text_` encodes
  std::string encoded_text_;  // its JSON string
  bool valid_ = false;
};

}  // namespace tavrin::ws
