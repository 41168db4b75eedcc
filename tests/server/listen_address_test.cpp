/*
 * Checks that ParseListenAddress splits at the last colon and removes IPv6 brackets. A port name
 * such as "http" is taken as is, and an empty port is accepted. A numeric port above 65535, a
 * sign, or "000080" is refused, with an error quoting the whole address and then the port.
 */
#include "server/listen_address.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrin::server {
namespace {

TEST(ParseListenAddress, SplitsAtTheLastColonAndChecksNumericPorts) {
  struct Case {
    std::string address;
    std::string host;  // or the error
    std::string port;
  };
  const Case cases[] = {
      {":8080", "", "8080"},
      {"127.0.0.1:80", "127.0.0.1", "80"},
      {"[::1]:65535", "::1", "65535"},
      {"::1:80", "::1", "80"},  // the last colon separates, as for any IPv6 literal
      {"localhost:http", "localhost", "http"},
      {":", "", ""},
      {"localhost", "listen tcp localhost: missing port in address", ""},
      {":65536", "listen tcp :65536: address 65536: invalid port", ""},
      {":-1", "listen tcp :-1: address -1: invalid port", ""},
      {":+80", "listen tcp :+80: address +80: invalid port", ""},
      {":000080", "listen tcp :000080: address 000080: invalid port", ""},
  };
  for (const Case& c : cases) {
    Result<ListenAddress> parsed = ParseListenAddress(c.address);
    // Error cases carry the expected message in the host field, recognised by its "listen tcp"
    // prefix.
    if (c.host.starts_with("listen tcp")) {
      ASSERT_FALSE(parsed) << c.address;
      EXPECT_EQ(parsed.error().message, c.host);
      continue;
    }
    ASSERT_TRUE(parsed) << c.address << ": " << parsed.error().message;
    EXPECT_EQ(parsed->host, c.host) << c.address;
    EXPECT_EQ(parsed->port, c.port) << c.address;
  }
}

}  // namespace
}  // namespace tavrin::server
