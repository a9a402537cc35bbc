/*
 * Turns the counts of a run into one line, building the parts that apply and joining them with a
 * middle dot.
 */
#include "LibraryFS/Import/ImportTally.hpp"

#include "Metadata/TextTools.hpp"

#include <algorithm>

namespace tomery::libraryfs {

namespace {

std::string counted(std::int64_t count, std::string_view one, std::string_view many) {
    return metadata::text::countText(count) + " " + std::string(count == 1 ? one : many);
}

}  // namespace

std::string ImportTally::summary(std::string_view verb) const {
    std::vector<std::string> parts;
    // "No new books" needs some other outcome to explain it; when nothing happened at all, the
    // line is the verb with a zero count.
    if (added == 0 && (formatsAdded != 0 || skipped != 0 || !failed.empty()))
        parts.emplace_back("No new books");
    else
        parts.push_back(std::string(verb) + " " + counted(added, "book", "books"));
    if (formatsAdded > 0) parts.push_back(metadata::text::countText(formatsAdded) + " new " + (formatsAdded == 1 ? "format" : "formats"));
    if (skipped > 0) parts.push_back(counted(skipped, "duplicate", "duplicates") + " skipped");
    if (!failed.empty()) {
        // Sorting a copy leaves the tally in recorded order and makes the line independent of the
        // order of failures. Five failures show the first three, then "and 2 more".
        auto lines = failed;
        std::sort(lines.begin(), lines.end());
        std::string part = metadata::text::countText(static_cast<std::int64_t>(lines.size())) + " couldn’t be added: ";
        for (std::size_t i = 0; i < std::min<std::size_t>(3, lines.size()); ++i) {
            if (i > 0) part += "; ";
            part += lines[i];
        }
        if (lines.size() > 3) part += "; and " + metadata::text::countText(static_cast<std::int64_t>(lines.size() - 3)) + " more";
        parts.push_back(std::move(part));
    }
    std::string line;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) line += " · ";
        line += parts[i];
    }
    return line;
}

}  // namespace tomery::libraryfs
