// Loading libcurl and libzip at run time: a library that is missing, or that lacks the
// functions the downloads and the unpacking call, gives an error naming it and never a
// half-filled table.
#include <gtest/gtest.h>

#include <string>

#include "models/curl_library.h"
#include "models/zip_library.h"

namespace tavrin::models {
namespace {

// The error of loading the library of that name, or "" when it loaded.
template <auto Load>
std::string LoadError(const std::string& name) {
  auto loaded = Load(name);
  return loaded ? std::string() : loaded.error().message;
}

TEST(Libraries, RefuseAMissingLibraryAndOneWithoutTheFunctions) {
  struct Case {
    std::string (*load_error)(const std::string&);
    std::string name;
    std::string error_start;
  };
  const Case cases[] = {
      {LoadError<LoadCurlLibrary>, "libcurl-tavrin-absent.so.4",
       "download: libcurl-tavrin-absent.so.4 not available: libcurl-tavrin-absent.so.4: cannot open shared object file"},
      // Present on every machine, and holds none of their functions.
      {LoadError<LoadCurlLibrary>, "libc.so.6", "download: libc.so.6 not available: it has no function curl_global_init"},
      {LoadError<LoadZipLibrary>, "libzip-tavrin-absent.so.4",
       "unzip: libzip-tavrin-absent.so.4 not available: libzip-tavrin-absent.so.4: cannot open shared object file"},
      {LoadError<LoadZipLibrary>, "libc.so.6", "unzip: libc.so.6 not available: it has no function zip_error_init"},
  };
  for (const auto& c : cases) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      std::string error = c.load_error(c.name);
      EXPECT_TRUE(error.starts_with(c.error_start)) << c.name << ": " << error;
    }
  }
}

}  // namespace
}  // namespace tavrin::models
