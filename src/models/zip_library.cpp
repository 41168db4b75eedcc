/*
 * Loads libzip at run time and binds each function the unpacking calls to its ZipLibrary field by
 * symbol name, under the "unzip" label that begins the load error. DefaultZipLibrary loads the
 * default file name.
 */
#include "models/zip_library.h"

#include "dl/library.h"

namespace tavrin::models {

Result<const ZipLibrary*> LoadZipLibrary(const std::string& name) {
  return dl::Load<ZipLibrary>("unzip", name, [](dl::Binder& bind, ZipLibrary& library) {
    bind("zip_error_init", library.error_init);
    bind("zip_error_init_with_code", library.error_init_with_code);
    bind("zip_error_set", library.error_set);
    bind("zip_error_strerror", library.error_strerror);
    bind("zip_error_fini", library.error_fini);
    bind("zip_source_filep_create", library.source_filep_create);
    bind("zip_source_free", library.source_free);
    bind("zip_open_from_source", library.open_from_source);
    bind("zip_discard", library.discard);
    // A field's name is not always its symbol's: zip_strerror fills archive_strerror, and
    // zip_fopen_index, zip_fread and zip_fclose fill file_open_index, file_read and file_close.
    bind("zip_strerror", library.archive_strerror);
    bind("zip_get_num_entries", library.get_num_entries);
    bind("zip_get_name", library.get_name);
    bind("zip_file_get_external_attributes", library.file_get_external_attributes);
    bind("zip_fopen_index", library.file_open_index);
    bind("zip_fread", library.file_read);
    bind("zip_file_strerror", library.file_strerror);
    bind("zip_fclose", library.file_close);
  });
}

Result<const ZipLibrary*> DefaultZipLibrary() { return LoadZipLibrary(kZipLibraryName); }

}  // namespace tavrin::models
