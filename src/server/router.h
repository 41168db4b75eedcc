// The route table and the request steps before a handler runs: the cross-origin layer,
// path cleaning and the choice of the most specific matching route. Plain C++, free of the
// HTTP transport.
//
// Thread rules: a Router is built once, before the server serves, and is then only read,
// from any number of threads at once.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/http.h"
#include "server/server.h"

namespace tavrin::server {

// A request target split into its parts.
struct Target {
  std::vector<std::string> raw_segments;  // the path's segments as sent (escaped)
  std::vector<std::string> segments;      // the same, percent-escapes decoded
  std::string path;                       // "/" + decoded segments joined by "/"
  std::string raw_query;                  // after "?", as sent
  bool has_query = false;
};

// Accepts origin form ("/a/b?q"), absolute form ("http://host/a") and "*". Gives none for
// anything else (the transport answers 400).
std::optional<Target> ParseTarget(std::string_view target);

// The path in clean form: no repeated slashes, no "." or ".." segments (".." never climbs
// above the root), a trailing slash kept. Works on raw (escaped) segments, recognising
// escaped dots as dots. Gives none when the path is already clean.
std::optional<std::string> CleanPath(const Target& target);

class Router {
 public:
  // Patterns: "METHOD /literal/{wildcard}" or "/" for every method and path. A route whose
  // handler is empty is served by the transport itself (the live channel).
  explicit Router(std::vector<Route> routes);

  // The most specific route for the request, with the wildcards' decoded values, or null.
  const Route* Find(std::string_view method, const std::vector<std::string>& segments,
                    std::map<std::string, std::string, std::less<>>& path_values) const;

 private:
  struct Compiled {
    std::string method;  // empty: any method
    std::vector<std::string> segments;
    std::vector<bool> wildcard;
    bool catch_all = false;  // "/" with no method
    Route route;
  };
  std::vector<Compiled> routes_;
};

enum class Disposition {
  Replied,    // the response is complete (preflight, refused origin, redirect, bad target)
  Handler,    // run `route->handler`
  WebSocket,  // hand the connection to the live channel
};

struct Routed {
  Disposition disposition = Disposition::Replied;
  const Route* route = nullptr;
};

// Applies the cross-origin headers, answers the preflight, refuses requests other than
// GET and HEAD from another site's pages (403), redirects unclean paths and finds the
// route; fills request.path, raw_query and path_values. Runs no handler.
Routed RouteRequest(const Router& router, std::string_view target, Request& request, Response& response);

// A 301 to `location` (written with RedirectLocation) with the short link body that
// browsers show.
void WriteRedirect(const Request& request, Response& response, std::string_view location);

}  // namespace tavrin::server
