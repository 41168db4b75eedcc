/*
 * Encodes texts, integers and floats into JSON text, assembles whole documents through Writer, and
 * parses text into Boost.JSON values whose members the Field and Read helpers pick out. Writer
 * keeps one flag per open object or array in has_members_, plus after_key_; every value call first
 * runs BeforeValue, which writes the comma and indentation, while Key sets after_key_ so the value
 * after it follows the colon directly. Each End call needs a matching earlier Begin call. Parsing
 * runs through ParseWith, which checks for trailing text when the whole input must be one value
 * and refuses documents that hold an infinite double.
 */
#include "json/json.h"

#include <boost/json/parser.hpp>

#include <charconv>
#include <cmath>
#include <cstring>

namespace tavrin::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Decodes the UTF-8 sequence at the start of `s`. Returns its length and code point, or
// length 0 when the bytes are not a valid, shortest-form sequence.
size_t DecodeUtf8(std::string_view s, uint32_t& code) {
  // byte(0) is read before any size check, so `s` must not be empty; AppendString only calls this
  // while bytes remain.
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char lead = byte(0);
  size_t length;
  if (lead < 0x80) {
    code = lead;
    return 1;
  }
  // Leads 0xC0 and 0xC1 are left out because they can only start overlong two-byte forms, and
  // leads above 0xF4 would exceed U+10FFFF.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07;
  } else {
    return 0;
  }
  // A sequence cut short by the end of the text returns 0 before any missing continuation byte is
  // read.
  if (s.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    // For E2 82 AC: code starts as 0x02, becomes (0x02<<6)|0x02 = 0x82, then (0x82<<6)|0x2C =
    // 0x20AC.
    code = (code << 6) | (byte(i) & 0x3F);
  }
  // This rejects overlong three-byte forms and UTF-16 surrogates; overlong two-byte forms are
  // already excluded by the lead range.
  if (length == 3 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) return 0;
  if (length == 4 && (code < 0x10000 || code > 0x10FFFF)) return 0;
  return length;
}

boost::json::parse_options Options() {
  boost::json::parse_options options;
  options.allow_invalid_utf8 = true;
  // Documents nested deeper than this fail to parse, which also bounds the recursion in AllFinite.
  options.max_depth = 10000;
  return options;
}

// Boost.JSON turns numbers beyond the double range into infinity; JSON readers elsewhere
// reject them, and so do we.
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

// Only ASCII letters are folded; bytes from 0x80 up must match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

Result<boost::json::value> ParseWith(std::string_view text, bool whole) {
  boost::json::parser parser({}, Options());
  boost::system::error_code error;
  // write_some reports how many bytes it used, so `used` marks where any trailing text begins.
  size_t used = parser.write_some(text.data(), text.size(), error);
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
    // Empty or whitespace-only input gets a fixed message rather than the library's.
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos)
      return MakeError("unexpected end of JSON input");
    return MakeError(error.message());
  }
  boost::json::value value = parser.release();
  if (!AllFinite(value)) return MakeError("number out of range");
  return value;
}

}  // namespace

void AppendString(std::string& out, std::string_view text) {
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
      }
      ++i;
      continue;
    }
    uint32_t code = 0;
    size_t length = DecodeUtf8(text.substr(i), code);
    if (length == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // These two are valid UTF-8, but they are still written as escapes.
    if (code == 0x2028 || code == 0x2029) {
      out += code == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  out.push_back('"');
}

void AppendInt(std::string& out, int64_t value) {
  // 24 bytes holds the 20 characters of the most negative int64.
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

bool AppendFloat(std::string& out, double value) {
  if (!std::isfinite(value)) return false;
  double magnitude = std::fabs(value);
  // Zero takes the fixed path, so 0.0 is written as "0" and -0.0 as "-0".
  bool exponent = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
  char buffer[64];
  // With no precision given, to_chars writes the shortest digits that read back the same: 3.2e-7
  // becomes "3.2e-07" and 0.1 becomes "0.1".
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value,
                              exponent ? std::chars_format::scientific : std::chars_format::fixed);
  size_t length = static_cast<size_t>(result.ptr - buffer);
  // "3.2e-07" becomes "3.2e-7"; positive exponents keep their two digits ("1e+21").
  if (exponent && length >= 4 && buffer[length - 4] == 'e' && buffer[length - 3] == '-' &&
      buffer[length - 2] == '0') {
    buffer[length - 2] = buffer[length - 1];
    --length;
  }
  out.append(buffer, length);
  return true;
}

// ---- Writer ----------------------------------------------------------------------------

void Writer::NewLine() {
  out_.push_back('\n');
  // End calls pop the flag before calling this, so a closing bracket lines up with its opening
  // line.
  out_.append(2 * has_members_.size(), ' ');
}

void Writer::BeforeValue() {
  // Key already wrote the comma and set the flag, so the value after it adds nothing.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // A top-level value has no container and therefore no separator.
  if (has_members_.empty()) return;
  if (has_members_.back()) out_.push_back(',');
  has_members_.back() = true;
  if (layout_ == Layout::Indented) NewLine();
}

Writer& Writer::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  has_members_.push_back(false);
  return *this;
}

Writer& Writer::EndObject() {
  // has_members_ must not be empty here, which is why each End needs a matching Begin.
  bool had_members = has_members_.back();
  has_members_.pop_back();
  // A container with no members closes on the same line, giving "{}" or "[]".
  if (layout_ == Layout::Indented && had_members) NewLine();
  out_.push_back('}');
  return *this;
}

Writer& Writer::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  has_members_.push_back(false);
  return *this;
}

Writer& Writer::EndArray() {
  bool had_members = has_members_.back();
  has_members_.pop_back();
  if (layout_ == Layout::Indented && had_members) NewLine();
  out_.push_back(']');
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  BeforeValue();
  AppendString(out_, key);
  out_.push_back(':');
  if (layout_ == Layout::Indented) out_.push_back(' ');
  after_key_ = true;
  return *this;
}

Writer& Writer::String(std::string_view text) {
  BeforeValue();
  AppendString(out_, text);
  return *this;
}

Writer& Writer::Int(int64_t value) {
  BeforeValue();
  AppendInt(out_, value);
  return *this;
}

Writer& Writer::Float(double value) {
  BeforeValue();
  if (!AppendFloat(out_, value)) {
    // ok_ never returns to true; "null" keeps the document well formed.
    ok_ = false;
    out_ += "null";
  }
  return *this;
}

Writer& Writer::Bool(bool value) {
  BeforeValue();
  out_ += value ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

Writer& Writer::Raw(std::string_view encoded) {
  BeforeValue();
  // The text is not checked, so it must already be one complete JSON value.
  out_.append(encoded);
  return *this;
}

// ---- Decoding --------------------------------------------------------------------------

Result<boost::json::value> Parse(std::string_view text) { return ParseWith(text, true); }

// Text after the first value is never examined.
Result<boost::json::value> ParseFirst(std::string_view text) { return ParseWith(text, false); }

const boost::json::value* Field(const boost::json::object& object, std::string_view key) {
  const boost::json::value* found = nullptr;
  // The loop does not stop at a match, so with {"name":1,"Name":2} and key "name" the later,
  // case-folded member wins and 2 is returned.
  for (const auto& member : object) {
    std::string_view name(member.key().data(), member.key().size());
    if (name == key || EqualFold(name, key)) found = &member.value();
  }
  return found;
}

bool ReadInt(const boost::json::value* member, int64_t& field) {
  if (member == nullptr || member->is_null()) return true;
  if (member->is_int64()) {
    field = member->get_int64();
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
    // int64 values beyond 2^53 round to the nearest double.
    field = static_cast<double>(member->get_int64());
    return true;
  }
  if (member->is_uint64()) {
    // 18446744073709551615 becomes 2^64 after rounding.
    field = static_cast<double>(member->get_uint64());
    return true;
  }
  return false;
}

bool ReadString(const boost::json::value* member, std::string& field) {
  if (member == nullptr || member->is_null()) return true;
  if (!member->is_string()) return false;
  // The string's bytes, including any invalid UTF-8 it kept, are copied unchanged.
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
