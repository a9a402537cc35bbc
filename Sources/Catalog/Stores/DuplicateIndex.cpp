/*
 * Decides whether an offered book is already held by looking it up first by file hash, then by
 * title and author, then by ISBN plus title. Adding a book fills the forward maps those lookups
 * read, along with reverse lists of the keys each book id stands under. Rekeying walks the reverse
 * lists to move a book to another id without scanning the forward maps, so both sides must change
 * together. Normalized keys come from BookIdentity on both adding and deciding, which is what
 * makes the two comparable.
 */
#include "Catalog/Stores/DuplicateIndex.hpp"

#include "Catalog/Records/BookIdentity.hpp"

#include <algorithm>

namespace tomery::catalog {

// The bounds mirror the enum's values 0 to 2; a new reason needs the upper bound raised, or its
// code reads as none.
std::optional<DuplicateIndex::Reason> DuplicateIndex::reasonFromCode(std::int64_t code) {
    if (code < 0 || code > 2) return std::nullopt;
    return static_cast<Reason>(code);
}

// The reverse lists are left out because they only repeat the forward maps by id. Order inside the
// id lists counts: {1, 2} under a key differs from {2, 1}.
bool DuplicateIndex::operator==(const DuplicateIndex& other) const {
    return books_ == other.books_ && languages_ == other.languages_ && byHash_ == other.byHash_ &&
           byWork_ == other.byWork_ && byISBN_ == other.byISBN_ && titleKeys_ == other.titleKeys_;
}

// The first book to claim a hash keeps it. The reverse entry is written only when the claim
// succeeds, so rekey never takes over a hash that belongs to another book.
void DuplicateIndex::claimHash(const std::string& hash, std::int64_t id) {
    if (byHash_.try_emplace(hash, id).second) hashesOf_[id].push_back(hash);
}

void DuplicateIndex::add(const Known& known, const Candidate& candidate) {
    Known merged = known;
    // A repeated id merges: formats {epub} and then {pdf} give {epub, pdf}, while a new title or
    // path replaces the old one unless it is empty.
    if (auto it = books_.find(known.id); it != books_.end()) {
        merged.formats = it->second.formats;
        merged.formats.insert(known.formats.begin(), known.formats.end());
        if (merged.title.empty()) merged.title = it->second.title;
        if (merged.mainPath.empty()) merged.mainPath = it->second.mainPath;
    }
    books_[known.id] = std::move(merged);

    // Hashes are claimed before the early returns below, so a book without a usable title can
    // still be found by its files.
    for (const auto& file : candidate.files)
        if (file.hash) claimHash(*file.hash, known.id);

    // Keys are set once per book. A description without a real title leaves them open, so a later
    // one can still supply them.
    if (titleKeys_.contains(known.id) || !candidate.titleIsReal) return;
    auto title = BookIdentity::titleKey(candidate.title);
    if (!title) return;
    titleKeys_[known.id] = *title;
    if (auto language = BookIdentity::languageKey(candidate.language)) languages_[known.id] = *language;
    // Without an author key the book gets no work entry and can be matched by title only through
    // its ISBN.
    if (auto author = BookIdentity::authorKey(candidate.author)) {
        WorkKey key{*title, *author};
        byWork_[key].push_back(known.id);
        worksOf_[known.id].push_back(std::move(key));
    }
    if (auto isbn = BookIdentity::isbnKey(candidate.isbn)) {
        byISBN_[*isbn].push_back(known.id);
        isbnsOf_[known.id].push_back(*isbn);
    }
}

// A language rules a book out only when both sides have one and they differ: "en" against "de"
// fails, "en" against a book with no recorded language passes.
bool DuplicateIndex::languageCompatible(const std::optional<std::string>& key, std::int64_t id) const {
    if (!key || languages_.empty()) return true;
    auto it = languages_.find(id);
    return it == languages_.end() || it->second == *key;
}

DuplicateIndex::Decision DuplicateIndex::decide(const Candidate& candidate, bool matchByTitle) const {
    std::vector<std::string> offered;
    offered.reserve(candidate.files.size());
    for (const auto& file : candidate.files) offered.push_back(file.format);

    // Same file: every offered file hashed, every hash known, all for one book.
    if (!candidate.files.empty() &&
        std::all_of(candidate.files.begin(), candidate.files.end(), [](const OfferedFile& f) { return f.hash.has_value(); })) {
        // With hashes A and B both held by book 7 the offer is book 7. If B is unknown or belongs
        // to book 9, the loop stops and the title checks decide.
        std::optional<std::int64_t> owner;
        bool one = true;
        for (const auto& file : candidate.files) {
            auto it = byHash_.find(*file.hash);
            if (it == byHash_.end() || (owner && *owner != it->second)) {
                one = false;
                break;
            }
            owner = it->second;
        }
        if (one && owner) {
            if (auto book = books_.find(*owner); book != books_.end())
                return Decision{Existing{book->second, Reason::sameFile, {}}};
        }
    }

    // Hash matches are settled above, so turning title matching off still recognizes identical
    // files.
    if (!matchByTitle || !candidate.titleIsReal) return Decision::newBook();
    auto title = BookIdentity::titleKey(candidate.title);
    if (!title) return Decision::newBook();
    const auto language = BookIdentity::languageKey(candidate.language);

    if (auto author = BookIdentity::authorKey(candidate.author)) {
        if (auto list = byWork_.find(WorkKey{*title, *author}); list != byWork_.end()) {
            // Lists are in the order books were added, so the earliest one with a compatible
            // language wins.
            auto id = std::find_if(list->second.begin(), list->second.end(),
                                   [&](std::int64_t i) { return languageCompatible(language, i); });
            if (id != list->second.end()) {
                if (auto book = books_.find(*id); book != books_.end())
                    return Decision{Existing{book->second, Reason::sameTitleAndAuthor,
                                             missingFormats(offered, book->second.formats)}};
            }
        }
    }

    if (auto isbn = BookIdentity::isbnKey(candidate.isbn)) {
        if (auto list = byISBN_.find(*isbn); list != byISBN_.end()) {
            // An ISBN alone isn't enough: the title keys must agree too, so a number shared by
            // differently titled books doesn't join them.
            auto id = std::find_if(list->second.begin(), list->second.end(), [&](std::int64_t i) {
                auto key = titleKeys_.find(i);
                return key != titleKeys_.end() && key->second == *title && languageCompatible(language, i);
            });
            if (id != list->second.end()) {
                if (auto book = books_.find(*id); book != books_.end())
                    return Decision{Existing{book->second, Reason::sameISBNAndTitle,
                                             missingFormats(offered, book->second.formats)}};
            }
        }
    }
    return Decision::newBook();
}

// Unknown ids are dropped so that no hash points at a book missing from the books map.
void DuplicateIndex::addHash(const std::string& hash, std::int64_t id) {
    if (books_.contains(id)) claimHash(hash, id);
}

namespace {

// Moves a single-valued entry, replacing what the target id had; a missing source leaves the
// target untouched.
template <class Map>
void moveEntry(Map& map, std::int64_t from, std::int64_t to) {
    auto node = map.extract(from);
    if (node.empty()) return;
    node.key() = to;
    map.insert_or_assign(to, std::move(node.mapped()));
}

// Adds the source's list to the target's and also hands it back in `moved`, which tells the caller
// which forward entries to repoint. It stays empty when the source had none.
template <class Map, class Value>
void appendEntries(Map& map, std::int64_t from, std::int64_t to, std::vector<Value>& moved) {
    auto node = map.extract(from);
    if (node.empty()) return;
    moved = std::move(node.mapped());
    auto& target = map[to];
    target.insert(target.end(), moved.begin(), moved.end());
}

void replaceID(std::vector<std::int64_t>& ids, std::int64_t from, std::int64_t to) {
    std::replace(ids.begin(), ids.end(), from, to);
}

}  // namespace

// Going from -1 to 42 turns a work list {5, -1} into {5, 42}, keeping its place and so its
// precedence in decide. An unknown old id changes nothing.
void DuplicateIndex::rekey(std::int64_t oldID, std::int64_t newID) {
    if (oldID == newID) return;
    auto node = books_.extract(oldID);
    if (node.empty()) return;
    Known record = std::move(node.mapped());
    // The record carries its own id besides the map key, and decide returns that record, so both
    // must change.
    record.id = newID;
    books_.insert_or_assign(newID, std::move(record));
    moveEntry(languages_, oldID, newID);
    moveEntry(titleKeys_, oldID, newID);

    std::vector<std::string> hashes;
    appendEntries(hashesOf_, oldID, newID, hashes);
    for (const auto& hash : hashes) byHash_[hash] = newID;

    std::vector<WorkKey> works;
    appendEntries(worksOf_, oldID, newID, works);
    for (const auto& key : works)
        if (auto it = byWork_.find(key); it != byWork_.end()) replaceID(it->second, oldID, newID);

    std::vector<std::string> isbns;
    appendEntries(isbnsOf_, oldID, newID, isbns);
    for (const auto& key : isbns)
        if (auto it = byISBN_.find(key); it != byISBN_.end()) replaceID(it->second, oldID, newID);
}

std::vector<std::string> DuplicateIndex::missingFormats(const std::vector<std::string>& offered,
                                                        const std::set<std::string>& known) {
    std::vector<std::string> missing;
    // Offered {epub, pdf, epub} against known {pdf} gives {epub}. The linear search for repeats
    // keeps offer order.
    for (const auto& format : offered)
        if (!known.contains(format) && std::find(missing.begin(), missing.end(), format) == missing.end())
            missing.push_back(format);
    return missing;
}

}  // namespace tomery::catalog
