// The browser client from the in-memory tree: the catch-all route, with its fallback to the
// start page for every path that names no file. Plain C++, free of the HTTP transport.
//
// Thread rules: every function may be called from any thread; the tree is read-only.
#pragma once

#include <string>
#include <string_view>

#include "embedded/embedded.h"
#include "server/http.h"

namespace tavrin::server {

// The catch-all handler: serves the file the path names, or the start page.
void handleSPA(const embedded::FS& tree, const Request& request, Response& response);

// The static-file rules over the tree for the request's path as it stands: index
// redirects, folder redirects, content types and byte ranges.
void ServeTreeFile(const embedded::FS& tree, const Request& request, Response& response);

// Whether `name` is a valid tree name: not empty (except "." for the root), no leading or
// trailing "/", no empty, "." or ".." element.
bool ValidTreeName(std::string_view name);

// The content type of a name's extension from the built-in table, or empty.
std::string ContentTypeByExtension(std::string_view name);

// The content type found from the first 512 bytes of the data.
std::string SniffContentType(std::string_view data);

}  // namespace tavrin::server
