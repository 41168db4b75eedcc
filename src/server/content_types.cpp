// The content type of a file: from its name's extension, else from its first bytes.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "server/static_files.h"
#include "text/text.h"

namespace tavrin::server {

namespace {

// True when `data` is at least as long as `pattern` and each of its first bytes, ANDed with the
// byte of `mask` at the same place, equals the byte of `pattern`; `mask` must be at least as long
// as `pattern`.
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

}  // namespace

// Only the last path segment counts, so a dot in a directory name is ignored. The extension keeps
// its dot and is lowercased before lookup. Example: "dir.v2/Photo.JPG" gives ".jpg", then
// "image/jpeg". "dir.v2/README" has no dot, and an unlisted extension matches no entry; both give
// an empty string.
std::string ContentTypeByExtension(std::string_view name) {
  size_t slash = name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string extension = text::LowerAscii(base.substr(dot));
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
  // Only the first 512 bytes are examined, by every test below.
  if (data.size() > 512) data = data.substr(0, 512);

  // Markup may follow leading white space.
  std::string_view text = data;
  // White space is skipped only for the markup tests; the signature tests below match from the
  // very first byte of `data`.
  while (!text.empty() && (text.front() == '\t' || text.front() == '\n' || text.front() == '\x0c' ||
                           text.front() == '\r' || text.front() == ' ')) {
    text.remove_prefix(1);
  }
  static constexpr std::string_view kHtmlTags[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME",
                                                   "<H1", "<DIV", "<FONT", "<TABLE", "<A", "<STYLE",
                                                   "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
  for (std::string_view tag : kHtmlTags) {
    // A tag matches only when a space or '>' follows it, so "<BR>" matches "<BR" but "<BUTTON"
    // matches none of "<B", "<BR" or "<BODY". A tag that ends the examined bytes, with nothing
    // after it, does not match.
    if (text::StartsWithFoldAscii(text, tag) && text.size() > tag.size() &&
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
  // The first listed prefix that `data` starts with decides the type.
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
  // The mask zeroes bytes 4 to 7, the container's size field, and the patterns hold zeros there,
  // so any size matches. Example: "RIFF", then any four bytes, then "WAVE" gives "audio/wave".
  for (const auto& signature : kContainers) {
    std::string mask(signature.prefix.size(), '\xFF');
    for (size_t i = 4; i < 8; ++i) mask[i] = '\x00';
    if (MaskedPrefix(data, mask, signature.prefix)) return std::string(signature.type);
  }
  // MP4: a box of type "ftyp" whose brands include "mp4".
  if (data.size() >= 12) {
    // The first box's size, read as a big-endian 32-bit number.
    uint32_t box = (static_cast<uint32_t>(static_cast<unsigned char>(data[0])) << 24) |
                   (static_cast<uint32_t>(static_cast<unsigned char>(data[1])) << 16) |
                   (static_cast<uint32_t>(static_cast<unsigned char>(data[2])) << 8) |
                   static_cast<uint32_t>(static_cast<unsigned char>(data[3]));
    // The box must be a multiple of 4 bytes, lie within the examined bytes, and have the type
    // "ftyp".
    if (box % 4 == 0 && box <= data.size() && data.substr(4, 4) == "ftyp") {
      // Brands are read four bytes apart from byte 8, and each needs its three bytes inside the
      // box. Example: box 24 tests bytes 8, 16 and 20, skipping 12.
      for (size_t at = 8; at + 3 <= box; at += 4) {
        if (at == 12) continue;  // the minor version
        if (data.substr(at, 3) == "mp4") return "video/mp4";
      }
    }
  }
  // Any control byte other than tab, LF, form feed, CR or ESC marks the data as binary.
  for (char c : data) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (byte <= 0x08 || byte == 0x0B || (byte >= 0x0E && byte <= 0x1A) || (byte >= 0x1C && byte <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  // Empty data, or data that passed every test above, is taken as UTF-8 text.
  return "text/plain; charset=utf-8";
}
}  // namespace tavrin::server
