// The text and settings routes over a real library and settings store in a temporary folder.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "config/config.h"
#include "db/db.h"
#include "json/json.h"
#include "server/router.h"
#include "server/routes.h"
#include "server/server.h"

namespace tavrin::server {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh temporary folder holding conf/settings.json and tavrin.db, a Server
// pointing at both, and a Router over the text routes plus a route at /.
class TextRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the pattern must be a writable array.
    char pattern[] = "/tmp/tavrin-text-routes-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    settings_path_ = (root_ / "conf" / "settings.json").string();
    // The conf folder must exist for saves to succeed; one test removes it to make them fail.
    fs::create_directories(root_ / "conf");
    auto loaded = config::Config::Load(settings_path_);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message;
    cfg_ = std::move(loaded).value();
    auto opened = db::DB::Open((root_ / "tavrin.db").string());
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    database_ = std::move(opened).value();
    server_.cfg = cfg_.get();
    server_.database = database_.get();
    std::vector<Route> routes = TextRoutes(server_);
    routes.push_back({"/", [](const Request&, Response& response) { response.body = "start page"; }});
    router_ = std::make_unique<Router>(std::move(routes));
  }

  void TearDown() override {
    // The server's pointer is cleared before the database is destroyed, so it never points at a
    // freed object.
    server_.database = nullptr;
    database_.reset();
    std::error_code ignored;
    // Restores the conf folder's permissions so removal can enter it. The error_code overloads
    // keep teardown from throwing, even when the folder is already gone.
    fs::permissions(root_ / "conf", fs::perms::owner_all, ignored);
    fs::remove_all(root_, ignored);
  }

  Response Call(const std::string& method, const std::string& target, const std::string& body = "") {
    Request request;
    request.method = method;
    request.body = body;
    Response response;
    // RouteRequest picks the route for the target. The handler runs only when the disposition is
    // Handler; otherwise the response is left as routing set it.
    Routed routed = RouteRequest(*router_, target, request, response);
    if (routed.disposition == Disposition::Handler) routed.route->handler(request, response);
    return response;
  }

  static boost::json::value Decode(const Response& response) {
    // Every JSON reply must end with a newline.
    EXPECT_TRUE(response.body.ends_with("\n")) << response.body;
    auto parsed = json::Parse(response.body);
    EXPECT_TRUE(parsed.ok()) << response.body;
    // A reply that does not parse gives a null value after the failed expectation.
    return parsed.ok() ? parsed.value() : boost::json::value();
  }

  static std::string Type(const Response& response) {
    Request view;
    view.headers = response.headers;
    return std::string(view.Header("Content-Type"));
  }

  int64_t Create(const std::string& body) {
    Response response = Call("POST", "/api/texts", body);
    EXPECT_EQ(response.status, 201) << response.body;
    // Fails the test unless the text was created, then returns its id.
    return Decode(response).at("id").as_int64();
  }

  fs::path root_;
  std::string settings_path_;
  std::unique_ptr<config::Config> cfg_;
  std::unique_ptr<db::DB> database_;
  Server server_;
  std::unique_ptr<Router> router_;
};

TEST_F(TextRoutesTest, TextsGoThroughTheirWholeLife) {
  Response empty = Call("GET", "/api/texts");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "[]\n");
  // Even an empty list is sent as JSON with its content type.
  EXPECT_EQ(Type(empty), "application/json");

  Response created = Call("POST", "/api/texts", R"({"title":"First","content":"Line one"})");
  EXPECT_EQ(created.status, 201);
  boost::json::value text = Decode(created);
  int64_t id = text.at("id").as_int64();
  EXPECT_EQ(text.at("title"), "First");
  EXPECT_EQ(text.at("content"), "Line one");
  // A new text's two timestamps are equal.
  EXPECT_EQ(text.at("createdAt"), text.at("updatedAt"));
  // Record keys in declaration order.
  EXPECT_TRUE(created.body.starts_with("{\"id\":" + std::to_string(id) + ",\"title\":\"First\",\"content\":"));

  Response updated = Call("PUT", "/api/texts/" + std::to_string(id), R"({"content":"only content"})");
  EXPECT_EQ(updated.status, 200);
  EXPECT_EQ(Decode(updated).at("title"), "");  // a missing title is stored empty
  EXPECT_EQ(Decode(updated).at("content"), "only content");

  Response listed = Call("GET", "/api/texts");
  boost::json::array list = Decode(listed).as_array();
  ASSERT_EQ(list.size(), 1u);
  // A list entry has three keys, id, title and updatedAt, and no content.
  EXPECT_EQ(list[0].as_object().size(), 3u);  // no content in the list
  EXPECT_TRUE(listed.body.starts_with("[{\"id\":" + std::to_string(id) + ",\"title\":\"\",\"updatedAt\":\""));

  Response deleted = Call("DELETE", "/api/texts/" + std::to_string(id));
  EXPECT_EQ(deleted.status, 204);
  EXPECT_EQ(deleted.body, "");
  // A 204 reply has neither a body nor a Content-Type.
  EXPECT_EQ(Type(deleted), "");
  Response gone = Call("GET", "/api/texts/" + std::to_string(id));
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "{\"error\":\"text not found\"}\n");
}

TEST_F(TextRoutesTest, CreateNamesUntitledTextsAndKeepsBlankTitles) {
  // An absent, null or empty title becomes Untitled, while a blank one is kept. Keys match
  // regardless of case, and content defaults to empty.
  const std::pair<const char*, const char*> cases[] = {
      {"{}", "Untitled"},
      {"null", "Untitled"},
      {R"({"title":null,"content":null})", "Untitled"},
      {R"({"title":""})", "Untitled"},
      {R"({"title":"   "})", "   "},
      {R"({"TITLE":"any case"})", "any case"},
      // A number too large for a double is valid JSON, and a key no field reads is ignored.
      {R"({"title":"huge","note":1e400})", "huge"},
  };
  for (const auto& [body, title] : cases) {
    Response response = Call("POST", "/api/texts", body);
    ASSERT_EQ(response.status, 201) << body;
    EXPECT_EQ(Decode(response).at("title"), title) << body;
    EXPECT_EQ(Decode(response).at("content"), "") << body;
  }
}

TEST_F(TextRoutesTest, TextsOfAnyContentComeBackByteSafe) {
  const std::pair<std::string, std::string> cases[] = {
      {"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", "\"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82\""},
      {"<b>&</b>", "\"\\u003cb\\u003e\\u0026\\u003c/b\\u003e\""},
      {"say \"hi\" \\ back", "\"say \\\"hi\\\" \\\\ back\""},
      {std::string("tab\tnul\x00 \x1f line\n", 16), "\"tab\\tnul\\u0000 \\u001f line\\n\""},
      {"bad \xff\xfe utf8", "\"bad \\ufffd\\ufffd utf8\""},
      {"\xE2\x80\xA8 separators \xE2\x80\xA9", "\"\\u2028 separators \\u2029\""},
  };
  for (const auto& [content, encoded] : cases) {
    std::string body = "{\"title\":\"t\",\"content\":";
    if (content.find('\xff') != std::string::npos) {
      body += "\"" + content + "\"";  // raw bytes that are not UTF-8 reach the library as sent
    } else {
      // Valid content is JSON-escaped before sending, so the library receives the original string.
      json::AppendString(body, content);
    }
    body += "}";
    int64_t id = Create(body);
    Response read = Call("GET", "/api/texts/" + std::to_string(id));
    ASSERT_EQ(read.status, 200);
    // The trailing comma shows that another key follows content in the record.
    EXPECT_NE(read.body.find("\"content\":" + encoded + ","), std::string::npos) << read.body;
  }
}

TEST_F(TextRoutesTest, BodiesOfTheWrongShapeChangeNothing) {
  int64_t id = Create(R"({"title":"keep","content":"kept"})");
  // Empty, non-object, wrongly typed and truncated bodies; each is sent both to POST and to PUT of
  // the existing text.
  const char* bodies[] = {"", "[]", "\"title\"", "7", "{\"title\":5}", "{\"content\":true}",
                          "{\"title\":[\"x\"]}", "{\"title\":\"x\"", "{\"title\":{}}"};
  for (const char* body : bodies) {
    for (const std::string& target : {std::string("/api/texts"), "/api/texts/" + std::to_string(id)}) {
      Response response = Call(target == "/api/texts" ? "POST" : "PUT", target, body);
      EXPECT_EQ(response.status, 400) << target << " " << body;
      EXPECT_EQ(response.body, "{\"error\":\"invalid request body\"}\n");
    }
  }
  // There is still one text with its old content, so no bad body created or changed anything.
  EXPECT_EQ(Decode(Call("GET", "/api/texts")).as_array().size(), 1u);
  EXPECT_EQ(Decode(Call("GET", "/api/texts/" + std::to_string(id))).at("content"), "kept");
}

TEST_F(TextRoutesTest, TheIdRule) {
  int64_t id = Create(R"({"title":"seven"})");
  // The first text in a fresh database gets id 1.
  ASSERT_EQ(id, 1);
  // Rejected ids are non-digits, values one past the int64 range at either end, hex, decimals,
  // lone or doubled signs, trailing letters and percent-encoded spaces.
  for (const char* bad : {"abc", "9223372036854775808", "-9223372036854775809", "0x1", "1.0", "+", "-", "1a",
                          "%201", "1%20", "++1"}) {
    std::string target = std::string("/api/texts/") + bad;
    for (const char* method : {"GET", "PUT", "DELETE"}) {
      // The id is checked before the (malformed) body.
      Response response = Call(method, target, "{broken");
      EXPECT_EQ(response.status, 400) << method << " " << bad;
      EXPECT_EQ(response.body, "{\"error\":\"invalid id\"}\n") << method << " " << bad;
    }
  }
  // A leading plus and leading zeros still parse to 1. -1 parses but names no text, and the int64
  // maximum parses and is simply not found.
  EXPECT_EQ(Call("GET", "/api/texts/+1").status, 200);
  EXPECT_EQ(Call("GET", "/api/texts/0001").status, 200);
  EXPECT_EQ(Call("GET", "/api/texts/-1").body, "{\"error\":\"text not found\"}\n");
  EXPECT_EQ(Call("GET", "/api/texts/9223372036854775807").status, 404);

  EXPECT_EQ(ParseTextID("9223372036854775807"), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(ParseTextID("-9223372036854775808"), std::numeric_limits<int64_t>::min());
  // -0 parses to 0, and an empty string is no id.
  EXPECT_EQ(ParseTextID("-0"), 0);
  EXPECT_EQ(ParseTextID(""), std::nullopt);
}

TEST_F(TextRoutesTest, MissingTextsAreNeitherCreatedNorAnError) {
  // Updating a missing text replies 200 with a JSON null and creates nothing; deleting it replies
  // 204.
  Response updated = Call("PUT", "/api/texts/42", R"({"title":"ghost"})");
  EXPECT_EQ(updated.status, 200);
  EXPECT_EQ(updated.body, "null\n");
  Response deleted = Call("DELETE", "/api/texts/42");
  EXPECT_EQ(deleted.status, 204);
  EXPECT_EQ(Call("GET", "/api/texts").body, "[]\n");
}

TEST_F(TextRoutesTest, LibraryErrorsArePassedThrough) {
  // Closing the database makes every library call fail. The expected message is taken from a
  // direct call and JSON-quoted by AppendString.
  ASSERT_TRUE(database_->Close().ok());
  auto expected = database_->ListTexts();
  ASSERT_FALSE(expected.ok());
  std::string message;
  json::AppendString(message, expected.error().message);
  for (const auto& [method, target, body] :
       std::vector<std::tuple<std::string, std::string, std::string>>{{"GET", "/api/texts", ""},
                                                                      {"POST", "/api/texts", "{}"},
                                                                      {"PUT", "/api/texts/1", "{}"},
                                                                      {"DELETE", "/api/texts/1", ""}}) {
    Response response = Call(method, target, body);
    EXPECT_EQ(response.status, 500) << method << " " << target;
    EXPECT_EQ(response.body, "{\"error\":" + message + "}\n") << method << " " << target;
  }
  // Reading one text on the closed database gives 404, not the library error.
  EXPECT_EQ(Call("GET", "/api/texts/1").status, 404);
}

TEST_F(TextRoutesTest, SettingsAreShownWithoutThePassphrase) {
  ASSERT_TRUE(cfg_->Update([](config::Settings& settings) { settings.WiFi.APPass = "secret-pass"; }).ok());
  // The passphrase is left out, and sections come in the order display, voice, wifi.
  Response response = Call("GET", "/api/config");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body,
            "{\"display\":{\"resolution\":\"auto\"},\"voice\":{\"enabled\":false,\"modelPath\":"
            "\"vosk-model-small-ru-0.22\",\"deviceName\":\"default\",\"language\":\"ru\",\"sampleRate\":16000},"
            "\"wifi\":{\"mode\":\"ap\",\"apSsid\":\"Tavrin\"}}\n");
  EXPECT_EQ(response.body.find("secret"), std::string::npos);
}

TEST_F(TextRoutesTest, SettingsSectionsAreReplacedWhole) {
  ASSERT_TRUE(cfg_->Update([](config::Settings& settings) { settings.WiFi.APPass = "stored-pass"; }).ok());

  // A section in the body replaces that whole section, so voice fields not sent become empty or
  // zero.
  Response voice = Call("PUT", "/api/config", R"({"voice":{"enabled":true}})");
  EXPECT_EQ(voice.body, "{\"status\":\"ok\"}\n");
  config::Settings now = cfg_->Get();
  EXPECT_TRUE(now.Voice.Enabled);
  EXPECT_EQ(now.Voice.ModelPath, "");
  EXPECT_EQ(now.Voice.DeviceName, "");
  EXPECT_EQ(now.Voice.Language, "");
  EXPECT_EQ(now.Voice.SampleRate, 0);
  EXPECT_EQ(now.Display.Resolution, "auto");  // other sections untouched

  // The section GET shows can be sent back: the passphrase stays.
  std::string shown = boost::json::serialize(Decode(Call("GET", "/api/config")));
  EXPECT_EQ(Call("PUT", "/api/config", shown).status, 200);
  EXPECT_EQ(cfg_->Get().WiFi.APPass, "stored-pass");
  // An empty apPass also keeps the stored one, while mode and apSsid are replaced.
  Call("PUT", "/api/config", R"({"wifi":{"mode":"client","apSsid":"X","apPass":""}})");
  now = cfg_->Get();
  EXPECT_EQ(now.WiFi.Mode, "client");
  EXPECT_EQ(now.WiFi.APSSID, "X");
  EXPECT_EQ(now.WiFi.APPass, "stored-pass");
  // A non-empty apPass replaces the stored one, and wifi fields not sent, such as mode, become
  // empty.
  Call("PUT", "/api/config", R"({"wifi":{"apPass":"new-pass"},"display":{"resolution":"1280x720"}})");
  now = cfg_->Get();
  EXPECT_EQ(now.WiFi.APPass, "new-pass");
  EXPECT_EQ(now.WiFi.Mode, "");
  EXPECT_EQ(now.Display.Resolution, "1280x720");

  // The file on disk follows.
  std::ifstream file(settings_path_);
  std::stringstream saved;
  saved << file.rdbuf();
  EXPECT_NE(saved.str().find("1280x720"), std::string::npos);
}

TEST_F(TextRoutesTest, EmptySettingsChangesStillSave) {
  // An empty object, a null section or a null body changes nothing, yet each still writes the
  // file, which every pass deletes first.
  for (const char* body : {"{}", "{\"display\":null}", "null"}) {
    fs::remove(settings_path_);
    Response response = Call("PUT", "/api/config", body);
    EXPECT_EQ(response.body, "{\"status\":\"ok\"}\n") << body;
    EXPECT_TRUE(fs::exists(settings_path_)) << body;
  }
  EXPECT_EQ(cfg_->Get().Display.Resolution, "auto");
}

TEST_F(TextRoutesTest, WrongSettingsShapesChangeNothing) {
  // Arrays, wrongly typed fields, a fractional or overflowing sampleRate, and a section given as a
  // string are each rejected whole, even when other sections in the body are valid.
  for (const char* body : {"[]", "", R"({"voice":[]})", R"({"voice":{"enabled":"yes"}})",
                           R"({"display":{"resolution":1080}})", R"({"wifi":{"apPass":1},"display":{}})",
                           R"({"voice":{"sampleRate":1.5}})", R"({"display":"auto"})", R"({"voice":{"sampleRate":1e400}})"}) {
    Response response = Call("PUT", "/api/config", body);
    EXPECT_EQ(response.status, 400) << body;
    EXPECT_EQ(response.body, "{\"error\":\"invalid request body\"}\n") << body;
  }
  // The defaults survive every rejected body.
  config::Settings now = cfg_->Get();
  EXPECT_EQ(now.Display.Resolution, "auto");
  EXPECT_EQ(now.Voice.SampleRate, 16000);
  EXPECT_EQ(now.WiFi.APPass, "mirtanse");
}

TEST_F(TextRoutesTest, AFailedSaveIsReportedAndTheChangeStaysInMemory) {
  // Without the conf folder the save fails.
  fs::remove_all(root_ / "conf");
  Response response = Call("PUT", "/api/config", R"({"display":{"resolution":"800x600"}})");
  EXPECT_EQ(response.status, 500);
  // A direct Save reproduces the error so its message can be compared.
  Result<void> direct = cfg_->Save();
  ASSERT_FALSE(direct.ok());
  std::string message;
  json::AppendString(message, direct.error().message);
  EXPECT_EQ(response.body, "{\"error\":" + message + "}\n");
  // The failed save did not undo the in-memory change.
  EXPECT_EQ(cfg_->Get().Display.Resolution, "800x600");
}

}  // namespace
}  // namespace tavrin::server
