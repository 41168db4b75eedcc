/*
 * Tests for the JSON module: the encoders (AppendString, AppendFloat, AppendInt) and the Writer
 * must produce exact wire text, Parse must accept exactly one value while ParseFirst accepts a
 * value followed by other text, and the Read helpers and Field must take values out of parsed
 * members. The Overflow argument decides whether a number beyond the double range is refused or
 * kept as an infinity. The round-trip tests join both halves: text written by an encoder is parsed
 * back, and the result must be the same double, bit for bit, or the same string. Each
 * parameterised suite names its tests after the case's name field.
 */
#include "json/json.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "json/random_doubles.h"

namespace tavrin::json {
namespace {

// The name becomes the test's name through the printer lambda, so it must be unique in the suite
// and use only letters, digits and underscores. The encoded form is the whole output, quotes
// included.
struct StringCase {
  const char* name;
  std::string input;
  std::string encoded;
};

class AppendStringTest : public ::testing::TestWithParam<StringCase> {};

TEST_P(AppendStringTest, WritesTheWireForm) {
  // The output starts empty, so the comparison also checks that AppendString adds both quotes
  // itself and nothing more.
  std::string out;
  AppendString(out, GetParam().input);
  EXPECT_EQ(out, GetParam().encoded);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AppendStringTest,
    ::testing::Values(
        StringCase{"plain", "abc", "\"abc\""}, StringCase{"empty", "", "\"\""},
        StringCase{"html", "<b> & </b>", "\"\\u003cb\\u003e \\u0026 \\u003c/b\\u003e\""},
        StringCase{"quote_backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
        StringCase{"named_controls", "\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
        StringCase{"other_controls", std::string("\x01\x1f\x00", 3), "\"\\u0001\\u001f\\u0000\""},
        StringCase{"delete_kept", "\x7f", "\"\x7f\""},
        StringCase{"cyrillic_kept", "\xD0\xB7\xD0\xB5\xD0\xB2\xD1\x81", "\"\xD0\xB7\xD0\xB5\xD0\xB2\xD1\x81\""},
        StringCase{"four_byte_kept", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
        StringCase{"line_separators", "\xE2\x80\xA8x\xE2\x80\xA9", "\"\\u2028x\\u2029\""},
        StringCase{"lone_continuation", "a\x80z", "\"a\\ufffdz\""},
        StringCase{"truncated_sequence", "\xD0", "\"\\ufffd\""},
        StringCase{"overlong", "\xC0\xAF", "\"\\ufffd\\ufffd\""},
        StringCase{"surrogate", "\xED\xA0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
        StringCase{"beyond_unicode", "\xF4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
        // The edges of each well-formed range are kept; one step outside is not.
        StringCase{"range_edges_kept", "\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
                   "\"\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF\""},
        StringCase{"overlong_three", "\xE0\x9F\xBF", "\"\\ufffd\\ufffd\\ufffd\""},
        StringCase{"overlong_four", "\xF0\x8F\xBF\xBF", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
        StringCase{"lead_beyond_f4", "\xF5\x80", "\"\\ufffd\\ufffd\""},
        StringCase{"cut_short_in_a_run", "ab\xE2\x80", "\"ab\\ufffd\\ufffd\""},
        // Escapes in the middle of long runs, and U+202A next to the two that are escaped.
        StringCase{"runs_around_escapes", "\xD0\xB0\xD0\xB1\n\xD0\xB2\xE2\x80\xAA\xE2\x80\xA8\xD0\xB3\x80<",
                   "\"\xD0\xB0\xD0\xB1\\n\xD0\xB2\xE2\x80\xAA\\u2028\xD0\xB3\\ufffd\\u003c\""}),
    [](const auto& info) { return std::string(info.param.name); });

struct FloatCase {
  const char* name;
  double value;
  const char* encoded;
};

class AppendFloatTest : public ::testing::TestWithParam<FloatCase> {};

// Besides the exact text, strtod of the output must equal the value, so a short form that reads
// back as a different double still fails. Because -0.0 == 0.0, the sign of zero is checked only
// through the text.
TEST_P(AppendFloatTest, WritesTheShortestForm) {
  std::string out;
  ASSERT_TRUE(AppendFloat(out, GetParam().value));
  EXPECT_EQ(out, GetParam().encoded);
  EXPECT_EQ(std::strtod(out.c_str(), nullptr), GetParam().value);
}

// The cases mark where fixed notation gives way to an exponent. 1e-6 is "0.000001" but 3.2e-7
// takes an exponent, and 1e20 is written in full with 21 digits while 1e21 becomes "1e+21". A
// positive exponent carries a plus sign; a negative one does not.
INSTANTIATE_TEST_SUITE_P(Cases, AppendFloatTest,
                         ::testing::Values(FloatCase{"zero", 0.0, "0"}, FloatCase{"negative_zero", -0.0, "-0"},
                                           FloatCase{"one", 1.0, "1"}, FloatCase{"two", 2.0, "2"},
                                           FloatCase{"line_height", 1.6, "1.6"}, FloatCase{"quarter", 0.25, "0.25"},
                                           FloatCase{"negative", -3.5, "-3.5"},
                                           FloatCase{"tenth_sum", 0.1 + 0.2, "0.30000000000000004"},
                                           FloatCase{"smallest_fixed", 1e-6, "0.000001"},
                                           FloatCase{"small_exponent", 3.2e-7, "3.2e-7"},
                                           FloatCase{"tiny_exponent", 5e-324, "5e-324"},
                                           FloatCase{"largest_fixed", 1e20, "100000000000000000000"},
                                           // Beyond 2^53 the shortest digits end in zeros, not the exact value.
                                           FloatCase{"two_to_the_64", 18446744073709551616.0, "18446744073709552000"},
                                           FloatCase{"large_whole", 1.2345678901234568e20, "123456789012345680000"},
                                           FloatCase{"large_with_fraction", 4503599627370495.5, "4503599627370495.5"},
                                           FloatCase{"large_exponent", 1e21, "1e+21"},
                                           FloatCase{"huge", 1.7976931348623157e308, "1.7976931348623157e+308"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AppendFloat, RefusesWhatJsonCannotHold) {
  for (double value : {std::nan(""), std::numeric_limits<double>::infinity(),
                       -std::numeric_limits<double>::infinity()}) {
    // The buffer starts as "x", so a refusal must leave earlier output untouched, not only return
    // false.
    std::string out = "x";
    EXPECT_FALSE(AppendFloat(out, value));
    EXPECT_EQ(out, "x");
  }
  Writer writer;
  // A single non-finite value inside a container makes the whole Writer report failure.
  writer.BeginArray().Float(std::nan("")).EndArray();
  EXPECT_FALSE(writer.ok());
}

TEST(AppendInt, WritesDecimal) {
  std::string out;
  // The int64 minimum has no positive counterpart, so it tests that the sign and all 19 digits
  // come out. Spaces are pushed between the calls to show that each call only appends.
  AppendInt(out, std::numeric_limits<int64_t>::min());
  out.push_back(' ');
  AppendInt(out, 0);
  out.push_back(' ');
  AppendInt(out, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(out, "-9223372036854775808 0 9223372036854775807");
}

TEST(Writer, CompactHasNoWhiteSpace) {
  Writer writer;
  // Every Begin, Key and value call returns the writer, so one chain builds the whole document.
  // Raw inserts its text unescaped, which is why {"a":1} appears verbatim in the result.
  writer.BeginObject()
      .Key("type").String("state")
      .Key("data").BeginObject()
      .Key("list").BeginArray().Int(1).Bool(true).Null().BeginObject().EndObject().BeginArray().EndArray().EndArray()
      .Key("raw").Raw("{\"a\":1}")
      .Key("f").Float(1.5)
      .EndObject()
      .EndObject();
  ASSERT_TRUE(writer.ok());
  EXPECT_EQ(writer.text(), "{\"type\":\"state\",\"data\":{\"list\":[1,true,null,{},[]],\"raw\":{\"a\":1},\"f\":1.5}}");
}

TEST(Writer, IndentedUsesTwoSpacesPerLevelAndNoFinalLineBreak) {
  // Empty containers stay "{}" on one line even in the indented layout, and each key is followed
  // by ": " with a space. Take returns the text with no trailing line break.
  Writer writer(Layout::Indented);
  writer.BeginObject()
      .Key("a").Int(1)
      .Key("nested").BeginObject().Key("b").String("x").Key("c").BeginArray().Int(1).Int(2).EndArray().EndObject()
      .Key("empty").BeginObject().EndObject()
      .Key("last").Bool(false)
      .EndObject();
  EXPECT_EQ(writer.Take(),
            "{\n"
            "  \"a\": 1,\n"
            "  \"nested\": {\n"
            "    \"b\": \"x\",\n"
            "    \"c\": [\n"
            "      1,\n"
            "      2\n"
            "    ]\n"
            "  },\n"
            "  \"empty\": {},\n"
            "  \"last\": false\n"
            "}");
}

TEST(Writer, EscapesKeysLikeStrings) {
  Writer writer;
  writer.BeginObject().Key("a<b").Int(1).EndObject();
  EXPECT_EQ(writer.text(), "{\"a\\u003cb\":1}");
}

// whole_ok and first_ok differ only when something follows a complete value. Parse refuses "{} x"
// and "12 34", while ParseFirst accepts them by reading just the first value.
struct ParseCase {
  const char* name;
  std::string text;
  bool whole_ok;  // Parse
  bool first_ok;  // ParseFirst
};

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, AcceptsExactlyOneValue) {
  EXPECT_EQ(Parse(GetParam().text).ok(), GetParam().whole_ok);
  EXPECT_EQ(ParseFirst(GetParam().text).ok(), GetParam().first_ok);
}

// "0e600" is accepted because zero under any exponent is still zero, while "1e400" overflows a
// double and is refused by default. 200 levels of nesting are accepted here;
// DeepNestingIsRefusedWithoutCrashing shows that 100000 are not.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseTest,
    ::testing::Values(ParseCase{"object", "{\"a\":1}", true, true},
                      ParseCase{"surrounding_space", " \t\r\n{}\n ", true, true},
                      ParseCase{"bare_number", "5", true, true}, ParseCase{"null", "null", true, true},
                      ParseCase{"empty", "", false, false}, ParseCase{"only_space", "   ", false, false},
                      ParseCase{"trailing_text", "{} x", false, true},
                      ParseCase{"two_values", "{}{}", false, true},
                      ParseCase{"two_numbers", "12 34", false, true},
                      ParseCase{"unclosed", "{\"a\":", false, false}, ParseCase{"bad_word", "nul", false, false},
                      ParseCase{"single_quotes", "{'a':1}", false, false},
                      ParseCase{"trailing_comma", "[1,]", false, false},
                      ParseCase{"number_beyond_double", "1e400", false, false},
                      ParseCase{"nested_infinity", "{\"a\":[-1e999]}", false, false},
                      ParseCase{"exponent_beyond_int", "[1e9999999999]", false, false},
                      ParseCase{"zero_with_huge_exponent", "0e600", true, true},
                      ParseCase{"exponent_without_digits", "[1e9999999999,1e]", false, false},
                      ParseCase{"invalid_utf8_in_string", "\"a\x80\"", true, true},
                      ParseCase{"deep_nesting", std::string(200, '[') + std::string(200, ']'), true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A number's text against the float reader: the double it must give (bit for bit) and the
// form the encoder writes it back in.
struct NumberCase {
  const char* name;
  const char* text;
  double value;
  const char* encoded;
};

class NumberTest : public ::testing::TestWithParam<NumberCase> {};

TEST_P(NumberTest, ReadsTheNearestDoubleAndWritesItBackTheSame) {
  const NumberCase& c = GetParam();
  for (Overflow overflow : {Overflow::Refuse, Overflow::KeepAsInfinity}) {
    // Both overflow modes run because a number inside the double range must read the same either
    // way.
    auto parsed = Parse(c.text, overflow);
    ASSERT_TRUE(parsed.ok()) << c.text;
    // The starting value 4.5 reveals a ReadFloat that reports success without storing anything.
    double read = 4.5;
    ASSERT_TRUE(ReadFloat(&*parsed, read));
    // Comparing bits, rather than values, tells -0.0 from 0.0, which EXPECT_EQ on doubles would
    // treat as equal.
    EXPECT_EQ(std::bit_cast<uint64_t>(read), std::bit_cast<uint64_t>(c.value)) << c.text << " read as " << read;
    std::string out;
    ASSERT_TRUE(AppendFloat(out, read));
    EXPECT_EQ(out, c.encoded);
  }
}

// "9007199254740993" lies halfway between the doubles 9007199254740992 and 9007199254740994, and
// the expected value is the lower one. Numbers below the smallest subnormal become a zero with
// their sign kept, not an error. "2.4703282292062328e-324" rounds up to denorm_min rather than
// down to zero.
INSTANTIATE_TEST_SUITE_P(
    Cases, NumberTest,
    ::testing::Values(
        NumberCase{"scroll_position", "0.18466034385487662", 0.18466034385487662, "0.18466034385487662"},
        NumberCase{"line_height", "1.0263359831097483", 1.0263359831097483, "1.0263359831097483"},
        NumberCase{"tenth", "0.1", 0.1, "0.1"},
        NumberCase{"tenth_exactly", "0.1000000000000000055511151231257827021181583404541015625", 0.1, "0.1"},
        NumberCase{"smallest_subnormal", "5e-324", std::numeric_limits<double>::denorm_min(), "5e-324"},
        NumberCase{"just_above_half_subnormal", "2.4703282292062328e-324", std::numeric_limits<double>::denorm_min(),
                   "5e-324"},
        NumberCase{"near_smallest_normal", "2.2250738585072011e-308", 2.2250738585072011e-308,
                   "2.225073858507201e-308"},
        NumberCase{"largest", "1.7976931348623157e308", std::numeric_limits<double>::max(),
                   "1.7976931348623157e+308"},
        NumberCase{"integer_above_2_53", "9007199254740993", 9007199254740992.0, "9007199254740992"},
        NumberCase{"halfway_above_2_53", "9007199254740993.0", 9007199254740992.0, "9007199254740992"},
        NumberCase{"integer_beyond_64_bits", "18446744073709551617", 18446744073709551616.0,
                   "18446744073709552000"},
        NumberCase{"negative_zero", "-0", -0.0, "-0"}, NumberCase{"negative_zero_fraction", "-0.0", -0.0, "-0"},
        NumberCase{"zero_with_huge_exponent", "0e600", 0.0, "0"},
        NumberCase{"zero_with_exponent_beyond_int", "-0e99999999999", -0.0, "-0"},
        NumberCase{"below_smallest_subnormal", "1e-400", 0.0, "0"},
        NumberCase{"negative_below_smallest_subnormal", "-1e-400", -0.0, "-0"},
        NumberCase{"negative_exponent_beyond_int", "1e-99999999999", 0.0, "0"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Parse, NumbersBeyondTheDoubleRangeAreKeptOnlyWhenAsked) {
  // Every one of these texts is beyond the largest double. Parse refuses them by default, but with
  // KeepAsInfinity they become a double infinity whose sign follows the leading '-'.
  for (const char* text : {"1e400", "-1e400", "1e9999999999", "-1.5e+99999999999", "17976931348623159e292"}) {
    EXPECT_FALSE(Parse(text).ok()) << text;
    auto kept = Parse(text, Overflow::KeepAsInfinity);
    ASSERT_TRUE(kept.ok()) << text;
    ASSERT_TRUE(kept->is_double()) << text;
    EXPECT_TRUE(std::isinf(kept->get_double())) << text;
    EXPECT_EQ(std::signbit(kept->get_double()), text[0] == '-') << text;
    // No field takes it.
    double f = 4.5;
    int64_t i = 42;
    // Neither reader accepts an infinity, and the checks below show that both fields keep their
    // starting values.
    EXPECT_FALSE(ReadFloat(&*kept, f));
    EXPECT_FALSE(ReadInt(&*kept, i));
    EXPECT_EQ(f, 4.5);
    EXPECT_EQ(i, 42);
  }
  // Beside other members, and with an exponent in a string that must stay as it is.
  auto kept = ParseFirst(R"({"note":1e9999999999,"s":"1e9999999999","n":2} tail)", Overflow::KeepAsInfinity);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->at("s").as_string(), "1e9999999999");
  EXPECT_EQ(kept->at("n").as_int64(), 2);
}

TEST(Parse, IntegersStayExact) {
  struct Case {
    const char* text;
    int64_t value;
  };
  // 9007199254740993 has no exact double, yet ReadInt gets it exactly, so integer text is held as
  // an integer rather than passed through a double. "-0" reads as the integer 0.
  for (const Case& c : {Case{"9007199254740993", 9007199254740993}, Case{"-0", 0},
                        Case{"-9223372036854775808", std::numeric_limits<int64_t>::min()}}) {
    auto parsed = Parse(c.text);
    ASSERT_TRUE(parsed.ok()) << c.text;
    int64_t read = 42;
    EXPECT_TRUE(ReadInt(&*parsed, read)) << c.text;
    EXPECT_EQ(read, c.value) << c.text;
  }
  int64_t read = 42;
  // A fraction or an exponent makes the value a non-integer even when it is whole, so "-0.0" and
  // "0e600" are refused. read stays 42 after both refusals.
  EXPECT_FALSE(ReadInt(&*Parse("-0.0"), read));
  EXPECT_FALSE(ReadInt(&*Parse("0e600"), read));
  EXPECT_EQ(read, 42);
}

// Random finite doubles, written by the encoder and read back: always the same double.
TEST(RoundTrip, EncodedFloatsReadBackBitForBit) {
  // ASSERT_EQ stops at the first mismatch, so one bad value does not flood the output; each
  // failure prints the text that was written.
  for (double value : testing::RandomFiniteDoubles(100000)) {
    uint64_t bits = std::bit_cast<uint64_t>(value);
    std::string text;
    ASSERT_TRUE(AppendFloat(text, value));
    auto parsed = Parse(text);
    ASSERT_TRUE(parsed.ok()) << text;
    double read = 0;
    ASSERT_TRUE(ReadFloat(&*parsed, read)) << text;
    ASSERT_EQ(std::bit_cast<uint64_t>(read), bits) << text;
  }
}

// A lone surrogate escape is valid JSON (a browser writes one for a string that holds it)
// and reads as U+FFFD; pairs and every other escape read as before.
TEST(Parse, LoneSurrogateEscapesReadAsTheReplacementCharacter) {
  struct Case {
    const char* text;
    const char* read;
  };
  for (const Case& c : {
           Case{R"(["\ud800"])", "\xEF\xBF\xBD"},
           Case{R"(["a\udc00b"])", "a\xEF\xBF\xBD" "b"},
           Case{R"(["\uD800\u0041"])", "\xEF\xBF\xBD" "A"},
           Case{R"(["\ud800\ud800\udc00"])", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
           Case{R"(["\ud83d\ude00\udbff"])", "\xF0\x9F\x98\x80\xEF\xBF\xBD"},
           Case{R"(["\\ud800","\ud800"])", "\\ud800"},
       }) {
    auto parsed = Parse(c.text, Overflow::KeepAsInfinity);
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error().message;
    EXPECT_EQ(std::string(parsed->as_array()[0].as_string()), c.read) << c.text;
  }
  // Both rewrites in one text, and a broken text stays an error.
  auto both = Parse(R"([1e9999999999,"\udc00"])", Overflow::KeepAsInfinity);
  ASSERT_TRUE(both.ok()) << both.error().message;
  EXPECT_EQ(std::string(both->as_array()[1].as_string()), "\xEF\xBF\xBD");
  EXPECT_FALSE(Parse(R"(["\ud800)").ok());
}

TEST(Parse, EmptyInputSaysSo) {
  auto parsed = Parse("");
  ASSERT_FALSE(parsed.ok());
  // The message is compared exactly, so any change to its wording breaks this test.
  EXPECT_EQ(parsed.error().message, "unexpected end of JSON input");
}

TEST(Parse, DeepNestingIsRefusedWithoutCrashing) {
  // 100000 levels must produce an error rather than exhaust the stack, while 200 levels parse
  // (deep_nesting case).
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_FALSE(Parse(deep).ok());
}

TEST(Field, MatchesExactlyThenAnyCaseAndTheLastWins) {
  // Looking up "speed" gives 7, the value of the later member "Speed", even though an exact
  // "speed" exists. "FONTSIZE" finds "fontSize" regardless of case, and the prefix "spee" matches
  // nothing.
  auto parsed = Parse(R"({"speed":5,"Speed":7,"fontSize":1,"TYPE":"x","other":2})");
  ASSERT_TRUE(parsed.ok());
  const auto& object = parsed->as_object();
  ASSERT_NE(Field(object, "speed"), nullptr);
  EXPECT_EQ(Field(object, "speed")->as_int64(), 7);
  EXPECT_EQ(Field(object, "FONTSIZE")->as_int64(), 1);
  EXPECT_EQ(Field(object, "type")->as_string(), "x");
  EXPECT_EQ(Field(object, "missing"), nullptr);
  EXPECT_EQ(Field(object, "spee"), nullptr);
}

// One member value against each reader: whether the read succeeds and what it stores.
struct ReadCase {
  const char* name;
  const char* member;  // JSON text of the member value
  bool int_ok;
  int64_t int_value;
  bool float_ok;
  double float_value;
  bool string_ok;
  const char* string_value;
  bool bool_ok;
  bool bool_value;
};

class ReadTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadTest, TakesOnlyItsOwnKind) {
  const ReadCase& c = GetParam();
  auto parsed = Parse(c.member);
  ASSERT_TRUE(parsed.ok()) << c.member;
  int64_t i = 42;
  double f = 4.5;
  std::string s = "kept";
  bool b = true;
  EXPECT_EQ(ReadInt(&*parsed, i), c.int_ok);
  EXPECT_EQ(i, c.int_value);
  EXPECT_EQ(ReadFloat(&*parsed, f), c.float_ok);
  EXPECT_EQ(f, c.float_value);
  EXPECT_EQ(ReadString(&*parsed, s), c.string_ok);
  EXPECT_EQ(s, c.string_value);
  EXPECT_EQ(ReadBool(&*parsed, b), c.bool_ok);
  EXPECT_EQ(b, c.bool_value);
}

// null succeeds for every reader and keeps each starting value, like an absent member. Integers
// also read as floats, but a value with a fraction or exponent never reads as an integer, not even
// 5.0. "9223372036854775808" fails as an int because it is one above int64_max.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadTest,
    ::testing::Values(
        //        name         member                    int            float          string          bool
        ReadCase{"null", "null", true, 42, true, 4.5, true, "kept", true, true},
        ReadCase{"integer", "5", true, 5, true, 5.0, false, "kept", false, true},
        ReadCase{"negative", "-7", true, -7, true, -7.0, false, "kept", false, true},
        ReadCase{"fraction", "5.5", false, 42, true, 5.5, false, "kept", false, true},
        ReadCase{"whole_fraction", "5.0", false, 42, true, 5.0, false, "kept", false, true},
        ReadCase{"exponent", "1e2", false, 42, true, 100.0, false, "kept", false, true},
        ReadCase{"beyond_int64", "9223372036854775808", false, 42, true, 9223372036854775808.0, false, "kept",
                 false, true},
        ReadCase{"int64_max", "9223372036854775807", true, 9223372036854775807, true, 9223372036854775807.0,
                 false, "kept", false, true},
        ReadCase{"string", "\"5\"", false, 42, false, 4.5, true, "5", false, true},
        ReadCase{"false", "false", false, 42, false, 4.5, false, "kept", true, false},
        ReadCase{"array", "[1]", false, 42, false, 4.5, false, "kept", false, true},
        ReadCase{"object", "{}", false, 42, false, 4.5, false, "kept", false, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Read, AbsentMemberKeepsTheField) {
  int64_t i = 3;
  // A null member pointer stands for an absent member: the read succeeds and the field keeps 3.
  EXPECT_TRUE(ReadInt(nullptr, i));
  EXPECT_EQ(i, 3);
}

TEST(RoundTrip, EncodedStringsParseBackToTheSameText) {
  const std::string texts[] = {"<b> & </b>", "line\nbreak\ttab", "\xD0\xB7\xD0\xB5\xD0\xB2\xD1\x81 \xE2\x80\xA8",
                               std::string("nul\0byte", 8), "quote\" back\\slash"};
  for (const std::string& text : texts) {
    std::string encoded;
    AppendString(encoded, text);
    auto parsed = Parse(encoded);
    ASSERT_TRUE(parsed.ok()) << encoded;
    EXPECT_EQ(std::string(parsed->as_string()), text);
  }
}

}  // namespace
}  // namespace tavrin::json
