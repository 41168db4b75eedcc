/*
 * Wrappers over the dynamic loader: Open resolves every symbol at load time and keeps them local
 * to the library, giving dlerror's text, or a fixed one when it has none, on failure.
 */
#include "dl/library.h"

#include <dlfcn.h>

namespace tavrin::dl {

void* Binder::Find(const char* symbol) const { return dlsym(handle_, symbol); }

Result<void*> Open(const std::string& name) {
  void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = dlerror();
    return MakeError(reason ? reason : "unknown error");
  }
  return handle;
}

void Close(void* handle) { dlclose(handle); }

Error Unavailable(const char* context, const std::string& name, const std::string& reason) {
  return MakeError(std::string(context) + ": " + name + " not available: " + reason);
}

}  // namespace tavrin::dl
