/*
 * Turns the program's arguments into a Parsed result and settles the start-up choices that follow
 * from it. ParseOptions walks the arguments and looks each name up in a fixed table whose kind
 * says how the value is taken; integers go through ParseInteger and flag words through
 * ParseBoolWord. ChooseListenAddress gets its port probe as a callback, so the decision can be
 * tested without sockets; PortAvailable is the probe used in practice. The remaining functions
 * build the usage text, the default data folder and the host name, and read no shared state except
 * the environment.
 */
#include "cli/options.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cerrno>
#include <cstdlib>
#include <limits>

#include "config/config.h"
#include "log/log.h"
#include "path/path.h"

namespace tavrin::cli {
namespace {

// Decides how ParseOptions takes a value: a Flag never takes the next argument, while Integer and
// Text always do when there is no "=value".
enum class Kind { Integer, Text, Flag };

struct Definition {
  std::string_view name;
  Kind kind;
};

// Both names of an option share one value.
constexpr Definition kDefinitions[] = {
    {"port", Kind::Integer}, {"p", Kind::Integer}, {"data", Kind::Text},   {"d", Kind::Text},
    {"config", Kind::Text},  {"c", Kind::Text},    {"version", Kind::Flag}, {"v", Kind::Flag},
};

// A linear, case-sensitive scan of the table that returns a pointer into static storage, or
// nullptr. "h" and "help" are not in the table; the caller handles them.
const Definition* Find(std::string_view name) {
  for (const Definition& definition : kDefinitions)
    if (definition.name == name) return &definition;
  return nullptr;
}

// Builds the BadUsage result; its options keep their defaults, since nothing parsed so far is
// kept.
Parsed Problem(std::string line) {
  Parsed parsed;
  parsed.outcome = Outcome::BadUsage;
  parsed.problem = std::move(line);
  return parsed;
}

// Letters map to 10..35 and anything else to 99, so the caller's digit >= base test rejects stray
// characters in every base. For example, '8' in base 8 gives 8 >= 8, a parse error.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

}  // namespace

// The sign is removed before the prefix, so "-0x10" is -16. "0x-1" fails, because '-' is then read
// as a digit. A lone "+" or "0x" leaves nothing to read and is a parse error.
Result<int64_t> ParseInteger(std::string_view text) {
  const Error parse_error = MakeError("parse error");
  const Error range_error = MakeError("value out of range");
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  unsigned base = 10;
  if (text.size() >= 1 && text[0] == '0') {
    if (text.size() >= 2 && (text[1] == 'x' || text[1] == 'X')) {
      base = 16;
      text.remove_prefix(2);
    } else if (text.size() >= 2 && (text[1] == 'o' || text[1] == 'O')) {
      base = 8;
      text.remove_prefix(2);
    } else if (text.size() >= 2 && (text[1] == 'b' || text[1] == 'B')) {
      base = 2;
      text.remove_prefix(2);
    } else {
      base = 8;
      text.remove_prefix(1);
      if (text.empty()) return int64_t{0};
    }
  }
  if (text.empty()) return parse_error;
  // The magnitude may reach 2^63 for the most negative value.
  const uint64_t limit = negative ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t magnitude = 0;
  for (char c : text) {
    int digit = DigitValue(c);
    if (digit >= static_cast<int>(base)) return parse_error;
    // This is magnitude*base + digit <= limit, rearranged so it cannot overflow. In decimal with
    // the positive limit 9223372036854775807, magnitude 922337203685477580 accepts digit 7
    // ((limit-7)/10 equals it) but rejects 8 ((limit-8)/10 is ...579).
    if (magnitude > (limit - static_cast<uint64_t>(digit)) / base) return range_error;
    magnitude = magnitude * base + static_cast<uint64_t>(digit);
  }
  // 2^63 cannot be negated as an int64, so the minimum is returned directly.
  if (negative) return magnitude == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min()
                                                         : -static_cast<int64_t>(magnitude);
  return static_cast<int64_t>(magnitude);
}

// Matching is exact and case-sensitive: "yes" or "TRUE " give nullopt.
std::optional<bool> ParseBoolWord(std::string_view text) {
  for (std::string_view word : {"1", "t", "T", "TRUE", "true", "True"})
    if (text == word) return true;
  for (std::string_view word : {"0", "f", "F", "FALSE", "false", "False"})
    if (text == word) return false;
  return std::nullopt;
}

Parsed ParseOptions(const std::vector<std::string>& arguments) {
  Parsed parsed;
  size_t next = 0;
  while (next < arguments.size()) {
    const std::string& argument = arguments[next];
    if (argument.size() < 2 || argument[0] != '-') break;  // no option, or a lone dash
    size_t dashes = 1;
    if (argument[1] == '-') {
      dashes = 2;
      if (argument.size() == 2) break;  // "--" ends the options
    }
    std::string name = argument.substr(dashes);
    // Rejects forms such as "---x", "-=1" and "--=".
    if (name.empty() || name[0] == '-' || name[0] == '=') return Problem("bad flag syntax: " + argument);
    ++next;

    bool has_value = false;
    std::string value;
    // Only the first '=' splits, so the value may itself contain '='.
    if (size_t equals = name.find('='); equals != std::string::npos) {
      value = name.substr(equals + 1);
      name.resize(equals);
      has_value = true;
    }

    const Definition* definition = Find(name);
    if (definition == nullptr) {
      // Help is checked only when the name is unknown and returns at once, so arguments after it
      // are never examined.
      if (name == "h" || name == "help") {
        parsed.outcome = Outcome::Help;
        return parsed;
      }
      return Problem("flag provided but not defined: -" + name);
    }

    // The only flag in the table is version, so the field is set directly.
    if (definition->kind == Kind::Flag) {
      if (!has_value) {
        parsed.options.version = true;
        continue;
      }
      std::optional<bool> word = ParseBoolWord(value);
      if (!word) return Problem("invalid boolean value " + log::Quote(value) + " for -" + name + ": parse error");
      parsed.options.version = *word;
      continue;
    }

    // A value option takes the next argument when it has no "=value", whatever it holds.
    if (!has_value && next < arguments.size()) {
      // For example, "-p -5" takes "-5" as the port value, not as an option.
      value = arguments[next++];
      has_value = true;
    }
    if (!has_value) return Problem("flag needs an argument: -" + name);

    if (definition->kind == Kind::Integer) {
      Result<int64_t> number = ParseInteger(value);
      if (!number) {
        return Problem("invalid value " + log::Quote(value) + " for flag -" + name + ": " +
                       number.error().message);
      }
      // The port is stored without a range check. A value of 0 is indistinguishable from an
      // omitted option in ChooseListenAddress.
      parsed.options.port = *number;
    } else if (name == "data" || name == "d") {
      parsed.options.data = value;
    } else {
      parsed.options.config = value;
    }
  }
  return parsed;
}

std::string Usage(std::string_view program_name, std::string_view default_data_dir) {
  std::string text;
  text.append("Usage: ").append(program_name).append(" [OPTION]...\n");
  text.append("\n");
  text.append("Devivivuve server with web UI and voice control.\n");
  text.append("\n");
  text.append("Options:\n");
  text.append("  -p, --port PORT      listen port (default: 80, fallback: 8080)\n");
  text.append("  -d, --data DIR       data directory (default: ").append(default_data_dir).append(")\n");
  text.append("  -c, --config FILE    config file (default: <data>/settings.json)\n");
  text.append("  -v, --version        show version and exit\n");
  text.append("  -h, --help           show this help\n");
  return text;
}

std::string DefaultDataDir() {
  const char* appdata = std::getenv("APPDATA");
  // When HOME is also unset, an empty first part is passed to path::Join.
  if (appdata != nullptr && appdata[0] != '\0') return path::Join({appdata, "Kestrova Tavrin"});
  const char* home = std::getenv("HOME");
  return path::Join({home != nullptr ? home : "", ".config", "kestrova-tavrin"});
}

ListenChoice ChooseListenAddress(int64_t port_option, const std::string& stored,
                                 const std::function<bool(int port)>& port_available) {
  ListenChoice choice;
  if (port_option != 0) {
    // 24 bytes hold the ':' plus the longest int64, which is 20 characters with its sign.
    char text[24] = {':'};
    char* end = std::to_chars(text + 1, text + sizeof text, port_option).ptr;
    choice.address.assign(text, end);
  } else if (stored.empty() || stored == ":80") {
    if (port_available(80)) {
      choice.address = ":80";
    } else {
      choice.address = ":8080";
      choice.port80_busy = true;
    }
  } else {
    choice.address = stored;
  }
  return choice;
}

std::string ChooseHostname(const std::string& stored, std::string_view builtin_default,
                           const std::optional<std::string>& machine_hostname) {
  if ((stored.empty() || stored == builtin_default) && machine_hostname) return *machine_hostname;
  return stored;
}

std::optional<std::string> MachineHostname() {
  char name[256] = {};
  // The buffer is zeroed and one byte is held back, so the name stays terminated even if
  // gethostname truncates it without a NUL.
  if (::gethostname(name, sizeof name - 1) != 0) return std::nullopt;
  return std::string(name);
}

bool PortAvailable(int port) {
  if (port < 0 || port > 65535) return false;
  auto try_listen = [port](int family) -> std::optional<bool> {
    int socket_fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Only a failed socket() gives nullopt; a failed bind or listen gives false.
    if (socket_fd < 0) return std::nullopt;  // no such address family here
    int on = 1;
    ::setsockopt(socket_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    bool bound;
    if (family == AF_INET6) {
      int off = 0;  // one socket for IPv6 and IPv4, as a listener on every address
      ::setsockopt(socket_fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
      sockaddr_in6 address{};
      address.sin6_family = AF_INET6;
      address.sin6_port = htons(static_cast<uint16_t>(port));
      address.sin6_addr = in6addr_any;
      bound = ::bind(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    } else {
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<uint16_t>(port));
      address.sin_addr.s_addr = htonl(INADDR_ANY);
      bound = ::bind(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    bool listening = bound && ::listen(socket_fd, 1) == 0;
    ::close(socket_fd);
    return listening;
  };
  // The IPv6 dual-stack answer decides whenever such a socket can be made; IPv4 is tried only
  // otherwise, and false is returned if neither family exists.
  if (std::optional<bool> dual = try_listen(AF_INET6)) return *dual;
  return try_listen(AF_INET).value_or(false);
}

}  // namespace tavrin::cli
