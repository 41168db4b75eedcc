#include "models/curl_library.h"

#include <dlfcn.h>

#include <map>
#include <memory>
#include <mutex>

namespace tavrin::models {

namespace {

std::mutex libraries_mu;
// Every library loaded so far, by the name asked for; never unloaded.
std::map<std::string, std::unique_ptr<CurlLibrary>>& Libraries() {
  static auto* libraries = new std::map<std::string, std::unique_ptr<CurlLibrary>>();
  return *libraries;
}

template <class Function>
void Bind(void* handle, const char* symbol, Function& out, std::string& missing) {
  out = reinterpret_cast<Function>(dlsym(handle, symbol));
  if (out == nullptr && missing.empty()) missing = symbol;
}

Error Unavailable(const std::string& name, const std::string& reason) {
  return MakeError("download: " + name + " not available: " + reason);
}

}  // namespace

Result<const CurlLibrary*> LoadCurlLibrary(const std::string& name) {
  std::lock_guard lock(libraries_mu);
  auto& libraries = Libraries();
  if (auto found = libraries.find(name); found != libraries.end()) return found->second.get();

  void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = dlerror();
    return Unavailable(name, reason ? reason : "unknown error");
  }
  auto library = std::make_unique<CurlLibrary>();
  library->name = name;
  std::string missing;
  Bind(handle, "curl_global_init", library->global_init, missing);
  Bind(handle, "curl_easy_init", library->easy_init, missing);
  Bind(handle, "curl_easy_cleanup", library->easy_cleanup, missing);
  Bind(handle, "curl_easy_setopt", library->easy_setopt, missing);
  Bind(handle, "curl_easy_getinfo", library->easy_getinfo, missing);
  Bind(handle, "curl_easy_perform", library->easy_perform, missing);
  Bind(handle, "curl_easy_strerror", library->easy_strerror, missing);
  if (!missing.empty()) {
    dlclose(handle);
    return Unavailable(name, "it has no function " + missing);
  }
  // The global set-up is not safe to run beside other libcurl calls; here it runs before
  // any other thread can see the library.
  if (CURLcode code = library->global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    return Unavailable(name, std::string("set-up failed: ") + library->easy_strerror(code));
  }
  const CurlLibrary* loaded = library.get();
  libraries.emplace(name, std::move(library));
  return loaded;
}

Result<const CurlLibrary*> DefaultCurlLibrary() { return LoadCurlLibrary(kCurlLibraryName); }

}  // namespace tavrin::models
