/*
 * Reads an EPUB's details, cover and text. Each read of the book goes through openPackage, which
 * follows container.xml to the package document and keeps the archive open for later reads. Hrefs
 * in the package are relative to it, so resolveHref turns them into archive names first. A
 * metadata.opf beside the book may override the embedded details, and cover.jpg the cover, but
 * just when the folder holds a single EPUB. Reads from the archive draw on a budget for inflated
 * bytes, which limits what one call can unpack.
 */
#include "Metadata/EPUBFile.hpp"

#include <fstream>
#include <map>
#include <tuple>

#include "Metadata/OPFParser.hpp"
#include "Metadata/PlainText.hpp"
#include "Metadata/TextTools.hpp"

namespace tomery::metadata {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view containerPath = "META-INF/container.xml";

// An open fails either with a system error or with a fault in the zip; the variant holds one of
// the two, so the second get can't miss.
EPUBFile::Error fromOpenError(const ZipArchive::OpenError& error) {
    if (const auto* code = std::get_if<std::error_code>(&error)) return EPUBFile::Error::fileError(*code);
    return EPUBFile::Error::zipFailure(std::get<ZipArchive::Failure>(error));
}

// The first value of "full-path\s*=\s*" followed by a quoted run of non-quote characters.
std::optional<std::string> fullPath(std::string_view container) {
    constexpr std::string_view key = "full-path";
    // Looks at each occurrence in turn, since the word may also stand where no quoted value
    // follows; such a place is skipped and the search goes on one byte later.
    for (std::size_t at = container.find(key); at != std::string_view::npos; at = container.find(key, at + 1)) {
        std::size_t i = at + key.size();
        std::size_t length = 0;
        while (i < container.size() && text::isRegexSpace(text::codePointAt(container, i, length))) i += length;
        if (i >= container.size() || container[i] != '=') continue;
        ++i;
        while (i < container.size() && text::isRegexSpace(text::codePointAt(container, i, length))) i += length;
        if (i >= container.size() || (container[i] != '"' && container[i] != '\'')) continue;
        const std::size_t start = ++i;
        while (i < container.size() && container[i] != '"' && container[i] != '\'') ++i;
        // An empty value or one without a closing quote doesn't count, and a later occurrence may
        // still supply the path.
        if (i >= container.size() || i == start) continue;
        return std::string(container.substr(start, i - start));
    }
    return std::nullopt;
}

// Absent when the escapes can't be decoded or the bytes they give aren't UTF-8; resolveHref then
// uses the href as written.
std::optional<std::string> percentDecoded(std::string_view href) {
    auto out = text::percentDecoded(href, true);
    if (!out || !text::isValidUTF8(*out)) return std::nullopt;
    return out;
}

std::optional<std::string> readSmallFile(const fs::path& path, std::uint64_t limit) {
    std::error_code error;
    if (!fs::is_regular_file(path, error)) return std::nullopt;
    const auto size = fs::file_size(path, error);
    // The size is checked before any memory is set aside for the content, so an oversized file
    // costs nothing but the look.
    if (error || size > limit) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes(static_cast<std::size_t>(size), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(size));
    // A file that shrank after its size was taken gives fewer bytes and is refused rather than
    // returned with zeros at its end.
    if (static_cast<std::uint64_t>(in.gcount()) != size) return std::nullopt;
    return bytes;
}

bool startsWithIgnoringCase(std::string_view s, std::size_t at, std::string_view word) {
    // The caller must keep at within the length of s, because the subtraction is unsigned and
    // would wrap. Both uses do: they start right after characters that were just found.
    return s.size() - at >= word.size() && text::asciiEqualsIgnoreCase(s.substr(at, word.size()), word);
}

// Removes "(?is)<(head|style|script)\b.*?</\1>": those elements with their content.
std::string removeHiddenElements(std::string_view html) {
    // Copies the text from one "<" to the next and jumps over hidden elements. For
    // "a<b>c<style>x</style>d" it copies "a<", then "b>c", skips the style element and ends with
    // "d", which gives "a<b>cd".
    static constexpr std::string_view names[] = {"head", "style", "script"};
    bool unclosed[3] = {false, false, false};  // no closing tag after some point: none after any later point either
    std::string out;
    out.reserve(html.size());
    std::size_t i = 0;
    while (i < html.size()) {
        const std::size_t lt = html.find('<', i);
        if (lt == std::string_view::npos) break;
        std::size_t skipTo = std::string_view::npos;
        for (int k = 0; k < 3 && skipTo == std::string_view::npos; ++k) {
            const std::string_view name = names[k];
            // Once a name is known to have no closing tag ahead, it isn't searched for again;
            // otherwise a text with many unclosed tags would be scanned to its end for each one.
            if (unclosed[k] || !startsWithIgnoringCase(html, lt + 1, name)) continue;
            const std::size_t after = lt + 1 + name.size();
            if (after < html.size()) {
                std::size_t length = 0;
                // The name must end here, so that "<header>" isn't taken for "<head>" and its
                // content lost.
                if (text::isWordCharacter(text::codePointAt(html, after, length))) continue;
            }
            // The shortest run up to "</name>" in any letter case.
            for (std::size_t close = html.find("</", after); close != std::string_view::npos;
                 close = html.find("</", close + 1)) {
                // The ">" has to follow the name directly; "</style >" doesn't close the element
                // and the search continues.
                if (startsWithIgnoringCase(html, close + 2, name) && close + 2 + name.size() < html.size() &&
                    html[close + 2 + name.size()] == '>') {
                    // The 3 stands for the two characters of "</" and the one of ">".
                    skipTo = close + 3 + name.size();
                    break;
                }
            }
            if (skipTo == std::string_view::npos) unclosed[k] = true;
        }
        if (skipTo == std::string_view::npos) {
            // Not a hidden element: the "<" itself is copied too and the search resumes behind it,
            // so that each round moves forward.
            out.append(html.substr(i, lt + 1 - i));
            i = lt + 1;
        } else {
            out.append(html.substr(i, lt - i));
            i = skipTo;
        }
    }
    // What follows the last "<" or the last skipped element has no further tag and is copied as it
    // is.
    if (i < html.size()) out.append(html.substr(i));
    return out;
}

// Keeps the first `opening` characters and the last `closing` ones of a text that arrives in pieces joined by
// line breaks, and counts all of its characters. Memory stays near the two ends plus the piece at hand.
class TextCutter {
public:
    TextCutter(std::uint64_t opening, std::uint64_t closing) : opening_(opening), closing_(closing) {}

    void add(std::string_view piece) {
        // The line break goes through append like any text, so it counts as a character and may
        // itself fall into the cut.
        if (total_ > 0) append("\n");
        append(piece);
    }

    std::optional<std::string> result() const {
        if (total_ == 0) return std::nullopt;
        // The sum is capped at the maximum; a wrapped sum would look small and mark a complete
        // text as cut.
        const std::uint64_t kept = opening_ > UINT64_MAX - closing_ ? UINT64_MAX : opening_ + closing_;
        // With 3 opening and 2 closing characters, "abcdefg" gives head "abc", tail "fg" and a
        // total of 7. As 5 is less than 7, the mark goes between them. "abcd" has a total of 4, so
        // head "abc" and tail "d" are simply joined.
        if (kept < total_) return head_ + "\n[\u2026]\n" + tail_;
        return head_ + tail_;
    }

private:
    // Fills the head first and gives the tail just what the head didn't take. The two thus don't
    // overlap, and joined they are the whole text as long as nothing was dropped. Characters here
    // are graphemes, so a cut doesn't split a letter from its accent.
    void append(std::string_view piece) {
        std::size_t pos = 0;
        if (headCount_ < opening_) {
            std::uint64_t taken = 0;
            pos = text::advanceGraphemes(piece, 0, opening_ - headCount_, taken);
            head_.append(piece.substr(0, pos));
            headCount_ += taken;
            total_ += taken;
        }
        const std::string_view rest = piece.substr(pos);
        if (rest.empty()) return;
        const std::uint64_t count = text::graphemeCount(rest);
        // Counted even when no closing part is wanted, because result needs the full total to see
        // that something was left out.
        total_ += count;
        if (closing_ == 0) return;
        // This piece alone fills the tail, so whatever the tail held before is too far from the
        // end and is replaced.
        if (count >= closing_) {
            std::uint64_t skipped = 0;
            tail_.assign(rest.substr(text::advanceGraphemes(rest, 0, count - closing_, skipped)));
            tailCount_ = closing_;
            return;
        }
        tail_.append(rest);
        tailCount_ += count;
        // Drops the oldest characters from the front. With closing 5, a tail of 4 and a piece of 3
        // make 7, so the first 2 go.
        if (tailCount_ > closing_) {
            std::uint64_t skipped = 0;
            tail_.erase(0, text::advanceGraphemes(tail_, 0, tailCount_ - closing_, skipped));
            tailCount_ = closing_;
        }
    }

    std::uint64_t opening_, closing_;
    std::uint64_t total_ = 0, headCount_ = 0, tailCount_ = 0;
    std::string head_;
    std::string tail_;
};

}  // namespace

std::string EPUBFile::Error::message() const {
    switch (kind) {
    case Kind::file: return "The book file can't be read: " + file.message() + ".";
    case Kind::zip: return zip.message();
    case Kind::noPackageDocument: return "The book has no package document.";
    case Kind::cancelled: return "Reading the book was cancelled.";
    }
    return "The book can't be read.";
}

// Needs three steps in this order: container.xml names the package document, that entry is read,
// and its bytes are parsed. Both reads draw on the caller's budget.
std::expected<EPUBFile::Package, EPUBFile::Error> EPUBFile::openPackage(const fs::path& book,
                                                                         ZipArchive::Budget* budget) {
    auto archive = ZipArchive::open(book);
    if (!archive) return std::unexpected(fromOpenError(archive.error()));
    auto container = archive->read(containerPath, budget);
    if (!container) return std::unexpected(Error::zipFailure(container.error()));
    auto path = fullPath(text::decodeUTF8(std::move(*container)));
    if (!path) return std::unexpected(Error::noPackage());
    auto packageBytes = archive->read(*path, budget);
    if (!packageBytes) return std::unexpected(Error::zipFailure(packageBytes.error()));
    auto document = OPFParser::parseBuffer(std::move(*packageBytes));
    if (!document) return std::unexpected(Error::noPackage());
    // The open archive and the package's path travel with the document, since covers and chapters
    // are read from the one and resolved against the other.
    return Package{std::move(*archive), std::move(*path), std::move(*document)};
}

// Turns an href into an archive entry name. From the package "OEBPS/content.opf", the href
// "../Images/a%20b.jpg" is decoded, the file name is dropped to leave "OEBPS", ".." removes that
// as well, and the result is "Images/a b.jpg".
std::string EPUBFile::resolveHref(std::string_view href, std::string_view packagePath) {
    const auto decoded = percentDecoded(href);
    const std::string_view source = decoded ? std::string_view(*decoded) : href;
    // These are views into packagePath and the decoded text, so both must live until the parts are
    // joined.
    std::vector<std::string_view> parts;
    const auto split = [](std::string_view s, auto&& visit) {
        std::size_t start = 0;
        while (start <= s.size()) {
            std::size_t slash = s.find('/', start);
            if (slash == std::string_view::npos) slash = s.size();
            // Empty parts are left out, so doubled slashes collapse and a leading slash doesn't
            // lead back to the archive's root.
            if (slash > start) visit(s.substr(start, slash - start));
            start = slash + 1;
        }
    };
    split(packagePath, [&](std::string_view part) { parts.push_back(part); });
    if (!parts.empty()) parts.pop_back();
    split(source, [&](std::string_view part) {
        if (part == ".") return;
        if (part == "..") {
            // A ".." at the top has nothing left to remove and is ignored, so the name can't climb
            // out of the archive.
            if (!parts.empty()) parts.pop_back();
            return;
        }
        parts.push_back(part);
    });
    std::string joined;
    for (const auto part : parts) {
        if (!joined.empty()) joined.push_back('/');
        joined.append(part);
    }
    return joined;
}

std::optional<OPFDocument> EPUBFile::sidecarDocument(const fs::path& book) {
    const fs::path folder = book.parent_path();
    std::error_code error;
    // Most books have no package file beside them: one look settles it before the folder is walked.
    if (!fs::is_regular_file(folder / "metadata.opf", error)) return std::nullopt;
    // A package file beside several books doesn't say which one it describes, so it is used just
    // when there is exactly one. Hidden files and folders named like a book don't count.
    int books = 0;
    for (auto it = fs::directory_iterator(folder.empty() ? fs::path(".") : folder, error);
         !error && it != fs::directory_iterator(); it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with('.')) continue;
        if (text::toLower(it->path().extension().string()) != ".epub") continue;
        std::error_code typeError;
        if (!it->is_regular_file(typeError) || typeError) continue;
        // The second book settles the answer, so a large folder isn't walked to its end.
        if (++books > 1) return std::nullopt;
    }
    // The count can also be zero, for instance when the book itself has another extension.
    if (books != 1) return std::nullopt;
    auto bytes = readSmallFile(folder / "metadata.opf", maxSidecarPackageBytes);
    if (!bytes) return std::nullopt;
    return OPFParser::parseBuffer(std::move(*bytes));
}

// The book must open even when a package file lies beside it, because the embedded details fill
// the gaps in that file's details.
std::expected<BookMetadata, EPUBFile::Error> EPUBFile::readMetadata(const fs::path& book) {
    ZipArchive::Budget budget{maxInflatedBytesPerCall};
    auto package = openPackage(book, &budget);
    if (!package) return std::unexpected(package.error());
    if (auto sidecar = sidecarDocument(book)) return sidecar->metadata.filling(package->document.metadata);
    return std::move(package->document.metadata);
}

// Reads what the book itself says and doesn't look at the files beside it.
std::expected<BookMetadata, EPUBFile::Error> EPUBFile::readEmbedded(const fs::path& book) {
    ZipArchive::Budget budget{maxInflatedBytesPerCall};
    auto package = openPackage(book, &budget);
    if (!package) return std::unexpected(package.error());
    return std::move(package->document.metadata);
}

std::expected<EPUBFile::DetailsWithCover, EPUBFile::Error> EPUBFile::readEmbeddedWithCover(const fs::path& book) {
    ZipArchive::Budget budget{maxInflatedBytesPerCall};
    auto package = openPackage(book, &budget);
    if (!package) return std::unexpected(package.error());
    DetailsWithCover result{std::move(package->document.metadata), std::nullopt};
    if (const auto& href = package->document.coverHref) {
        // A cover that can't be read is left absent and the details are still returned. It shares
        // the budget with the container and package reads before it.
        if (auto cover = package->archive.read(resolveHref(*href, package->path), &budget)) result.cover = std::move(*cover);
    }
    return result;
}

namespace {

std::optional<std::string> sidecarCover(const fs::path& book) {
    return readSmallFile(book.parent_path() / "cover.jpg", EPUBFile::maxSidecarCoverBytes);
}

// The image the package names as its cover; absent when it names none or it can't be read.
std::optional<std::string> packageCover(const EPUBFile::Package& package, ZipArchive::Budget& budget) {
    const auto& href = package.document.coverHref;
    if (!href) return std::nullopt;
    auto cover = package.archive.read(EPUBFile::resolveHref(*href, package.path), &budget);
    if (!cover) return std::nullopt;
    return std::move(*cover);
}

}  // namespace

// A cover beside the book is returned before the archive is opened, so in that case a damaged book
// gives no error. An empty result without an error means that no cover was found or that it
// couldn't be read.
std::expected<std::optional<std::string>, EPUBFile::Error> EPUBFile::readCover(const fs::path& book) {
    if (sidecarDocument(book))
        if (auto cover = sidecarCover(book)) return cover;
    ZipArchive::Budget budget{maxInflatedBytesPerCall};
    auto package = openPackage(book, &budget);
    if (!package) return std::unexpected(package.error());
    return packageCover(*package, budget);
}

std::expected<EPUBFile::DetailsWithCover, EPUBFile::Error> EPUBFile::readMetadataWithCover(const fs::path& book) {
    ZipArchive::Budget budget{maxInflatedBytesPerCall};
    auto package = openPackage(book, &budget);
    if (!package) return std::unexpected(package.error());
    DetailsWithCover result;
    std::optional<std::string> cover;
    if (auto sidecar = sidecarDocument(book)) {
        result.metadata = sidecar->metadata.filling(package->document.metadata);
        // May stay absent when there is no cover.jpg or it is over the limit; the package's cover
        // is then tried below.
        cover = sidecarCover(book);
    } else {
        result.metadata = std::move(package->document.metadata);
    }
    // The cover's read has a budget of its own, as a call of readCover would.
    ZipArchive::Budget coverBudget{maxInflatedBytesPerCall};
    result.cover = cover ? std::move(cover) : packageCover(*package, coverBudget);
    return result;
}

// Walks the spine twice: first to resolve the names and count how often each entry is used, then
// to convert the chapters and feed them to the cutter in reading order.
std::expected<std::optional<std::string>, EPUBFile::Error> EPUBFile::readText(const fs::path& book,
                                                                               std::uint64_t opening,
                                                                               std::uint64_t closing,
                                                                               std::stop_token stop) {
    ZipArchive::Budget budget{maxInflatedBytesPerCall};
    auto package = openPackage(book, &budget);
    if (!package) return std::unexpected(package.error());

    // Entries the spine names more than once are converted once; entries sharing their data count as one.
    using Key = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::uint16_t>;
    // Entries that agree in offset, sizes and method refer to the same stored data, whatever their
    // names, so one conversion serves them all.
    const auto keyOf = [](const ZipArchive::Entry& entry) {
        return Key{entry.headerOffset, entry.compressedSize, entry.uncompressedSize, entry.method};
    };
    std::vector<std::string> names;
    std::map<Key, int> uses;
    for (const auto& href : package->document.spine) {
        names.push_back(resolveHref(href, package->path));
        if (const auto* entry = package->archive.entry(names.back())) ++uses[keyOf(*entry)];
    }
    std::map<Key, std::string> converted;

    TextCutter cutter(opening, closing);
    for (const auto& name : names) {
        // Checked before each spine item, so a stop request takes effect between chapters, not in
        // the middle of one.
        if (stop.stop_requested()) return std::unexpected(Error::cancelledError());
        const auto* entry = package->archive.entry(name);
        // A spine item that isn't in the archive is skipped, so one broken reference doesn't cost
        // the rest of the text.
        if (!entry) continue;
        const Key key = keyOf(*entry);
        if (const auto it = converted.find(key); it != converted.end()) {
            // A repeat costs its text against the budget instead of a second inflation.
            if (it->second.size() > budget.remaining) continue;
            budget.remaining -= it->second.size();
            if (!it->second.empty()) cutter.add(it->second);
            continue;
        }
        auto bytes = package->archive.read(*entry, &budget);
        // An entry that can't be read, for example for want of budget, is passed over too; a
        // smaller one after it may still fit.
        if (!bytes) continue;
        // Hidden elements go before the conversion, while their tags are still there to mark where
        // scripts and styles begin and end.
        std::string plain = PlainText::from(removeHiddenElements(text::decodeUTF8(std::move(*bytes))));
        // An empty chapter is left out, as adding it would still put a line break into the text.
        if (!plain.empty()) cutter.add(plain);
        // Kept just for entries that come up again, so memory isn't spent on the whole book. This
        // comes after the cutter has read the text, because the move empties it.
        if (uses[key] > 1) converted.emplace(key, std::move(plain));
    }
    // Absent, though not an error, when no chapter gave text.
    return cutter.result();
}

}  // namespace tomery::metadata
