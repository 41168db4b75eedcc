// Writing: the wire form of texts and numbers, and the document writer.
#include "json/json.h"

#include <array>
#include <charconv>
#include <cmath>

namespace tavrin::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// ASCII bytes that a JSON string carries as they are: printable, and neither a quote, a
// backslash nor one of the three HTML characters.
constexpr auto kPlainAscii = [] {
  std::array<bool, 128> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return plain;
}();

// The length of the well-formed UTF-8 sequence of two to four bytes at the start of
// bytes, or 0 when there is none (a stray continuation byte, an overlong form, a
// surrogate, a code point beyond U+10FFFF or a sequence cut short).
size_t Utf8Length(const unsigned char* bytes, size_t available) {
  auto continuation = [&](size_t at, unsigned char low = 0x80, unsigned char high = 0xBF) {
    return at < available && bytes[at] >= low && bytes[at] <= high;
  };
  unsigned char lead = bytes[0];
  if (lead >= 0xC2 && lead <= 0xDF) return continuation(1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    bool second = lead == 0xE0 ? continuation(1, 0xA0) : lead == 0xED ? continuation(1, 0x80, 0x9F) : continuation(1);
    return second && continuation(2) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    bool second = lead == 0xF0 ? continuation(1, 0x90) : lead == 0xF4 ? continuation(1, 0x80, 0x8F) : continuation(1);
    return second && continuation(2) && continuation(3) ? 4 : 0;
  }
  return 0;
}

}  // namespace

void AppendString(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t size = text.size();
  // Bytes that go out as they are collect in a run [run, i) and are copied at once.
  size_t run = 0;
  size_t i = 0;
  auto flush = [&] { out.append(text.data() + run, i - run); };
  while (i < size) {
    unsigned char c = bytes[i];
    if (c < 0x80) {
      if (kPlainAscii[c]) {
        ++i;
        continue;
      }
      flush();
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
      run = ++i;
      continue;
    }
    size_t length = Utf8Length(bytes + i, size - i);
    if (length == 0) {
      flush();
      out += "\\ufffd";
      run = ++i;
      continue;
    }
    if (length == 3 && c == 0xE2 && bytes[i + 1] == 0x80 && (bytes[i + 2] == 0xA8 || bytes[i + 2] == 0xA9)) {
      flush();
      out += bytes[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
      run = i += 3;
      continue;
    }
    i += length;
  }
  flush();
  out.push_back('"');
}

void AppendInt(std::string& out, int64_t value) {
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

bool AppendFloat(std::string& out, double value) {
  if (!std::isfinite(value)) return false;
  double magnitude = std::fabs(value);
  bool exponent = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
  // The shortest digits that read back the same, as d.ddde±xx.
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  size_t length = static_cast<size_t>(result.ptr - buffer);
  if (exponent) {
    // "3.2e-07" becomes "3.2e-7"; positive exponents keep their two digits ("1e+21").
    if (length >= 4 && buffer[length - 4] == 'e' && buffer[length - 3] == '-' && buffer[length - 2] == '0') {
      buffer[length - 2] = buffer[length - 1];
      --length;
    }
    out.append(buffer, length);
    return true;
  }
  // Written out without exponent from those digits, with zeros where they end: 2^64 is
  // 18446744073709552000, not its exact 18446744073709551616, which is no shorter form.
  std::string_view text(buffer, length);
  size_t e = text.find('e');
  int power = 0;
  std::string_view exponent_text = text.substr(e + 1);
  if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), power);
  std::string_view mantissa = text.substr(0, e);
  if (mantissa.front() == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits.push_back(c);
  int count = static_cast<int>(digits.size());
  if (power < 0) {  // 0.000001 to 1
    out += "0.";
    out.append(static_cast<size_t>(-power - 1), '0');
    out += digits;
  } else if (power + 1 >= count) {  // a whole number
    out += digits;
    out.append(static_cast<size_t>(power + 1 - count), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(power + 1));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(power + 1));
  }
  return true;
}

// ---- Writer ----------------------------------------------------------------------------

void Writer::NewLine() {
  out_.push_back('\n');
  out_.append(2 * has_members_.size(), ' ');
}

void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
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
  bool had_members = has_members_.back();
  has_members_.pop_back();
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
  out_.append(encoded);
  return *this;
}

}  // namespace tavrin::json
