#pragma once
// ZIP archives as the converter writes them: made in memory (an EPUB container, a packed source folder), and
// their entries added with fixed dates so that the same input gives the same bytes.
#include <zip.h>

#include <expected>
#include <functional>
#include <string>

namespace flintmoor::zip_memory {

// A new archive: `fill` adds its entries to the open archive and returns false on a failure (the error is then
// the library's text for the archive). The archive's bytes.
std::expected<std::string, std::string> build(const std::function<bool(zip_t*)>& fill);

// Adds `source` (freed on failure) as the entry `name`, stored or deflated and dated 1980-01-01 00:00; `name_flags`
// tell how the name is encoded. False on a failure.
bool add_entry(zip_t* za, const std::string& name, zip_source_t* source, bool store, zip_flags_t name_flags);

}  // namespace flintmoor::zip_memory
