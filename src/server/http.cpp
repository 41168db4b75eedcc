// Plain request and reply helpers shared by every REST handler.
#include "server/http.h"

#include <boost/json/value.hpp>

#include <algorithm>

#include "json/json.h"
#include "text/text.h"

namespace tavrin::server {

namespace {

using text::EqualFoldAscii;

}  // namespace

std::string Request::PathValue(std::string_view name) const {
  auto found = path_values.find(name);
  return found == path_values.end() ? std::string() : found->second;
}

std::string_view Request::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualFoldAscii(key, name)) return value;
  }
  return {};
}

void Response::SetHeader(std::string_view name, std::string_view value) {
  RemoveHeader(name);
  headers.emplace_back(std::string(name), std::string(value));
}

void Response::RemoveHeader(std::string_view name) {
  std::erase_if(headers, [name](const auto& header) { return EqualFoldAscii(header.first, name); });
}

void writeJSON(Response& response, int status, std::string_view encoded) {
  response.SetHeader("Content-Type", "application/json");
  response.status = status;
  response.body.assign(encoded);
  response.body.push_back('\n');
}

void writeError(Response& response, int status, std::string_view message) {
  json::Writer writer;
  writer.BeginObject().Key("error").String(message).EndObject();
  writeJSON(response, status, writer.text());
}

void writeStatus(Response& response, int status, std::string_view word) {
  json::Writer writer;
  writer.BeginObject().Key("status").String(word).EndObject();
  writeJSON(response, status, writer.text());
}

std::optional<boost::json::object> ReadBody(const Request& request) {
  // Only the first value is read. A number beyond the range of a double is valid JSON and
  // is kept (as infinity): it fails only in a field that has to hold it, where the field
  // readers refuse it, and a key that no field reads does not matter.
  auto parsed = json::ParseFirst(request.body, json::Overflow::KeepAsInfinity);
  if (!parsed) return std::nullopt;
  boost::json::value value = std::move(parsed).value();
  if (value.is_null()) return boost::json::object();
  if (value.is_object()) return std::move(value.as_object());
  return std::nullopt;
}

std::string RedirectLocation(std::string_view location) {
  std::string out;
  out.reserve(location.size());
  for (char c : location) {
    if (c == '\\') {
      out += "%5C";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace tavrin::server
