// Fuzz target: REST request bodies. ReadBody must not crash and must accept exactly the
// bodies whose first JSON value is an object or null by Boost.JSON's own parser (which
// refuses exponents beyond the int range, where no comparison is made, and lone surrogate
// escapes, which it is given as \ufffd). The value it gives
// must match that parser's member for member, numbers aside from rounding, and every text
// and every float in it must come back unchanged through the reply encoder.
#include <boost/json/parser.hpp>
#include <boost/json/value.hpp>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "json/json.h"
#include "server/http.h"

namespace {

using namespace tavrin;

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The UTF-16 unit of a \uXXXX escape at `at`, or -1.
long Unit(const std::string& text, size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  for (size_t i = at + 2; i < at + 6; ++i)
    if (!IsHex(text[i])) return -1;
  return std::strtol(text.substr(at + 2, 4).c_str(), nullptr, 16);
}

// The body with every surrogate escape inside a string that is not half of a pair written
// as \ufffd, the way the server is to read it.
std::string WithoutLoneSurrogates(const std::string& body) {
  std::string out;
  bool in_string = false;
  for (size_t at = 0; at < body.size(); ++at) {
    if (!in_string || body[at] != '\\') {
      if (body[at] == '"') in_string = !in_string;
      out.push_back(body[at]);
      continue;
    }
    long unit = Unit(body, at);
    long next = Unit(body, at + 6);
    if (unit >= 0xD800 && unit <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
      out.append(body, at, 12);
      at += 11;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      out += "\\ufffd";
      at += 5;
    } else {
      out.append(body, at, 2);
      ++at;
    }
  }
  return out;
}

// Boost.JSON's stock parser on the first value of the body; false when it refuses it.
bool StockParse(const std::string& body, boost::json::value& value, bool& exponent_overflow) {
  boost::json::parse_options options;
  options.allow_invalid_utf8 = true;
  options.max_depth = 10000;
  boost::json::parser parser({}, options);
  boost::system::error_code error;
  std::string text = WithoutLoneSurrogates(body);
  parser.write_some(text.data(), text.size(), error);
  exponent_overflow = error == boost::json::error::exponent_overflow;
  if (error) return false;
  value = parser.release();
  return true;
}

// The stock parser may be a unit or so off in the last place (and so give infinity for a
// number just below the top of the range, or the largest double for one just above it),
// and reads 0e600 as NaN; anything more is a fault of ours.
bool CloseEnough(double ours, double stock) {
  if (std::isnan(stock)) return ours == 0;
  if (std::isinf(stock) || std::isinf(ours)) {
    auto largest = [](double x) { return std::fabs(x) == std::numeric_limits<double>::max(); };
    return ours == stock || (std::signbit(ours) == std::signbit(stock) && (largest(ours) || largest(stock)));
  }
  if (std::fabs(stock) < 1e-290 && std::fabs(ours) < 1e-290) return true;
  return std::fabs(ours - stock) <= 1e-14 * std::fabs(stock);
}

void CheckText(std::string_view text) {
  std::string encoded;
  json::AppendString(encoded, text);
  auto parsed = json::Parse(encoded);
  if (!parsed || !parsed->is_string()) std::abort();
}

void CheckFloat(double value) {
  std::string encoded;
  if (!json::AppendFloat(encoded, value)) return;  // infinity: kept, but never written
  auto parsed = json::Parse(encoded);
  double read = 0;
  if (!parsed || !json::ReadFloat(&*parsed, read) || std::memcmp(&read, &value, sizeof read) != 0) std::abort();
}

// Walks our value beside the stock one.
void Compare(const boost::json::value& ours, const boost::json::value& stock, int depth) {
  if (depth > 64) return;
  switch (ours.kind()) {
    case boost::json::kind::double_:
      if (!stock.is_double() || !CloseEnough(ours.get_double(), stock.get_double())) std::abort();
      CheckFloat(ours.get_double());
      return;
    case boost::json::kind::uint64:
      // "-0", which the stock parser reads as the integer 0.
      if (ours.get_uint64() == 0) {
        if (!stock.is_int64() || stock.get_int64() != 0) std::abort();
        return;
      }
      if (ours != stock) std::abort();
      return;
    case boost::json::kind::string:
      if (ours != stock) std::abort();
      CheckText(ours.get_string());
      return;
    case boost::json::kind::array: {
      if (!stock.is_array() || ours.get_array().size() != stock.get_array().size()) std::abort();
      for (size_t i = 0; i < ours.get_array().size(); ++i)
        Compare(ours.get_array()[i], stock.get_array()[i], depth + 1);
      return;
    }
    case boost::json::kind::object: {
      const auto& mine = ours.get_object();
      const auto& theirs = stock.get_object();
      if (!stock.is_object() || mine.size() != theirs.size()) std::abort();
      auto other = theirs.begin();
      for (const auto& member : mine) {
        if (member.key() != other->key()) std::abort();
        CheckText(member.key());
        Compare(member.value(), other->value(), depth + 1);
        ++other;
      }
      return;
    }
    default:  // null, bool, int64
      if (ours != stock) std::abort();
      return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  server::Request request;
  request.body.assign(reinterpret_cast<const char*>(data), size);
  auto body = server::ReadBody(request);

  boost::json::value stock;
  bool exponent_overflow = false;
  bool stock_ok = StockParse(request.body, stock, exponent_overflow);
  if (!exponent_overflow) {
    bool expected = stock_ok && (stock.is_object() || stock.is_null());
    if (body.has_value() != expected) std::abort();
    if (body && stock.is_object()) Compare(boost::json::value(*body), stock, 0);
  }
  if (!body) return 0;
  // The field readers of the routes take any member without failing loudly.
  std::string title;
  (void)json::ReadString(json::Field(*body, "title"), title);
  int64_t number = 0;
  (void)json::ReadInt(json::Field(*body, "sampleRate"), number);
  double line_height = 0;
  if (json::ReadFloat(json::Field(*body, "lineHeight"), line_height) && !std::isfinite(line_height)) std::abort();
  return 0;
}
