// Wire JSON: the one encoder behind the settings file, the live messages and the REST
// replies, and the lenient decoding rules shared by live payloads, request bodies and the
// settings file.
//
// Encoding writes the exact wire form: texts in UTF-8 with <, > and & as \u003c, \u003e
// and \u0026, U+2028/U+2029 escaped, control characters as \b \f \n \r \t or \u00xx, bytes
// that are not valid UTF-8 as \ufffd; floats in the shortest form that reads back the same,
// in exponent form below 1e-6 or from 1e21 on. Parsing is Boost.JSON's syntax with numbers
// read from their text with correct rounding, so every float that the encoder writes reads
// back as the same double; the helpers below add the field-matching rules (exact key, then
// any letter case; the last matching key wins).
//
// Everything here is plain data and functions; safe to use from any thread.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "result/result.h"

namespace tavrin::json {

// ---- Encoding --------------------------------------------------------------------------

void AppendString(std::string& out, std::string_view text);
void AppendInt(std::string& out, int64_t value);
// Appends the shortest round-trip form. Returns false (and appends nothing) for NaN or
// infinity, which JSON cannot hold.
bool AppendFloat(std::string& out, double value);

enum class Layout {
  Compact,   // no white space at all (live messages, REST replies)
  Indented,  // two spaces per level, "key": value, no final line break (settings file)
};

// Builds one JSON document. Members and elements are separated automatically.
class Writer {
 public:
  explicit Writer(Layout layout = Layout::Compact) : layout_(layout) {}

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);
  Writer& String(std::string_view text);
  Writer& Int(int64_t value);
  Writer& Float(double value);  // marks the writer failed for NaN or infinity
  Writer& Bool(bool value);
  Writer& Null();
  // Inserts an already encoded JSON value as it is (our own compact encodings).
  Writer& Raw(std::string_view encoded);
  // Makes room for a document of about `bytes`.
  void Reserve(size_t bytes) { out_.reserve(bytes); }

  // False once a value could not be encoded.
  bool ok() const { return ok_; }
  const std::string& text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();
  void NewLine();

  Layout layout_;
  std::string out_;
  // One entry per open object or array: whether it has members yet.
  std::vector<bool> has_members_;
  bool after_key_ = false;
  bool ok_ = true;
};

// ---- Decoding --------------------------------------------------------------------------

// What a number beyond the range of a double (1e400) does to a parse.
enum class Overflow {
  Refuse,          // the text is an error (the settings file, payloads we encode)
  KeepAsInfinity,  // it is valid JSON and kept as infinity of its sign: only a field that
                   // has to hold it fails to read (received messages, request bodies)
};

// Parses text that holds exactly one JSON value, with optional white space around it.
// Invalid UTF-8 inside strings is accepted (the encoder later writes it as \ufffd).
// Numbers: those written without fraction or exponent that fit 64 bits are integers
// (int64, or uint64 above the int64 range); "-0" is held as the uint64 0, which no other
// text gives, so that ReadInt takes it as 0 and ReadFloat as negative zero. Every other
// number is the double nearest to its text; below the smallest subnormal it is zero.
Result<boost::json::value> Parse(std::string_view text, Overflow overflow = Overflow::Refuse);

// Parses the first JSON value of the text and ignores whatever follows it (request bodies).
Result<boost::json::value> ParseFirst(std::string_view text, Overflow overflow = Overflow::Refuse);

// The member that fills the record field `key`: keys are matched exactly or without regard
// to letter case, and the last matching member wins. Null when none matches.
const boost::json::value* Field(const boost::json::object& object, std::string_view key);

// Lenient field readers. Each takes the member found by Field (or null):
// - absent or JSON null: the field keeps its value, the read succeeds;
// - a value of the right kind: stored, the read succeeds;
// - anything else: the field is left as it was and the read fails.
// Integers take only numbers written without fraction or exponent that fit 64 bits;
// floats take any finite number.
bool ReadInt(const boost::json::value* member, int64_t& field);
bool ReadFloat(const boost::json::value* member, double& field);
bool ReadString(const boost::json::value* member, std::string& field);
bool ReadBool(const boost::json::value* member, bool& field);

}  // namespace tavrin::json
