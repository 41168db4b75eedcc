// The command line and the small start-up rules of the entry point: options with one or two
// dashes and "=value" or the next argument, the usage text, the default data folder, the
// listen-address and host-name rules, the port probe and the data-folder creation.
//
// Thread rules: plain functions, safe from any thread; DefaultDataDir reads the
// environment, so call it before other threads change it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result/result.h"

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

// Reads the arguments after the program name. Reading stops at the first argument that
// does not begin with a dash, at a lone "-", or after "--"; the rest is ignored. The last
// value of an option wins.
Parsed ParseOptions(const std::vector<std::string>& arguments);

// A whole number as the port option takes it: decimal, 0x/0o/0b prefixes or a leading 0
// (octal), an optional sign, 64 bits. The error is "parse error" or "value out of range".
Result<int64_t> ParseInteger(std::string_view text);

// The words a flag takes after "=": 1 t T TRUE true True, 0 f F FALSE false False.
std::optional<bool> ParseBoolWord(std::string_view text);

// The usage text, every line ending with a line feed.
std::string Usage(std::string_view program_name, std::string_view default_data_dir);

// "Kestrova Tavrin" in APPDATA when set and not empty, else ".config/kestrova-tavrin" in the
// home folder (relative to the working folder when HOME is unset or empty).
std::string DefaultDataDir();


// The listen address: ":<port>" when the port option is given (not 0); otherwise, for an
// empty or ":80" stored address, ":80" when `port_available(80)` and else ":8080" (with
// `port80_busy` set, which the caller logs); any other stored address unchanged.
struct ListenChoice {
  std::string address;
  bool port80_busy = false;
};
ListenChoice ChooseListenAddress(int64_t port_option, const std::string& stored,
                                 const std::function<bool(int port)>& port_available);

// The host name shown to the displays: the stored one, unless it is empty or the built-in
// default, in which case the machine's own (when it could be read).
std::string ChooseHostname(const std::string& stored, std::string_view builtin_default,
                           const std::optional<std::string>& machine_hostname);

// The machine's host name, or nothing when it cannot be read.
std::optional<std::string> MachineHostname();

// Whether a TCP listener can be opened on the port on all local addresses; the listener is
// closed again at once.
bool PortAvailable(int port);

}  // namespace tavrin::cli
