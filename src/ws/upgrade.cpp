/*
 * Checks an HTTP request for a WebSocket upgrade in a fixed order and returns the first rule it
 * breaks as a status with a reason for the log, or nothing when it passes. Header lookups go
 * through Values, which collects every line of a name in any letter case, and HasToken, which
 * splits each such line on commas. Only the first Origin, Host and Sec-WebSocket-Key lines count.
 * WithoutServerField works on a raw reply, dropping its Server field lines and keeping every other
 * byte.
 */
#include "ws/upgrade.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "text/text.h"

namespace tavrin::ws {
namespace {

using text::EqualFoldAscii;
using text::TrimBlanks;

// The values of every header line of that name.
std::vector<std::string_view> Values(const std::vector<std::pair<std::string, std::string>>& headers,
                                     std::string_view name) {
  std::vector<std::string_view> values;
  for (const auto& [key, value] : headers)
    if (EqualFoldAscii(key, name)) values.push_back(value);
  return values;
}

// Whether a comma-separated token list of any of the header's lines holds the token.
bool HasToken(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name,
              std::string_view token) {
  // A token may sit in any line and any comma-separated item; items are trimmed of blanks, so
  // "keep-alive, Upgrade" holds "upgrade".
  for (std::string_view value : Values(headers, name)) {
    while (!value.empty()) {
      size_t comma = value.find(',');
      std::string_view item = TrimBlanks(value.substr(0, comma));
      if (EqualFoldAscii(item, token)) return true;
      if (comma == std::string_view::npos) break;
      // `value` is a per-line copy of the view, so this only moves past the item just checked.
      value.remove_prefix(comma + 1);
    }
  }
  return false;
}

// The value of a standard Base64 digit, 0 to 63; -1 for anything else, the padding "=" included.
int Base64Digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// A handshake key is the standard Base64 form of 16 bytes: 22 digits and "==".
bool ValidKey(std::string_view key) {
  // 16 bytes take 22 digits with four bits to spare, so a key is 24 characters ending in "==".
  if (key.size() != 24 || key.substr(22) != "==") return false;
  for (size_t i = 0; i < 22; ++i)
    if (Base64Digit(key[i]) < 0) return false;
  return true;
}

}  // namespace

bool SameOrigin(std::string_view origin, std::string_view host) {
  // Everything before "://" is the scheme; an origin without one never matches.
  size_t scheme_end = origin.find("://");
  if (scheme_end == std::string_view::npos) return false;
  std::string_view authority = origin.substr(scheme_end + 3);
  size_t end = authority.find_first_of("/?#");
  if (end != std::string_view::npos) authority = authority.substr(0, end);
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority = authority.substr(at + 1);
  return EqualFoldAscii(authority, host);
}

bool OriginAllowed(const std::vector<std::pair<std::string, std::string>>& headers) {
  std::vector<std::string_view> origins = Values(headers, "Origin");
  // A request without an Origin header passes.
  if (origins.empty()) return true;
  std::vector<std::string_view> hosts = Values(headers, "Host");
  return SameOrigin(origins.front(), hosts.empty() ? std::string_view() : hosts.front());
}

std::optional<UpgradeRefusal> CheckUpgrade(std::string_view method,
                                           const std::vector<std::pair<std::string, std::string>>& headers) {
  const std::string prefix = "websocket: the client is not using the websocket protocol: ";
  // The order decides which refusal a faulty request gets: a POST without the upgrade headers is
  // answered 400, not 405, and the origin is checked before the key.
  if (!HasToken(headers, "Connection", "upgrade"))
    return UpgradeRefusal{400, prefix + "'upgrade' token not found in 'Connection' header"};
  if (!HasToken(headers, "Upgrade", "websocket"))
    return UpgradeRefusal{400, prefix + "'websocket' token not found in 'Upgrade' header"};
  if (method != "GET") return UpgradeRefusal{405, prefix + "request method is not GET"};
  if (!HasToken(headers, "Sec-WebSocket-Version", "13"))
    return UpgradeRefusal{400, "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header"};
  if (!OriginAllowed(headers)) return UpgradeRefusal{403, "websocket: request origin not allowed"};
  std::vector<std::string_view> keys = Values(headers, "Sec-WebSocket-Key");
  // Blanks around the key are trimmed before both key checks.
  if (keys.empty() || TrimBlanks(keys.front()).empty())
    return UpgradeRefusal{400, "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header is missing or blank"};
  if (!ValidKey(TrimBlanks(keys.front())))
    return UpgradeRefusal{400, "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 "
                               "encoded value of 16-byte in length"};
  return std::nullopt;
}

std::string WithoutServerField(std::string_view reply) {
  // Without the blank line that ends the header, the reply is returned unchanged.
  size_t header_end = reply.find("\r\n\r\n");
  if (header_end == std::string_view::npos) return std::string(reply);
  constexpr std::string_view kName = "server:";
  auto server_field = [&](size_t line) {
    return reply.size() - line >= kName.size() &&
           std::equal(kName.begin(), kName.end(), reply.begin() + static_cast<std::ptrdiff_t>(line),
                      [](char want, char got) { return want == (got | 0x20); });
  };
  std::string kept;
  kept.reserve(reply.size());
  size_t line = 0;
  // The status line and the field lines, each with its line end; then the empty line and
  // the body as they are.
  while (line < header_end + 2) {
    // Each line is copied with its own CRLF; the loop ends when `line` reaches header_end + 2, the
    // start of the empty line.
    size_t next = reply.find("\r\n", line) + 2;
    // The status line is always kept, whatever it begins with.
    if (line == 0 || !server_field(line)) kept.append(reply, line, next - line);
    line = next;
  }
  // The empty line and the body follow untouched.
  kept.append(reply, line);
  return kept;
}

}  // namespace tavrin::ws
