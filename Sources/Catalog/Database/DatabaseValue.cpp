/*
 * Renders a stored value as short text, choosing the form by the type the variant currently holds.
 */
#include "Catalog/Database/DatabaseValue.hpp"

#include <fmt/format.h>

namespace tomery::catalog {

std::string DatabaseValue::debugDescription() const {
    struct Visitor {
        std::string operator()(std::monostate) const { return "NULL"; }
        std::string operator()(std::int64_t v) const { return fmt::format("{}", v); }
        std::string operator()(double v) const { return fmt::format("{}", v); }
        // Quotes inside the text are not doubled, so it's becomes 'it's': the result is for
        // reading, not for building SQL.
        std::string operator()(const std::string& v) const { return fmt::format("'{}'", v); }
        std::string operator()(const Blob& v) const { return fmt::format("<blob {} bytes>", v.bytes.size()); }
    };
    return std::visit(Visitor{}, storage_);
}

}  // namespace tomery::catalog
