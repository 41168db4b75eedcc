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

// A header that lists more ranges than this is ignored and the whole file goes. Browsers
// ask for one range at most (to resume a download); the bound keeps the reading of the
// header and the multipart reply to a few parts, whatever a request holds.
constexpr size_t kMaxRanges = 16;

// Whether the comma-separated list has more than `limit` elements, empty ones included,
// so that a header of commas alone costs no more than a few ranges. Reads no further than
// the element past the limit.
bool MoreElementsThan(std::string_view list, size_t limit) {
  size_t comma = 0;
  for (size_t elements = 1; elements <= limit; ++elements) {
    comma = list.find(',', comma);
    if (comma == std::string_view::npos) return false;
    ++comma;
  }
  return true;
}

// Whether two of the ranges share a byte: clients have no need of that, and a reply that
// repeats the same bytes is only a way to make the server work.
bool Overlapping(std::vector<ByteRange> ranges) {
  std::sort(ranges.begin(), ranges.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
  for (size_t i = 1; i < ranges.size(); ++i) {
    if (ranges[i].start < ranges[i - 1].start + ranges[i - 1].length) return true;
  }
  return false;
}

enum class RangeOutcome { Ranges, Invalid, NoOverlap, Ignored };

// Reads a "bytes=" range header against a content of `size` bytes.
RangeOutcome ParseRanges(std::string_view header, int64_t size, std::vector<ByteRange>& ranges) {
  constexpr std::string_view kPrefix = "bytes=";
  if (!header.starts_with(kPrefix)) return RangeOutcome::Invalid;
  header.remove_prefix(kPrefix.size());
  if (MoreElementsThan(header, kMaxRanges)) return RangeOutcome::Ignored;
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
  if (ranges.empty()) return no_overlap ? RangeOutcome::NoOverlap : RangeOutcome::Ignored;
  if (Overlapping(ranges)) return RangeOutcome::Ignored;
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

  int64_t size = static_cast<int64_t>(content.size());
  std::vector<ByteRange> ranges;
  RangeOutcome outcome = RangeOutcome::Ignored;
  std::string_view range_header = request.Header("Range");
  // Without a validator to compare, an If-Range condition never holds: the whole file goes.
  if (!range_header.empty() && request.Header("If-Range").empty()) {
    outcome = ParseRanges(range_header, size, ranges);
  }
  switch (outcome) {
    case RangeOutcome::Invalid:
      RangeError(response, "invalid range");
      return;
    case RangeOutcome::NoOverlap:
      response.SetHeader("Content-Range", "bytes */" + std::to_string(size));
      RangeError(response, "invalid range: failed to overlap");
      return;
    case RangeOutcome::Ignored:
      // No ranges asked for, too many, or ranges that overlap: the whole file, as HTTP
      // lets a server answer any Range header and as common servers do.
      response.body.assign(content);
      return;
    case RangeOutcome::Ranges:
      break;
  }
  response.status = 206;
  if (ranges.size() == 1) {
    response.SetHeader("Content-Range", ContentRange(ranges[0], size));
    response.body.assign(content.substr(static_cast<size_t>(ranges[0].start), static_cast<size_t>(ranges[0].length)));
    return;
  }
  // A HEAD reply is sent without its body but with the body's size as its Content-Length:
  // the parts are not put together, and filler of their length stands in for them.
  bool headers_only = request.method == "HEAD";
  std::string boundary = Boundary();
  std::string body;
  size_t length = 0;
  for (size_t i = 0; i < ranges.size(); ++i) {
    std::string part_head = i == 0 ? "--" : "\r\n--";
    part_head += boundary + "\r\n";
    part_head += "Content-Range: " + ContentRange(ranges[i], size) + "\r\n";
    part_head += "Content-Type: " + type + "\r\n\r\n";
    length += part_head.size() + static_cast<size_t>(ranges[i].length);
    if (headers_only) continue;
    body += part_head;
    body.append(content.substr(static_cast<size_t>(ranges[i].start), static_cast<size_t>(ranges[i].length)));
  }
  std::string closing = "\r\n--" + boundary + "--\r\n";
  length += closing.size();
  if (headers_only) {
    body.assign(length, '\0');
  } else {
    body += closing;
  }
  response.SetHeader("Content-Type", "multipart/byteranges; boundary=" + boundary);
  response.body = std::move(body);
}
}  // namespace tavrin::server
