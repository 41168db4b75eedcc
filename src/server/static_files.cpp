// Serving the browser client's files from the in-memory tree.
#include "server/static_files.h"

#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "path/path.h"

namespace tavrin::server {

namespace {

bool EqualFoldPrefix(std::string_view data, std::string_view prefix) {
  if (data.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(data[i])) != static_cast<unsigned char>(prefix[i])) return false;
  }
  return true;
}

bool MaskedPrefix(std::string_view data, std::string_view mask, std::string_view pattern) {
  if (data.size() < pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pattern[i])) {
      return false;
    }
  }
  return true;
}

enum class Kind { Missing, File, Folder };

Kind Lookup(const embedded::FS& tree, std::string_view name, std::string_view* content) {
  if (name == ".") return Kind::Folder;
  auto found = tree.files.find(name);
  if (found != tree.files.end()) {
    if (content != nullptr) *content = found->second;
    return Kind::File;
  }
  std::string prefix = std::string(name) + "/";
  auto after = tree.files.lower_bound(prefix);
  if (after != tree.files.end() && after->first.starts_with(prefix)) return Kind::Folder;
  return Kind::Missing;
}

// The name of a cleaned absolute path in the tree: "/" is the root ".".
std::string TreeName(std::string_view request_path) {
  std::string rooted(1, '/');
  rooted.append(request_path);
  std::string cleaned = path::Clean(rooted);
  return cleaned == "/" ? "." : cleaned.substr(1);
}

void LocalRedirect(const Request& request, Response& response, std::string location) {
  if (!request.raw_query.empty()) location += "?" + request.raw_query;
  response.status = 301;
  response.SetHeader("Location", location);
  response.body.clear();
}

void RangeError(Response& response, std::string_view message) {
  response.status = 416;
  response.RemoveHeader("Content-Encoding");
  response.SetHeader("Content-Type", "text/plain; charset=utf-8");
  response.SetHeader("X-Content-Type-Options", "nosniff");
  response.body = std::string(message) + "\n";
}

struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
};

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::optional<int64_t> ParseCount(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

enum class RangeOutcome { Ranges, Invalid, NoOverlap };

// Reads a "bytes=" range header against a content of `size` bytes.
RangeOutcome ParseRanges(std::string_view header, int64_t size, std::vector<ByteRange>& ranges) {
  constexpr std::string_view kPrefix = "bytes=";
  if (!header.starts_with(kPrefix)) return RangeOutcome::Invalid;
  header.remove_prefix(kPrefix.size());
  bool no_overlap = false;
  while (true) {
    size_t comma = header.find(',');
    std::string_view spec = TrimBlanks(header.substr(0, comma));
    if (!spec.empty()) {
      size_t dash = spec.find('-');
      if (dash == std::string_view::npos) return RangeOutcome::Invalid;
      std::string_view first = TrimBlanks(spec.substr(0, dash));
      std::string_view last = TrimBlanks(spec.substr(dash + 1));
      ByteRange range;
      if (first.empty()) {
        // "-N": the last N bytes.
        auto count = ParseCount(last);
        if (!count) return RangeOutcome::Invalid;
        if (*count == 0) {
          no_overlap = true;
        } else {
          int64_t suffix = std::min(*count, size);
          range.start = size - suffix;
          range.length = suffix;
          if (range.length > 0) {
            ranges.push_back(range);
          } else {
            no_overlap = true;
          }
        }
      } else {
        auto start = ParseCount(first);
        if (!start) return RangeOutcome::Invalid;
        if (*start >= size) {
          no_overlap = true;
        } else {
          range.start = *start;
          if (last.empty()) {
            range.length = size - range.start;
          } else {
            auto end = ParseCount(last);
            if (!end || *end < range.start) return RangeOutcome::Invalid;
            range.length = std::min(*end, size - 1) - range.start + 1;
          }
          ranges.push_back(range);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  if (no_overlap && ranges.empty()) return RangeOutcome::NoOverlap;
  return RangeOutcome::Ranges;
}

std::string Boundary() {
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string boundary;
  for (int i = 0; i < 60; ++i) boundary.push_back(kHex[generator() % 16]);
  return boundary;
}

std::string ContentRange(const ByteRange& range, int64_t size) {
  return "bytes " + std::to_string(range.start) + "-" + std::to_string(range.start + range.length - 1) + "/" +
         std::to_string(size);
}

// Answers a file's content with its type, honouring byte ranges.
void ServeContent(const Request& request, Response& response, std::string_view name, std::string_view content) {
  std::string type = ContentTypeByExtension(name);
  if (type.empty()) type = SniffContentType(content);
  response.SetHeader("Content-Type", type);
  response.SetHeader("Accept-Ranges", "bytes");
  response.status = 200;
  response.body.assign(content);

  std::string range_header = request.Header("Range");
  // Without a validator to compare, an If-Range condition never holds: the whole file goes.
  if (range_header.empty() || !request.Header("If-Range").empty()) return;
  int64_t size = static_cast<int64_t>(content.size());
  std::vector<ByteRange> ranges;
  switch (ParseRanges(range_header, size, ranges)) {
    case RangeOutcome::Invalid:
      RangeError(response, "invalid range");
      return;
    case RangeOutcome::NoOverlap:
      response.SetHeader("Content-Range", "bytes */" + std::to_string(size));
      RangeError(response, "invalid range: failed to overlap");
      return;
    case RangeOutcome::Ranges:
      break;
  }
  int64_t total = 0;
  for (const auto& range : ranges) total += range.length;
  // Ranges that together ask for more than the file are ignored, as clients that send
  // them do not need them.
  if (ranges.empty() || total > size) return;
  response.status = 206;
  if (ranges.size() == 1) {
    response.SetHeader("Content-Range", ContentRange(ranges[0], size));
    response.body.assign(content.substr(static_cast<size_t>(ranges[0].start), static_cast<size_t>(ranges[0].length)));
    return;
  }
  std::string boundary = Boundary();
  std::string body;
  for (size_t i = 0; i < ranges.size(); ++i) {
    body += i == 0 ? "--" : "\r\n--";
    body += boundary + "\r\n";
    body += "Content-Range: " + ContentRange(ranges[i], size) + "\r\n";
    body += "Content-Type: " + type + "\r\n\r\n";
    body.append(content.substr(static_cast<size_t>(ranges[i].start), static_cast<size_t>(ranges[i].length)));
  }
  body += "\r\n--" + boundary + "--\r\n";
  response.SetHeader("Content-Type", "multipart/byteranges; boundary=" + boundary);
  response.body = std::move(body);
}

}  // namespace

bool ValidTreeName(std::string_view name) {
  if (name == ".") return true;
  if (name.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t slash = name.find('/', start);
    std::string_view part = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::string ContentTypeByExtension(std::string_view name) {
  size_t slash = name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string extension;
  for (char c : base.substr(dot)) extension.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  static const std::array<std::pair<std::string_view, std::string_view>, 16> kTypes = {{
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"},
  }};
  for (const auto& [known, type] : kTypes) {
    if (extension == known) return std::string(type);
  }
  return {};
}

std::string SniffContentType(std::string_view data) {
  if (data.size() > 512) data = data.substr(0, 512);

  // Markup may follow leading white space.
  std::string_view text = data;
  while (!text.empty() && (text.front() == '\t' || text.front() == '\n' || text.front() == '\x0c' ||
                           text.front() == '\r' || text.front() == ' ')) {
    text.remove_prefix(1);
  }
  static constexpr std::string_view kHtmlTags[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME",
                                                   "<H1", "<DIV", "<FONT", "<TABLE", "<A", "<STYLE",
                                                   "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
  for (std::string_view tag : kHtmlTags) {
    if (EqualFoldPrefix(text, tag) && text.size() > tag.size() &&
        (text[tag.size()] == ' ' || text[tag.size()] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  if (text.starts_with("<?xml")) return "text/xml; charset=utf-8";

  struct Signature {
    std::string_view prefix;
    std::string_view type;
  };
  using namespace std::string_view_literals;
  static constexpr Signature kExact[] = {
      {"%PDF-"sv, "application/pdf"sv},
      {"%!PS-Adobe-"sv, "application/postscript"sv},
      {"\xFE\xFF"sv, "text/plain; charset=utf-16be"sv},
      {"\xFF\xFE"sv, "text/plain; charset=utf-16le"sv},
      {"\xEF\xBB\xBF"sv, "text/plain; charset=utf-8"sv},
      {"\x00\x00\x01\x00"sv, "image/x-icon"sv},
      {"\x00\x00\x02\x00"sv, "image/x-icon"sv},
      {"BM"sv, "image/bmp"sv},
      {"GIF87a"sv, "image/gif"sv},
      {"GIF89a"sv, "image/gif"sv},
      {"\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"sv},
      {"\xFF\xD8\xFF"sv, "image/jpeg"sv},
      {".snd"sv, "audio/basic"sv},
      {"OggS\x00"sv, "application/ogg"sv},
      {"MThd\x00\x00\x00\x06"sv, "audio/midi"sv},
      {"ID3"sv, "audio/mpeg"sv},
      {"\x1A\x45\xDF\xA3"sv, "video/webm"sv},
      {"\x00\x01\x00\x00"sv, "font/ttf"sv},
      {"OTTO"sv, "font/otf"sv},
      {"ttcf"sv, "font/collection"sv},
      {"wOFF"sv, "font/woff"sv},
      {"wOF2"sv, "font/woff2"sv},
      {"\x1F\x8B\x08"sv, "application/x-gzip"sv},
      {"PK\x03\x04"sv, "application/zip"sv},
      {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"sv},
      {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"sv},
      {"\x00\x61\x73\x6D"sv, "application/wasm"sv},
  };
  for (const auto& signature : kExact) {
    if (data.starts_with(signature.prefix)) return std::string(signature.type);
  }
  // RIFF and FORM containers name their kind at byte 8.
  static constexpr Signature kContainers[] = {
      {"RIFF\x00\x00\x00\x00WEBPVP"sv, "image/webp"sv},
      {"RIFF\x00\x00\x00\x00WAVE"sv, "audio/wave"sv},
      {"FORM\x00\x00\x00\x00\x41IFF"sv, "audio/aiff"sv},
      {"RIFF\x00\x00\x00\x00\x41VI "sv, "video/avi"sv},
  };
  for (const auto& signature : kContainers) {
    std::string mask(signature.prefix.size(), '\xFF');
    for (size_t i = 4; i < 8; ++i) mask[i] = '\x00';
    if (MaskedPrefix(data, mask, signature.prefix)) return std::string(signature.type);
  }
  // MP4: a box of type "ftyp" whose brands include "mp4".
  if (data.size() >= 12) {
    uint32_t box = (static_cast<uint32_t>(static_cast<unsigned char>(data[0])) << 24) |
                   (static_cast<uint32_t>(static_cast<unsigned char>(data[1])) << 16) |
                   (static_cast<uint32_t>(static_cast<unsigned char>(data[2])) << 8) |
                   static_cast<uint32_t>(static_cast<unsigned char>(data[3]));
    if (box % 4 == 0 && box <= data.size() && data.substr(4, 4) == "ftyp") {
      for (size_t at = 8; at + 3 <= box; at += 4) {
        if (at == 12) continue;  // the minor version
        if (data.substr(at, 3) == "mp4") return "video/mp4";
      }
    }
  }
  for (char c : data) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (byte <= 0x08 || byte == 0x0B || (byte >= 0x0E && byte <= 0x1A) || (byte >= 0x1C && byte <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

void ServeTreeFile(const embedded::FS& tree, const Request& request, Response& response) {
  std::string path = request.path.starts_with("/") ? request.path : "/" + request.path;
  if (path.ends_with("/index.html")) {
    LocalRedirect(request, response, "./");
    return;
  }
  std::string name = TreeName(path);
  std::string_view content;
  switch (Lookup(tree, name, &content)) {
    case Kind::Missing:
      response.status = 404;
      response.SetHeader("Content-Type", "text/plain; charset=utf-8");
      response.SetHeader("X-Content-Type-Options", "nosniff");
      response.body = "404 page not found\n";
      return;
    case Kind::Folder: {
      if (!path.ends_with("/")) {
        size_t slash = path.rfind('/');
        LocalRedirect(request, response, path.substr(slash + 1) + "/");
        return;
      }
      std::string index = name == "." ? "index.html" : name + "/index.html";
      std::string_view page;
      if (Lookup(tree, index, &page) == Kind::File) {
        ServeContent(request, response, index, page);
        return;
      }
      // The tree has no folder without a start page that a path can reach; answer as a
      // missing file rather than list it.
      response.status = 404;
      response.SetHeader("Content-Type", "text/plain; charset=utf-8");
      response.body = "404 page not found\n";
      return;
    }
    case Kind::File:
      if (path.ends_with("/")) {
        size_t slash = path.find_last_not_of('/');
        size_t start = path.rfind('/', slash);
        LocalRedirect(request, response, "../" + path.substr(start + 1, slash - start));
        return;
      }
      ServeContent(request, response, name, content);
      return;
  }
}

void handleSPA(const embedded::FS& tree, const Request& request, Response& response) {
  std::string name = request.path == "/" ? "index.html" : request.path.substr(request.path.starts_with("/") ? 1 : 0);
  if (ValidTreeName(name) && Lookup(tree, name, nullptr) != Kind::Missing) {
    ServeTreeFile(tree, request, response);
    return;
  }
  // Every other path is a page of the client: it gets the start page, query kept.
  Request start_page = request;
  start_page.path.assign(1, '/');
  ServeTreeFile(tree, start_page, response);
}

}  // namespace tavrin::server
