#pragma once
// An in-memory picture of the books a library holds, for deciding whether an offered book is new, the very same
// file as a known book, or another copy of a known work. Built at the start of an import run, kept current by the
// run, never stored. A value used by one task at a time.
#include "Catalog/Records/HashCombine.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace tomery::catalog {

class DuplicateIndex {
public:
    // One known book. `id` is the catalog id, or a provisional id below 1 for a book planned but not yet stored.
    struct Known {
        std::int64_t id = 0;
        std::string title;     // for naming the book; not matched on
        std::string mainPath;  // empty while the book is only planned
        std::set<std::string> formats;

        bool operator==(const Known&) const = default;
    };

    struct OfferedFile {
        std::string format;
        std::optional<std::string> hash;  // absent when the file was not hashed

        bool operator==(const OfferedFile&) const = default;
    };

    // A book described for matching: an offer, or a known book as it is added.
    struct Candidate {
        std::optional<std::string> title;
        std::optional<std::string> author;  // several authors joined by " & "
        std::optional<std::string> language;
        std::optional<std::string> isbn;
        bool titleIsReal = false;  // false when the title must not be matched on
        std::vector<OfferedFile> files;

        bool operator==(const Candidate&) const = default;
    };

    enum class Reason : std::int64_t { sameFile = 0, sameTitleAndAuthor = 1, sameISBNAndTitle = 2 };
    static std::optional<Reason> reasonFromCode(std::int64_t code);

    // The offer is a known book; `missing` holds the offered formats the book lacks.
    struct Existing {
        Known book;
        Reason reason = Reason::sameFile;
        std::vector<std::string> missing;

        bool operator==(const Existing&) const = default;
    };

    // New (no known book matches) or existing.
    struct Decision {
        std::optional<Existing> existing;

        static Decision newBook() { return {}; }
        bool isNew() const { return !existing; }
        bool operator==(const Decision&) const = default;
    };

    struct WorkKey {
        std::string title;
        std::string author;

        bool operator==(const WorkKey&) const = default;
    };
    struct WorkKeyHash {
        std::size_t operator()(const WorkKey& key) const noexcept {
            return detail::HashCombine().add(key.title).add(key.author).value();
        }
    };

    DuplicateIndex() = default;

    // Records a book. A second description of the same id unites the formats and keeps the first real keys.
    void add(const Known& known, const Candidate& candidate);
    Decision decide(const Candidate& candidate, bool matchByTitle) const;
    // Records that the book holds a file with that hash, unless another book claimed it or the book is unknown.
    void addHash(const std::string& hash, std::int64_t id);
    // Moves everything recorded under the old id to the new id.
    void rekey(std::int64_t oldID, std::int64_t newID);
    // The offered formats the known set lacks, in offer order, each once.
    static std::vector<std::string> missingFormats(const std::vector<std::string>& offered,
                                                   const std::set<std::string>& known);

    const std::unordered_map<std::int64_t, Known>& books() const { return books_; }
    const std::unordered_map<std::int64_t, std::string>& languages() const { return languages_; }
    const std::unordered_map<std::string, std::int64_t>& byHash() const { return byHash_; }
    const std::unordered_map<WorkKey, std::vector<std::int64_t>, WorkKeyHash>& byWork() const { return byWork_; }
    const std::unordered_map<std::string, std::vector<std::int64_t>>& byISBN() const { return byISBN_; }
    const std::unordered_map<std::int64_t, std::string>& titleKeys() const { return titleKeys_; }

    // Equal when the six maps are.
    bool operator==(const DuplicateIndex& other) const;

private:
    bool languageCompatible(const std::optional<std::string>& key, std::int64_t id) const;
    void claimHash(const std::string& hash, std::int64_t id);

    std::unordered_map<std::int64_t, Known> books_;
    std::unordered_map<std::int64_t, std::string> languages_;
    std::unordered_map<std::string, std::int64_t> byHash_;
    std::unordered_map<WorkKey, std::vector<std::int64_t>, WorkKeyHash> byWork_;
    std::unordered_map<std::string, std::vector<std::int64_t>> byISBN_;
    std::unordered_map<std::int64_t, std::string> titleKeys_;

    // Reverse entries, so that rekey touches only the moved book's entries.
    std::unordered_map<std::int64_t, std::vector<std::string>> hashesOf_;
    std::unordered_map<std::int64_t, std::vector<WorkKey>> worksOf_;
    std::unordered_map<std::int64_t, std::vector<std::string>> isbnsOf_;
};

}  // namespace tomery::catalog

template <>
struct std::hash<tomery::catalog::DuplicateIndex::Known> {
    std::size_t operator()(const tomery::catalog::DuplicateIndex::Known& v) const noexcept {
        tomery::catalog::detail::HashCombine h;
        h.add(v.id).add(v.title).add(v.mainPath);
        for (const auto& format : v.formats) h.add(format);
        return h.value();
    }
};

template <>
struct std::hash<tomery::catalog::DuplicateIndex::OfferedFile> {
    std::size_t operator()(const tomery::catalog::DuplicateIndex::OfferedFile& v) const noexcept {
        return tomery::catalog::detail::HashCombine().add(v.format).add(v.hash).value();
    }
};

template <>
struct std::hash<tomery::catalog::DuplicateIndex::Candidate> {
    std::size_t operator()(const tomery::catalog::DuplicateIndex::Candidate& v) const noexcept {
        tomery::catalog::detail::HashCombine h;
        h.add(v.title).add(v.author).add(v.language).add(v.isbn).add(v.titleIsReal);
        for (const auto& file : v.files) h.add(file);
        return h.value();
    }
};

template <>
struct std::hash<tomery::catalog::DuplicateIndex::Decision> {
    std::size_t operator()(const tomery::catalog::DuplicateIndex::Decision& v) const noexcept {
        tomery::catalog::detail::HashCombine h;
        h.add(v.existing.has_value());
        if (v.existing) {
            h.add(v.existing->book).add(v.existing->reason);
            for (const auto& format : v.existing->missing) h.add(format);
        }
        return h.value();
    }
};
