#pragma once
// Which of a book's files goes to a Kindle by e-mail, or why none can.
#include "LibraryFS/Engine/KindleEmailSending.hpp"

#include <array>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tomery::sendtokindle {

using libraryfs::KindleCandidate;

namespace KindleFormats {

// What Amazon takes by e-mail, most preferred first.
inline constexpr std::array<std::string_view, 6> accepted = {"epub", "pdf", "rtf", "txt", "html", "htm"};
// What Amazon no longer takes by e-mail.
bool isRetired(std::string_view format);

// The file to mail, or the reason the book can't be mailed (a fragment without subject or full stop).
struct Choice {
    std::variant<KindleCandidate, std::string> value;

    static Choice send(KindleCandidate file) { return {std::move(file)}; }
    static Choice refuse(std::string reason) { return {std::move(reason)}; }
    const KindleCandidate* file() const { return std::get_if<KindleCandidate>(&value); }
    const std::string* reason() const { return std::get_if<std::string>(&value); }
    bool operator==(const Choice&) const = default;
};

// From one book's existing files, in the book's order: the most preferred accepted format that fits the size
// limit (equal formats keep their order).
Choice choose(const std::vector<KindleCandidate>& candidates);
// The reason for a book none of whose files has an accepted format.
std::string onlyReason(const std::set<std::string>& formats);

}  // namespace KindleFormats

}  // namespace tomery::sendtokindle
