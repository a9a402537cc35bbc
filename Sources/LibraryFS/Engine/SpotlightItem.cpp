/*
 * Turns a catalog entry into the item the search index keeps, and reads a book id back out of an
 * item's identifier. The constructor gathers everything at once: it formats the series through
 * seriesText() and indexText(), collects the keywords and works out the MIME type. identifier()
 * and bookIDFrom() reverse each other for ids above 0.
 */
#include "LibraryFS/Engine/SpotlightItem.hpp"

#include "LibraryFS/Covers/CoverThumbnails.hpp"
#include "LibraryFS/Engine/MimeGlobs.hpp"
#include "Metadata/TextTools.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace tomery::libraryfs {

SpotlightItem::SpotlightItem(const catalog::SpotlightEntry& entry, const std::filesystem::path& covers)
    : bookID(entry.id),
      title(entry.title),
      authors(entry.authors),
      summary(entry.summary),
      contentType(contentTypeOf(entry.path)),
      added(entry.addedAt) {
    if (entry.seriesName) series = seriesText(*entry.seriesName, entry.seriesIndex);
    // Compares exactly, so "Space" and "space" both stay, while an author who is also a tag is
    // kept once, at the tag's place.
    const auto keep = [&](const std::string& word) {
        if (!word.empty() && std::find(keywords.begin(), keywords.end(), word) == keywords.end()) keywords.push_back(word);
    };
    for (const auto& tag : entry.tags) keep(tag);
    if (entry.seriesName) keep(*entry.seriesName);
    for (const auto& author : entry.authors) keep(author);
    if (entry.hasCover) thumbnail = CoverThumbnails(covers).fileFor(entry.id);
}

std::string SpotlightItem::identifier(std::int64_t bookID) { return std::string(identifierPrefix) + std::to_string(bookID); }

std::optional<std::int64_t> SpotlightItem::bookIDFrom(std::string_view identifier) {
    if (!identifier.starts_with(identifierPrefix)) return std::nullopt;
    auto digits = identifier.substr(identifierPrefix.size());
    // from_chars takes a minus sign but not a plus sign.
    if (!digits.empty() && digits.front() == '+') {
        digits.remove_prefix(1);
        if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) return std::nullopt;
    }
    if (digits.empty()) return std::nullopt;
    std::int64_t id = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    // "12x" stops before the end, a number past 64 bits sets the error, and 0 or -5 is no book id:
    // all give none.
    if (error != std::errc() || end != digits.data() + digits.size() || id <= 0) return std::nullopt;
    return id;
}

std::string SpotlightItem::itemDescription() const {
    std::string text;
    if (!authors.empty()) {
        text = "by ";
        for (std::size_t i = 0; i < authors.size(); ++i) text += (i ? ", " : "") + authors[i];
    }
    // The line break comes only after authors: "by A, B", then "Dune, book 2" on a second line, or
    // the series text alone.
    if (series) text += (text.empty() ? "" : "\n") + *series;
    return text;
}

std::optional<std::string> SpotlightItem::seriesText(std::string_view seriesName, std::optional<double> seriesIndex) {
    const auto name = metadata::text::trim(seriesName, false);
    if (name.empty()) return std::nullopt;
    if (!seriesIndex) return std::string(name);
    return std::string(name) + ", book " + indexText(*seriesIndex);
}

std::string SpotlightItem::indexText(double index) {
    // The limit keeps the cast within range; 3.0 gives "3", while infinity and NaN fail the test
    // and go on to fmt.
    if (index == std::round(index) && std::fabs(index) < 1e9) return std::to_string(static_cast<std::int64_t>(index));
    auto text = fmt::format("{}", index);
    // The letters e, n and i spot an exponent, "nan" and "inf", which take no ".0".
    if (text.find_first_of(".eni") == std::string::npos) text += ".0";  // 1e9 reads "1000000000.0"
    return text;
}

std::string SpotlightItem::contentTypeOf(const std::filesystem::path& file) {
    auto extension = file.extension().string();
    if (!extension.empty()) extension.erase(0, 1);
    extension = metadata::text::toLower(extension);
    if (extension == "epub") return "application/epub+zip";
    return MimeGlobs::system().typeOf(extension).value_or(std::string(genericType));
}

}  // namespace tomery::libraryfs
