// The request steps before a handler: cross-origin layer, path cleaning, route choice,
// and the reply helpers every handler uses.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "server/http.h"
#include "server/router.h"

namespace tavrin::server {
namespace {

// A table shaped like the server's: literal routes, wildcard routes and the catch-all, each
// handler naming itself in the body.
std::vector<Route> SampleRoutes() {
  // Each handler writes its name followed by " key=value" per path value, so the body shows which
  // route ran and what the wildcard captured. For example, GET /api/texts/5 gives "get id=5".
  auto named = [](std::string name) {
    return [name](const Request& request, Response& response) {
      std::string values;
      for (const auto& [key, value] : request.path_values) values += " " + key + "=" + value;
      response.body = name + values;
    };
  };
  // "GET /ws" has a null handler and is never called. The method-less "/" catches every request
  // that nothing else takes, outside /api/.
  return {
      {"GET /ws", nullptr},
      {"GET /api/texts", named("list")},
      {"POST /api/texts", named("create")},
      {"GET /api/texts/{id}", named("get")},
      {"PUT /api/texts/{id}", named("update")},
      {"GET /api/texts/latest", named("latest")},
      {"DELETE /api/voice/models/{name}", named("delete-model")},
      {"POST /api/restart", named("restart")},
      {"/", named("spa")},
  };
}

struct Exchange {
  Routed routed;
  Request request;
  Response response;
};

// Runs routing and, only when it chooses Handler, calls the chosen route as the server would. For
// Replied, the response holds what routing itself wrote. The raw target is passed apart from the
// request because routing cleans and decodes it into request.path.
Exchange Send(const Router& router, const std::string& method, const std::string& target,
              std::vector<std::pair<std::string, std::string>> headers = {}) {
  Exchange exchange;
  exchange.request.method = method;
  exchange.request.headers = std::move(headers);
  exchange.routed = RouteRequest(router, target, exchange.request, exchange.response);
  if (exchange.routed.disposition == Disposition::Handler) {
    exchange.routed.route->handler(exchange.request, exchange.response);
  }
  return exchange;
}

struct RouteCase {
  const char* method;
  const char* target;
  const char* body;  // what the chosen handler wrote; null: not found
};

TEST(RouterTest, ChoosesTheMostSpecificRoute) {
  Router router(SampleRoutes());
  const RouteCase cases[] = {
      {"GET", "/api/texts", "list"},
      {"HEAD", "/api/texts", "list"},  // GET routes serve HEAD too
      {"POST", "/api/texts", "create"},
      {"GET", "/api/texts/5", "get id=5"},
      {"PUT", "/api/texts/abc", "update id=abc"},
      {"GET", "/api/texts/latest", "latest"},  // a literal beats a wildcard
      {"GET", "/api/texts/a%2Fb", "get id=a/b"},  // an escaped slash stays in its segment
      {"DELETE", "/api/voice/models/vosk%20model", "delete-model name=vosk model"},
      // Under /api/, methods and paths with no route of their own are not found (null);
      // elsewhere they reach the catch-all, never 404 or 405.
      {"GET", "/api/restart", nullptr},
      {"POST", "/api/texts/5", nullptr},
      {"DELETE", "/api/texts", nullptr},
      {"get", "/api/texts", nullptr},  // methods are case-sensitive
      {"GET", "/api/texts/", nullptr},  // a trailing slash matches no REST route
      {"GET", "/api/nonexistent", nullptr},
      {"GET", "/apix", "spa"},
      {"POST", "/api", "spa"},
      {"GET", "/display", "spa"},
      {"PATCH", "/", "spa"},
      {"GET", "/api/texts?x=1", "list"},
      {"GET", "http://host:8080/api/texts/9?y", "get id=9"},
  };
  // A null body means routing itself replied 404 with the JSON error, instead of handing the
  // request to the catch-all.
  for (const auto& test : cases) {
    Exchange exchange = Send(router, test.method, test.target);
    if (test.body == nullptr) {
      EXPECT_EQ(exchange.routed.disposition, Disposition::Replied) << test.method << " " << test.target;
      EXPECT_EQ(exchange.response.status, 404) << test.method << " " << test.target;
      EXPECT_EQ(exchange.response.body, "{\"error\":\"not found\"}\n") << test.method << " " << test.target;
      continue;
    }
    EXPECT_EQ(exchange.routed.disposition, Disposition::Handler) << test.method << " " << test.target;
    EXPECT_EQ(exchange.response.body, test.body) << test.method << " " << test.target;
  }
}

// Only GET and HEAD on /ws are handed to the transport. POST /ws lies outside /api/, so it reaches
// the catch-all.
TEST(RouterTest, TheLiveChannelIsLeftToTheTransport) {
  Router router(SampleRoutes());
  EXPECT_EQ(Send(router, "GET", "/ws").routed.disposition, Disposition::WebSocket);
  EXPECT_EQ(Send(router, "HEAD", "/ws").routed.disposition, Disposition::WebSocket);
  EXPECT_EQ(Send(router, "POST", "/ws").response.body, "spa");
}

// OPTIONS is answered 200 with exactly the three cross-origin headers before cleaning or parsing.
// "/nowhere//x" would otherwise be redirected and "*" refused with 400.
TEST(RouterTest, EveryReplyCarriesTheCrossOriginHeadersAndPreflightStopsEarly) {
  Router router(SampleRoutes());
  for (const char* target : {"/api/restart", "/ws", "/nowhere//x", "*"}) {
    Exchange exchange = Send(router, "OPTIONS", target);
    EXPECT_EQ(exchange.routed.disposition, Disposition::Replied) << target;
    EXPECT_EQ(exchange.response.status, 200);
    EXPECT_EQ(exchange.response.body, "");
    EXPECT_EQ(exchange.response.headers.size(), 3u);
  }
  Exchange listed = Send(router, "GET", "/api/texts");
  Request view;
  view.headers = listed.response.headers;
  // The lowercase lookup finds the header because Header ignores letter case.
  EXPECT_EQ(view.Header("access-control-allow-origin"), "*");
  EXPECT_EQ(view.Header("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
  EXPECT_EQ(view.Header("Access-Control-Allow-Headers"), "Content-Type");
}

TEST(RouterTest, OtherSitesPagesMayReadButChangeNothing) {
  Router router(SampleRoutes());
  struct OriginCase {
    const char* method;
    const char* target;
    const char* origin;  // none: no Origin header
    const char* body;    // what the chosen handler wrote; none: refused with 403
  };
  const OriginCase cases[] = {
      {"POST", "/api/restart", "http://evil.example", nullptr},
      {"POST", "/api/restart", "http://tavrin.local:9090", nullptr},  // same host, other port
      {"POST", "/api/restart", "http://tavrin.local", nullptr},       // the port is part of the origin
      {"POST", "/api/restart", "null", nullptr},                      // a sandboxed or local page
      {"PUT", "/api/texts/5", "http://evil.example", nullptr},
      {"DELETE", "/api/voice/models/x", "http://evil.example", nullptr},
      {"POST", "/api//texts", "http://evil.example", nullptr},  // refused before the redirect
      {"PATCH", "/", "http://evil.example", nullptr},
      {"get", "/api/texts", "http://evil.example", nullptr},  // only GET and HEAD, as sent
      {"POST", "/api/restart", "http://tavrin.local:8080", "restart"},
      {"POST", "/api/restart", "HTTP://Tavrin.LOCAL:8080", "restart"},  // letter case does not matter
      {"POST", "/api/restart", nullptr, "restart"},                     // scripts and tools send none
      {"GET", "/api/texts", "http://evil.example", "list"},              // reading stays open
      {"HEAD", "/api/texts", "http://evil.example", "list"},
  };
  for (const auto& test : cases) {
    // Every case sends Host tavrin.local:8080, which an accepted Origin must equal.
    std::vector<std::pair<std::string, std::string>> headers = {{"Host", "tavrin.local:8080"}};
    if (test.origin != nullptr) headers.emplace_back("Origin", test.origin);
    Exchange exchange = Send(router, test.method, test.target, headers);
    std::string what = std::string(test.method) + " " + test.target + " from " + (test.origin ? test.origin : "-");
    Request view;
    view.headers = exchange.response.headers;
    // A refusal still carries the cross-origin header.
    EXPECT_EQ(view.Header("Access-Control-Allow-Origin"), "*") << what;
    if (test.body == nullptr) {
      EXPECT_EQ(exchange.routed.disposition, Disposition::Replied) << what;
      EXPECT_EQ(exchange.response.status, 403) << what;
      EXPECT_EQ(exchange.response.body, "{\"error\":\"origin not allowed\"}\n") << what;
      EXPECT_EQ(view.Header("Content-Type"), "application/json") << what;
    } else {
      EXPECT_EQ(exchange.routed.disposition, Disposition::Handler) << what;
      EXPECT_EQ(exchange.response.body, test.body) << what;
    }
  }
  // A preflight from anywhere is still answered, and runs nothing.
  Exchange preflight = Send(router, "OPTIONS", "/api/restart", {{"Host", "tavrin.local:8080"}, {"Origin", "http://evil.example"}});
  EXPECT_EQ(preflight.response.status, 200);
  EXPECT_EQ(preflight.response.body, "");
}

// Cleaning drops empty segments and "." and ".." segments, also when written as %2e%2e, and never
// climbs above the root. A trailing slash and the query are kept, and the cleaned target comes
// back as a 301 Location.
TEST(RouterTest, UncleanPathsAreRedirectedBeforeAnyHandler) {
  Router router(SampleRoutes());
  const std::pair<const char*, const char*> cases[] = {
      {"/api//texts", "/api/texts"},
      {"/api/./texts", "/api/texts"},
      {"/api/x/../texts", "/api/texts"},
      {"/api/%2e%2e/api/texts", "/api/texts"},
      {"/../../etc/passwd", "/etc/passwd"},
      {"//", "/"},
      {"/a/..", "/"},
      {"/a//b/", "/a/b/"},
      {"/a/.", "/a"},
      {"/api//texts?q=1&r", "/api/texts?q=1&r"},
      {"/x//%20y", "/x/%20y"},
  };
  for (const auto& [target, location] : cases) {
    Exchange exchange = Send(router, "POST", target);
    EXPECT_EQ(exchange.routed.disposition, Disposition::Replied) << target;
    EXPECT_EQ(exchange.response.status, 301) << target;
    Request view;
    view.headers = exchange.response.headers;
    EXPECT_EQ(view.Header("Location"), location) << target;
    EXPECT_EQ(view.Header("Access-Control-Allow-Origin"), "*");
  }
  // Targets that are already clean are not redirected. An escaped %2F is not a separator, and
  // ".hidden" and "a..b" are ordinary names.
  for (const char* clean : {"/", "/api/texts", "/a/b/", "/a%2F..%2Fb", "/.hidden", "/a..b"}) {
    EXPECT_NE(Send(router, "GET", clean).response.status, 301) << clean;
  }
}

// Browsers read a backslash in a location as "/": "/\evil.com" would send them to the
// site evil.com. No redirect names another site.
TEST(RouterTest, RedirectsNeverLeadToAnotherSite) {
  // In every Location, backslashes become %5C and repeated slashes collapse, so it never starts
  // with two slashes or a slash and a backslash. An absolute-form target keeps only its path.
  Router router(SampleRoutes());
  const std::pair<const char*, const char*> cases[] = {
      {R"(/./\evil.com)", "/%5Cevil.com"},
      {R"(//\evil.com)", "/%5Cevil.com"},
      {R"(/a/../\\evil.com/x)", "/%5C%5Cevil.com/x"},
      {R"(/./\/evil.com)", "/%5C/evil.com"},
      {R"(/x//..\..)", "/x/..%5C.."},
      {R"(/%5C/./evil.com)", "/%5C/evil.com"},
      {R"(/.?next=\\evil.com)", "/?next=%5C%5Cevil.com"},
      {"/.//evil.com", "/evil.com"},
      {"///evil.com", "/evil.com"},
      {"/..//evil.com/", "/evil.com/"},
      {"/./%2F%2Fevil.com", "/%2F%2Fevil.com"},
      {"http://tavrin.local//evil.com", "/evil.com"},
  };
  for (const auto& [target, location] : cases) {
    for (const char* method : {"GET", "POST"}) {
      Exchange exchange = Send(router, method, target, {{"Host", "tavrin.local"}});
      EXPECT_EQ(exchange.response.status, 301) << method << " " << target;
      Request view;
      view.headers = exchange.response.headers;
      EXPECT_EQ(view.Header("Location"), location) << method << " " << target;
      // The reply body holds no raw backslash either. A GET redirect also carries a link to the
      // same location.
      EXPECT_EQ(exchange.response.body.find('\\'), std::string::npos) << exchange.response.body;
      if (std::string_view(method) == "GET") {
        EXPECT_NE(exchange.response.body.find("href=\"" + std::string(location) + "\""), std::string::npos)
            << exchange.response.body;
      }
    }
  }
}

// Refused with 400: a bad or cut-off percent escape, a target not starting with "/", an empty
// target, a raw space, "http//x" without its colon, and "*" on anything but OPTIONS.
TEST(RouterTest, BrokenTargetsAreBadRequests) {
  Router router(SampleRoutes());
  for (const char* target : {"/a%zz", "/a%4", "relative", "", "/a b", "http//x", "*"}) {
    Exchange exchange = Send(router, "GET", target);
    EXPECT_EQ(exchange.routed.disposition, Disposition::Replied) << target;
    EXPECT_EQ(exchange.response.status, 400) << target;
  }
}

// The path is percent-decoded into raw bytes, while the query reaches handlers undecoded.
TEST(RouterTest, HandlersSeeTheDecodedPathAndTheRawQuery) {
  Router router(SampleRoutes());
  Exchange exchange = Send(router, "GET", "/caf%C3%A9/x?a=%20b");
  EXPECT_EQ(exchange.request.path, "/caf\xC3\xA9/x");
  EXPECT_EQ(exchange.request.raw_query, "a=%20b");
}

// writeJSON sets the JSON type in place of any Content-Type and ends the body with one newline.
TEST(HttpTest, JsonRepliesEndWithOneNewlineAndErrorsAreEscaped) {
  Response response;
  response.SetHeader("content-type", "text/plain");
  writeJSON(response, 201, R"({"a":1})");
  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(response.body, "{\"a\":1}\n");
  ASSERT_EQ(response.headers.size(), 1u);  // the earlier type is replaced, whatever its case
  EXPECT_EQ(response.headers[0].second, "application/json");

  writeError(response, 400, "bad <id> & \"quote\"\n\xff");
  EXPECT_EQ(response.status, 400);
  EXPECT_EQ(response.body, "{\"error\":\"bad \\u003cid\\u003e \\u0026 \\\"quote\\\"\\n\\ufffd\"}\n");
  writeStatus(response, 200, "ok");
  EXPECT_EQ(response.body, "{\"status\":\"ok\"}\n");
}

// ReadBody accepts only a JSON object, or null as an empty one, after leading whitespace. It reads
// just the first value and ignores anything after it. size() counts the top-level members.
TEST(HttpTest, TheRequestBodyRule) {
  struct BodyCase {
    const char* body;
    bool accepted;
    size_t members;
  };
  const BodyCase cases[] = {
      {"{}", true, 0},
      {"null", true, 0},
      {" \n{\"title\":\"x\",\"extra\":[1]} trailing garbage", true, 2},
      {"{\"a\":1}{\"b\":2}", true, 1},  // only the first value counts
      {"", false, 0},
      {"   ", false, 0},
      {"[]", false, 0},
      {"\"text\"", false, 0},
      {"42", false, 0},
      {"true", false, 0},
      {"{\"title\":", false, 0},
      {"{'a':1}", false, 0},
  };
  for (const auto& test : cases) {
    Request request;
    request.body = test.body;
    auto body = ReadBody(request);
    EXPECT_EQ(body.has_value(), test.accepted) << test.body;
    if (body) {
      EXPECT_EQ(body->size(), test.members) << test.body;
    }
  }
}

// Header returns the first match in any letter case, or empty when the header is absent.
TEST(HttpTest, HeadersAreFoundAndReplacedInAnyLetterCase) {
  Request request;
  request.headers = {{"Content-Type", "a"}, {"content-type", "b"}};
  EXPECT_EQ(request.Header("CONTENT-TYPE"), "a");
  EXPECT_EQ(request.Header("Range"), "");
  request.path_values["id"] = "7";
  EXPECT_EQ(request.PathValue("id"), "7");
  EXPECT_EQ(request.PathValue("name"), "");

  Response response;
  response.headers = {{"X-A", "1"}, {"x-a", "2"}, {"X-B", "3"}};
  // SetHeader removes every match in any case and appends one entry spelt as passed. Only X-B
  // stays ahead of it at index 0.
  response.SetHeader("X-a", "4");
  ASSERT_EQ(response.headers.size(), 2u);
  EXPECT_EQ(response.headers[1], (std::pair<std::string, std::string>("X-a", "4")));
  // RemoveHeader also matches in any letter case.
  response.RemoveHeader("x-b");
  EXPECT_EQ(response.headers.size(), 1u);
}

}  // namespace
}  // namespace tavrin::server
