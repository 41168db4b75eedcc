// Answering with a file's content: its content type and the byte ranges a request asks
// for. Used by the static-file rules (static_files.h); plain C++.
//
// Thread rules: may be called from any thread.
#pragma once

#include <string_view>

#include "server/http.h"

namespace tavrin::server {

// Answers `content`, the file `name`, with its content type, honouring the request's
// "Range" header (a single range, several as multipart/byteranges, or 416).
void ServeContent(const Request& request, Response& response, std::string_view name, std::string_view content);

}  // namespace tavrin::server
