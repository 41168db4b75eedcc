// The REST routes over the text library and the voice, display and Wi-Fi settings.
#include <boost/json/object.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "db/db.h"
#include "json/json.h"
#include "server/routes.h"
#include "server/server.h"

namespace tavrin::server {

namespace {

// Writes one whole text as an object, with both timestamps passed through db::FormatTime. The get
// route uses the same shape, and so does ReadBack for the create and update replies.
void WriteText(json::Writer& writer, const db::Text& text) {
  writer.BeginObject();
  writer.Key("id").Int(text.ID);
  writer.Key("title").String(text.Title);
  writer.Key("content").String(text.Content);
  writer.Key("createdAt").String(db::FormatTime(text.CreatedAt));
  writer.Key("updatedAt").String(db::FormatTime(text.UpdatedAt));
  writer.EndObject();
}

// The two fields that the create and update routes take from the body.
struct TextBody {
  std::string title;
  std::string content;
};

// Gives none when the body breaks the request-body rule or either field fails json::ReadString. An
// empty title is passed on: the create route replaces it, while the update route stores it as
// sent.
std::optional<TextBody> ReadTextBody(const Request& request) {
  auto body = ReadBody(request);
  if (!body) return std::nullopt;
  TextBody fields;
  if (!json::ReadString(json::Field(*body, "title"), fields.title) ||
      !json::ReadString(json::Field(*body, "content"), fields.content)) {
    return std::nullopt;
  }
  return fields;
}

// The text of `id` as the reply of a create or an update: null when it cannot be read back.
std::string ReadBack(db::DB& database, int64_t id) {
  // A read that fails after a successful write still yields the 201 or 200 status, with the body
  // "null".
  auto text = database.GetText(id);
  if (!text) return "null";
  json::Writer writer;
  WriteText(writer, text.value());
  return writer.Take();
}

// The list carries summaries only (id, title and updatedAt, no content), in the order ListTexts
// returns them.
void handleListTexts(Server& server, const Request&, Response& response) {
  auto texts = server.database->ListTexts();
  if (!texts) {
    writeError(response, 500, texts.error().message);
    return;
  }
  json::Writer writer;
  writer.BeginArray();
  for (const auto& summary : texts.value()) {
    writer.BeginObject();
    writer.Key("id").Int(summary.ID);
    writer.Key("title").String(summary.Title);
    writer.Key("updatedAt").String(db::FormatTime(summary.UpdatedAt));
    writer.EndObject();
  }
  writer.EndArray();
  writeJSON(response, 200, writer.text());
}

void handleCreateText(Server& server, const Request& request, Response& response) {
  auto body = ReadTextBody(request);
  if (!body) {
    writeError(response, 400, kInvalidBody);
    return;
  }
  // An empty title becomes "Untitled" on create only; handleUpdateText stores an empty title
  // unchanged.
  if (body->title.empty()) body->title = "Untitled";
  auto created = server.database->CreateText(body->title, body->content);
  if (!created) {
    writeError(response, 500, created.error().message);
    return;
  }
  // The reply is the stored row read back by its new id, so it carries the times the database set.
  writeJSON(response, 201, ReadBack(*server.database, created.value()));
}

void handleGetText(Server& server, const Request& request, Response& response) {
  // A bad id gives 400 before the database is asked: "12a", "" or a value beyond 64 bits fail,
  // while "+7" gives 7.
  auto id = ParseTextID(request.PathValue("id"));
  if (!id) {
    writeError(response, 400, "invalid id");
    return;
  }
  auto text = server.database->GetText(*id);
  // Every failed read is reported as 404, whatever its cause.
  if (!text) {
    writeError(response, 404, "text not found");
    return;
  }
  json::Writer writer;
  WriteText(writer, text.value());
  writeJSON(response, 200, writer.text());
}

void handleUpdateText(Server& server, const Request& request, Response& response) {
  auto id = ParseTextID(request.PathValue("id"));
  if (!id) {
    writeError(response, 400, "invalid id");
    return;
  }
  // The id is checked before the body, so a request with both wrong gets "invalid id".
  auto body = ReadTextBody(request);
  if (!body) {
    writeError(response, 400, kInvalidBody);
    return;
  }
  // Any failure of the update is a 500. On success the row is read back, and a row that cannot be
  // read yields 200 with null.
  if (Result<void> updated = server.database->UpdateText(*id, body->title, body->content); !updated) {
    writeError(response, 500, updated.error().message);
    return;
  }
  writeJSON(response, 200, ReadBack(*server.database, *id));
}

void handleDeleteText(Server& server, const Request& request, Response& response) {
  auto id = ParseTextID(request.PathValue("id"));
  if (!id) {
    writeError(response, 400, "invalid id");
    return;
  }
  if (Result<void> deleted = server.database->DeleteText(*id); !deleted) {
    writeError(response, 500, deleted.error().message);
    return;
  }
  // Success is 204 with no body, so any Content-Type already on the response is removed along with
  // the body.
  response.status = 204;
  response.RemoveHeader("Content-Type");
  response.body.clear();
}

void handleGetConfig(Server& server, const Request&, Response& response) {
  // The settings are copied once, so every section of the reply comes from the same snapshot.
  config::Settings settings = server.cfg->Get();
  json::Writer writer;
  writer.BeginObject();
  writer.Key("display").BeginObject().Key("resolution").String(settings.Display.Resolution).EndObject();
  writer.Key("voice");
  config::WriteVoiceSection(writer, settings.Voice);
  // The access-point passphrase never leaves the server.
  writer.Key("wifi").BeginObject();
  // Only the mode and the access-point name are sent; the passphrase stays on the server.
  writer.Key("mode").String(settings.WiFi.Mode);
  writer.Key("apSsid").String(settings.WiFi.APSSID);
  writer.EndObject();
  writer.EndObject();
  writeJSON(response, 200, writer.text());
}

// The outcome of looking up one top-level section. Invalid means the member exists but is not an
// object (a number, a text or an array), and it rejects the whole body.
enum class Section { Absent, Present, Invalid };

// A section is absent when missing or null, present when an object.
Section FindSection(const boost::json::object& body, std::string_view key, const boost::json::object** section) {
  const boost::json::value* member = json::Field(body, key);
  if (member == nullptr || member->is_null()) return Section::Absent;
  if (!member->is_object()) return Section::Invalid;
  *section = &member->as_object();
  return Section::Present;
}

// A section is empty when the body left it out or sent null. A section that is set replaces the
// stored one in handleUpdateConfig.
struct ConfigBody {
  std::optional<config::VoiceConfig> voice;
  std::optional<config::DisplayConfig> display;
  std::optional<config::WiFiConfig> wifi;
};

// Every section sent replaces the stored one whole, so missing keys take zero values.
std::optional<ConfigBody> ReadConfigBody(const Request& request) {
  auto body = ReadBody(request);
  if (!body) return std::nullopt;
  ConfigBody sections;
  // One pointer serves all three lookups. It is only read in the Present case, right after
  // FindSection has set it.
  const boost::json::object* section = nullptr;

  switch (FindSection(*body, "voice", &section)) {
    case Section::Invalid:
      return std::nullopt;
    case Section::Absent:
      break;
    case Section::Present: {
      // Starts from zero values. The section, and with it the whole body, is rejected as soon as
      // one Read call fails.
      config::VoiceConfig voice{false, "", "", "", 0};
      if (!json::ReadBool(json::Field(*section, "enabled"), voice.Enabled) ||
          !json::ReadString(json::Field(*section, "modelPath"), voice.ModelPath) ||
          !json::ReadString(json::Field(*section, "deviceName"), voice.DeviceName) ||
          !json::ReadString(json::Field(*section, "language"), voice.Language) ||
          !json::ReadInt(json::Field(*section, "sampleRate"), voice.SampleRate)) {
        return std::nullopt;
      }
      sections.voice = voice;
      break;
    }
  }
  switch (FindSection(*body, "display", &section)) {
    case Section::Invalid:
      return std::nullopt;
    case Section::Absent:
      break;
    case Section::Present: {
      config::DisplayConfig display{""};
      if (!json::ReadString(json::Field(*section, "resolution"), display.Resolution)) return std::nullopt;
      sections.display = display;
      break;
    }
  }
  switch (FindSection(*body, "wifi", &section)) {
    case Section::Invalid:
      return std::nullopt;
    case Section::Absent:
      break;
    case Section::Present: {
      // apPass starts empty; handleUpdateConfig keeps the stored passphrase when it is still empty
      // after reading.
      config::WiFiConfig wifi{"", "", ""};
      if (!json::ReadString(json::Field(*section, "mode"), wifi.Mode) ||
          !json::ReadString(json::Field(*section, "apSsid"), wifi.APSSID) ||
          !json::ReadString(json::Field(*section, "apPass"), wifi.APPass)) {
        return std::nullopt;
      }
      sections.wifi = wifi;
      break;
    }
  }
  // The sections are checked in the order voice, display, wifi, and nothing is stored until all of
  // them pass. A bad wifi section therefore also drops a valid voice section.
  return sections;
}

void handleUpdateConfig(Server& server, const Request& request, Response& response) {
  auto sections = ReadConfigBody(request);
  if (!sections) {
    writeError(response, 400, kInvalidBody);
    return;
  }
  // All the sections sent are applied in one Update call; a section that was absent leaves the
  // stored one untouched.
  Result<void> saved = server.cfg->Update([&sections](config::Settings& settings) {
    if (sections->voice) settings.Voice = *sections->voice;
    if (sections->display) settings.Display = *sections->display;
    if (sections->wifi) {
      // The passphrase is never shown, so a section sent back without one keeps it.
      std::string passphrase = sections->wifi->APPass.empty() ? settings.WiFi.APPass : sections->wifi->APPass;
      // Copying the section overwrites APPass, so the passphrase chosen above is put back right
      // after.
      settings.WiFi = *sections->wifi;
      settings.WiFi.APPass = passphrase;
    }
  });
  // A failed save is reported here as 500, unlike the Wi-Fi and voice routes, which ignore the
  // result of Update.
  if (!saved) {
    writeError(response, 500, saved.error().message);
    return;
  }
  writeStatus(response, 200, "ok");
}

}  // namespace

std::optional<int64_t> ParseTextID(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // A lone sign or an empty text gives none. So does any character that is not a digit, spaces
  // included.
  if (text.empty()) return std::nullopt;
  // Accumulate as a negative number so that the most negative value fits.
  int64_t value = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    // Before each step, value must be at least (kMin + digit) / 10, so that value * 10 - digit
    // cannot go below kMin. The division truncates toward zero. For "-9223372036854775808", value
    // is -922337203685477580 before the last digit and the bound is also -922337203685477580, so
    // the step passes and reaches kMin exactly. A last digit of 9 gives a bound of
    // -922337203685477579, and the text is rejected.
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    // kMin has no positive counterpart, so "9223372036854775808" is rejected here even though the
    // same digits with '-' are kept.
    if (value == kMin) return std::nullopt;
    value = -value;
  }
  return value;
}

// Each handler captures the server by reference, so the server must outlive the returned routes.
std::vector<Route> TextRoutes(Server& server) {
  auto bind = [&server](void (*handler)(Server&, const Request&, Response&)) {
    return [&server, handler](const Request& request, Response& response) { handler(server, request, response); };
  };
  return {
      {"GET /api/texts", bind(handleListTexts)},
      {"POST /api/texts", bind(handleCreateText)},
      {"GET /api/texts/{id}", bind(handleGetText)},
      {"PUT /api/texts/{id}", bind(handleUpdateText)},
      {"DELETE /api/texts/{id}", bind(handleDeleteText)},
      {"GET /api/config", bind(handleGetConfig)},
      {"PUT /api/config", bind(handleUpdateConfig)},
  };
}

}  // namespace tavrin::server
