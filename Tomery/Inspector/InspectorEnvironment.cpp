/*
 * Offers an editing context only when the engine, its editor and both executors are present.
 */
#include "InspectorEnvironment.hpp"

namespace tomery::app {

std::optional<BookEditing::Context> InspectorEnvironment::editing() const {
    if (!engine || !engine->editor() || !workers || !gui) return std::nullopt;
    return BookEditing::Context{engine->editor(), workers, gui};
}

}  // namespace tomery::app
