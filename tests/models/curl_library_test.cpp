// Loading libcurl at run time: a library that is missing, or that lacks the functions the
// downloads call, gives an error naming it and never a half-filled table.
#include <gtest/gtest.h>

#include <string>

#include "models/curl_library.h"

namespace tavrin::models {
namespace {

TEST(CurlLibrary, RefusesAMissingLibraryAndOneWithoutTheFunctions) {
  struct Case {
    std::string name;
    std::string error_start;
  };
  const Case cases[] = {
      {"libcurl-tavrin-absent.so.4", "download: libcurl-tavrin-absent.so.4 not available: "},
      // Present on every machine, and holds none of libcurl's functions.
      {"libc.so.6", "download: libc.so.6 not available: it has no function curl_global_init"},
  };
  for (const auto& c : cases) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto loaded = LoadCurlLibrary(c.name);
      ASSERT_FALSE(loaded) << c.name;
      EXPECT_TRUE(loaded.error().message.starts_with(c.error_start)) << loaded.error().message;
    }
  }
  auto absent = LoadCurlLibrary("libcurl-tavrin-absent.so.4");
  EXPECT_NE(absent.error().message.find("cannot open shared object file"), std::string::npos)
      << absent.error().message;
}

}  // namespace
}  // namespace tavrin::models
