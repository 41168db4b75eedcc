// Reading: parsing with exactly rounded numbers, and the lenient field readers.
#include "json/json.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include "text/text.h"

namespace tavrin::json {
namespace {

boost::json::parse_options Options() {
  boost::json::parse_options options;
  options.allow_invalid_utf8 = true;
  options.max_depth = 10000;
  return options;
}

// The decimal order of magnitude of a JSON number's text (the power of ten of its first
// significant digit), for telling overflow from underflow. Zero for a number that is zero.
int64_t DecimalOrder(std::string_view text) {
  size_t at = 0;
  if (at < text.size() && text[at] == '-') ++at;
  int64_t digits_before_point = 0;
  int64_t first_significant = -1;  // its place among all the digits
  int64_t place = 0;
  bool after_point = false;
  for (; at < text.size() && text[at] != 'e' && text[at] != 'E'; ++at) {
    if (text[at] == '.') {
      after_point = true;
      continue;
    }
    if (first_significant < 0 && text[at] != '0') first_significant = place;
    if (!after_point) ++digits_before_point;
    ++place;
  }
  if (first_significant < 0) return 0;
  int64_t exponent = 0;
  bool negative_exponent = false;
  if (at < text.size()) ++at;  // the e
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative_exponent = text[at++] == '-';
  for (; at < text.size(); ++at) {
    if (exponent < 1'000'000'000'000) exponent = exponent * 10 + (text[at] - '0');
  }
  if (negative_exponent) exponent = -exponent;
  return exponent + digits_before_point - 1 - first_significant;
}

// A JSON number's text as the nearest double, ties to even. Beyond the double range it is
// infinity of its sign; below the smallest subnormal, zero of its sign.
double ReadDecimal(std::string_view text) {
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error == std::errc()) return value;
  // from_chars leaves the value as it was when the number is out of range.
  bool negative = !text.empty() && text[0] == '-';
  double magnitude = DecimalOrder(text) > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  return negative ? -magnitude : magnitude;
}

// Builds the document like Boost.JSON's own parser, but reads every number that is not a
// 64-bit integer from its text with correct rounding: Boost.JSON 1.81's conversion is off
// by a unit in the last place for some inputs (0.18466034385487662 reads as ...665), so a
// value would change on its way through a save or a message, and it reads 0e600 as NaN.
class ExactHandler {
 public:
  static constexpr std::size_t max_object_size = boost::json::object::max_size();
  static constexpr std::size_t max_array_size = boost::json::array::max_size();
  static constexpr std::size_t max_key_size = boost::json::string::max_size();
  static constexpr std::size_t max_string_size = boost::json::string::max_size();

  boost::json::value_stack stack;

  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }
  bool on_object_begin(boost::json::error_code&) { return true; }
  bool on_object_end(std::size_t size, boost::json::error_code&) {
    stack.push_object(size);
    return true;
  }
  bool on_array_begin(boost::json::error_code&) { return true; }
  bool on_array_end(std::size_t size, boost::json::error_code&) {
    stack.push_array(size);
    return true;
  }
  bool on_key_part(boost::json::string_view part, std::size_t, boost::json::error_code&) {
    stack.push_chars(part);
    return true;
  }
  bool on_key(boost::json::string_view last, std::size_t, boost::json::error_code&) {
    stack.push_key(last);
    return true;
  }
  bool on_string_part(boost::json::string_view part, std::size_t, boost::json::error_code&) {
    stack.push_chars(part);
    return true;
  }
  bool on_string(boost::json::string_view last, std::size_t, boost::json::error_code&) {
    stack.push_string(last);
    return true;
  }
  // A number split across writes comes in parts; the last part comes with the value.
  bool on_number_part(boost::json::string_view part, boost::json::error_code&) {
    number_.append(part.data(), part.size());
    return true;
  }
  bool on_int64(std::int64_t value, boost::json::string_view last, boost::json::error_code&) {
    // Boost.JSON reads "-0" as the integer 0, which would lose the sign that a float field
    // keeps. It is held as the unsigned integer 0 instead, which no other text gives: the
    // integer reader takes it as 0 and the float reader as negative zero.
    bool negative_zero = value == 0 && (number_.empty() ? last.starts_with('-') : number_.front() == '-');
    number_.clear();
    if (negative_zero) {
      stack.push_uint64(0);
    } else {
      stack.push_int64(value);
    }
    return true;
  }
  bool on_uint64(std::uint64_t value, boost::json::string_view, boost::json::error_code&) {
    number_.clear();
    stack.push_uint64(value);
    return true;
  }
  bool on_double(double, boost::json::string_view last, boost::json::error_code&) {
    double value;
    if (number_.empty()) {
      value = ReadDecimal(std::string_view(last.data(), last.size()));
    } else {
      number_.append(last.data(), last.size());
      value = ReadDecimal(number_);
      number_.clear();
    }
    stack.push_double(value);
    return true;
  }
  bool on_bool(bool value, boost::json::error_code&) {
    stack.push_bool(value);
    return true;
  }
  bool on_null(boost::json::error_code&) {
    stack.push_null();
    return true;
  }
  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

 private:
  std::string number_;
};

// Boost.JSON refuses a number whose exponent does not fit an int (1e9999999999), although
// it is valid JSON and lies beyond the double range like 1e400. A copy of the text with
// every such exponent cut to nine nines reads the same: the number is still infinity or
// zero. Only numbers outside strings are touched.
std::string ClampExponents(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (size_t at = 0; at < text.size(); ++at) {
    char c = text[at];
    out.push_back(c);
    if (in_string) {
      if (c == '\\' && at + 1 < text.size()) {
        out.push_back(text[++at]);
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    // Outside strings, an e after a digit starts an exponent (true and false have none).
    if ((c != 'e' && c != 'E') || at == 0 || text[at - 1] < '0' || text[at - 1] > '9') continue;
    size_t digits = at + 1;
    if (digits < text.size() && (text[digits] == '+' || text[digits] == '-')) out.push_back(text[digits++]);
    size_t zeros = digits;
    while (digits < text.size() && text[digits] == '0') ++digits;
    size_t end = digits;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    if (end - digits > 9) {
      out += "999999999";
    } else if (end > digits) {
      out.append(text.substr(digits, end - digits));
    } else if (digits > zeros) {
      out.push_back('0');
    }
    at = end - 1;
  }
  return out;
}

// The value of four hex digits at `at`, or -1 when they are not four hex digits.
int HexUnit(std::string_view text, size_t at) {
  if (at + 4 > text.size()) return -1;
  int unit = 0;
  for (size_t i = at; i < at + 4; ++i) {
    int digit = text::HexValue(text[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

// Boost.JSON refuses a \u escape of a UTF-16 surrogate that is not half of a pair
// ("\ud800" alone), although it is valid JSON: a browser's JSON.stringify writes one for a
// string that holds it. A copy of the text with each such escape written as \ufffd reads as
// the replacement character there, as invalid UTF-8 does. Escapes come only inside strings.
// No value when the text has no such escape.
std::optional<std::string> ReplaceLoneSurrogates(std::string_view text) {
  bool replaced = false;
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size(); ++at) {
    char c = text[at];
    if (c != '\\' || at + 1 >= text.size()) {
      out.push_back(c);
      continue;
    }
    if (text[at + 1] != 'u') {
      out.append(text.substr(at, 2));
      ++at;
      continue;
    }
    int unit = HexUnit(text, at + 2);
    bool high = unit >= 0xD800 && unit <= 0xDBFF;
    bool low = unit >= 0xDC00 && unit <= 0xDFFF;
    if (high && at + 7 < text.size() && text[at + 6] == '\\' && text[at + 7] == 'u') {
      int next = HexUnit(text, at + 8);
      if (next >= 0xDC00 && next <= 0xDFFF) {  // a whole pair
        out.append(text.substr(at, 12));
        at += 11;
        continue;
      }
    }
    if (high || low) {
      out += "\\ufffd";
      at += 5;
      replaced = true;
      continue;
    }
    out.append(text.substr(at, 2));  // any other escape: its digits follow as they are
    ++at;
  }
  if (!replaced) return std::nullopt;
  return out;
}

// Boost.JSON turns numbers beyond the double range into infinity; JSON readers elsewhere
// reject them, and so do we where asked to.
bool AllFinite(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::double_:
      return std::isfinite(value.get_double());
    case boost::json::kind::array:
      for (const auto& element : value.get_array())
        if (!AllFinite(element)) return false;
      return true;
    case boost::json::kind::object:
      for (const auto& member : value.get_object())
        if (!AllFinite(member.value())) return false;
      return true;
    default:
      return true;
  }
}

Result<boost::json::value> ParseWith(std::string_view text, bool whole, Overflow overflow) {
  boost::json::basic_parser<ExactHandler> parser(Options());
  parser.handler().stack.reset();
  boost::system::error_code error;
  size_t used = parser.write_some(false, text.data(), text.size(), error);
  // Valid JSON that Boost.JSON refuses is read again from a copy that reads the same; the
  // copies are made only then, so the usual text costs nothing more.
  std::string rewritten;
  bool clamped = false;
  bool replaced = false;
  for (;;) {
    if (error == boost::json::error::exponent_overflow && !clamped) {
      rewritten = ClampExponents(text);
      clamped = true;
    } else if ((error == boost::json::error::illegal_leading_surrogate ||
                error == boost::json::error::illegal_trailing_surrogate || error == boost::json::error::syntax) &&
               !replaced) {
      // A leading surrogate that no escape follows is a syntax error to Boost.JSON.
      replaced = true;
      std::optional<std::string> replacement = ReplaceLoneSurrogates(text);
      if (!replacement) break;
      rewritten = std::move(*replacement);
    } else {
      break;
    }
    text = rewritten;
    parser.reset();
    parser.handler().stack.reset();
    error.clear();
    used = parser.write_some(false, text.data(), text.size(), error);
  }
  if (!error && whole) {
    // Only white space may follow the value.
    for (size_t i = used; i < text.size(); ++i) {
      char c = text[i];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
        return MakeError("invalid character after top-level value");
      }
    }
  }
  if (error) {
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos)
      return MakeError("unexpected end of JSON input");
    return MakeError(error.message());
  }
  boost::json::value value = parser.handler().stack.release();
  if (overflow == Overflow::Refuse && !AllFinite(value)) return MakeError("number out of range");
  return value;
}

}  // namespace

Result<boost::json::value> Parse(std::string_view text, Overflow overflow) { return ParseWith(text, true, overflow); }

Result<boost::json::value> ParseFirst(std::string_view text, Overflow overflow) {
  return ParseWith(text, false, overflow);
}

const boost::json::value* Field(const boost::json::object& object, std::string_view key) {
  const boost::json::value* found = nullptr;
  for (const auto& member : object) {
    std::string_view name(member.key().data(), member.key().size());
    if (name == key || text::EqualFoldAscii(name, key)) found = &member.value();
  }
  return found;
}

bool ReadInt(const boost::json::value* member, int64_t& field) {
  if (member == nullptr || member->is_null()) return true;
  if (member->is_int64()) {
    field = member->get_int64();
    return true;
  }
  if (member->is_uint64() && member->get_uint64() == 0) {  // "-0"
    field = 0;
    return true;
  }
  return false;  // fractions, exponents, uint64 beyond the int64 range, other kinds
}

bool ReadFloat(const boost::json::value* member, double& field) {
  if (member == nullptr || member->is_null()) return true;
  if (member->is_double()) {
    if (!std::isfinite(member->get_double())) return false;
    field = member->get_double();
    return true;
  }
  if (member->is_int64()) {
    field = static_cast<double>(member->get_int64());
    return true;
  }
  if (member->is_uint64()) {
    uint64_t value = member->get_uint64();
    field = value == 0 ? -0.0 : static_cast<double>(value);  // the unsigned 0 stands for "-0"
    return true;
  }
  return false;
}

bool ReadString(const boost::json::value* member, std::string& field) {
  if (member == nullptr || member->is_null()) return true;
  if (!member->is_string()) return false;
  field.assign(member->get_string().data(), member->get_string().size());
  return true;
}

bool ReadBool(const boost::json::value* member, bool& field) {
  if (member == nullptr || member->is_null()) return true;
  if (!member->is_bool()) return false;
  field = member->get_bool();
  return true;
}

}  // namespace tavrin::json
