/*
 * Keeps a text note on disk for a batch of paths, from begin() until end() removes it. A note is a
 * header line, one "file" line per path and a closing "end" line; pending() takes paths only when
 * the first and last lines are both there, so a note cut short names no files. No state is held in
 * memory: the folder of notes is all there is.
 */
#include "LibraryFS/Import/ImportJournal.hpp"

#include "LibraryFS/Files/JournalText.hpp"
#include "Metadata/FileBytes.hpp"
#include "Metadata/SafeWrite.hpp"
#include "Metadata/TextTools.hpp"

#include <algorithm>

namespace tomery::libraryfs {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view header = "tomery import 1";
constexpr std::string_view noteExtension = ".note";
constexpr std::size_t maximumNoteBytes = std::size_t{64} << 20;

}  // namespace

std::expected<fs::path, std::error_code> ImportJournal::begin(const fs::path& folder,
                                                              const std::vector<std::string>& paths) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(ec);
    std::string text = std::string(header) + "\n";
    // The escaped path must read back as one word: pending() drops a line that doesn't split into
    // exactly two.
    for (const auto& path : paths) text += "file " + journaltext::escaped(path) + "\n";
    text += "end\n";
    const fs::path note = folder / (metadata::text::randomUUID() + std::string(noteExtension));
    if (auto error = metadata::SafeWrite::replace(note, text, 0600)) return std::unexpected(error);
    return note;
}

void ImportJournal::end(const fs::path& note) {
    std::error_code ignored;
    fs::remove(note, ignored);
}

std::vector<ImportJournal::Entry> ImportJournal::pending(const fs::path& folder) {
    std::vector<Entry> entries;
    std::error_code ec;
    // A missing folder gives no entries; an error part way ends the listing with the notes found
    // so far.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        if (name.starts_with(".") || !name.ends_with(noteExtension)) continue;
        Entry entry{it->path(), {}};
        const auto bytes = metadata::FileBytes::whole(it->path(), maximumNoteBytes);
        const auto lines = bytes ? journaltext::lines(*bytes) : std::nullopt;
        if (lines && !lines->empty() && lines->front() == header && lines->back() == "end") {
            for (std::size_t i = 1; i + 1 < lines->size(); ++i) {
                const auto words = journaltext::words((*lines)[i]);
                if (words && words->size() == 2 && words->front() == "file") entry.paths.push_back(words->back());
            }
        }
        // A note that fails the checks is still listed, with no paths, so the caller can drop it
        // too.
        entries.push_back(std::move(entry));
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.note < b.note; });
    return entries;
}

}  // namespace tomery::libraryfs
