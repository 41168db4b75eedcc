/*
 * Tests the command-line side of startup: ParseOptions through a table of cases, the integer and
 * boolean word parsers, the usage text, the default data directory taken from environment
 * variables, the choice of listen address with a probe for port 80, the hostname choice, and
 * PortAvailable against a real listening socket. The parse table is one parameterized suite whose
 * rows each become a named test. ScopedEnvironment undoes every environment change when a case
 * ends, so the data directory cases cannot leak into each other or into later tests. The port test
 * binds a real loopback socket, so it needs a host that allows that.
 */
#include "cli/options.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tavrin::cli {
namespace {

// One row per case: the arguments handed to ParseOptions and everything it must return; port,
// data, config and version are compared only when the outcome is Run.
struct ParseCase {
  const char* name;
  std::vector<std::string> arguments;
  Outcome outcome;
  int64_t port;
  std::string data;
  std::string config;
  bool version;
  std::string problem;
};

class ParseOptionsTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseOptionsTest, ReadsTheCommandLine) {
  const ParseCase& c = GetParam();
  Parsed parsed = ParseOptions(c.arguments);
  EXPECT_EQ(parsed.outcome, c.outcome);
  // The problem text must match exactly; it is empty in every Run and Help row.
  EXPECT_EQ(parsed.problem, c.problem);
  // Help and BadUsage rows fill the option fields with zeros and empty strings, which are never
  // compared.
  if (c.outcome == Outcome::Run) {
    EXPECT_EQ(parsed.options.port, c.port);
    EXPECT_EQ(parsed.options.data, c.data);
    EXPECT_EQ(parsed.options.config, c.config);
    EXPECT_EQ(parsed.options.version, c.version);
  }
}

// Short names keep most rows of the case table on one or two lines.
const Outcome kRun = Outcome::Run;
const Outcome kHelp = Outcome::Help;
const Outcome kBad = Outcome::BadUsage;

// The rows show the rules: one and two dashes mean the same flag, "=" splits at its first "="
// only, a value after a space is taken as it is even when it looks like a flag, parsing stops at
// the first plain argument or at "-" or "--", help wins over flags already read, problems name the
// flag with one dash, and only the first problem is reported. The last lambda turns each row's
// name into the test's name, so names must be unique and usable as identifiers.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseOptionsTest,
    ::testing::Values(
        ParseCase{"nothing", {}, kRun, 0, "", "", false, ""},
        ParseCase{"long_and_short_forms", {"--port", "9000", "-d", "/data", "--config=/c.json"}, kRun, 9000, "/data",
                  "/c.json", false, ""},
        ParseCase{"one_dash_long", {"-port=81", "-data", "x"}, kRun, 81, "x", "", false, ""},
        ParseCase{"two_dash_short", {"--p", "82", "--d=y"}, kRun, 82, "y", "", false, ""},
        ParseCase{"last_value_wins", {"-p", "1", "--port=2", "-d", "a", "--data", "b"}, kRun, 2, "b", "", false, ""},
        ParseCase{"empty_value_after_equals", {"-d=", "-c="}, kRun, 0, "", "", false, ""},
        ParseCase{"value_with_equals", {"-c=a=b"}, kRun, 0, "", "a=b", false, ""},
        ParseCase{"value_that_looks_like_option", {"-d", "-p"}, kRun, 0, "-p", "", false, ""},
        ParseCase{"version", {"-v"}, kRun, 0, "", "", true, ""},
        ParseCase{"version_words", {"--version=true", "-v=F"}, kRun, 0, "", "", false, ""},
        ParseCase{"version_then_extra", {"-v", "extra"}, kRun, 0, "", "", true, ""},
        ParseCase{"extra_then_version", {"extra", "-v"}, kRun, 0, "", "", false, ""},
        ParseCase{"lone_dash_stops", {"-", "-v"}, kRun, 0, "", "", false, ""},
        ParseCase{"double_dash_stops", {"-p", "5", "--", "-v"}, kRun, 5, "", "", false, ""},
        ParseCase{"stop_ignores_bad_rest", {"x", "---bad", "--foo"}, kRun, 0, "", "", false, ""},
        ParseCase{"version_takes_no_argument", {"-v", "-p", "3"}, kRun, 3, "", "", true, ""},
        ParseCase{"port_zero", {"-p", "0"}, kRun, 0, "", "", false, ""},
        ParseCase{"negative_port", {"-p", "-1"}, kRun, -1, "", "", false, ""},
        ParseCase{"help_short", {"-h"}, kHelp, 0, "", "", false, ""},
        ParseCase{"help_long", {"--help"}, kHelp, 0, "", "", false, ""},
        ParseCase{"help_other_forms", {"-p", "1", "--h"}, kHelp, 0, "", "", false, ""},
        ParseCase{"help_with_value", {"-help=x"}, kHelp, 0, "", "", false, ""},
        ParseCase{"undefined", {"--foo"}, kBad, 0, "", "", false, "flag provided but not defined: -foo"},
        ParseCase{"undefined_with_value", {"-foo=1"}, kBad, 0, "", "", false, "flag provided but not defined: -foo"},
        ParseCase{"case_matters", {"-P", "1"}, kBad, 0, "", "", false, "flag provided but not defined: -P"},
        ParseCase{"missing_value", {"-d", "x", "--port"}, kBad, 0, "", "", false, "flag needs an argument: -port"},
        ParseCase{"missing_value_short", {"-c"}, kBad, 0, "", "", false, "flag needs an argument: -c"},
        ParseCase{"not_a_number", {"-p", "x"}, kBad, 0, "", "", false,
                  "invalid value \"x\" for flag -p: parse error"},
        ParseCase{"empty_number", {"--port="}, kBad, 0, "", "", false,
                  "invalid value \"\" for flag -port: parse error"},
        ParseCase{"number_out_of_range", {"-port", "9223372036854775808"}, kBad, 0, "", "", false,
                  "invalid value \"9223372036854775808\" for flag -port: value out of range"},
        ParseCase{"quoted_value", {"-p", "a\"b\n"}, kBad, 0, "", "", false,
                  "invalid value \"a\\\"b\\n\" for flag -p: parse error"},
        ParseCase{"invisible_value", {"-p", "\xE2\x80\x8B"}, kBad, 0, "", "", false,
                  "invalid value \"\\u200b\" for flag -p: parse error"},
        ParseCase{"bad_boolean", {"-version=maybe"}, kBad, 0, "", "", false,
                  "invalid boolean value \"maybe\" for -version: parse error"},
        ParseCase{"empty_boolean", {"-v="}, kBad, 0, "", "", false, "invalid boolean value \"\" for -v: parse error"},
        ParseCase{"three_dashes", {"---x"}, kBad, 0, "", "", false, "bad flag syntax: ---x"},
        ParseCase{"equals_after_dash", {"-=x"}, kBad, 0, "", "", false, "bad flag syntax: -=x"},
        ParseCase{"equals_after_two_dashes", {"--=8080"}, kBad, 0, "", "", false, "bad flag syntax: --=8080"},
        ParseCase{"first_problem_wins", {"--foo", "---x"}, kBad, 0, "", "", false,
                  "flag provided but not defined: -foo"}),
    [](const auto& info) { return std::string(info.param.name); });

// An optional sign, then 0x, 0o or 0b (0x and 0o in either letter case) or a leading 0 for octal;
// the whole int64 range parses, e.g. "0x1F90" and "017620" both give 8080, while "08" fails
// because 8 is no octal digit.
TEST(ParseInteger, TakesEveryBaseAndSign) {
  const std::pair<const char*, int64_t> good[] = {
      {"0", 0},        {"8080", 8080}, {"+80", 80},         {"-80", -80},      {"0x1F90", 8080},
      {"0X1f90", 8080}, {"017620", 8080}, {"0o17620", 8080}, {"0O17", 15},     {"0b1010", 10},
      {"-0x10", -16},   {"00", 0},     {"9223372036854775807", 9223372036854775807},
      {"-9223372036854775808", INT64_MIN}, {"0x7fffffffffffffff", INT64_MAX},
  };
  // ASSERT stops the test at the first text that fails, so the value is never read from a failed
  // result.
  for (const auto& [text, value] : good) {
    auto parsed = ParseInteger(text);
    ASSERT_TRUE(parsed.ok()) << text;
    EXPECT_EQ(*parsed, value) << text;
  }
  const std::pair<const char*, const char*> bad[] = {
      {"", "parse error"},           {"-", "parse error"},        {"0x", "parse error"},
      {"08", "parse error"},         {"0b2", "parse error"},      {"12a", "parse error"},
      {" 1", "parse error"},         {"1 ", "parse error"},       {"1_000", "parse error"},
      {"--1", "parse error"},        {"1.5", "parse error"},
      {"9223372036854775808", "value out of range"},
      {"-9223372036854775809", "value out of range"},
      {"0x8000000000000000", "value out of range"},
      {"99999999999999999999999", "value out of range"},
  };
  // Text made only of valid digits but beyond int64, such as the 23-digit row, reports "value out
  // of range" rather than "parse error"; blanks, underscores, double signs and fractions report
  // "parse error".
  for (const auto& [text, message] : bad) {
    auto parsed = ParseInteger(text);
    ASSERT_FALSE(parsed.ok()) << text;
    EXPECT_EQ(parsed.error().message, message) << text;
  }
}

// Exactly these six spellings each way; mixed case such as "tRUE", other words, other digits and
// surrounding blanks are all refused with no value.
TEST(ParseBoolWord, AcceptsExactlyTheWords) {
  for (const char* word : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseBoolWord(word), true) << word;
  for (const char* word : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(ParseBoolWord(word), false) << word;
  for (const char* word : {"", "yes", "tRUE", "2", " true"}) EXPECT_FALSE(ParseBoolWord(word).has_value()) << word;
}

// The data directory passed in shows up as the default of --data; every other character of the
// text is fixed.
TEST(Usage, IsTheFixedText) {
  EXPECT_EQ(Usage("tavrin", "/root/.config/kestrova-tavrin"),
            "Usage: tavrin [OPTION]...\n"
            "\n"
            "Devivivuve server with web UI and voice control.\n"
            "\n"
            "Options:\n"
            "  -p, --port PORT      listen port (default: 80, fallback: 8080)\n"
            "  -d, --data DIR       data directory (default: /root/.config/kestrova-tavrin)\n"
            "  -c, --config FILE    config file (default: <data>/settings.json)\n"
            "  -v, --version        show version and exit\n"
            "  -h, --help           show this help\n");
}

// Sets or removes environment variables for one test and puts them back afterwards.
class ScopedEnvironment {
 public:
  // A null value removes the variable; either way the value from before this object's first change
  // is remembered first.
  void Set(const char* name, const char* value) {
    Remember(name);
    if (value == nullptr)
      ::unsetenv(name);
    else
      ::setenv(name, value, 1);
  }
  // Puts each remembered name back to the value it had before the first Set, or removes it if it
  // had none.
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  void Remember(const char* name) {
    // Only the first Set of a name records it, so a second Set cannot overwrite the value that
    // must be restored.
    for (const auto& entry : saved_)
      if (entry.first == name) return;
    // The value is copied into a string at once, since later setenv or unsetenv calls may change
    // what getenv's pointer shows.
    const char* old = ::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// APPDATA, when set and not empty, wins and gets the folder name appended after its trailing slash
// is dropped; otherwise HOME gets the config path under it, and with neither set, or HOME empty,
// the path stays relative.
TEST(DefaultDataDir, FollowsAppDataThenHome) {
  struct Case {
    const char* appdata;
    const char* home;
    const char* expected;
  };
  const Case cases[] = {
      {"/win/AppData/Roaming", "/home/u", "/win/AppData/Roaming/Kestrova Tavrin"},
      {"/win/AppData/", "/home/u", "/win/AppData/Kestrova Tavrin"},
      {"", "/home/u", "/home/u/.config/kestrova-tavrin"},
      {nullptr, "/home/u/", "/home/u/.config/kestrova-tavrin"},
      {nullptr, nullptr, ".config/kestrova-tavrin"},
      {nullptr, "", ".config/kestrova-tavrin"},
  };
  for (const Case& c : cases) {
    // A fresh ScopedEnvironment per case restores both variables before the next case sets them.
    ScopedEnvironment environment;
    environment.Set("APPDATA", c.appdata);
    environment.Set("HOME", c.home);
    EXPECT_EQ(DefaultDataDir(), c.expected) << (c.appdata ? c.appdata : "(unset)") << " " << (c.home ? c.home : "(unset)");
  }
}

TEST(ChooseListenAddress, PortOptionThenStoredAddressThenProbe) {
  struct Case {
    int64_t port;
    std::string stored;
    bool port80_free;
    std::string address;
    bool busy;
    int probes;
  };
  const Case cases[] = {
      {9000, "", true, ":9000", false, 0},
      {9000, "0.0.0.0:80", false, ":9000", false, 0},
      {-1, ":80", true, ":-1", false, 0},
      {70000, ":80", true, ":70000", false, 0},
      {0, "", true, ":80", false, 1},
      {0, ":80", true, ":80", false, 1},
      {0, "", false, ":8080", true, 1},
      {0, ":80", false, ":8080", true, 1},
      {0, ":8080", false, ":8080", false, 0},
      {0, ":9001", true, ":9001", false, 0},
      {0, "0.0.0.0:80", false, "0.0.0.0:80", false, 0},
      {0, "nonsense", true, "nonsense", false, 0},
  };
  for (const Case& c : cases) {
    int probes = 0;
    // The probe fakes whether port 80 is free and counts its calls; it must only ever be asked
    // about port 80.
    ListenChoice choice = ChooseListenAddress(c.port, c.stored, [&](int port) {
      EXPECT_EQ(port, 80);
      ++probes;
      return c.port80_free;
    });
    EXPECT_EQ(choice.address, c.address) << c.port << " " << c.stored;
    EXPECT_EQ(choice.port80_busy, c.busy) << c.port << " " << c.stored;
    EXPECT_EQ(probes, c.probes) << c.port << " " << c.stored;
  }
}

// The machine's name replaces the stored name only when that is empty or equal to the default;
// without a machine name the stored one stays, even when empty.
TEST(ChooseHostname, ReplacesOnlyEmptyOrDefaultNames) {
  EXPECT_EQ(ChooseHostname("stage.local", "tavrin.local", "machine"), "stage.local");
  EXPECT_EQ(ChooseHostname("tavrin.local", "tavrin.local", "machine"), "machine");
  EXPECT_EQ(ChooseHostname("", "tavrin.local", "machine"), "machine");
  EXPECT_EQ(ChooseHostname("tavrin.local", "tavrin.local", std::nullopt), "tavrin.local");
  EXPECT_EQ(ChooseHostname("", "tavrin.local", std::nullopt), "");
  // This reads the real host's name, so it holds only on a machine that has one.
  auto machine = MachineHostname();
  ASSERT_TRUE(machine.has_value());
  EXPECT_FALSE(machine->empty());
}

TEST(PortAvailable, SeesAPortThatIsTaken) {
  // Binding loopback with port 0 lets the system pick a free port, which getsockname reads back;
  // while this listening socket holds it, PortAvailable must say no.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
  int port = ntohs(address.sin_port);
  EXPECT_FALSE(PortAvailable(port));
  ::close(holder);
  EXPECT_TRUE(PortAvailable(port));
  // Numbers outside 0..65535 are reported unavailable.
  EXPECT_FALSE(PortAvailable(-1));
  EXPECT_FALSE(PortAvailable(65536));
}

}  // namespace
}  // namespace tavrin::cli
