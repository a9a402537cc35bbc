#pragma once
// The rules the books' sort keys follow: the author order and whether a title's leading article is ignored.
// Also its text form for the "sortKeysWritten" row: "<author order> <1|0>".
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Catalog/Settings/AuthorOrder.hpp"
#include "Catalog/Settings/SettingValue.hpp"

namespace tomery::catalog {

struct SortRules {
    AuthorOrder authors = AuthorOrder::lastName;
    bool ignoresArticles = true;

    // The title sort key, the author sort key in effect and the last-name author key of one book.
    struct Keys {
        std::string sortTitle;
        std::string authorSort;
        std::string authorLastNameSort;
        bool operator==(const Keys&) const = default;
    };

    SortRules() = default;
    SortRules(AuthorOrder authors, bool ignoresArticles) : authors(authors), ignoresArticles(ignoresArticles) {}
    // From the settings' texts by key: "authorSort" exactly "asWritten" gives as written, anything else last
    // name first; "titleArticles" exactly "0" keeps articles, anything else ignores them.
    explicit SortRules(const std::unordered_map<std::string, std::string>& texts);

    bool operator==(const SortRules&) const = default;

    std::string settingText() const;
    static std::optional<SortRules> parse(std::string_view text);

    // Folds case and diacritics without a locale: Émile and EMILE both give emile. Every sort key is folded.
    static std::string fold(std::string_view text);

    // "Jane Mary Doe" gives "Doe, Jane Mary"; a name with a comma or a single word comes back unchanged.
    static std::string lastNameFirst(std::string_view name);
    // The title without a leading "the ", "a ", "an ", "el ", "la ", "los ", "las ", "un " or "una " (any letter
    // case), unless that article is the whole title.
    static std::string dropLeadingArticle(std::string_view title);

    // One book's keys under `rules`, each folded without regard to case and diacritics. `firstAuthorSortName` is the first author's own sort name, if any.
    static Keys sortKeys(std::string_view title, const std::vector<std::string_view>& authorNames,
                         std::optional<std::string_view> firstAuthorSortName, const SortRules& rules);
    // The same for any list of authors with a `name` and an optional `sortName`.
    template <class Authors>
    static Keys sortKeys(std::string_view title, const Authors& authors, const SortRules& rules) {
        std::vector<std::string_view> names;
        std::optional<std::string_view> firstSortName;
        for (const auto& author : authors) {
            if (names.empty() && author.sortName) firstSortName = std::string_view(*author.sortName);
            names.emplace_back(author.name);
        }
        return sortKeys(title, names, firstSortName, rules);
    }
};

template <>
struct SettingCodec<SortRules> {
    static std::string settingText(const SortRules& value) { return value.settingText(); }
    static std::optional<SortRules> fromSettingText(std::string_view text) { return SortRules::parse(text); }
};

}  // namespace tomery::catalog
