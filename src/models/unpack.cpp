#include "models/unpack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "log/log.h"
#include "models/files.h"
#include "models/zip_library.h"
#include "posix/folders.h"
#include "posix/write_all.h"

namespace tavrin::models {

namespace fs = std::filesystem;

namespace {

// The directory bit of the MS-DOS attribute byte.
constexpr zip_uint32_t kDosDirectory = 0x10;

// Whether an archive entry is a folder: its name ends with "/", or its external attributes
// say so, as the system that wrote the archive keeps them (a Unix mode in the upper 16 bits,
// or the MS-DOS attribute byte).
bool IsFolderEntry(const ZipLibrary& zip, zip_t* archive, zip_uint64_t index, const std::string& name) {
  if (!name.empty() && name.back() == '/') return true;
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip.file_get_external_attributes(archive, index, 0, &system, &attributes) != 0) return false;
  switch (system) {
    case ZIP_OPSYS_UNIX:
    case ZIP_OPSYS_OS_X:
      return S_ISDIR(static_cast<mode_t>(attributes >> 16));
    case ZIP_OPSYS_DOS:
    case ZIP_OPSYS_WINDOWS_NTFS:
    case ZIP_OPSYS_VFAT:
      return (attributes & kDosDirectory) != 0;
    default:
      return false;
  }
}

bool Stopped(const UnpackOptions& options) { return options.stop != nullptr && options.stop->load(); }

Error StoppedError() { return MakeError("unpacking stopped"); }

}  // namespace

Result<void> extractZip(const std::string& archive_path, const std::string& destination,
                        const UnpackOptions& options) {
  auto loaded = DefaultZipLibrary();
  if (!loaded) return loaded.error();
  const ZipLibrary& zip = **loaded;
  auto open_failure = [&zip](zip_error_t* error) {
    std::string message = "open archive: " + std::string(zip.error_strerror(error));
    zip.error_fini(error);
    return MakeError(message);
  };
  zip_error_t open_error;
  zip.error_init(&open_error);
  // The archive is opened here rather than by the zip library, so that programs started
  // meanwhile never inherit it ("e": close-on-exec).
  FILE* file = std::fopen(archive_path.c_str(), "rbe");
  if (file == nullptr) {
    zip.error_set(&open_error, ZIP_ER_OPEN, errno);
    return open_failure(&open_error);
  }
  zip_source_t* source = zip.source_filep_create(file, 0, -1, &open_error);
  if (source == nullptr) {
    std::fclose(file);
    return open_failure(&open_error);
  }
  zip_t* archive = zip.open_from_source(source, ZIP_RDONLY, &open_error);
  if (archive == nullptr) {
    zip.source_free(source);  // closes the file
    return open_failure(&open_error);
  }
  zip.error_fini(&open_error);
  std::unique_ptr<zip_t, void (*)(zip_t*)> archive_guard(archive, zip.discard);

  const std::string prefix = fs::path(destination).lexically_normal().string() + "/";
  std::vector<char> buffer(64 * 1024);
  zip_int64_t count = zip.get_num_entries(archive, 0);
  for (zip_int64_t index = 0; index < count; ++index) {
    const char* raw_name = zip.get_name(archive, static_cast<zip_uint64_t>(index), 0);
    if (raw_name == nullptr) return MakeError("read archive: " + std::string(zip.archive_strerror(archive)));
    std::string name = raw_name;
    if (options.before_entry) options.before_entry(name);
    if (Stopped(options)) return StoppedError();
    fs::path target = (fs::path(destination) / name).lexically_normal();
    std::string target_text = target.string();
    // Names that would land outside the destination are never written.
    if (!(target_text + "/").starts_with(prefix)) continue;

    // A folder that cannot be made shows up as the failure to create a file in it.
    if (IsFolderEntry(zip, archive, static_cast<zip_uint64_t>(index), name)) {
      (void)posix::MakeFolders(target_text);
      continue;
    }
    (void)posix::MakeFolders(target.parent_path().string());
    int fd = ::open(target_text.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return MakeError(SystemError("create " + log::Quote(target_text), errno));
    zip_file_t* entry = zip.file_open_index(archive, static_cast<zip_uint64_t>(index), 0);
    if (entry == nullptr) {
      std::string message = "open " + log::Quote(name) + " in archive: " + zip.archive_strerror(archive);
      ::close(fd);
      return MakeError(message);
    }
    std::optional<Error> failure;
    for (;;) {
      // A large entry takes a while: the stop is looked at between its pieces too.
      if (Stopped(options)) {
        failure = StoppedError();
        break;
      }
      zip_int64_t read = zip.file_read(entry, buffer.data(), buffer.size());
      if (read < 0) {
        failure = MakeError("read " + log::Quote(name) + " from archive: " + zip.file_strerror(entry));
        break;
      }
      if (read == 0) break;
      if (!posix::WriteAll(fd, std::string_view(buffer.data(), static_cast<size_t>(read)))) {
        failure = MakeError(SystemError("write " + log::Quote(target_text), errno));
        break;
      }
    }
    // Both are closed whatever happened; a damaged entry shows up when it is closed.
    int entry_closed = zip.file_close(entry);
    int file_closed = ::close(fd);
    int close_errno = errno;
    if (failure) return *failure;
    if (entry_closed != 0) {
      zip_error_t error;
      zip.error_init_with_code(&error, entry_closed);
      std::string message = "read " + log::Quote(name) + " from archive: " + zip.error_strerror(&error);
      zip.error_fini(&error);
      return MakeError(message);
    }
    if (file_closed != 0) return MakeError(SystemError("close " + log::Quote(target_text), close_errno));
  }
  return {};
}

}  // namespace tavrin::models
