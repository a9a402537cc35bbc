/*
 * Indexes the library's books by ASIN and by title key, then looks account titles up in those
 * indexes. The constructor fills both and nothing changes them afterwards. A match tries the ASIN
 * first, and title with author only when no book carries that ASIN.
 */
#include "ReadingSync/AmazonMatcher.hpp"

#include "Catalog/Records/BookIdentity.hpp"
#include "Metadata/TextTools.hpp"

namespace tomery::readingsync {

using catalog::AmazonMatch;
using catalog::BookIdentity;

AmazonMatcher::AmazonMatcher(const std::vector<catalog::AmazonCandidate>& candidates) {
    // A library holds many books by one author: each author text is keyed once.
    std::unordered_map<std::string, std::optional<std::size_t>> authors;
    byASIN_.reserve(candidates.size());
    byTitle_.reserve(candidates.size());
    for (const auto& candidate : candidates) {
        if (candidate.asin) {
            auto asin = metadata::text::toUpper(*candidate.asin);
            if (!asin.empty()) byASIN_[std::move(asin)].push_back(candidate.id);
        }
        auto key = BookIdentity::titleKey(candidate.title);
        // A book without a title key can still be found by its ASIN, which is already indexed.
        if (!key) continue;
        auto author = authors.find(candidate.author);
        if (author == authors.end()) {
            // Stays empty when the author has no key, and is remembered all the same, so that text
            // isn't keyed again.
            std::optional<std::size_t> place;
            if (auto authorKey = BookIdentity::authorKey(candidate.author)) {
                // Two spellings with the same key get two places, so `books` compares the keys
                // themselves, not the places.
                place = authorKeys_.size();
                authorKeys_.push_back(std::move(*authorKey));
            }
            author = authors.emplace(candidate.author, place).first;
        }
        byTitle_[std::move(*key)].push_back({candidate.id, author->second});
    }
}

std::vector<std::int64_t> AmazonMatcher::books(const std::string& title, const std::string& authorKey) const {
    std::vector<std::int64_t> found;
    const auto key = BookIdentity::titleKey(title);
    if (!key) return found;
    const auto entries = byTitle_.find(*key);
    if (entries == byTitle_.end()) return found;
    for (const auto& [id, author] : entries->second) {
        if (author && authorKeys_[*author] == authorKey) found.push_back(id);
    }
    return found;
}

AmazonMatcher::Match AmazonMatcher::match(const AmazonLibraryItem& item) const {
    if (item.sample) return {std::nullopt, AmazonMatch::sample};
    // An ASIN hit is final: two books with the same ASIN give `ambiguous`, and the title isn't
    // tried to decide between them.
    if (const auto ids = byASIN_.find(metadata::text::toUpper(item.asin)); ids != byASIN_.end()) {
        if (ids->second.size() == 1) return {ids->second.front(), AmazonMatch::asin};
        return {std::nullopt, AmazonMatch::ambiguous};
    }
    // Only the first author counts; without a key for it there is no match by title.
    const auto authorKey =
        item.authors.empty() ? std::nullopt : BookIdentity::authorKey(item.authors.front());
    if (!authorKey) return {std::nullopt, AmazonMatch::none};
    auto found = books(item.title, *authorKey);
    // The part before the first colon is tried only when the full title finds nothing: "Dune: A
    // Novel" is then looked up as "Dune". Several hits for the full title stay ambiguous.
    if (found.empty()) {
        if (const auto colon = item.title.find(':'); colon != std::string::npos)
            found = books(item.title.substr(0, colon), *authorKey);
    }
    if (found.size() == 1) return {found.front(), AmazonMatch::titleAuthor};
    if (found.size() > 1) return {std::nullopt, AmazonMatch::ambiguous};
    return {std::nullopt, AmazonMatch::none};
}

}  // namespace tomery::readingsync
