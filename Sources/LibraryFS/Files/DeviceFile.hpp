#pragma once
// One book file a device driver found on a device, with the reading progress the device keeps for it: the very
// record the device store takes (`path` relative to the device's root, or the file's name alone when the file lies
// outside it; `fraction` 0 to 1; `lastReadAt` in seconds since 1970; `fromStore` for the device's store folder).
#include "Catalog/Records/FoundBook.hpp"

namespace tomery::libraryfs {

using DeviceFile = catalog::FoundBook;

}  // namespace tomery::libraryfs
