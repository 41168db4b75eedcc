/*
 * Checks CheckUpgrade, which returns nothing for an acceptable WebSocket handshake and otherwise a
 * refusal with an HTTP status and a reason. The cases start from one valid handshake and change a
 * single header each through With, so every refusal has one cause. A method other than GET gives
 * 405, an Origin that does not match the Host gives 403, and a malformed upgrade gives 400.
 */
#include "ws/upgrade.h"

#include <gtest/gtest.h>

namespace tavrin::ws {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

Headers Handshake() {
  return {{"Host", "Tavrin.local:8080"},
          {"Connection", "keep-alive, Upgrade"},
          {"Upgrade", "websocket"},
          {"Sec-WebSocket-Version", "13"},
          {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
}

// Removes every header with this name, then appends the value if one is given, so nullopt drops
// the header and a value replaces it.
Headers With(Headers headers, const std::string& name, const std::optional<std::string>& value) {
  for (auto it = headers.begin(); it != headers.end();) {
    if (it->first == name) {
      it = headers.erase(it);
    } else {
      ++it;
    }
  }
  if (value) headers.emplace_back(name, *value);
  return headers;
}

TEST(CheckUpgrade, StatusOfEachRefusal) {
  struct Case {
    const char* what;
    std::string method;
    Headers headers;
    int status;  // 0: accepted
  };
  const std::vector<Case> cases = {
      {"valid handshake", "GET", Handshake(), 0},
      {"same origin, other letter case", "GET", With(Handshake(), "Origin", "http://tavrin.LOCAL:8080"), 0},
      {"other origin", "GET", With(Handshake(), "Origin", "http://evil.example:8080"), 403},
      {"same host, other port", "GET", With(Handshake(), "Origin", "http://tavrin.local:9090"), 403},
      {"origin null", "GET", With(Handshake(), "Origin", "null"), 403},
      {"no upgrade token", "GET", With(Handshake(), "Connection", "keep-alive"), 400},
      {"no Upgrade header", "GET", With(Handshake(), "Upgrade", std::nullopt), 400},
      {"version 8", "GET", With(Handshake(), "Sec-WebSocket-Version", "8"), 400},
      {"no key", "GET", With(Handshake(), "Sec-WebSocket-Key", std::nullopt), 400},
      {"short key", "GET", With(Handshake(), "Sec-WebSocket-Key", "c2hvcnQ="), 400},
      {"key not Base64", "GET", With(Handshake(), "Sec-WebSocket-Key", "!GhlIHNhbXBsZSBub25jZQ=="), 400},
      {"HEAD", "HEAD", Handshake(), 405},
      {"POST", "POST", Handshake(), 405},
      {"plain GET without upgrade headers", "GET", {{"Host", "x"}}, 400},
  };
  for (const Case& c : cases) {
    auto refusal = CheckUpgrade(c.method, c.headers);
    EXPECT_EQ(refusal ? refusal->status : 0, c.status) << c.what;
    if (refusal) {
      // Every refusal must explain itself, not just carry a status.
      EXPECT_FALSE(refusal->reason.empty()) << c.what;
    }
  }
}

}  // namespace
}  // namespace tavrin::ws
