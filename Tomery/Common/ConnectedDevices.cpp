/*
 * Replaces the whole set of ids at once, without merging, then announces it.
 */
#include "Tomery/Common/ConnectedDevices.hpp"

namespace tomery::app {

void ConnectedDevices::setIDs(std::set<std::int64_t> ids) {
    if (ids == ids_) return;
    ids_ = std::move(ids);
    emit changed();
}

}  // namespace tomery::app
