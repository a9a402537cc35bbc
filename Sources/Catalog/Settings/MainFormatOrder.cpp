/*
 * Ranks format names best first, with azw3First only swapping the leading two; the views point at
 * string literals, so they outlive the returned vector.
 */
#include "Catalog/Settings/MainFormatOrder.hpp"

namespace tomery::catalog {

std::vector<std::string_view> ranking(MainFormatOrder order) {
    if (order == MainFormatOrder::azw3First) return {"azw3", "epub", "mobi", "azw", "pdf", "txt"};
    return {"epub", "azw3", "mobi", "azw", "pdf", "txt"};
}

std::optional<std::vector<std::string_view>> rankingIfOrdered(MainFormatOrder order) {
    if (order == MainFormatOrder::firstAdded) return std::nullopt;
    return ranking(order);
}

}  // namespace tomery::catalog
