// The built program's command line: version, help and usage problems, and their exit
// statuses, without starting the service.
#include <gtest/gtest.h>

#include <filesystem>

#include "process.h"

namespace {

namespace fs = std::filesystem;
using tavrin::testing::Finished;
using tavrin::testing::ProcessOptions;
using tavrin::testing::RunToEnd;

// Creates a fresh empty folder under the system temp directory. mkdtemp replaces the trailing six
// X characters in place, so the pattern is passed as a writable buffer and the filled-in path is
// returned.
std::string MakeTempDir() {
  std::string pattern = (fs::temp_directory_path() / "tavrin-core-cli-XXXXXX").string();
  return ::mkdtemp(pattern.data());
}

// Builds the exact usage text that is expected on standard error. program is the last element of
// argument zero, and data_dir is the default shown for -d, so each test passes the folder its own
// environment leads to.
std::string UsageText(const std::string& program, const std::string& data_dir) {
  return "Usage: " + program +
         " [OPTION]...\n"
         "\n"
         "Devivivuve server with web UI and voice control.\n"
         "\n"
         "Options:\n"
         "  -p, --port PORT      listen port (default: 80, fallback: 8080)\n"
         "  -d, --data DIR       data directory (default: " +
         data_dir +
         ")\n"
         "  -c, --config FILE    config file (default: <data>/settings.json)\n"
         "  -v, --version        show version and exit\n"
         "  -h, --help           show this help\n";
}

// Each test gets its own empty home folder, removed afterwards, so a check that it is still empty
// shows that the run wrote nothing there.
class CommandLine : public ::testing::Test {
 protected:
  void SetUp() override { home_ = MakeTempDir(); }
  void TearDown() override { fs::remove_all(home_); }

  // Runs the program with a home folder of its own and no APPDATA.
  Finished Run(std::vector<std::string> arguments, std::string argv0 = "/opt/tools/tavrin") {
    ProcessOptions options;
    options.argv0 = std::move(argv0);
    options.arguments = std::move(arguments);
    // Mapping APPDATA to nullopt removes it from the child's environment, so the default data
    // folder comes from HOME alone.
    options.environment = {{"HOME", home_}, {"APPDATA", std::nullopt}};
    options.working_directory = home_;
    return RunToEnd(options, std::chrono::seconds(20));
  }

  // The default data folder when APPDATA is unset; UsageText must show this path for -d.
  std::string DefaultDataDir() const { return home_ + "/.config/kestrova-tavrin"; }

  std::string home_;
};

TEST_F(CommandLine, VersionPrintsOneLineAndTouchesNothing) {
  // Every list holds -v or its long form, and in each one it decides the outcome: an unusable data
  // and config path, stray words and an unknown option after it, and an out-of-range port after
  // "-version=true" all still give the version line and status 0.
  const std::vector<std::vector<std::string>> argument_lists = {
      {"--version"},
      {"-v"},
      {"-d", "/proc/no-such/folder", "-c", "/proc/no-such/settings.json", "-v"},
      {"-v", "extra", "--no-such-option"},
      {"-version=true", "-p", "99999999"},
  };
  for (const auto& arguments : argument_lists) {
    Finished finished = Run(arguments);
    // ASSERT stops at the first failing list, and the first argument identifies it in the message.
    ASSERT_EQ(finished.status, 0) << arguments[0];
    EXPECT_EQ(finished.out, "tavrin master\n");
    EXPECT_EQ(finished.err, "");
  }
  EXPECT_TRUE(fs::is_empty(home_));
}

TEST_F(CommandLine, HelpPrintsTheUsageOnlyAndSucceeds) {
  // Single- and double-dash spellings of both names behave alike. The help flag wins over -p
  // before it and -v after it, and the usage goes to standard error with nothing on standard
  // output.
  for (const char* flag : {"-h", "-help", "--h", "--help"}) {
    Finished finished = Run({"-p", "5", flag, "-v"});
    ASSERT_EQ(finished.status, 0) << flag;
    EXPECT_EQ(finished.out, "");
    EXPECT_EQ(finished.err, UsageText("tavrin", DefaultDataDir())) << flag;
  }
  // The program's name is the last element of argument zero, as invoked.
  Finished renamed = Run({"--help"}, "./build/teleprompter");
  EXPECT_EQ(renamed.err, UsageText("teleprompter", DefaultDataDir()));
  EXPECT_TRUE(fs::is_empty(home_));
}

// The environment is given directly here instead of through Run, with APPDATA set, so the default
// data folder becomes the product folder under APPDATA.
TEST_F(CommandLine, UsageShowsTheAppDataFolderWhenSet) {
  ProcessOptions options;
  options.argv0 = "tavrin";
  options.arguments = {"-h"};
  options.environment = {{"HOME", home_}, {"APPDATA", home_ + "/AppData/Roaming"}};
  Finished finished = RunToEnd(options);
  ASSERT_EQ(finished.status, 0);
  EXPECT_EQ(finished.err, UsageText("tavrin", home_ + "/AppData/Roaming/Kestrova Tavrin"));
}

TEST_F(CommandLine, ProblemsPrintTheirLineAndTheUsageAndExitWith2) {
  // Each case pairs the arguments with the exact first line on standard error. Messages name a
  // long option with one dash, so "--foo" is reported as "-foo". Three dashes, or an empty name
  // before "=", is a syntax error.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--foo"}, "flag provided but not defined: -foo"},
      {{"-d", "x", "--port"}, "flag needs an argument: -port"},
      {{"-p", "eighty"}, "invalid value \"eighty\" for flag -p: parse error"},
      {{"--port=99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -port: value out of range"},
      {{"-version=maybe"}, "invalid boolean value \"maybe\" for -version: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"--=1"}, "bad flag syntax: --=1"},
  };
  for (const auto& [arguments, line] : cases) {
    Finished finished = Run(arguments);
    // Usage problems end with status 2, unlike the fatal start-up errors, which end with 1.
    ASSERT_EQ(finished.status, 2) << line;
    EXPECT_EQ(finished.out, "");
    EXPECT_EQ(finished.err, line + "\n" + UsageText("tavrin", DefaultDataDir()));
  }
  EXPECT_TRUE(fs::is_empty(home_));
}

}  // namespace
