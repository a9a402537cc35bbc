/*
 * Turns the outcome of planning a Kindle send into counts and into text for people. A plan keeps
 * its books grouped by message and its refusals apart, and the helpers here flatten or count them.
 * An error describes itself by passing the call on to whichever value it holds.
 */
#include "LibraryFS/Engine/KindleEmailSending.hpp"

#include "Metadata/TextTools.hpp"

namespace tomery::libraryfs {

KindleCandidate::KindleCandidate(std::filesystem::path url, std::string_view format, std::int64_t size)
    : url(std::move(url)), format(metadata::text::toLower(format)), size(size) {}

std::string KindleEmailSending::Refusal::line() const { return "“" + title + "” " + reason; }

std::vector<KindleEmailSending::Chosen> KindleEmailSending::Plan::allChosen() const {
    std::vector<Chosen> all;
    for (const auto& message : messages) all.insert(all.end(), message.begin(), message.end());
    return all;
}

// Refused books count too: messages of 3 and 2 books with 1 refusal give 6, while `allChosen`
// gives 5.
std::size_t KindleEmailSending::Plan::bookCount() const {
    std::size_t count = refused.size();
    for (const auto& message : messages) count += message.size();
    return count;
}

std::string KindleEmailSending::Failure::description() const {
    switch (kind) {
    case Kind::tooMany:
        return std::to_string(count) + " books is more than " + std::to_string(maxBooks) + " at once";
    case Kind::noAddress:
        return "No Kindle address yet: set kindleEmail (Settings › Devices › Send to Kindle by Email)";
    case Kind::noBooks:
        return "No books to send";
    case Kind::nothingToRetry:
        return "Nothing in that job failed to reach the mail server";
    }
    return {};
}

std::string KindleEmailSending::Error::description() const {
    if (const auto* f = std::get_if<Failure>(&value)) return f->description();
    if (const auto* e = std::get_if<catalog::DatabaseError>(&value)) return e->description();
    // Only the string is left once both `get_if` calls gave null; a further alternative needs its
    // own test above, or `std::get` throws.
    return std::get<std::string>(value);
}

bool KindleEmailSending::isSendJob(std::string_view title) {
    return title.starts_with("Sending ") && title.ends_with(" to Kindle");
}

}  // namespace tomery::libraryfs
