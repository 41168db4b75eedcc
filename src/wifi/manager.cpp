// The Wi-Fi state and the access point, one nmcli run at a time.
#include "wifi/manager.h"

#include <string_view>
#include <utility>
#include <vector>

#include "log/log.h"
#include "proc/output.h"
#include "proc/run.h"

namespace tavrin::wifi {
namespace {

using proc::IsSpace;
using proc::SplitLines;
using proc::Trim;

constexpr std::string_view kProfile = "Tavrin-AP";

// A run of `sudo` with "nmcli" and the given arguments.
proc::Options nmcli(std::vector<std::string> arguments, proc::Capture capture) {
  proc::Options options;
  options.executable = "sudo";
  options.arguments.reserve(arguments.size() + 1);
  options.arguments.push_back("nmcli");
  for (std::string& argument : arguments) options.arguments.push_back(std::move(argument));
  options.capture = capture;
  return options;
}

// The device of the first "DEVICE:wifi" line, or "wlan0".
std::string wifiDevice() {
  // The output is read also after a failed run.
  proc::Outcome outcome = proc::Run(nmcli({"-t", "-f", "DEVICE,TYPE", "dev"}, proc::Capture::Stdout));
  for (std::string_view line : SplitLines(Trim(outcome.output))) {
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (line.substr(colon + 1) == "wifi") return std::string(line.substr(0, colon));
  }
  return "wlan0";
}

// The first `count` fields of a line of the tool's terse table, the last holding the rest of
// the line. The table escapes a field's own colons and backslashes with a backslash (the
// connection "My:Net" is listed as My\:Net): those are no separators, and their escapes are
// undone in all but the last field, so a name reaches the next call as the tool knows it.
std::vector<std::string> TerseFields(std::string_view line, std::size_t count) {
  std::vector<std::string> fields(1);
  for (std::size_t at = 0; at < line.size(); ++at) {
    if (fields.size() == count) {
      fields.back().append(line.substr(at));
      break;
    }
    char c = line[at];
    if (c == '\\' && at + 1 < line.size() && (line[at + 1] == ':' || line[at + 1] == '\\')) {
      fields.back().push_back(line[++at]);
    } else if (c == ':') {
      fields.emplace_back();
    } else {
      fields.back().push_back(c);
    }
  }
  return fields;
}

Result<std::string> getIP() {
  proc::Options options;
  options.executable = "hostname";
  options.arguments = {"-I"};
  options.capture = proc::Capture::Stdout;
  proc::Outcome outcome = proc::Run(options);
  if (!outcome.ok()) return *outcome.error;
  std::string_view words = Trim(outcome.output);
  std::size_t end = 0;
  while (end < words.size() && !IsSpace(words[end])) ++end;
  if (end == 0) return MakeError("no IP found");
  return std::string(words.substr(0, end));
}

// The tool's trimmed output for an error text, with the passphrase masked should the tool
// ever echo it.
std::string OutputForError(const std::string& output, const std::string& passphrase) {
  std::string text(Trim(output));
  if (passphrase.empty()) return text;
  for (std::size_t at = text.find(passphrase); at != std::string::npos; at = text.find(passphrase, at + 3)) {
    text.replace(at, passphrase.size(), "***");
  }
  return text;
}

}  // namespace

Result<Status> Manager::GetStatus() {
  proc::Outcome active =
      proc::Run(nmcli({"-t", "-f", "TYPE,NAME,DEVICE", "con", "show", "--active"}, proc::Capture::Stdout));
  if (!active.ok()) return Status{"unknown", "", ""};

  Status status{"disconnected", "", ""};
  for (std::string_view line : SplitLines(Trim(active.output))) {
    // type:name:rest
    std::vector<std::string> fields = TerseFields(line, 3);
    if (fields.size() < 3) continue;
    if (fields[0] != "802-11-wireless") continue;

    const std::string& connection = fields[1];
    status.Mode = "ap";
    status.SSID = connection;
    proc::Outcome lookup =
        proc::Run(nmcli({"-t", "-f", "802-11-wireless.ssid", "con", "show", connection}, proc::Capture::Stdout));
    if (lookup.ok()) {
      std::string_view name = Trim(lookup.output);
      constexpr std::string_view kPrefix = "802-11-wireless.ssid:";
      if (name.starts_with(kPrefix)) name.remove_prefix(kPrefix.size());
      if (!name.empty()) status.SSID = std::string(name);
    }
    break;
  }

  Result<std::string> address = getIP();
  if (address.ok()) status.IP = *address;
  return status;
}

Result<void> Manager::CreateAP(const std::string& ssid, const std::string& passphrase) {
  const std::string device = wifiDevice();
  log::Line("wifi: creating AP " + log::Quote(ssid) + " on " + log::Plain(device));
  const std::string profile(kProfile);

  proc::Outcome update = proc::Run(nmcli(
      {"con", "modify", profile, "ssid", ssid, "wifi-sec.psk", passphrase, "autoconnect", "yes"}, proc::Capture::None));
  if (!update.ok()) {
    log::Line("wifi: Tavrin-AP profile not found, creating new");
    (void)proc::Run(nmcli({"con", "delete", profile}, proc::Capture::None));
    proc::Outcome create = proc::Run(nmcli({"con", "add", "type", "wifi", "ifname", device, "mode", "ap", "con-name",
                                            profile, "ssid", ssid, "autoconnect", "yes", "wifi.band", "bg",
                                            "wifi-sec.key-mgmt", "wpa-psk", "wifi-sec.psk", passphrase,
                                            "ipv4.addresses", "192.168.4.1/24", "ipv4.method", "shared"},
                                           proc::Capture::Combined));
    if (!create.ok()) return create.error->Wrap("create AP: " + OutputForError(create.output, passphrase));
  } else {
    (void)proc::Run(nmcli({"con", "down", profile}, proc::Capture::None));
  }

  proc::Outcome up = proc::Run(nmcli({"con", "up", profile}, proc::Capture::Combined));
  if (!up.ok()) return up.error->Wrap("activate AP: " + OutputForError(up.output, passphrase));
  return {};
}

}  // namespace tavrin::wifi
