#pragma once
// One author of a book: the name to show and, when the file gives one, the name to sort by.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tomery::metadata {

struct BookAuthor {
    std::string name;
    std::optional<std::string> sortName;

    BookAuthor() = default;
    BookAuthor(std::string name, std::optional<std::string> sortName = std::nullopt)
        : name(std::move(name)), sortName(std::move(sortName)) {}

    // Equal as Unicode text (canonically equivalent names are equal).
    friend bool operator==(const BookAuthor& a, const BookAuthor& b);
    std::size_t hash() const;

    // {"name": ..., "sortName": ...}; "sortName" only when present.
    nlohmann::ordered_json toJSON() const;
    // Fails (with a message) when "name" is missing or a value has the wrong type.
    static std::expected<BookAuthor, std::string> fromJSON(const nlohmann::json& json);
    static std::expected<BookAuthor, std::string> fromJSON(const nlohmann::ordered_json& json);
};

void to_json(nlohmann::json& json, const BookAuthor& author);
void to_json(nlohmann::ordered_json& json, const BookAuthor& author);

}  // namespace tomery::metadata

template <>
struct std::hash<tomery::metadata::BookAuthor> {
    std::size_t operator()(const tomery::metadata::BookAuthor& author) const noexcept { return author.hash(); }
};
