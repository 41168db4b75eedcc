// Lexical file-path helpers (slash-separated, nothing is looked up on disk).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace tavrin::path {

// The shortest lexical form: doubled slashes, "." elements and ".." elements that follow a
// name are removed, no trailing slash; "." for an empty result.
std::string Clean(std::string_view path);

// The non-empty parts joined with "/" and cleaned; empty when every part is empty.
std::string Join(std::initializer_list<std::string_view> parts);

// The last element, trailing slashes ignored; "." for an empty path, "/" for the root.
std::string Base(std::string_view path);

}  // namespace tavrin::path
