// The HTTP transfer of a model archive into the download's temporary file.
//
// Only the final reply counts (interim replies and followed redirects, at most 10, are
// passed over); any final status but 200 fails the transfer with "HTTP <code>" before
// anything is written. The record's `total` gets the declared length and its `downloaded`
// counts the bytes as they arrive. A cancel stops the transfer within about a second.
//
// Thread rules: one transfer per record, on the download's thread; the record may be
// cancelled and read from any thread meanwhile.
#pragma once

#include <string>

#include "models/download.h"
#include "result/result.h"

namespace tavrin::models {

// Fetches the address into the record's temporary file (made when the archive's reply
// arrives; the caller removes it). On success the file is complete and closed. Fails with
// "download cancelled" after a cancel, "HTTP <code>", a file error, "Get <url>: <why>", or
// "download: libcurl.so.4 not available: <why>".
Result<void> fetchArchive(const std::string& url, download& record);

}  // namespace tavrin::models
