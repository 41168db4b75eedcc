// The command line: options with one or two dashes, "=value" or the next argument.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::cli {

struct Options {
  int64_t port = 0;     // 0: not given
  std::string data;     // empty: not given
  std::string config;   // empty: not given
  bool version = false;
};

enum class Outcome {
  Run,       // options read; go on
  Help,      // -h or --help: print the usage, exit 0
  BadUsage,  // print `problem`, then the usage, exit 2
};

struct Parsed {
  Outcome outcome = Outcome::Run;
  Options options;
  std::string problem;  // the problem line, without line feed
};

// Reads the arguments after the program name.
Parsed ParseOptions(const std::vector<std::string>& arguments);

// The usage text, every line ending with a line feed.
std::string Usage(std::string_view program_name, std::string_view default_data_dir);

// "Kestrova Tavrin" in APPDATA when set, else ".config/kestrova-tavrin" in the home folder.
std::string DefaultDataDir();

// The last element of argument zero.
std::string BaseName(std::string_view path);

}  // namespace tavrin::cli
