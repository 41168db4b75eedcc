// Byte ranges: which headers are honoured, which are ignored, and HEAD replies that match
// their GET without the parts being put together.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/byte_ranges.h"

namespace tavrin::server {
namespace {

// 100 bytes, each position's bytes telling it apart from its neighbours'.
std::string Content() {
  std::string content;
  for (int i = 0; i < 100; ++i) content.push_back(static_cast<char>('!' + i % 90));
  return content;
}

constexpr const char* kType = "text/javascript; charset=utf-8";

Response Serve(const std::string& method, const std::string& range) {
  static const std::string content = Content();
  Request request;
  request.method = method;
  request.path = "/app.js";
  request.headers = {{"Range", range}};
  Response response;
  ServeContent(request, response, "app.js", content);
  return response;
}

std::string HeaderOf(const Response& response, const std::string& name) {
  Request view;
  view.headers = response.headers;
  return std::string(view.Header(name));
}

// A header of `count` one-byte ranges, `step` bytes apart.
std::string Ranges(int count, int step) {
  std::string list = "bytes=";
  for (int i = 0; i < count; ++i) {
    if (i > 0) list += ",";
    list += std::to_string(i * step) + "-" + std::to_string(i * step);
  }
  return list;
}

std::string Repeated(const std::string& element, int count) {
  std::string list = "bytes=";
  for (int i = 0; i < count; ++i) list += element;
  return list;
}

// The Content-Range of every part, after checking that each part is the bytes it names.
std::vector<std::string> PartsOf(const Response& response) {
  std::string type = HeaderOf(response, "Content-Type");
  constexpr std::string_view kMultipart = "multipart/byteranges; boundary=";
  EXPECT_TRUE(type.starts_with(kMultipart)) << type;
  std::string delimiter = "--" + type.substr(kMultipart.size());
  const std::string& body = response.body;
  std::vector<std::string> ranges;
  size_t at = 0;
  while (true) {
    EXPECT_EQ(body.compare(at, delimiter.size(), delimiter), 0) << at;
    at += delimiter.size();
    if (body.compare(at, 4, "--\r\n") == 0) {
      EXPECT_EQ(at + 4, body.size());
      return ranges;
    }
    size_t head_end = body.find("\r\n\r\n", at);
    if (head_end == std::string::npos) {
      ADD_FAILURE() << "part without its end of headers";
      return ranges;
    }
    std::string head = body.substr(at, head_end - at);
    const std::string prefix = "\r\nContent-Range: bytes ";
    EXPECT_TRUE(head.starts_with(prefix)) << head;
    EXPECT_TRUE(head.ends_with(std::string("\r\nContent-Type: ") + kType)) << head;
    std::string range = head.substr(prefix.size(), head.find("\r\n", prefix.size()) - prefix.size());
    size_t dash = range.find('-');
    size_t first = std::stoul(range.substr(0, dash));
    size_t last = std::stoul(range.substr(dash + 1, range.find('/') - dash - 1));
    EXPECT_EQ(body.substr(head_end + 4, last - first + 1), Content().substr(first, last - first + 1)) << range;
    ranges.push_back(range);
    at = head_end + 4 + (last - first + 1);
    EXPECT_EQ(body.compare(at, 2, "\r\n"), 0) << range;
    at += 2;
  }
}

TEST(ByteRangesTest, FewRangesThatDoNotOverlapAreHonouredOthersGiveTheWholeFile) {
  struct Case {
    std::string range;
    int status;
    // The Content-Range of each part of a multipart reply, in order.
    std::vector<std::string> parts;
  };
  const Case cases[] = {
      {Ranges(16, 2), 206,
       {"0-0/100", "2-2/100", "4-4/100", "6-6/100", "8-8/100", "10-10/100", "12-12/100", "14-14/100", "16-16/100",
        "18-18/100", "20-20/100", "22-22/100", "24-24/100", "26-26/100", "28-28/100", "30-30/100"}},
      {"bytes=90-99,0-9", 206, {"90-99/100", "0-9/100"}},  // the request's order
      {"bytes=0-9,10-19", 206, {"0-9/100", "10-19/100"}},  // touching, not overlapping
      {"bytes=0-1,,4-5", 206, {"0-1/100", "4-5/100"}},     // an empty element is skipped
      {"bytes=95-200,-3", 200, {}},                          // both end at the last byte
      {Ranges(17, 2), 200, {}},                              // past the limit
      {"bytes=0-0,0-0", 200, {}},
      {"bytes=0-9,5-14", 200, {}},
      {"bytes=50-,-60", 200, {}},
      {"bytes=0-99,10-10", 200, {}},  // one inside the other
      {Repeated("0-0,", 16000), 200, {}},
      {Repeated(",", 1 << 20), 200, {}},
      // Past the limit the header is not read on: what follows makes no difference.
      {Repeated(",", 20) + "not a range", 200, {}},
  };
  for (const auto& test : cases) {
    std::string shown = test.range.substr(0, 60);
    Response response = Serve("GET", test.range);
    EXPECT_EQ(response.status, test.status) << shown;
    EXPECT_EQ(HeaderOf(response, "Content-Range"), "") << shown;
    if (test.status == 200) {
      EXPECT_EQ(response.body, Content()) << shown;
      EXPECT_EQ(HeaderOf(response, "Content-Type"), kType) << shown;
    } else {
      EXPECT_EQ(PartsOf(response), test.parts) << shown;
    }
  }
}

TEST(ByteRangesTest, SingleAndUnsatisfiableRangesWithinTheLimit) {
  const std::tuple<std::string, int, std::string, std::string> cases[] = {
      {"bytes=0-1,200-300", 206, "bytes 0-1/100", Content().substr(0, 2)},  // the one that fits
      {"bytes=200-,300-", 416, "bytes */100", "invalid range: failed to overlap\n"},
      {Repeated("200-,", 15) + "300-", 416, "bytes */100", "invalid range: failed to overlap\n"},
      {Repeated(",", 15) + "a-b", 416, "", "invalid range\n"},
  };
  for (const auto& [range, status, content_range, body] : cases) {
    Response response = Serve("GET", range);
    EXPECT_EQ(response.status, status) << range;
    EXPECT_EQ(HeaderOf(response, "Content-Range"), content_range) << range;
    EXPECT_EQ(response.body, body) << range;
  }
}

TEST(ByteRangesTest, HeadRepliesCarryTheHeadersAndLengthOfTheirGet) {
  for (const std::string& range :
       {std::string(), std::string("bytes=3-7"), Ranges(2, 10), Ranges(16, 5), Ranges(17, 5),
        std::string("bytes=0-0,0-0"), std::string("bytes=200-"), std::string("bytes=x")}) {
    Response get = Serve("GET", range);
    Response head = Serve("HEAD", range);
    EXPECT_EQ(head.status, get.status) << range;
    EXPECT_EQ(head.body.size(), get.body.size()) << range;
    // Each reply has a boundary of its own; everything else is the same.
    std::string get_type = HeaderOf(get, "Content-Type");
    std::string head_type = HeaderOf(head, "Content-Type");
    if (get_type.starts_with("multipart/")) {
      ASSERT_EQ(head_type.size(), get_type.size()) << range;
      for (auto& header : head.headers) {
        if (header.first == "Content-Type") header.second = get_type;
      }
      // The parts were not put together for a reply that goes without them.
      EXPECT_EQ(head.body.find("Content-Range"), std::string::npos) << range;
    }
    EXPECT_EQ(head.headers, get.headers) << range;
  }
}

}  // namespace
}  // namespace tavrin::server
