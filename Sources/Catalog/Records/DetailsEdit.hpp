#pragma once
// One change of book details, for one book or many. Each optional field has three meanings: absent leaves the
// stored value alone, present but empty clears it (stores no value), present with a value sets it.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tomery::catalog {

struct DetailsEdit {
    std::optional<std::string> title;                          // no clear: a blank title is ignored
    std::optional<std::vector<std::string>> authors;           // an empty list sets no authors
    std::optional<std::optional<std::string>> authorSortName;  // the first author's sort name as the user writes it
    std::optional<std::optional<std::string>> series;
    std::optional<std::optional<double>> seriesIndex;
    std::optional<std::optional<std::string>> publisher;
    std::optional<std::optional<std::string>> published;
    std::optional<std::optional<std::string>> language;
    std::optional<std::optional<std::string>> isbn;
    std::optional<std::optional<std::string>> summary;
    std::optional<std::vector<std::string>> tags;  // the complete new list; an empty list removes every tag
    std::vector<std::string> addTags;
    std::vector<std::string> removeTags;

    bool operator==(const DetailsEdit&) const = default;

    // The automatic sort name of an author: "Jane Mary Doe" gives "Doe, Jane Mary".
    static std::string defaultSortName(std::string_view authorName);
};

// Each entry split at ",", the names trimmed, empty ones dropped; of names equal when lower-cased only the first
// stays, with its own letters and in its own place.
std::vector<std::string> normalizedTags(const std::vector<std::string>& entries);

}  // namespace tomery::catalog

template <>
struct std::hash<tomery::catalog::DetailsEdit> {
    std::size_t operator()(const tomery::catalog::DetailsEdit& edit) const noexcept;
};
