#pragma once
// Which book of the library, if any, a title of the Amazon account is. Built once per sync run from the library's
// books, then only read (share it between threads freely). It never guesses: by ASIN when a book carries the
// title's, else by the library's title and author keys (`BookIdentity`), and only when exactly one book fits;
// more than one gives `ambiguous` without a book. Samples are never matched.
#include "Catalog/Records/AmazonMatch.hpp"
#include "Catalog/Records/AmazonSyncValues.hpp"
#include "ReadingSync/AmazonReader.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tomery::readingsync {

class AmazonMatcher {
public:
    struct Match {
        std::optional<std::int64_t> bookID;  // only with `asin` and `titleAuthor`
        catalog::AmazonMatch how = catalog::AmazonMatch::none;
        bool operator==(const Match&) const = default;
    };

    explicit AmazonMatcher(const std::vector<catalog::AmazonCandidate>& candidates);

    Match match(const AmazonLibraryItem& item) const;
    // The books whose title key is the title's and whose author key is `authorKey`, in candidate order.
    std::vector<std::int64_t> books(const std::string& title, const std::string& authorKey) const;

private:
    // One book under its title key, with its author key as a place in `authorKeys_` (none when it has no key).
    struct TitleEntry {
        std::int64_t id;
        std::optional<std::size_t> author;
    };

    std::unordered_map<std::string, std::vector<std::int64_t>> byASIN_;  // upper-cased ASIN
    std::unordered_map<std::string, std::vector<TitleEntry>> byTitle_;
    std::vector<std::string> authorKeys_;  // each author key of the candidates once
};

}  // namespace tomery::readingsync
