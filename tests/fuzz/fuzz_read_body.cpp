// Fuzz target: REST request bodies. ReadBody must not crash, must accept exactly the bodies
// whose first JSON value is an object or null, and every text it gives must come back from
// the reply encoder as valid JSON.
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "json/json.h"
#include "server/http.h"

namespace {

// Walks a decoded value: every string and key goes through the encoder and must parse back.
void CheckTexts(const boost::json::value& value, int depth) {
  if (depth > 64) return;
  auto check = [](std::string_view text) {
    std::string encoded;
    tavrin::json::AppendString(encoded, text);
    auto parsed = tavrin::json::Parse(encoded);
    if (!parsed || !parsed->is_string()) std::abort();
  };
  if (value.is_string()) {
    check(value.get_string());
  } else if (value.is_array()) {
    for (const auto& element : value.get_array()) CheckTexts(element, depth + 1);
  } else if (value.is_object()) {
    for (const auto& member : value.get_object()) {
      check(member.key());
      CheckTexts(member.value(), depth + 1);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavrin::server::Request request;
  request.body.assign(reinterpret_cast<const char*>(data), size);
  auto body = tavrin::server::ReadBody(request);
  auto first = tavrin::json::ParseFirst(request.body);
  bool expected = first.ok() && (first->is_object() || first->is_null());
  if (body.has_value() != expected) std::abort();
  if (!body) return 0;
  CheckTexts(boost::json::value(*body), 0);
  // The field readers of the routes take any member without failing loudly.
  std::string title;
  (void)tavrin::json::ReadString(tavrin::json::Field(*body, "title"), title);
  int64_t number = 0;
  (void)tavrin::json::ReadInt(tavrin::json::Field(*body, "sampleRate"), number);
  return 0;
}
