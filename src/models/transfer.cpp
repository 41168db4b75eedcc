#include "models/transfer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <optional>

#include "log/log.h"
#include "models/curl_library.h"
#include "models/files.h"
#include "posix/write_all.h"

namespace tavrin::models {

namespace {

// The byte sink through which the archive's bytes are counted.
struct progressWriter {
  download* dl;
  size_t Write(size_t length) {
    dl->downloaded.fetch_add(static_cast<int64_t>(length));
    return length;
  }
};

// One HTTP transfer into a temporary file.
//
// Only the final reply counts: libcurl hands over the headers of every reply it reads, the
// interim ones (1xx) and the redirects it follows among them, but only the final reply's
// body. So a reply is taken as final when its headers end with a status that nothing
// follows, when its body begins, or when the transfer is over.
struct Transfer {
  const CurlLibrary* library = nullptr;
  CURL* curl = nullptr;
  download* dl = nullptr;
  progressWriter progress{nullptr};
  int fd = -1;
  std::string path;       // the temporary file's, once it is made
  long status = 0;        // the final reply's status, once it is known
  bool refused = false;   // the status was not 200; the body is not wanted
  std::optional<Error> file_error;

  ~Transfer() {
    if (fd >= 0) ::close(fd);
  }

  long ResponseCode() const {
    long code = 0;
    library->easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }

  // An interim reply or a redirect: another reply may come after it.
  static bool MayBeFollowed(long code) { return code < 200 || (code >= 300 && code < 400); }

  // The final reply has arrived: decide about its body and prepare its file.
  bool OnFinalReply(long code) {
    status = code;
    if (code != 200) {
      refused = true;
      return false;
    }
    curl_off_t length = -1;
    if (library->easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length < 0) length = -1;
    dl->total.store(static_cast<int64_t>(length));
    return OpenTemporaryFile();
  }

  bool OpenTemporaryFile() {
    if (fd >= 0) return true;
    Result<int> made = dl->createTemporaryFile();
    if (!made) {
      file_error = made.error();
      return false;
    }
    fd = *made;
    path = dl->temporaryFile();
    return true;
  }

  // A failure inside a callback (memory running out) must not cross libcurl's own frames:
  // it ends the transfer here and is thrown again once libcurl has returned.
  std::exception_ptr failure;

  template <class Callback>
  static size_t Guarded(void* self_pointer, Callback callback) noexcept {
    auto* self = static_cast<Transfer*>(self_pointer);
    try {
      return callback(*self);
    } catch (...) {
      self->failure = std::current_exception();
      return 0;
    }
  }

  static size_t OnHeader(char* data, size_t size, size_t count, void* self_pointer) {
    return Guarded(self_pointer, [&](Transfer& self) { return self.Header(data, size * count); });
  }

  static size_t OnBody(char* data, size_t size, size_t count, void* self_pointer) {
    return Guarded(self_pointer, [&](Transfer& self) { return self.Body(data, size * count); });
  }

  size_t Header(const char* data, size_t length) {
    bool end_of_headers = (length == 2 && data[0] == '\r' && data[1] == '\n') || (length == 1 && data[0] == '\n');
    if (!end_of_headers || status != 0) return length;
    long code = ResponseCode();
    if (!MayBeFollowed(code) && !OnFinalReply(code)) return 0;
    return length;
  }

  size_t Body(const char* data, size_t length) {
    if (dl->cancelled.load()) return 0;
    // A body of a redirect that is not followed (no Location, or 304 and the like) is the
    // final reply's too.
    if (status == 0 && !OnFinalReply(ResponseCode())) return 0;
    if (refused) return 0;
    progress.Write(length);
    if (!posix::WriteAll(fd, std::string_view(data, length))) {
      file_error = MakeError(SystemError("write " + path, errno));
      return 0;
    }
    return length;
  }

  static int OnProgress(void* self_pointer, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* self = static_cast<Transfer*>(self_pointer);
    return self->dl->cancelled.load() ? 1 : 0;
  }

  // The connections are made here so that programs started meanwhile never inherit them.
  static curl_socket_t OnOpenSocket(void*, curlsocktype, curl_sockaddr* address) {
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  }
};

}  // namespace

Result<void> fetchArchive(const std::string& url, download& record) {
  auto loaded = DefaultCurlLibrary();
  if (!loaded) return loaded.error();
  const CurlLibrary& http = **loaded;
  CURL* curl = http.easy_init();
  if (curl == nullptr) return MakeError("create HTTP request: out of memory");
  std::unique_ptr<CURL, void (*)(CURL*)> curl_guard(curl, http.easy_cleanup);

  Transfer transfer;
  transfer.library = &http;
  transfer.curl = curl;
  transfer.dl = &record;
  transfer.progress.dl = &record;
  char error_text[CURL_ERROR_SIZE] = {0};
  http.easy_setopt(curl, CURLOPT_URL, url.c_str());
  http.easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  http.easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  http.easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  http.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  http.easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  http.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  http.easy_setopt(curl, CURLOPT_USERAGENT, "tavrin");
  http.easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  http.easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  http.easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  http.easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
  http.easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  http.easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Transfer::OnProgress);
  http.easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  http.easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  http.easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, &Transfer::OnOpenSocket);

  CURLcode code = http.easy_perform(curl);
  if (record.cancelled.load()) return Cancelled();
  if (transfer.failure) std::rethrow_exception(transfer.failure);
  if (transfer.refused) return MakeError("HTTP " + std::to_string(transfer.status));
  if (transfer.file_error) return *transfer.file_error;
  if (code != CURLE_OK) {
    std::string reason = error_text[0] != '\0' ? error_text : http.easy_strerror(code);
    while (!reason.empty() && reason.back() == '\n') reason.pop_back();
    return MakeError("Get " + log::Quote(url) + ": " + reason);
  }
  // A final reply without a body (a 304, say) is only known now.
  if (transfer.status == 0 && !transfer.OnFinalReply(transfer.ResponseCode())) {
    if (transfer.refused) return MakeError("HTTP " + std::to_string(transfer.status));
    return *transfer.file_error;
  }
  // The temporary file is complete; a close error is ignored, as a damaged archive
  // fails the extraction anyway.
  ::close(transfer.fd);
  transfer.fd = -1;
  return {};
}

}  // namespace tavrin::models
