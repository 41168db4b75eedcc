// The browser client's built files, compiled into the program.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "result/result.h"

namespace tavrin::embedded {

// A read-only in-memory file tree: file names ("index.html", "assets/index-x.js") to
// their bytes. Folders are implied by the names.
struct FS {
  std::map<std::string, std::string_view, std::less<>> files;
};

// The client tree rooted at its "dist" folder.
Result<const FS*> DistFS();

}  // namespace tavrin::embedded
