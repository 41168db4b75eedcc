#include "models/curl_library.h"

#include "dl/library.h"

namespace tavrin::models {

Result<const CurlLibrary*> LoadCurlLibrary(const std::string& name) {
  auto bind = [](dl::Binder& bind, CurlLibrary& library) {
    bind("curl_global_init", library.global_init);
    bind("curl_easy_init", library.easy_init);
    bind("curl_easy_cleanup", library.easy_cleanup);
    bind("curl_easy_setopt", library.easy_setopt);
    bind("curl_easy_getinfo", library.easy_getinfo);
    bind("curl_easy_perform", library.easy_perform);
    bind("curl_easy_strerror", library.easy_strerror);
  };
  // The global set-up is not safe to run beside other libcurl calls; the loader runs it
  // before any other thread can see the library.
  auto start = [](const dl::Binder&, CurlLibrary& library) -> Result<void> {
    if (CURLcode code = library.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
      return MakeError(std::string("set-up failed: ") + library.easy_strerror(code));
    }
    return {};
  };
  return dl::Load<CurlLibrary>("download", name, bind, start);
}

Result<const CurlLibrary*> DefaultCurlLibrary() { return LoadCurlLibrary(kCurlLibraryName); }

}  // namespace tavrin::models
