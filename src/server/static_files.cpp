// Serving the browser client's files from the in-memory tree.
#include "server/static_files.h"

#include <string>
#include <string_view>

#include "path/path.h"
#include "server/byte_ranges.h"

namespace tavrin::server {

namespace {

enum class Kind { Missing, File, Folder };

Kind Lookup(const embedded::FS& tree, std::string_view name, std::string_view* content) {
  if (name == ".") return Kind::Folder;
  auto found = tree.files.find(name);
  if (found != tree.files.end()) {
    if (content != nullptr) *content = found->second;
    return Kind::File;
  }
  std::string prefix = std::string(name) + "/";
  auto after = tree.files.lower_bound(prefix);
  if (after != tree.files.end() && after->first.starts_with(prefix)) return Kind::Folder;
  return Kind::Missing;
}

// The name of a cleaned absolute path in the tree: "/" is the root ".".
std::string TreeName(std::string_view request_path) {
  std::string rooted(1, '/');
  rooted.append(request_path);
  std::string cleaned = path::Clean(rooted);
  return cleaned == "/" ? "." : cleaned.substr(1);
}

void LocalRedirect(const Request& request, Response& response, std::string location) {
  if (!request.raw_query.empty()) location += "?" + request.raw_query;
  response.status = 301;
  response.SetHeader("Location", RedirectLocation(location));
  response.body.clear();
}

}  // namespace

bool ValidTreeName(std::string_view name) {
  if (name == ".") return true;
  if (name.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t slash = name.find('/', start);
    std::string_view part = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

namespace {

// The static-file rules for `request_path`, which stands in for the request's own.
void ServeTreePath(const embedded::FS& tree, const Request& request, std::string_view request_path,
                   Response& response) {
  std::string path = request_path.starts_with("/") ? "" : "/";
  path += request_path;
  if (path.ends_with("/index.html")) {
    LocalRedirect(request, response, "./");
    return;
  }
  std::string name = TreeName(path);
  std::string_view content;
  switch (Lookup(tree, name, &content)) {
    case Kind::Missing:
      response.status = 404;
      response.SetHeader("Content-Type", "text/plain; charset=utf-8");
      response.SetHeader("X-Content-Type-Options", "nosniff");
      response.body = "404 page not found\n";
      return;
    case Kind::Folder: {
      if (!path.ends_with("/")) {
        size_t slash = path.rfind('/');
        LocalRedirect(request, response, path.substr(slash + 1) + "/");
        return;
      }
      std::string index = name == "." ? "index.html" : name + "/index.html";
      std::string_view page;
      if (Lookup(tree, index, &page) == Kind::File) {
        ServeContent(request, response, index, page);
        return;
      }
      // The tree has no folder without a start page that a path can reach; answer as a
      // missing file rather than list it.
      response.status = 404;
      response.SetHeader("Content-Type", "text/plain; charset=utf-8");
      response.body = "404 page not found\n";
      return;
    }
    case Kind::File:
      if (path.ends_with("/")) {
        size_t slash = path.find_last_not_of('/');
        size_t start = path.rfind('/', slash);
        LocalRedirect(request, response, "../" + path.substr(start + 1, slash - start));
        return;
      }
      ServeContent(request, response, name, content);
      return;
  }
}

}  // namespace

void ServeTreeFile(const embedded::FS& tree, const Request& request, Response& response) {
  ServeTreePath(tree, request, request.path, response);
}

void handleSPA(const embedded::FS& tree, const Request& request, Response& response) {
  std::string name = request.path == "/" ? "index.html" : request.path.substr(request.path.starts_with("/") ? 1 : 0);
  if (ValidTreeName(name) && Lookup(tree, name, nullptr) != Kind::Missing) {
    ServeTreeFile(tree, request, response);
    return;
  }
  // Every other path is a page of the client: it gets the start page, query kept. The
  // request is not copied for it: its headers may be large.
  ServeTreePath(tree, request, "/", response);
}

}  // namespace tavrin::server
