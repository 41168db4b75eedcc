// The built program on a machine stood in for as short of threads, or slow: one of the
// small libraries of tests/fakes preloaded into it.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace tavrin::testing {

// Whether the program (built like these tests) has a sanitizer's run-time.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// The environment changes that preload `library` into the program, with `more` besides. A
// sanitizer's run-time would refuse to come after it; it is told to let that be.
inline std::map<std::string, std::optional<std::string>> Preloading(
    const std::string& library, std::map<std::string, std::optional<std::string>> more = {}) {
  more["LD_PRELOAD"] = library;
  if (kSanitized) {
    const char* options = std::getenv("ASAN_OPTIONS");
    more["ASAN_OPTIONS"] = std::string(options != nullptr ? options : "") + ":verify_asan_link_order=0";
  }
  return more;
}

}  // namespace tavrin::testing
