/*
 * Cleans up tag lists typed by the user, derives an author's automatic sort name through the sort
 * rules, and hashes a whole edit. The lists inside an edit are folded to one number each by the
 * listHash overloads before they join the other fields.
 */
#include "Catalog/Records/DetailsEdit.hpp"

#include "Catalog/Records/HashCombine.hpp"
#include "Catalog/Settings/SortRules.hpp"
#include "Metadata/TextTools.hpp"

#include <unordered_set>

namespace tomery::catalog {

std::string DetailsEdit::defaultSortName(std::string_view authorName) { return SortRules::lastNameFirst(authorName); }

std::vector<std::string> normalizedTags(const std::vector<std::string>& entries) {
    std::vector<std::string> tags;
    // Shared by all entries, so a repeat is dropped across entries too: "Sci-Fi, sci-fi" and "
    // ,Art" give Sci-Fi and Art.
    std::unordered_set<std::string> seen;
    for (const auto& entry : entries) {
        std::string_view rest = entry;
        while (true) {
            const auto comma = rest.find(',');
            // With no comma left, the length is npos and substr takes the whole remainder; the
            // last piece is therefore handled before the loop breaks.
            const auto tag = metadata::text::trim(rest.substr(0, comma));
            if (!tag.empty() && seen.insert(metadata::text::toLower(tag)).second) tags.emplace_back(tag);
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return tags;
}

}  // namespace tomery::catalog

namespace {

std::size_t listHash(const std::vector<std::string>& list) {
    tomery::catalog::detail::HashCombine h;
    h.add(list.size());
    for (const auto& item : list) h.add(item);
    return h.value();
}

std::size_t listHash(const std::optional<std::vector<std::string>>& list) {
    tomery::catalog::detail::HashCombine h;
    // Presence goes in first because an absent list and an empty one are different edits.
    h.add(list.has_value());
    if (list) h.add(listHash(*list));
    return h.value();
}

}  // namespace

std::size_t std::hash<tomery::catalog::DetailsEdit>::operator()(const tomery::catalog::DetailsEdit& e) const noexcept {
    return tomery::catalog::detail::HashCombine()
        .add(e.title)
        .add(listHash(e.authors))
        .add(e.authorSortName)
        .add(e.series)
        .add(e.seriesIndex)
        .add(e.publisher)
        .add(e.published)
        .add(e.language)
        .add(e.isbn)
        .add(e.summary)
        .add(listHash(e.tags))
        .add(listHash(e.addTags))
        .add(listHash(e.removeTags))
        .value();
}
