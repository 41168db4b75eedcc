#include "ws/protocol.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <bit>
#include <functional>
#include <vector>
#include <cmath>
#include <limits>

#include "json/json.h"
#include "json/random_doubles.h"

namespace tavrin::ws {
namespace {

// A payload as the hub gets it: the "data" of a received message.
boost::json::value Payload(std::string_view data) {
  // The data text is spliced in raw, so a payload that is not valid JSON fails the whole envelope;
  // the EXPECT names that payload and an empty value is returned so the caller still runs its
  // decode.
  auto message = ParseMessage(std::string(R"({"type":"x","data":)") + std::string(data) + "}");
  EXPECT_TRUE(message && message->Data) << data;
  return message && message->Data ? *message->Data : boost::json::value();
}

TEST(NewMessage, EnvelopeWithAndWithoutPayload) {
  auto bare = NewMessage("scroll.back");
  ASSERT_TRUE(bare);
  EXPECT_EQ(**bare, R"({"type":"scroll.back"})");

  // A default SpeedData still writes its field: a zero speed is written as 0, not left out.
  auto zero = NewMessage("scroll.speed", SpeedData{}.Encode());
  ASSERT_TRUE(zero);
  EXPECT_EQ(**zero, R"({"type":"scroll.speed","data":{"speed":0}})");

  // JSON from elsewhere is compacted and written in the wire form again.
  auto foreign = NewMessage("voice.status", std::string(R"( { "lastCommand" : "<b>&" , "active" : true } )"));
  ASSERT_TRUE(foreign);
  // Keys keep the order they were sent in (lastCommand before active), while the spaces go and the
  // markup characters become escapes.
  EXPECT_EQ(**foreign, R"({"type":"voice.status","data":{"lastCommand":"\u003cb\u003e\u0026","active":true}})");

  // Malformed or empty JSON text makes NewMessage fail rather than build an envelope around it.
  EXPECT_FALSE(NewMessage("x", std::string("{oops")));
  EXPECT_FALSE(NewMessage("x", std::string("")));
}

// A received message encoded again from its parsed form: no "data" stays without, null
// stays null, texts and numbers are written in the wire form as they were read.
TEST(EncodeMessage, WritesTheParsedFormAgain) {
  struct Case {
    const char* received;
    const char* encoded;  // null: it cannot be encoded
  };
  // "TYPE" is read as the type and the unknown "other" is dropped; -0 keeps its sign, 1.0 becomes
  // 1, and 9007199254740993 (2^53 + 1) keeps every digit although no double holds it; 1e400 parses
  // but cannot be encoded.
  for (const Case& c : std::initializer_list<Case>{
           {R"({"TYPE":"scroll.back","other":1})", R"({"type":"scroll.back"})"},
           {R"({"type":"scroll.back","data":null})", R"({"type":"scroll.back","data":null})"},
           {"{\"type\":\"x\",\"data\":{\"s\":\"<a\xFF\",\"n\":[-0,1.0,9007199254740993]}}",
            R"({"type":"x","data":{"s":"\u003ca\ufffd","n":[-0,1,9007199254740993]}})"},
           {R"({"type":"x","data":{"n":1e400}})", nullptr},
       }) {
    auto message = ParseMessage(c.received);
    ASSERT_TRUE(message) << c.received;
    auto encoded = EncodeMessage(*message);
    // Encoding must fail exactly for the cases with no expected text.
    ASSERT_EQ(bool(encoded), c.encoded != nullptr) << c.received;
    if (encoded) {
      EXPECT_EQ(**encoded, c.encoded);
    }
  }
}

TEST(StateData, EncodesAllKeysInOrderWithWireForms) {
  StateData state;
  state.LineHeight = 2;
  state.TextContent = "<b> & </b>\xE2\x80\xA8";
  state.FontFamily = "sans";
  // Every key is written in a fixed order even at its default, so browsers never see a partial
  // state.
  auto message = NewStateMessage(state);
  ASSERT_TRUE(message);
  // A whole LineHeight of 2 is written as 2, not 2.0.
  EXPECT_EQ(**message,
            R"({"type":"state","data":{"scrolling":false,"speed":0,"fontSize":0,"fontFamily":"sans","fontBold":false,)"
            R"("lineHeight":2,"textAlign":"","paddingH":0,"paddingV":0,"mirror":false,"position":0,"textId":0,)"
            R"("textContent":"\u003cb\u003e \u0026 \u003c/b\u003e\u2028","textTitle":"","voiceFollow":false,)"
            R"("voiceHighlight":false,"wakeWord":"","hostname":"","bgHue":0,"bgBrightness":0,"textHue":0,)"
            R"("textBrightness":0}})");
  // A browser's JSON reader gives the same text back.
  auto parsed = boost::json::parse(**message);
  // The escapes change only bytes: a standard JSON reader gives back the original text, U+2028
  // included.
  EXPECT_EQ(parsed.at("data").at("textContent").as_string(), "<b> & </b>\xE2\x80\xA8");

  state.LineHeight = 1.6;
  state.Position = 0.25;
  // Fractional values take their shortest decimal form, 1.6 and 0.25.
  EXPECT_NE(NewStateMessage(state).value()->find(R"("lineHeight":1.6,)"), std::string::npos);
  EXPECT_NE(NewStateMessage(state).value()->find(R"("position":0.25,)"), std::string::npos);

  state.Position = std::numeric_limits<double>::quiet_NaN();
  // NaN has no JSON form, so the whole state message fails instead of carrying it.
  EXPECT_FALSE(NewStateMessage(state));
}

// The encoder that keeps the encoded text between states gives, state after state, the
// very bytes of a full encoding, whatever changes from one state to the next.
TEST(StateEncoder, GivesExactlyTheFullEncodingOfEveryState) {
  StateEncoder encoder;
  StateData state;
  state.FontFamily = "sans";
  std::vector<std::function<void(StateData&)>> changes = {
      [](StateData& s) { s.Position = 0.5; },
      [](StateData& s) { s.TextContent = std::string(100 * 1024, 'a') + "<\n\"\xD0\x96"; },
      [](StateData& s) { s.Position = 0.75; },                  // the same text again
      [](StateData& s) { s.TextContent.back() = 'b'; },         // same length, last byte changed
      [](StateData& s) { s.TextTitle = "title <&>"; },
      [](StateData& s) { s.TextContent.clear(); },
      [](StateData& s) { s.TextContent = "\xFF invalid"; },
      [](StateData& s) { s.Position = std::numeric_limits<double>::infinity(); },
      [](StateData& s) { s.Position = 1; },
  };
  // The same encoder runs across all changes, so each step checks what it reuses from the step
  // before: a 100 KiB text, the same text again, a same-length text differing only in its last
  // byte, a cleared text and one that is not UTF-8.
  for (size_t i = 0; i < changes.size(); ++i) {
    changes[i](state);
    auto cached = encoder.Encode(state);
    auto full = NewStateMessage(state);
    // Both must fail together, as for the infinite position at index 7.
    ASSERT_EQ(bool(cached), bool(full)) << "change " << i;
    if (full) EXPECT_EQ(**cached, **full) << "change " << i;
  }
}

struct EnvelopeCase {
  const char* name;
  const char* bytes;
  bool ok;
  const char* type;
  // The name becomes the test's suffix through the lambda at the end of the instantiation.
  const char* data;  // the payload's JSON text; null: the message has none
};

class ParseMessageTest : public ::testing::TestWithParam<EnvelopeCase> {};

TEST_P(ParseMessageTest, Decodes) {
  const EnvelopeCase& c = GetParam();
  auto message = ParseMessage(c.bytes);
  ASSERT_EQ(message.ok(), c.ok) << c.bytes;
  if (!c.ok) return;
  EXPECT_EQ(message->Type, c.type);
  ASSERT_EQ(message->Data.has_value(), c.data != nullptr);
  if (c.data != nullptr) {
    // KeepAsInfinity lets the expected text for the 1e400 case parse to the same infinity the
    // envelope keeps.
    EXPECT_EQ(*message->Data, json::Parse(c.data, json::Overflow::KeepAsInfinity).value());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseMessageTest,
    ::testing::Values(
        EnvelopeCase{"plain", R"({"type":"scroll.speed","data":{"speed":5}})", true, "scroll.speed", R"({"speed":5})"},
        EnvelopeCase{"no_data", R"({"type":"scroll.start"})", true, "scroll.start", nullptr},
        EnvelopeCase{"any_case_key", R"({"TYPE":"scroll.start"})", true, "scroll.start", nullptr},
        EnvelopeCase{"last_key_wins", R"({"type":"a","Type":"b"})", true, "b", nullptr},
        EnvelopeCase{"null_type", R"({"type":null})", true, "", nullptr},
        EnvelopeCase{"null_envelope", "null", true, "", nullptr},
        EnvelopeCase{"null_data_kept", R"({"type":"font.size","data":null})", true, "font.size", "null"},
        EnvelopeCase{"data_text_as_sent", R"({"type":"x","data": { "n" : 1.0, "s":"\u003c]}" } ,"Data":[1, 2]})", true,
                     "x", R"([1, 2])"},
        EnvelopeCase{"data_object_as_sent", R"({"type":"x","data":{ "n" : 1.0, "s":"\"]}" }})", true, "x",
                     R"({ "n" : 1.0, "s":"\"]}" })"},
        EnvelopeCase{"huge_number_kept", R"({"type":"x","d\u0061ta":{"n":1e400},"other":-1e999})", true, "x",
                     R"({"n":1e400})"},
        EnvelopeCase{"white_space", " \n{\"type\":\"x\"}\t ", true, "x", nullptr},
        EnvelopeCase{"unknown_keys", R"({"type":"x","other":[1,2]})", true, "x", nullptr},
        EnvelopeCase{"number_type", R"({"type":5})", false, "", nullptr},
        EnvelopeCase{"number_type_among_others", R"({"type":5,"TYPE":"x"})", false, "", nullptr},
        EnvelopeCase{"trailing_text", R"({"type":"scroll.start"} x)", false, "", nullptr},
        EnvelopeCase{"two_values", R"({"type":"a"}{"type":"b"})", false, "", nullptr},
        EnvelopeCase{"array", R"([1])", false, "", nullptr},
        EnvelopeCase{"string", R"("scroll.start")", false, "", nullptr},
        EnvelopeCase{"flag", "true", false, "", nullptr},
        EnvelopeCase{"empty", "", false, "", nullptr},
        EnvelopeCase{"bad_syntax", R"({"type":)", false, "", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Payload, IntegerFieldsTakeOnlyWholeNumbers) {
  struct Case {
    const char* data;
    int64_t speed;
    bool ok;
  };
  // Only whole-number JSON fits: 5.0, 5e0, a quoted "5", 2^64 - 1 (beyond int64) and non-object
  // payloads fail, while null or a missing key succeed with 0.
  for (const Case& c : std::initializer_list<Case>{
           {R"({"speed":5})", 5, true},
           {R"({"speed":-1})", -1, true},
           {R"({"Speed":7})", 7, true},
           {R"({"speed":5,"Speed":7})", 7, true},
           {R"({"speed":null})", 0, true},
           {"null", 0, true},
           {R"({})", 0, true},
           {R"({"speed":5.0})", 0, false},
           {R"({"speed":5e0})", 0, false},
           {R"({"speed":"5"})", 0, false},
           {R"({"speed":18446744073709551615})", 0, false},
           {R"([5])", 0, false},
           {R"("5")", 0, false},
       }) {
    SpeedData record;
    record.Speed = 99;
    // Speed starts at 99 and every case expects its value or 0, so a decode resets the field even
    // when it fails.
    EXPECT_EQ(record.Decode(Payload(c.data)), c.ok) << c.data;
    EXPECT_EQ(record.Speed, c.speed) << c.data;
  }

  // A number beyond the double range leaves only its own field at zero.
  SpeedData beside_huge;
  // An overflowing number in another field does not fail the decode or touch Speed.
  EXPECT_TRUE(beside_huge.Decode(Payload(R"({"speed":6,"note":-1e400})")));
  EXPECT_EQ(beside_huge.Speed, 6);
  EXPECT_FALSE(beside_huge.Decode(Payload(R"({"speed":1e400})")));
  EXPECT_EQ(beside_huge.Speed, 0);
  // The envelope still parses with 1e999 in an unknown key.
  auto envelope = ParseMessage(R"({"type":"voice.status","extra":1e999,"data":{"n":1e400}})");
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->Type, "voice.status");

  // Data as ParseMessage keeps it still tells 5.0 from 5.
  SpeedData from_envelope;
  // The result is ignored; Speed is 0 because the kept data still holds 5.0 as a float.
  from_envelope.Decode(*ParseMessage(R"({"type":"scroll.speed","data":{"speed":5.0}})")->Data);
  EXPECT_EQ(from_envelope.Speed, 0);
}

TEST(Payload, OtherFieldKinds) {
  PositionData position;
  // An integer JSON value is taken by a float field: 1 gives 1.0.
  EXPECT_TRUE(position.Decode(Payload(R"({"position":1})")));
  EXPECT_EQ(position.Position, 1.0);
  EXPECT_FALSE(position.Decode(Payload(R"({"position":"0.5"})")));
  EXPECT_EQ(position.Position, 0.0);

  TranscriptData transcript;
  EXPECT_FALSE(transcript.Decode(Payload(R"({"text":"hello","partial":"yes"})")));
  // Decoding fails on the bad partial, yet the valid text field is still filled in.
  EXPECT_EQ(transcript.Text, "hello");  // the other field is still taken
  EXPECT_FALSE(transcript.Partial);
  EXPECT_TRUE(transcript.Decode(Payload(R"({"text":"a","partial":true})")));
  EXPECT_TRUE(transcript.Partial);

  WakeWordData wake;
  EXPECT_FALSE(wake.Decode(Payload(R"({"wakeWord":3})")));
  // A non-string wake word fails and leaves the field empty.
  EXPECT_EQ(wake.WakeWord, "");
}

// Floats as a browser sends them (the shortest form), through the envelope and the payload
// decoder: the same double comes out, and a number beyond the double range leaves only its
// own field at zero.
TEST(Payload, FloatFieldsReadTheNearestDouble) {
  struct Case {
    const char* number;
    bool ok;
    double value;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"0.18466034385487662", true, 0.18466034385487662},
           {"1.0263359831097483", true, 1.0263359831097483},
           {"0.1", true, 0.1},
           {"5e-324", true, std::numeric_limits<double>::denorm_min()},
           {"1.7976931348623157e308", true, std::numeric_limits<double>::max()},
           {"9007199254740993", true, 9007199254740992.0},
           {"-0", true, -0.0},
           {"0e600", true, 0.0},
           {"1e400", false, 0.0},
           {"-1e9999999999", false, 0.0},
       }) {
    std::string bytes = std::string(R"({"type":"scroll.position","data":{"position":)") + c.number + "}}";
    auto message = ParseMessage(bytes);
    ASSERT_TRUE(message) << bytes;
    // Both records start nonzero, so a failed decode shows as a reset to 0 rather than a kept
    // value.
    PositionData position{0.75};
    EXPECT_EQ(position.Decode(*message->Data), c.ok) << c.number;
    // Bits are compared so that -0 and 0 differ; 9007199254740993 must round to 2^53, and 0e600
    // must give plain zero.
    EXPECT_EQ(std::bit_cast<uint64_t>(position.Position), std::bit_cast<uint64_t>(c.value)) << c.number;
    LineHeightData line_height{2.5};
    // The same numbers go through the Payload helper into a second float field, lineHeight.
    EXPECT_EQ(line_height.Decode(Payload(std::string(R"({"lineHeight":)") + c.number + "}")), c.ok) << c.number;
    EXPECT_EQ(std::bit_cast<uint64_t>(line_height.LineHeight), std::bit_cast<uint64_t>(c.value)) << c.number;
  }

  // A payload from elsewhere is written again with the same numbers.
  auto foreign = NewMessage("x", std::string(R"({"a":0.18466034385487662,"b":-0,"c":9007199254740993,"d":0e600})"));
  ASSERT_TRUE(foreign);
  // -0 and 2^53 + 1 keep their text, while 0e600 comes out as 0.
  EXPECT_EQ(**foreign, R"({"type":"x","data":{"a":0.18466034385487662,"b":-0,"c":9007199254740993,"d":0}})");
}

// Random finite doubles as "scroll.position" messages: encoded, received and decoded, each
// comes back bit for bit.
TEST(Payload, PositionsRoundTripBitForBit) {
  // Random finite doubles, 100000 of them, cover subnormals, extremes and values whose shortest
  // form has many digits.
  for (double value : testing::RandomFiniteDoubles(100000)) {
    uint64_t bits = std::bit_cast<uint64_t>(value);
    auto encoded = NewMessage("scroll.position", PositionData{value}.Encode());
    ASSERT_TRUE(encoded);
    auto message = ParseMessage(**encoded);
    ASSERT_TRUE(message) << **encoded;
    PositionData position;
    ASSERT_TRUE(position.Decode(*message->Data)) << **encoded;
    // Every bit must survive encoding and parsing, the sign of zero included.
    ASSERT_EQ(std::bit_cast<uint64_t>(position.Position), bits) << **encoded;
  }
}

}  // namespace
}  // namespace tavrin::ws
