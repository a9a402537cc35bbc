/*
 * Builds the display title and web reader address of a store. Both take the domain suffix from the
 * raw value in the header's table, while the country name comes from the switch here, so a new
 * store needs an entry in each.
 */
#include "Catalog/Settings/AmazonStore.hpp"

namespace tomery::catalog {

namespace {

std::string_view country(AmazonStore store) {
    switch (store) {
        case AmazonStore::com: return "United States";
        case AmazonStore::couk: return "United Kingdom";
        case AmazonStore::de: return "Germany";
        case AmazonStore::fr: return "France";
        case AmazonStore::it: return "Italy";
        case AmazonStore::es: return "Spain";
        case AmazonStore::cojp: return "Japan";
        case AmazonStore::ca: return "Canada";
        case AmazonStore::comau: return "Australia";
        case AmazonStore::in: return "India";
        case AmazonStore::combr: return "Brazil";
        case AmazonStore::commx: return "Mexico";
        case AmazonStore::nl: return "Netherlands";
    }
    // Reached only by a value that matches no case; the country is then empty.
    return {};
}

}  // namespace

std::string title(AmazonStore store) {
    return std::string(country(store)) + " (amazon." + std::string(rawValue(store)) + ")";
}

std::string readerURL(AmazonStore store) { return "https://read.amazon." + std::string(rawValue(store)) + "/"; }

}  // namespace tomery::catalog
