// Answering with a file's content: its content type and the byte ranges a request asks
// for. Used by the static-file rules (static_files.h); plain C++.
//
// Thread rules: may be called from any thread.
#pragma once

#include <string_view>

#include "server/http.h"

namespace tavrin::server {

// Answers `content`, the file `name`, with its content type, honouring the request's
// "Range" header: a single range, several as multipart/byteranges, or 416. A header of
// more than a few ranges, or of ranges that overlap, is ignored: the whole file goes. The
// multipart reply to a HEAD request holds filler bytes, as many as the parts would, since
// only its length is sent.
void ServeContent(const Request& request, Response& response, std::string_view name, std::string_view content);

}  // namespace tavrin::server
