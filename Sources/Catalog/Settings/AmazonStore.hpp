#pragma once
// The Amazon store whose web reader the reading sync uses, stored by its domain suffix.
#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "Catalog/Settings/SettingEnum.hpp"

namespace tomery::catalog {

enum class AmazonStore { com, couk, de, fr, it, es, cojp, ca, comau, in, combr, commx, nl };

template <>
struct SettingEnum<AmazonStore> {
    static constexpr std::array<std::pair<AmazonStore, std::string_view>, 13> cases{{
        {AmazonStore::com, "com"},
        {AmazonStore::couk, "co.uk"},
        {AmazonStore::de, "de"},
        {AmazonStore::fr, "fr"},
        {AmazonStore::it, "it"},
        {AmazonStore::es, "es"},
        {AmazonStore::cojp, "co.jp"},
        {AmazonStore::ca, "ca"},
        {AmazonStore::comau, "com.au"},
        {AmazonStore::in, "in"},
        {AmazonStore::combr, "com.br"},
        {AmazonStore::commx, "com.mx"},
        {AmazonStore::nl, "nl"},
    }};
};

// The country, then the store's web domain in parentheses: "United Kingdom (amazon.co.uk)".
std::string title(AmazonStore store);
// The store's web reader: "https://read.amazon.co.uk/".
std::string readerURL(AmazonStore store);

}  // namespace tomery::catalog
