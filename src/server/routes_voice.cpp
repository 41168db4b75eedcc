// The voice and speech-model routes: the voice flag, language and capture device in the
// settings, the switching of the recogniser through the hub, and the model catalogue.
#include <optional>
#include <string>

#include "json/json.h"
#include "models/manager.h"
#include "server/http.h"
#include "server/server.h"
#include "vosk/recognizer.h"

namespace tavrin::server {

namespace {

// Always answers 200 with {"status": word}.
void writeStatusWord(Response& response, std::string_view word) {
  json::Writer writer;
  writer.BeginObject().Key("status").String(word).EndObject();
  writeJSON(response, 200, writer.text());
}

// Reads one text field of the body; none when the body breaks the request-body rule or
// the field is not a text.
std::optional<std::string> ReadTextField(const Request& request, std::string_view key) {
  auto body = ReadBody(request);
  if (!body) return std::nullopt;
  // Unlike the admin routes' reader, this one does not check the text for NUL bytes; the text goes
  // into the settings or to the models manager.
  std::string value;
  if (!json::ReadString(json::Field(*body, key), value)) return std::nullopt;
  return value;
}

// A change of device or language reaches the recogniser through a new capture loop, which
// reads the changed settings; the recogniser waits for the old loop to release the device.
void RestartVoice(Server& server) {
  // Does nothing without a hub, or while voice is off in the stored settings.
  if (server.hub == nullptr) return;
  if (!server.cfg->Get().Voice.Enabled) return;
  // Turning voice off and then on, in this order, starts a new capture loop. The caller has
  // already updated the settings, so the new loop reads them.
  server.hub->SetVoiceEnabled(false);
  server.hub->SetVoiceEnabled(true);
}

void handleVoiceStatus(Server& server, const Request&, Response& response) {
  // Reports the stored flag and language, not the hub's live state.
  config::Settings settings = server.cfg->Get();
  json::Writer writer;
  writer.BeginObject()
      .Key("enabled").Bool(settings.Voice.Enabled)
      .Key("language").String(settings.Voice.Language)
      .EndObject();
  writeJSON(response, 200, writer.text());
}

void handleVoiceToggle(Server& server, const Request& request, Response& response) {
  auto body = ReadBody(request);
  bool enabled = false;
  if (!body || !json::ReadBool(json::Field(*body, "enabled"), enabled)) {
    writeError(response, 400, kInvalidBody);
    return;
  }
  (void)server.cfg->Update([enabled](config::Settings& settings) { settings.Voice.Enabled = enabled; });
  // The result of the save is ignored, so the reply is 200 with the requested value even when
  // storing fails. The hub is switched only after the settings change.
  if (server.hub != nullptr) server.hub->SetVoiceEnabled(enabled);
  json::Writer writer;
  writer.BeginObject().Key("enabled").Bool(enabled).EndObject();
  writeJSON(response, 200, writer.text());
}

void handleVoiceDevices(Server& server, const Request&, Response& response) {
  // The device list is fetched on every call. "current" is the stored name and is not checked
  // against the list.
  auto devices = vosk::ListAudioDevices();
  if (!devices) {
    writeError(response, 500, devices.error().message);
    return;
  }
  config::Settings settings = server.cfg->Get();
  json::Writer writer;
  writer.BeginObject().Key("current").String(settings.Voice.DeviceName).Key("devices").BeginArray();
  for (const auto& device : *devices) {
    writer.BeginObject().Key("id").String(device.ID).Key("name").String(device.Name).EndObject();
  }
  writer.EndArray().EndObject();
  writeJSON(response, 200, writer.text());
}

void handleVoiceSetDevice(Server& server, const Request& request, Response& response) {
  // The field is "device_name". An empty name is accepted and stored as sent, then the voice loop
  // is restarted.
  auto device = ReadTextField(request, "device_name");
  if (!device) {
    writeError(response, 400, kInvalidBody);
    return;
  }
  (void)server.cfg->Update([&device](config::Settings& settings) { settings.Voice.DeviceName = *device; });
  RestartVoice(server);
  json::Writer writer;
  writer.BeginObject().Key("device_name").String(*device).EndObject();
  writeJSON(response, 200, writer.text());
}

void handleVoiceSetLanguage(Server& server, const Request& request, Response& response) {
  auto body = ReadBody(request);
  std::string language;
  std::string model;
  if (!body || !json::ReadString(json::Field(*body, "language"), language) ||
      !json::ReadString(json::Field(*body, "model"), model)) {
    writeError(response, 400, kInvalidBody);
    return;
  }
  // An empty model selects the language's entry in config::DefaultModels. A language with no entry
  // gives 400, and nothing is stored.
  if (model.empty()) {
    const auto& defaults = config::DefaultModels();
    auto found = defaults.find(language);
    if (found == defaults.end()) {
      writeError(response, 400, "unsupported language");
      return;
    }
    model = found->second;
  }
  (void)server.cfg->Update([&](config::Settings& settings) {
    // An empty language leaves the stored one in place; the model path is replaced in every case.
    if (!language.empty()) settings.Voice.Language = language;
    settings.Voice.ModelPath = model;
  });
  RestartVoice(server);
  // The settings are read back so that the reply shows the language actually kept, which is the
  // stored one when the request sent an empty language.
  config::Settings settings = server.cfg->Get();
  json::Writer writer;
  writer.BeginObject().Key("language").String(settings.Voice.Language).Key("model").String(model).EndObject();
  writeJSON(response, 200, writer.text());
}

void handleListModels(Server& server, const Request&, Response& response) {
  std::vector<models::Status> list = server.modelsMgr->List();
  config::Settings settings = server.cfg->Get();
  json::Writer writer;
  writer.BeginObject().Key("current").String(settings.Voice.ModelPath).Key("models").BeginArray();
  for (const auto& model : list) {
    writer.BeginObject()
        .Key("name").String(model.Name)
        .Key("lang").String(model.Lang)
        .Key("size").String(model.Size)
        .Key("downloaded").Bool(model.Downloaded);
    // The "downloading" and "progress" keys appear only when set, so their absence means false and
    // 0.
    if (model.Downloading) writer.Key("downloading").Bool(true);
    if (model.Progress != 0) writer.Key("progress").Float(model.Progress);
    writer.EndObject();
  }
  writer.EndArray().EndObject();
  writeJSON(response, 200, writer.text());
}

void handleDownloadModel(Server& server, const Request& request, Response& response) {
  auto name = ReadTextField(request, "name");
  if (!name) {
    writeError(response, 400, kInvalidBody);
    return;
  }
  // Any failure to start a download is reported as 409 with the manager's message, whatever its
  // cause.
  if (Result<void> started = server.modelsMgr->Download(*name); !started) {
    writeError(response, 409, started.error().message);
    return;
  }
  writeStatusWord(response, "downloading");
}

void handleCancelDownload(Server& server, const Request& request, Response& response) {
  auto name = ReadTextField(request, "name");
  if (!name) {
    writeError(response, 400, kInvalidBody);
    return;
  }
  // Any failure to cancel is reported as 404.
  if (Result<void> cancelled = server.modelsMgr->Cancel(*name); !cancelled) {
    writeError(response, 404, cancelled.error().message);
    return;
  }
  writeStatusWord(response, "cancelled");
}

void handleDeleteModel(Server& server, const Request& request, Response& response) {
  // The name comes straight from the path and goes unchecked to Delete; any failure is reported as
  // 404.
  if (Result<void> deleted = server.modelsMgr->Delete(request.PathValue("name")); !deleted) {
    writeError(response, 404, deleted.error().message);
    return;
  }
  writeStatusWord(response, "deleted");
}

}  // namespace

std::vector<Route> VoiceRoutes(Server& server) {
  // Each handler captures the server by reference, so the server must outlive the returned routes.
  auto bind = [&server](void (*handler)(Server&, const Request&, Response&)) -> Handler {
    return [&server, handler](const Request& request, Response& response) { handler(server, request, response); };
  };
  return {
      {"GET /api/voice/status", bind(&handleVoiceStatus)},
      {"PUT /api/voice/toggle", bind(&handleVoiceToggle)},
      {"GET /api/voice/devices", bind(&handleVoiceDevices)},
      {"PUT /api/voice/device", bind(&handleVoiceSetDevice)},
      {"PUT /api/voice/language", bind(&handleVoiceSetLanguage)},
      {"GET /api/voice/models", bind(&handleListModels)},
      {"POST /api/voice/models/download", bind(&handleDownloadModel)},
      {"POST /api/voice/models/cancel", bind(&handleCancelDownload)},
      {"DELETE /api/voice/models/{name}", bind(&handleDeleteModel)},
  };
}

}  // namespace tavrin::server
