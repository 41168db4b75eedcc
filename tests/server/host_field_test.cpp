/*
 * Checks which Host header values ValidHostField accepts: a name, an IPv4 or bracketed IPv6
 * address, an optional colon and digits, or nothing. Spaces, tabs, user info, paths, queries, a
 * second colon, an unclosed bracket and letters in the port are refused.
 */
#include "server/host_field.h"

#include <gtest/gtest.h>

namespace tavrin::server {
namespace {

TEST(HostField, TakesAHostAndAnOptionalPortOnly) {
  struct Case {
    const char* value;
    bool valid;
  };
  const Case cases[] = {
      {"localhost", true},        {"127.0.0.1:8080", true}, {"[::1]", true},        {"[::1]:80", true},
      {"tavrin.local:", true},    {"", true},               {"xn--e1afmkfd.xn--p1ai", true},
      {"a b", false},             {"a\tb", false},          {"user@host", false},  {"host:8o", false},
      {"[::1", false},            {"host/path", false},     {"host?x", false},     {"a:1:2", false},
  };
  for (const Case& test : cases) EXPECT_EQ(ValidHostField(test.value), test.valid) << '"' << test.value << '"';
}

}  // namespace
}  // namespace tavrin::server
