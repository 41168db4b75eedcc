// A file's content as the answer, whole or in the byte ranges the request asks for.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "server/byte_ranges.h"
#include "server/static_files.h"
#include "text/text.h"

namespace tavrin::server {

namespace {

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

using text::TrimBlanks;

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

}  // namespace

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
}  // namespace tavrin::server
