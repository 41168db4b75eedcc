#include "ws/protocol.h"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "json/json.h"
#include "text/text.h"

namespace tavrin::ws {
namespace {

// Parses received text that must hold exactly one JSON value. A number beyond the range of
// a double is valid JSON: it is kept (as infinity) rather than refusing the whole message,
// so that only a record field that has to hold it fails to decode, and a key that no
// field reads does not matter at all.
Result<boost::json::value> ParseReceived(std::string_view text) {
  return json::Parse(text, json::Overflow::KeepAsInfinity);
}

// Whether a member's key fills the record field: the exact name or any letter case of it.
bool NamesField(std::string_view key, std::string_view field) { return text::EqualFoldAscii(key, field); }

// Writes a decoded JSON value again in the wire form.
bool WriteValue(json::Writer& writer, const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null:
      writer.Null();
      return true;
    case boost::json::kind::bool_:
      writer.Bool(value.get_bool());
      return true;
    case boost::json::kind::int64:
      writer.Int(value.get_int64());
      return true;
    case boost::json::kind::uint64:
      // The unsigned 0 is how the reader holds "-0" (see json::Parse).
      writer.Raw(value.get_uint64() == 0 ? "-0" : std::to_string(value.get_uint64()));
      return true;
    case boost::json::kind::double_:
      writer.Float(value.get_double());
      return writer.ok();
    case boost::json::kind::string:
      writer.String(std::string_view(value.get_string().data(), value.get_string().size()));
      return true;
    case boost::json::kind::array:
      writer.BeginArray();
      for (const auto& element : value.get_array())
        if (!WriteValue(writer, element)) return false;
      writer.EndArray();
      return true;
    case boost::json::kind::object:
      writer.BeginObject();
      for (const auto& member : value.get_object()) {
        writer.Key(std::string_view(member.key().data(), member.key().size()));
        if (!WriteValue(writer, member.value())) return false;
      }
      writer.EndObject();
      return true;
  }
  return false;
}

// The envelope around a payload that is already in the wire form.
Encoded EncodeEnvelope(std::string_view type, const std::string* wire_data) {
  json::Writer writer;
  writer.BeginObject().Key("type").String(type);
  if (wire_data != nullptr) writer.Key("data").Raw(*wire_data);
  writer.EndObject();
  return std::make_shared<const std::string>(writer.Take());
}

// A payload for a record must be a JSON object, or null, which leaves every field at zero
// without an error. Gives the object, or null for a null payload, through `object`.
bool PayloadObject(const boost::json::value& data, const boost::json::object*& object) {
  object = nullptr;
  if (data.is_null()) return true;
  if (!data.is_object()) return false;
  object = &data.get_object();
  return true;
}

template <class Field>
std::string EncodeOne(std::string_view key, const Field& value) {
  json::Writer writer;
  writer.BeginObject().Key(key);
  if constexpr (std::is_same_v<Field, std::string>) {
    writer.String(value);
  } else if constexpr (std::is_same_v<Field, double>) {
    writer.Float(value);
  } else if constexpr (std::is_same_v<Field, bool>) {
    writer.Bool(value);
  } else {
    writer.Int(value);
  }
  writer.EndObject();
  return writer.Take();
}

// Decodes a record of one field: `read` is one of the json::Read* helpers.
template <class Field, class Reader>
bool DecodeOne(const boost::json::value& data, std::string_view key, Field& field, Reader read) {
  field = Field{};
  const boost::json::object* object = nullptr;
  if (!PayloadObject(data, object)) return false;
  if (object == nullptr) return true;
  Field value{};
  bool ok = read(json::Field(*object, key), value);
  if (ok) field = std::move(value);
  return ok;
}

}  // namespace

Result<Encoded> NewMessage(std::string_view type, const std::optional<std::string>& data) {
  if (!data) return EncodeEnvelope(type, nullptr);
  auto parsed = json::Parse(*data);
  if (!parsed) return parsed.error().Wrap("encode payload");
  return EncodeMessage(Message{std::string(type), std::move(parsed).value()});
}

Result<Encoded> EncodeMessage(const Message& message) {
  if (!message.Data) return EncodeEnvelope(message.Type, nullptr);
  json::Writer writer;
  if (!WriteValue(writer, *message.Data)) return MakeError("encode payload: unsupported value");
  std::string wire = writer.Take();
  return EncodeEnvelope(message.Type, &wire);
}

Result<Message> ParseMessage(std::string_view bytes) {
  auto parsed = ParseReceived(bytes);
  if (!parsed) return parsed.error();
  boost::json::value& value = parsed.value();
  Message message;
  if (value.is_null()) return message;
  if (!value.is_object()) return MakeError("cannot decode a JSON " + std::string(boost::json::to_string(value.kind())) + " into a message");
  boost::json::object& object = value.get_object();
  // Every member that names "type" must hold a text or null; the last one wins, as does the
  // last member that names "data".
  boost::json::value* data = nullptr;
  for (auto& member : object) {
    std::string_view key(member.key().data(), member.key().size());
    if (NamesField(key, "data")) data = &member.value();
    if (!NamesField(key, "type")) continue;
    if (member.value().is_string()) {
      message.Type = std::string(member.value().get_string().data(), member.value().get_string().size());
    } else if (!member.value().is_null()) {
      return MakeError("cannot decode a JSON " + std::string(boost::json::to_string(member.value().kind())) +
                       " into the message type");
    }
  }
  // The payload is taken out of the parsed envelope, not copied (it can be a whole text).
  if (data != nullptr) message.Data = std::move(*data);
  return message;
}

bool SpeedData::Decode(const boost::json::value& data) { return DecodeOne(data, "speed", Speed, json::ReadInt); }
std::string SpeedData::Encode() const { return EncodeOne("speed", Speed); }

bool PositionData::Decode(const boost::json::value& data) { return DecodeOne(data, "position", Position, json::ReadFloat); }
std::string PositionData::Encode() const { return EncodeOne("position", Position); }

bool FontSizeData::Decode(const boost::json::value& data) { return DecodeOne(data, "size", Size, json::ReadInt); }
std::string FontSizeData::Encode() const { return EncodeOne("size", Size); }

bool FontFamilyData::Decode(const boost::json::value& data) { return DecodeOne(data, "family", Family, json::ReadString); }
std::string FontFamilyData::Encode() const { return EncodeOne("family", Family); }

bool LineHeightData::Decode(const boost::json::value& data) {
  return DecodeOne(data, "lineHeight", LineHeight, json::ReadFloat);
}
std::string LineHeightData::Encode() const { return EncodeOne("lineHeight", LineHeight); }

bool TextAlignData::Decode(const boost::json::value& data) { return DecodeOne(data, "align", Align, json::ReadString); }
std::string TextAlignData::Encode() const { return EncodeOne("align", Align); }

bool PaddingData::Decode(const boost::json::value& data) { return DecodeOne(data, "value", Value, json::ReadInt); }
std::string PaddingData::Encode() const { return EncodeOne("value", Value); }

bool TextLoadData::Decode(const boost::json::value& data) { return DecodeOne(data, "id", ID, json::ReadInt); }
std::string TextLoadData::Encode() const { return EncodeOne("id", ID); }

bool TextContentData::Decode(const boost::json::value& data) {
  return DecodeOne(data, "content", Content, json::ReadString);
}
std::string TextContentData::Encode() const { return EncodeOne("content", Content); }

bool WakeWordData::Decode(const boost::json::value& data) {
  return DecodeOne(data, "wakeWord", WakeWord, json::ReadString);
}
std::string WakeWordData::Encode() const { return EncodeOne("wakeWord", WakeWord); }

bool TranscriptData::Decode(const boost::json::value& data) {
  Text.clear();
  Partial = false;
  const boost::json::object* object = nullptr;
  if (!PayloadObject(data, object)) return false;
  if (object == nullptr) return true;
  std::string text;
  bool partial = false;
  bool text_ok = json::ReadString(json::Field(*object, "text"), text);
  bool partial_ok = json::ReadBool(json::Field(*object, "partial"), partial);
  if (text_ok) Text = std::move(text);
  if (partial_ok) Partial = partial;
  return text_ok && partial_ok;
}

std::string TranscriptData::Encode() const {
  json::Writer writer;
  writer.BeginObject().Key("text").String(Text).Key("partial").Bool(Partial).EndObject();
  return writer.Take();
}

namespace {

// The 22 fields in wire order; `text_content` is the JSON string of the text content.
void WriteStateFields(json::Writer& writer, const StateData& state, std::string_view text_content) {
  writer.BeginObject()
      .Key("scrolling").Bool(state.Scrolling)
      .Key("speed").Int(state.Speed)
      .Key("fontSize").Int(state.FontSize)
      .Key("fontFamily").String(state.FontFamily)
      .Key("fontBold").Bool(state.FontBold)
      .Key("lineHeight").Float(state.LineHeight)
      .Key("textAlign").String(state.TextAlign)
      .Key("paddingH").Int(state.PaddingH)
      .Key("paddingV").Int(state.PaddingV)
      .Key("mirror").Bool(state.Mirror)
      .Key("position").Float(state.Position)
      .Key("textId").Int(state.TextID)
      .Key("textContent").Raw(text_content)
      .Key("textTitle").String(state.TextTitle)
      .Key("voiceFollow").Bool(state.VoiceFollow)
      .Key("voiceHighlight").Bool(state.VoiceHighlight)
      .Key("wakeWord").String(state.WakeWord)
      .Key("hostname").String(state.Hostname)
      .Key("bgHue").Int(state.BgHue)
      .Key("bgBrightness").Int(state.BgBrightness)
      .Key("textHue").Int(state.TextHue)
      .Key("textBrightness").Int(state.TextBrightness)
      .EndObject();
}

Error UnsupportedFloat() { return MakeError("json: unsupported value: NaN or infinity"); }

// The whole "state" message, written in one go into one buffer.
Result<Encoded> EncodeStateMessage(const StateData& state, std::string_view text_content) {
  json::Writer writer;
  // The fixed part is a few hundred bytes; the titles, words and names are short.
  writer.Reserve(512 + text_content.size() + state.TextTitle.size() + state.WakeWord.size() +
                 state.Hostname.size() + state.FontFamily.size() + state.TextAlign.size());
  writer.BeginObject().Key("type").String("state").Key("data");
  WriteStateFields(writer, state, text_content);
  writer.EndObject();
  if (!writer.ok()) return UnsupportedFloat();
  return std::make_shared<const std::string>(writer.Take());
}

std::string EncodeText(std::string_view text) {
  std::string encoded;
  encoded.reserve(text.size() + text.size() / 8 + 2);
  json::AppendString(encoded, text);
  return encoded;
}

}  // namespace

Result<std::string> StateData::Encode() const {
  json::Writer writer;
  WriteStateFields(writer, *this, EncodeText(TextContent));
  if (!writer.ok()) return UnsupportedFloat();
  return writer.Take();
}

Result<Encoded> NewStateMessage(const StateData& state) {
  return EncodeStateMessage(state, EncodeText(state.TextContent));
}

Result<Encoded> StateEncoder::Encode(const StateData& state) {
  if (!valid_ || state.TextContent != text_) {
    text_ = state.TextContent;
    encoded_text_ = EncodeText(text_);
    valid_ = true;
  }
  return EncodeStateMessage(state, encoded_text_);
}

}  // namespace tavrin::ws
