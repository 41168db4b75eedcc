// Routing: target parsing, path cleaning, pattern matching and the cross-origin layer.
#include "server/router.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "text/text.h"
#include "ws/upgrade.h"

namespace tavrin::server {

namespace {

// Decodes percent-escapes; none for a broken escape.
std::optional<std::string> Unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // A "%" needs two characters after it: "a%2" has i+2 == 3 == size, so the whole text is
    // refused.
    if (i + 2 >= text.size()) return std::nullopt;
    int high = text::HexValue(text[i + 1]);
    int low = text::HexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

std::vector<std::string_view> Split(std::string_view path) {
  // The path starts with "/"; every "/" starts a segment, so "/" gives one empty segment.
  std::vector<std::string_view> parts;
  // "/a//b/" gives "a", "", "b", "": repeated and trailing slashes show up as empty segments.
  size_t start = 1;
  while (true) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      parts.push_back(path.substr(start));
      break;
    }
    parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

}  // namespace

std::optional<Target> ParseTarget(std::string_view target) {
  Target parsed;
  if (target == "*") {
    parsed.path = "*";
    return parsed;
  }
  // Control bytes, the space and DEL refuse the whole target; bytes from 0x80 up pass.
  for (char c : target) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x21 || byte == 0x7f) return std::nullopt;
  }
  std::string_view rest = target;
  if (!rest.starts_with("/")) {
    // Absolute form: scheme "://" authority, then the path.
    size_t scheme_end = rest.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
    for (char c : rest.substr(0, scheme_end)) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    rest.remove_prefix(scheme_end + 3);
    size_t path_start = rest.find_first_of("/?");
    if (path_start == std::string_view::npos) {
      rest = "/";
    } else {
      rest.remove_prefix(path_start);
    }
  }
  std::string_view raw_path = rest;
  size_t question = rest.find('?');
  // has_query is set even for a bare "?", so "/a?" gives an empty raw_query with has_query true.
  if (question != std::string_view::npos) {
    raw_path = rest.substr(0, question);
    parsed.raw_query = std::string(rest.substr(question + 1));
    parsed.has_query = true;
  }
  if (raw_path.empty()) raw_path = "/";
  parsed.path = "";
  // Splitting comes before decoding, so "/a%2Fb" yields the single segment "a/b" while path reads
  // "/a/b".
  for (std::string_view raw : Split(raw_path)) {
    auto decoded = Unescape(raw);
    if (!decoded) return std::nullopt;
    parsed.path += "/";
    parsed.path += *decoded;
    parsed.raw_segments.emplace_back(raw);
    parsed.segments.push_back(std::move(*decoded));
  }
  return parsed;
}

std::optional<std::string> CleanPath(const Target& target) {
  if (target.path == "*") return std::nullopt;
  const auto& raw = target.raw_segments;
  const auto& decoded = target.segments;
  std::vector<std::string_view> kept;
  bool changed = false;
  // "/a/./b/../c/" has raw segments a, ., b, .., c and an empty last one; a and c are kept and the
  // result is "/a/c/".
  for (size_t i = 0; i < raw.size(); ++i) {
    if (decoded[i].empty()) {
      // An empty last segment is the trailing slash; any other is a repeated slash.
      if (i + 1 < raw.size()) changed = true;
      continue;
    }
    if (decoded[i] == ".") {
      changed = true;
    } else if (decoded[i] == "..") {
      changed = true;
      // A ".." with nothing kept is dropped, so "/../x" cleans to "/x".
      if (!kept.empty()) kept.pop_back();
    } else {
      // Kept segments stay escaped, so the redirect carries the client's own encoding of each
      // name.
      kept.push_back(raw[i]);
    }
  }
  // A path with nothing to change, like "/a/b/", gives none and is routed as it stands.
  if (!changed) return std::nullopt;
  std::string cleaned;
  for (std::string_view segment : kept) {
    cleaned += "/";
    cleaned += segment;
  }
  // Only a path that ends in "/" keeps a trailing slash.
  bool trailing = raw.size() > 1 && decoded.back().empty();
  if (cleaned.empty() || trailing) cleaned += "/";
  return cleaned;
}

Router::Router(std::vector<Route> routes) {
  for (auto& route : routes) {
    Compiled compiled;
    std::string_view pattern = route.pattern;
    // Text before the first space is the method; a pattern with no space matches any method.
    size_t space = pattern.find(' ');
    if (space != std::string_view::npos) {
      compiled.method = std::string(pattern.substr(0, space));
      pattern.remove_prefix(space + 1);
    }
    // Only a bare "/" is the catch-all; "GET /" splits into one empty literal segment and so
    // matches the path "/" alone.
    if (pattern == "/" && compiled.method.empty()) {
      compiled.catch_all = true;
    } else {
      for (std::string_view part : Split(pattern)) {
        // The size check makes "{}" a literal; the name is stored without braces.
        bool wildcard = part.size() > 2 && part.front() == '{' && part.back() == '}';
        compiled.segments.emplace_back(wildcard ? part.substr(1, part.size() - 2) : part);
        compiled.wildcard.push_back(wildcard);
      }
    }
    compiled.route = std::move(route);
    routes_.push_back(std::move(compiled));
  }
}

const Route* Router::Find(std::string_view method, const std::vector<std::string>& segments,
                          std::map<std::string, std::string, std::less<>>& path_values) const {
  const Compiled* best = nullptr;
  // Says whether candidate should replace the current best; a tie returns false, so among equally
  // specific routes the first in the table wins.
  auto more_specific = [](const Compiled& candidate, const Compiled& current) {
    if (candidate.catch_all != current.catch_all) return !candidate.catch_all;
    // Same length (both matched the same path): the first literal-versus-wildcard
    // difference decides.
    for (size_t i = 0; i < candidate.segments.size() && i < current.segments.size(); ++i) {
      if (candidate.wildcard[i] != current.wildcard[i]) return !candidate.wildcard[i];
    }
    // Only when the segments tie does a route with a method beat one open to every method.
    if (candidate.method.empty() != current.method.empty()) return !candidate.method.empty();
    return false;
  };
  for (const Compiled& compiled : routes_) {
    // A GET route also serves HEAD.
    if (!compiled.method.empty() && compiled.method != method &&
        !(compiled.method == "GET" && method == "HEAD")) {
      continue;
    }
    if (!compiled.catch_all) {
      if (compiled.segments.size() != segments.size()) continue;
      bool matches = true;
      for (size_t i = 0; i < segments.size() && matches; ++i) {
        if (compiled.wildcard[i]) {
          // A wildcard needs a non-empty segment: "/users/" (segments "users", "") does not match
          // "/users/{id}".
          matches = !segments[i].empty();
        } else {
          // Literals are compared with decoded segments, so "/a%62" matches "/ab".
          matches = compiled.segments[i] == segments[i];
        }
      }
      if (!matches) continue;
    }
    if (best == nullptr || more_specific(compiled, *best)) best = &compiled;
  }
  if (best == nullptr) return nullptr;
  for (size_t i = 0; i < best->segments.size(); ++i) {
    // Values come only from the chosen route; a catch-all adds none, and path_values is not
    // cleared first.
    if (best->wildcard[i]) path_values[best->segments[i]] = segments[i];
  }
  return &best->route;
}

void WriteRedirect(const Request& request, Response& response, std::string_view location) {
  const std::string sent = RedirectLocation(location);
  response.status = 301;
  response.SetHeader("Location", sent);
  if (request.method == "GET" || request.method == "HEAD") {
    std::string escaped;
    for (char c : sent) {
      // The location is HTML-escaped so that a quote or angle bracket in it cannot end the href
      // attribute.
      switch (c) {
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        case '&': escaped += "&amp;"; break;
        case '"': escaped += "&#34;"; break;
        case '\'': escaped += "&#39;"; break;
        default: escaped.push_back(c);
      }
    }
    response.SetHeader("Content-Type", "text/html; charset=utf-8");
    response.body = "<a href=\"" + escaped + "\">Moved Permanently</a>.\n\n";
  }
}

Routed RouteRequest(const Router& router, std::string_view target, Request& request, Response& response) {
  // Set first, so every reply, errors and redirects included, carries the cross-origin headers.
  response.SetHeader("Access-Control-Allow-Origin", "*");
  response.SetHeader("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
  response.SetHeader("Access-Control-Allow-Headers", "Content-Type");
  // A preflight is answered for any path, before the origin check and before the target is even
  // parsed.
  if (request.method == "OPTIONS") {
    response.status = 200;
    response.body.clear();
    return {Disposition::Replied, nullptr};
  }
  // Pages of other sites may read, but never change anything: a browser sends their form
  // and text posts without a preflight, so the origin is checked here, by the same rule as
  // the live channel's.
  if (request.method != "GET" && request.method != "HEAD" && !ws::OriginAllowed(request.headers)) {
    writeError(response, 403, "origin not allowed");
    return {Disposition::Replied, nullptr};
  }
  auto parsed = ParseTarget(target);
  // OPTIONS returned above, so a "*" target reaching here is answered 400 like an unparsable one.
  if (!parsed || parsed->path == "*") {
    response.status = 400;
    response.SetHeader("Content-Type", "text/plain; charset=utf-8");
    response.body = "400 Bad Request";
    return {Disposition::Replied, nullptr};
  }
  // Filled before the redirect check, so they are set even when a redirect is the reply.
  request.path = parsed->path;
  request.raw_query = parsed->raw_query;
  if (auto cleaned = CleanPath(*parsed)) {
    std::string location = *cleaned;
    // A bare "?" is dropped from the location: "/a/./?" redirects to "/a/".
    if (parsed->has_query && !parsed->raw_query.empty()) location += "?" + parsed->raw_query;
    WriteRedirect(request, response, location);
    return {Disposition::Replied, nullptr};
  }
  const Route* route = router.Find(request.method, parsed->segments, request.path_values);
  if (route == nullptr) {
    response.status = 404;
    response.SetHeader("Content-Type", "text/plain; charset=utf-8");
    response.body = "404 page not found\n";
    return {Disposition::Replied, nullptr};
  }
  // The REST interface has no pages: a path under it that no route of its own takes (a
  // mistyped route, a method it does not have) is not found, rather than the start page.
  if (route->pattern == "/" && request.path.starts_with("/api/")) {
    writeError(response, 404, "not found");
    return {Disposition::Replied, nullptr};
  }
  // A route with no handler, such as "GET /ws", is handed to the live channel.
  if (!route->handler) return {Disposition::WebSocket, route};
  return {Disposition::Handler, route};
}

}  // namespace tavrin::server
