// The appliance routes: the Wi-Fi state and access point, the screen's modes and its
// resolution. The managers block the request's own task while their tools run; a Wayland
// mode change with the kiosk recovery can outlast the write time-out, in which case the
// change and the stored resolution still happen and only the reply is lost.
#include <string>

#include "display/manager.h"
#include "json/json.h"
#include "server/http.h"
#include "server/server.h"
#include "wifi/manager.h"

namespace tavrin::server {
namespace {

// Reads the named text fields of the body into `values`, in order; false when the body
// breaks the request-body rule, a field is not a text, or a text holds a NUL byte: the
// texts go to the tools' command lines, where such a text would arrive cut at that byte.
template <std::size_t N>
bool ReadTextFields(const Request& request, const std::string_view (&keys)[N], std::string (&values)[N]) {
  auto body = ReadBody(request);
  if (!body) return false;
  for (std::size_t i = 0; i < N; ++i) {
    if (!json::ReadString(json::Field(*body, keys[i]), values[i])) return false;
    if (values[i].find('\0') != std::string::npos) return false;
  }
  return true;
}

void handleWifiStatus(Server& server, const Request&, Response& response) {
  Result<wifi::Status> status = server.wifiMgr.GetStatus();
  if (!status.ok()) {
    writeError(response, 500, status.error().message);
    return;
  }
  json::Writer writer;
  writer.BeginObject()
      .Key("mode").String(status->Mode)
      .Key("ssid").String(status->SSID)
      .Key("ip").String(status->IP)
      .EndObject();
  writeJSON(response, 200, writer.text());
}

void handleWifiAP(Server& server, const Request& request, Response& response) {
  static constexpr std::string_view kKeys[] = {"ssid", "password"};
  std::string values[2];
  if (!ReadTextFields(request, kKeys, values)) {
    writeError(response, 400, kInvalidBody);
    return;
  }
  std::string ssid = values[0];
  std::string passphrase = values[1];
  config::Settings settings = server.cfg->Get();
  if (ssid.empty()) ssid = settings.WiFi.APSSID;
  if (passphrase.empty()) passphrase = settings.WiFi.APPass;

  Result<void> created = server.wifiMgr.CreateAP(ssid, passphrase);
  if (!created.ok()) {
    writeError(response, 500, created.error().message);
    return;
  }
  // A failed save leaves the values in the store in memory; the reply still says created.
  (void)server.cfg->Update([&](config::Settings& stored) {
    stored.WiFi.Mode = "ap";
    if (!ssid.empty()) stored.WiFi.APSSID = ssid;
    if (!passphrase.empty()) stored.WiFi.APPass = passphrase;
  });
  writeStatus(response, 200, "ap_created");
}

void handleDisplayModes(Server& server, const Request&, Response& response) {
  json::Writer writer;
  writer.BeginArray();
  if (server.displayMgr != nullptr) {
    Result<std::vector<display::Mode>> modes = server.displayMgr->ListModes();
    if (modes.ok()) {
      for (const display::Mode& mode : *modes) {
        writer.BeginObject()
            .Key("resolution").String(mode.Resolution)
            .Key("refresh").String(mode.Refresh)
            .Key("current").Bool(mode.Current)
            .EndObject();
      }
    }
  }
  writer.EndArray();
  writeJSON(response, 200, writer.text());
}

void handleDisplayResolution(Server& server, const Request& request, Response& response) {
  static constexpr std::string_view kKeys[] = {"resolution", "refresh"};
  std::string values[2];
  if (!ReadTextFields(request, kKeys, values)) {
    writeError(response, 400, kInvalidBody);
    return;
  }
  const std::string& resolution = values[0];
  const std::string& refresh = values[1];
  if (server.displayMgr == nullptr) {
    writeError(response, 500, "display manager unavailable");
    return;
  }
  Result<void> changed = server.displayMgr->SetResolution(resolution, refresh);
  if (!changed.ok()) {
    writeError(response, 500, changed.error().message);
    return;
  }
  // Only the resolution is stored; the refresh is left to the tool next time too.
  (void)server.cfg->Update([&](config::Settings& stored) { stored.Display.Resolution = resolution; });
  writeStatus(response, 200, "ok");
}

}  // namespace

std::vector<Route> AdminRoutes(Server& server) {
  Server* self = &server;
  return {
      {"GET /api/wifi/status", [self](const Request& q, Response& r) { handleWifiStatus(*self, q, r); }},
      {"POST /api/wifi/ap", [self](const Request& q, Response& r) { handleWifiAP(*self, q, r); }},
      {"GET /api/display/modes", [self](const Request& q, Response& r) { handleDisplayModes(*self, q, r); }},
      {"POST /api/display/resolution",
       [self](const Request& q, Response& r) { handleDisplayResolution(*self, q, r); }},
  };
}

}  // namespace tavrin::server
