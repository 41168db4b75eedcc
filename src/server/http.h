// Requests and replies as the REST handlers see them, free of the HTTP transport, and the
// conventions every handler follows: JSON replies, error replies and the request-body rule.
//
// Everything here is plain data and functions; a Request and its Response belong to the
// one task that runs the request's handler.
#pragma once

#include <boost/json/object.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin::server {

struct Request {
  std::string method;  // as sent, e.g. "GET"
  std::string path;    // decoded path, e.g. "/api/texts/5"
  std::string raw_query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Values of the pattern's wildcards ("id", "name"), percent-escapes decoded.
  std::map<std::string, std::string, std::less<>> path_values;

  std::string PathValue(std::string_view name) const;
  // The first header of that name (any letter case), or empty; a view into the request,
  // not a copy (a Range header may be tens of kilobytes).
  std::string_view Header(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Work that starts once the reply has been written and flushed to the client, on a
  // thread of its own (it may sleep or block). It starts just the same when the reply could
  // not be written (the client left, the write time-out passed): the request was accepted.
  // The token is raised when the server stops: work that has not begun what it was asked
  // to do leaves it undone.
  std::function<void(std::stop_token)> after_flush;
  // Set by the stop route: once the reply has been written (or could not be), the process's
  // orderly stop begins this long after (as on a stop signal), on a timer of the server's
  // own that nothing else it runs can hold up.
  std::optional<std::chrono::milliseconds> stop_after_flush;

  // Sets a header, replacing earlier values of the same name (any letter case).
  void SetHeader(std::string_view name, std::string_view value);
  void RemoveHeader(std::string_view name);
};

using Handler = std::function<void(const Request&, Response&)>;

// Content-Type "application/json", the status, then the encoded value and one newline.
// `encoded` is compact wire JSON (json::Writer).
void writeJSON(Response& response, int status, std::string_view encoded);
// {"error": message} with writeJSON.
void writeError(Response& response, int status, std::string_view message);
// {"status": word} with writeJSON, the reply of routes that carry no data ("ok",
// "restarting", ...).
void writeStatus(Response& response, int status, std::string_view word);

// The one request-body rule: the first JSON value of the body must be an object (given
// back) or null (given back as an empty object). Anything else gives none, and the route
// answers 400 "invalid request body".
std::optional<boost::json::object> ReadBody(const Request& request);

inline constexpr std::string_view kInvalidBody = "invalid request body";

// A redirect's location as the Location header carries it: every backslash written as
// "%5C". Browsers read a backslash in a URL as "/", so that "/\host" would name the
// other site "//host".
std::string RedirectLocation(std::string_view location);

}  // namespace tavrin::server
