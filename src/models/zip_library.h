// libzip, loaded at run time by the first unpacking of a downloaded model. Linked, it would
// map the compression and crypto libraries under it (libcrypto, libz, libbz2) into every
// run of the server whether a model is ever downloaded or not. Only the seventeen functions
// the unpacking uses are looked up; the types and constants come from its header.
//
// Thread rules: LoadZipLibrary and DefaultZipLibrary may be called from any thread at
// once; a loaded library stays loaded for the life of the process, so the returned pointer
// never dangles. The functions follow libzip's own rules: one archive is used by one thread
// at a time.
#pragma once

#include <zip.h>

#include <string>

#include "result/result.h"

namespace tavrin::models {

struct ZipLibrary {
  std::string name;  // the name that was loaded
  decltype(&zip_error_init) error_init = nullptr;
  decltype(&zip_error_init_with_code) error_init_with_code = nullptr;
  decltype(&zip_error_set) error_set = nullptr;
  decltype(&zip_error_strerror) error_strerror = nullptr;
  decltype(&zip_error_fini) error_fini = nullptr;
  decltype(&zip_source_filep_create) source_filep_create = nullptr;
  decltype(&zip_source_free) source_free = nullptr;
  decltype(&zip_open_from_source) open_from_source = nullptr;
  decltype(&zip_discard) discard = nullptr;
  decltype(&zip_strerror) archive_strerror = nullptr;
  decltype(&zip_get_num_entries) get_num_entries = nullptr;
  decltype(&zip_get_name) get_name = nullptr;
  decltype(&zip_file_get_external_attributes) file_get_external_attributes = nullptr;
  decltype(&zip_fopen_index) file_open_index = nullptr;
  decltype(&zip_fread) file_read = nullptr;
  decltype(&zip_file_strerror) file_strerror = nullptr;
  decltype(&zip_fclose) file_close = nullptr;
};

// The library's file name, looked for on the system's library path.
inline constexpr const char* kZipLibraryName = "libzip.so.4";

// Loads the library of that name (a bare file name searches the system's library path).
// Loading the same name again gives the same library; a failed load is tried again next
// time. The error reads "unzip: <name> not available: <why>".
Result<const ZipLibrary*> LoadZipLibrary(const std::string& name);

// libzip.so.4 from the system's library path.
Result<const ZipLibrary*> DefaultZipLibrary();

}  // namespace tavrin::models
