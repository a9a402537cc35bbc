/*
 * Turns a refusal into its sentence, with the name in curly quotes; a kind outside both cases
 * gives an empty string.
 */
#include "Catalog/Stores/SeriesFollowError.hpp"

namespace tomery::catalog {

std::string SeriesFollowError::description() const {
    switch (kind) {
    case Kind::noSuchSeries:
        return "No book in the library is in a series called \u201C" + name + "\u201D.";
    case Kind::notFollowed:
        return "\u201C" + name + "\u201D isn't followed.";
    }
    return {};
}

}  // namespace tomery::catalog
