// libcurl, loaded at run time by the first download. Linked, it would map its TLS, Kerberos,
// LDAP and SSH libraries into every run of the server (several megabytes of memory that
// their start-up code touches) whether a model is ever downloaded or not. Only the seven
// functions the downloads use are looked up; the types and constants come from its header.
//
// Thread rules: LoadCurlLibrary and DefaultCurlLibrary may be called from any thread at
// once; a loaded library stays loaded (and initialised) for the life of the process, so the
// returned pointer never dangles. The functions follow libcurl's own rules: one easy handle
// is used by one thread at a time.
#pragma once

#include <curl/curl.h>

#include <string>

#include "result/result.h"

namespace tavrin::models {

struct CurlLibrary {
  std::string name;  // the name that was loaded
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_perform) easy_perform = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
};

// The library's file name, looked for on the system's library path.
inline constexpr const char* kCurlLibraryName = "libcurl.so.4";

// Loads the library of that name (a bare file name searches the system's library path) and
// runs its global set-up, once per library. Loading the same name again gives the same
// library; a failed load is tried again next time. The error reads
// "download: <name> not available: <why>".
Result<const CurlLibrary*> LoadCurlLibrary(const std::string& name);

// libcurl.so.4 from the system's library path.
Result<const CurlLibrary*> DefaultCurlLibrary();

}  // namespace tavrin::models
