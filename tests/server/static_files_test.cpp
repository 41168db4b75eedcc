// The browser client's files: start-page fallback, redirects, content types, byte ranges.
#include <gtest/gtest.h>

#include <string>

#include "server/static_files.h"

namespace tavrin::server {
namespace {

using namespace std::string_view_literals;

// Served as favicon.ico and compared whole at the end of the first test. The length form of the
// std::string constructor keeps the embedded zero bytes, for 608 bytes in all.
const std::string kIcon = std::string("\x00\x00\x01\x00\x05\x00\x80\x80", 8) + std::string(600, '\x11');

// Built once on first use and shared by every test; names are relative, with no leading slash.
const embedded::FS& Tree() {
  static const embedded::FS tree{{
      {"index.html", "<!doctype html><title>start</title>"},
      {"favicon.ico", kIcon},
      {"assets/index-BU97ESio.js", "console.log(1)"},
      {"assets/index-DhT6NXvM.css", "body{}"},
      {"assets/data.bin", "0123456789"},
      {"assets/notes", "plain words"},
  }};
  return tree;
}

// Runs handleSPA on the shared tree for a GET with the given path, raw query and request headers.
Response Get(const std::string& path, const std::string& query = "",
             std::vector<std::pair<std::string, std::string>> headers = {}) {
  Request request;
  request.method = "GET";
  request.path = path;
  request.raw_query = query;
  request.headers = std::move(headers);
  Response response;
  handleSPA(Tree(), request, response);
  return response;
}

// Reuses Request::Header's lookup by copying the response headers into a request; a missing header
// gives an empty string.
std::string HeaderOf(const Response& response, const std::string& name) {
  Request view;
  view.headers = response.headers;
  return std::string(view.Header(name));
}

TEST(StaticFilesTest, FilesAndTheStartPageFallback) {
  struct Case {
    const char* path;
    const char* body;
    const char* type;
  };
  // Unknown routes, folder paths, a file path with a trailing slash and a path with .. all fall
  // back to index.html with status 200 rather than 404.
  const Case cases[] = {
      {"/", "<!doctype html><title>start</title>", "text/html; charset=utf-8"},
      {"/display", "<!doctype html><title>start</title>", "text/html; charset=utf-8"},
      {"/texts/anything", "<!doctype html><title>start</title>", "text/html; charset=utf-8"},
      {"/assets/", "<!doctype html><title>start</title>", "text/html; charset=utf-8"},
      {"/favicon.ico/", "<!doctype html><title>start</title>", "text/html; charset=utf-8"},
      {"/assets/a/../index-BU97ESio.js", "<!doctype html><title>start</title>", "text/html; charset=utf-8"},
      {"/assets/index-BU97ESio.js", "console.log(1)", "text/javascript; charset=utf-8"},
      {"/assets/index-DhT6NXvM.css", "body{}", "text/css; charset=utf-8"},
      {"/assets/notes", "plain words", "text/plain; charset=utf-8"},  // no extension: sniffed
  };
  for (const auto& test : cases) {
    Response response = Get(test.path);
    EXPECT_EQ(response.status, 200) << test.path;
    EXPECT_EQ(response.body, test.body) << test.path;
    EXPECT_EQ(HeaderOf(response, "Content-Type"), test.type) << test.path;
    // The embedded files carry no time, so no Last-Modified is sent.
    EXPECT_EQ(HeaderOf(response, "Last-Modified"), "") << test.path;
  }
  Response icon = Get("/favicon.ico");
  // ContentTypeByExtension has no entry for .ico, as the last test shows, so this type comes from
  // sniffing the icon's bytes.
  EXPECT_EQ(HeaderOf(icon, "Content-Type"), "image/x-icon");
  EXPECT_EQ(icon.body, kIcon);
}

TEST(StaticFilesTest, IndexAndFolderRedirectsKeepTheQuery) {
  // Each Location is relative: /index.html goes to ./ and the folder /assets to assets/, with any
  // query appended after ?.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"/index.html", "", "./"},
      {"/index.html", "a=1", "./?a=1"},
      {"/assets", "", "assets/"},
      {"/assets", "v=2", "assets/?v=2"},
      // A backslash is "/" to browsers, wherever it stands.
      {"/index.html", R"(next=\\evil.com)", "./?next=%5C%5Cevil.com"},
      {"/assets", R"(\x)", "assets/?%5Cx"},
  };
  for (const auto& [path, query, location] : cases) {
    Response response = Get(path, query);
    EXPECT_EQ(response.status, 301) << path;
    EXPECT_EQ(HeaderOf(response, "Location"), location) << path;
    EXPECT_EQ(response.body, "");
  }
  // The fallback keeps the query but never redirects to it.
  EXPECT_EQ(Get("/display", "x=1").status, 200);
}

TEST(StaticFilesTest, ByteRanges) {
  struct Case {
    const char* range;
    int status;
    const char* body;
    const char* content_range;
  };
  const Case cases[] = {
      {"bytes=0-3", 206, "0123", "bytes 0-3/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-2", 206, "89", "bytes 8-9/10"},
      {"bytes=-20", 206, "0123456789", "bytes 0-9/10"},
      {"bytes=5-100", 206, "56789", "bytes 5-9/10"},
      {"bytes= 2-2 ", 206, "2", "bytes 2-2/10"},
      {"bytes=10-", 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"bytes=-0", 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"bytes=3-1", 416, "invalid range\n", ""},
      {"items=0-1", 416, "invalid range\n", ""},
      {"bytes=a-b", 416, "invalid range\n", ""},
      {"bytes=0-9,0-9", 200, "0123456789", ""},  // ranges that overlap: ignored
  };
  for (const auto& test : cases) {
    Response response = Get("/assets/data.bin", "", {{"Range", test.range}});
    EXPECT_EQ(response.status, test.status) << test.range;
    EXPECT_EQ(response.body, test.body) << test.range;
    EXPECT_EQ(HeaderOf(response, "Content-Range"), test.content_range) << test.range;
  }
  // Without a validator, If-Range never holds and the whole file is sent.
  Response conditional = Get("/assets/data.bin", "", {{"Range", "bytes=0-1"}, {"If-Range", "\"x\""}});
  EXPECT_EQ(conditional.status, 200);
  EXPECT_EQ(conditional.body, "0123456789");
}

TEST(StaticFilesTest, SeveralRangesMakeAMultipartReply) {
  // Two disjoint ranges, where 8- resolves to 8-9.
  Response response = Get("/assets/data.bin", "", {{"Range", "bytes=0-1,8-"}});
  EXPECT_EQ(response.status, 206);
  std::string type = HeaderOf(response, "Content-Type");
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary=")) << type;
  // The boundary is whatever follows the first = in the header value.
  std::string boundary = type.substr(type.find('=') + 1);
  // Each part carries the file's own type: "0123456789" sniffs as plain text.
  const std::string part_type = "Content-Type: text/plain; charset=utf-8\r\n\r\n";
  // Each part opens with -- and the boundary, then its Content-Range and Content-Type, a blank
  // line and the bytes. The reply closes with the boundary followed by --.
  std::string expected = "--" + boundary + "\r\nContent-Range: bytes 0-1/10\r\n" + part_type + "01\r\n--" +
                         boundary + "\r\nContent-Range: bytes 8-9/10\r\n" + part_type + "89\r\n--" + boundary +
                         "--\r\n";
  EXPECT_EQ(response.body, expected);
}

TEST(StaticFilesTest, TreeNamesAndSniffing) {
  // A single . is a valid name. Empty names, leading, trailing or doubled slashes, and . or ..
  // segments are not.
  for (const char* name : {"index.html", "assets/x.js", "."}) EXPECT_TRUE(ValidTreeName(name)) << name;
  for (const char* name : {"", "/index.html", "assets/", "a//b", "./a", "a/..", "../x"}) {
    EXPECT_FALSE(ValidTreeName(name)) << name;
  }
  // Matching ignores the case of the extension; unknown or missing extensions give an empty
  // string.
  EXPECT_EQ(ContentTypeByExtension("a/B.HTML"), "text/html; charset=utf-8");
  EXPECT_EQ(ContentTypeByExtension("x.ico"), "");
  EXPECT_EQ(ContentTypeByExtension("noext"), "");
  // The sv literals keep the bytes after an embedded zero, which a plain C string would cut off.
  const std::pair<std::string_view, const char*> sniffed[] = {
      {"\x00\x00\x01\x00rest"sv, "image/x-icon"},
      {"\x89PNG\r\n\x1a\n...."sv, "image/png"},
      {"  <!DOCTYPE html><p>"sv, "text/html; charset=utf-8"},
      {"<?xml version"sv, "text/xml; charset=utf-8"},
      {"%PDF-1.4"sv, "application/pdf"},
      {"RIFF\x10\x00\x00\x00WEBPVP8"sv, "image/webp"},
      {"hello\n"sv, "text/plain; charset=utf-8"},
      {"\x01\x02\x03"sv, "application/octet-stream"},
      {""sv, "text/plain; charset=utf-8"},
  };
  // Empty data sniffs as plain text. Bytes that match no known signature and are not text give
  // octet-stream.
  for (const auto& [data, type] : sniffed) EXPECT_EQ(SniffContentType(data), type) << data;
}

}  // namespace
}  // namespace tavrin::server
