/*
 * Writes a move plan as lines of space-separated words between a header and an end line, and reads
 * it back. Loading tells a missing file (an empty optional) from one that can't be used (an error
 * text), and a single line it doesn't know rejects the whole plan, so a caller never gets part of
 * one.
 */
#include "LibraryFS/Files/MovePlan.hpp"

#include "LibraryFS/Files/JournalText.hpp"
#include "Metadata/FileBytes.hpp"
#include "Metadata/SafeWrite.hpp"

#include <fmt/format.h>

#include <charconv>

namespace tomery::libraryfs {

namespace fs = std::filesystem;
using journaltext::escaped;

namespace {

constexpr std::string_view header = "tomery move plan 1";

}  // namespace

std::error_code MovePlan::save(const fs::path& file) const {
    std::string text = std::string(header) + "\n";
    text += "root " + escaped(oldRoot) + "\n";
    for (const auto& [key, value] : settings) text += "set " + escaped(key) + " " + escaped(value) + "\n";
    for (const auto& book : books) {
        // The paths are written in list order and read back in the same order, which keeps the
        // main file first.
        text += "book " + std::to_string(book.id);
        for (const auto& path : book.paths) text += " " + escaped(path);
        text += "\n";
    }
    text += "end\n";
    return metadata::SafeWrite::replace(file, text, 0600);
}

std::expected<std::optional<MovePlan>, std::string> MovePlan::load(const fs::path& file) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(file, ec))) return std::optional<MovePlan>{};
    const auto bytes = metadata::FileBytes::whole(file, maximumBytes);
    if (!bytes) return std::unexpected(fmt::format("{} can't be read", file.string()));
    const auto broken = [&](std::string_view why) {
        return std::unexpected(fmt::format("{} isn't a move plan: {}", file.string(), why));
    };
    const auto lines = journaltext::lines(*bytes);
    if (!lines) return broken("its last line is cut off");
    if (lines->empty() || lines->front() != header) return broken("unknown header");
    // The end line is written last, so a plan without it isn't whole.
    if (lines->size() < 2 || lines->back() != "end") return broken("no end");

    MovePlan plan;
    // Skips the header at index 0 and the end line: of four lines, only indexes 1 and 2 are read.
    for (std::size_t i = 1; i + 1 < lines->size(); ++i) {
        const auto words = journaltext::words((*lines)[i]);
        if (!words) return broken("a bad escape");
        const auto& w = *words;
        if (w[0] == "root" && w.size() == 2) {
            plan.oldRoot = w[1];
        } else if (w[0] == "set" && w.size() == 3) {
            plan.settings[w[1]] = w[2];
        } else if (w[0] == "book" && w.size() >= 2) {
            Book book;
            const auto& id = w[1];
            // The number must take up the whole word: for "12x" parsing stops at the "x", short of
            // the end, and the plan is refused.
            if (std::from_chars(id.data(), id.data() + id.size(), book.id).ptr != id.data() + id.size())
                return broken("a bad book id");
            // Drops the word "book" and the id. A book line without paths is valid and gives an
            // empty list.
            book.paths.assign(w.begin() + 2, w.end());
            plan.books.push_back(std::move(book));
        } else {
            return broken(fmt::format("line {}", i + 1));
        }
    }
    return std::optional<MovePlan>{std::move(plan)};
}

}  // namespace tomery::libraryfs
