#include "epub/opf.hpp"
#include "text.hpp"

#include "epub/extracted.hpp"
#include "epub/fonts.hpp"
#include "epub/links.hpp"
#include "markup/markup_tree.hpp"
#include "temp_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <zip.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <mutex>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <pugixml.hpp>

namespace flintmoor::opf {
namespace fs = std::filesystem;

namespace {

// 64 MiB, the limit for the package document and for the container files kept in memory.
constexpr std::uintmax_t kMaxOpfBytes = 64ull << 20;
// 256 MiB, the limit for one content or dictionary document.
constexpr std::uintmax_t kMaxDocumentBytes = 256ull << 20;

std::string trim(std::string_view s) { return std::string(text::trim_html_space(s)); }

// First matching child element by local name, so a prefixed "opf:metadata" is found as well as
// "metadata". Gives an empty node when there is none.
pugi::xml_node child_by_local(const pugi::xml_node& node, std::string_view name) {
    for (auto child : node.children())
        if (child.type() == pugi::node_element && text::local_name(child.name()) == name) return child;
    return {};
}

// Reads a whole file, or gives nothing when it is missing, unopenable or larger than `limit`. The
// size is tested before the buffer is allocated, so an oversized file costs no memory. `error` may
// be null and is written only on failure.
std::optional<std::string> read_file(const fs::path& path, std::uintmax_t limit, std::string* error = nullptr) {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    if (ec) {
        if (error) *error = ec.message();
        return std::nullopt;
    }
    if (size > limit) {
        if (error) *error = fmt::format("file is larger than {} bytes", limit);
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (error) *error = std::error_code(errno, std::generic_category()).message();
        return std::nullopt;
    }
    std::string data(size, '\0');
    in.read(data.data(), static_cast<std::streamsize>(size));
    // Keeps only the bytes actually read, in case the file became shorter after its size was
    // taken.
    data.resize(static_cast<std::size_t>(in.gcount()));
    return data;
}

// Segments of a relative "/"-separated path, or nothing when it is absolute or climbs above its root.
std::optional<std::string> contained_relative(std::string_view path) {
    if (path.empty()) return std::nullopt;
    std::string p(path);
    // Backslashes count as separators, so "..\x" is judged like "../x".
    std::replace(p.begin(), p.end(), '\\', '/');
    if (p.front() == '/') return std::nullopt;
    if (p.size() >= 2 && p[1] == ':') return std::nullopt;  // drive letter
    // System calls take C strings and would stop at the NUL, opening a different name from the one
    // checked here.
    if (p.find('\0') != std::string::npos) return std::nullopt;
    std::vector<std::string> segments;
    std::size_t start = 0;
    // The "<=" lets the last segment through; after it, start is size + 1 and the loop ends.
    while (start <= p.size()) {
        auto slash = p.find('/', start);
        if (slash == std::string::npos) slash = p.size();
        std::string seg = p.substr(start, slash - start);
        if (seg == "..") {
            // For "a/../../b", the first ".." removes "a" and the second finds nothing left to
            // remove, so the path is refused. "a/./b//c" passes and becomes "a/b/c".
            if (segments.empty()) return std::nullopt;
            segments.pop_back();
        } else if (!seg.empty() && seg != ".") {
            segments.push_back(std::move(seg));
        }
        start = slash + 1;
    }
    std::string out;
    for (const auto& s : segments) {
        if (!out.empty()) out += '/';
        out += s;
    }
    // "." and "a/.." end up empty: they name the root itself, not something in it.
    if (out.empty()) return std::nullopt;
    return out;
}

// Tells whether `path` lies in `root` once symbolic links are resolved, which the purely textual
// contained_relative cannot see. An empty path means the current directory, and a file system
// error counts as outside.
bool within(const fs::path& path, const fs::path& root) {
    std::error_code ec;
    auto p = fs::weakly_canonical(path.empty() ? fs::path(".") : path, ec);
    if (ec) return false;
    auto r = fs::weakly_canonical(root.empty() ? fs::path(".") : root, ec);
    if (ec) return false;
    auto pi = p.begin();
    for (auto ri = r.begin(); ri != r.end(); ++ri, ++pi) {
        if (ri->empty()) continue;  // trailing separator
        // Compares whole path components: "/tmp/abc/x" is not within "/tmp/ab", although the
        // strings share that prefix.
        if (pi == p.end() || *pi != *ri) return false;
    }
    return true;
}

// Collects the reference elements of guide elements at any level, in document order. It takes a
// tree that is already parsed, so load_package and guide_references can share it.
std::vector<GuideReference> read_guide(const pugi::xml_node& doc) {
    std::vector<GuideReference> out;
    markup_tree::walk(doc, [&](const pugi::xml_node& guide) {
        if (guide.type() != pugi::node_element) return false;
        if (text::local_name(guide.name()) == "guide")
            for (auto ref : guide.children())
                if (ref.type() == pugi::node_element && text::local_name(ref.name()) == "reference")
                    out.push_back({markup_tree::attribute_by_local(ref, "type"), markup_tree::attribute_by_local(ref, "title"),
                                   markup_tree::attribute_by_local(ref, "href")});
        return true;
    });
    return out;
}

// Metadata texts go into the files the converter writes: invalid UTF-8 in them becomes U+FFFD.
void replace_invalid_utf8(Package& p) {
    // Valid strings are left untouched; only a string that fails the check is rewritten.
    auto fix = [](std::string& s) {
        if (!text::is_valid_utf8(s)) s = text::decode_lossy(s);
    };
    // cover_meta is not in these lists: it is looked up among the manifest ids, which are not
    // rewritten either, so the two must keep the same bytes.
    for (auto* s : {&p.title, &p.creator, &p.language, &p.identifier, &p.date, &p.publisher, &p.description,
                    &p.dictionary_in_language, &p.dictionary_out_language, &p.default_lookup_index})
        fix(*s);
    for (auto* list : {&p.creators, &p.identifiers, &p.identifier_schemes, &p.subjects, &p.dc_types})
        for (auto& s : *list) fix(s);
    if (p.original_resolution) fix(*p.original_resolution);
}

}  // namespace

// Checks an archive name both as written and percent-decoded, and returns the written form with
// its separators and "." segments tidied, still undecoded. "OPS/./a.html" gives "OPS/a.html".
// "OPS/%2e%2e/x" gives nothing, because its decoded form has a ".." segment.
std::optional<std::string> safe_entry_name(std::string_view name) {
    auto plain = contained_relative(name);
    if (!plain) return std::nullopt;
    auto decoded = links::percent_decode(name);
    // Both forms matter because later lookups try an href as written and then decoded. They are
    // equal when there is nothing to decode or the decoded bytes are not valid UTF-8.
    if (decoded != name) {
        std::string d(decoded);
        std::replace(d.begin(), d.end(), '\\', '/');
        if (!contained_relative(d)) return std::nullopt;
        for (std::size_t start = 0; start <= d.size();) {
            auto slash = d.find('/', start);
            if (slash == std::string::npos) slash = d.size();
            // Compares the whole segment, so a name such as "a..b" is accepted.
            if (d.substr(start, slash - start) == "..") return std::nullopt;
            start = slash + 1;
        }
    }
    // No ".." anywhere, even where it would stay inside.
    std::string p(name);
    // The test has to run on the original name, since contained_relative has already resolved any
    // ".." out of `plain`.
    std::replace(p.begin(), p.end(), '\\', '/');
    for (std::size_t start = 0; start <= p.size();) {
        auto slash = p.find('/', start);
        if (slash == std::string::npos) slash = p.size();
        if (p.substr(start, slash - start) == "..") return std::nullopt;
        start = slash + 1;
    }
    return plain;
}

namespace {

// The archive is only read, so it is discarded, which frees the handle without trying to write
// changes back.
struct ZipCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

std::string zip_open_error(int code) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, code);
    // The text belongs to `ze`, so it is copied into a string before zip_error_fini releases it.
    std::string msg = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return msg;
}

// The container's own files, read from the archive and never written to the folder: the book's files do not
// refer to them, and each one written and removed again costs the build a file system round.
bool is_container_file(std::string_view name) {
    // The comparison is exact and case-sensitive, and expects the tidied name from
    // safe_entry_name. Other files under META-INF are extracted like the rest.
    static constexpr std::string_view kNames[] = {"mimetype",
                                                  "META-INF/container.xml",
                                                  "META-INF/encryption.xml",
                                                  "META-INF/manifest.xml",
                                                  "META-INF/metadata.xml",
                                                  "META-INF/rights.xml",
                                                  "META-INF/signatures.xml"};
    return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

// What extract_all hands to the later steps: the names on disk, plus the two container files that
// were kept in memory.
struct Extraction {
    std::vector<std::string> files;  // written to the folder, in archive order
    // Unset when the archive has no such entry, but an empty string when the entry is longer than
    // kMaxOpfBytes. find_opf treats the two differently: it searches for an .opf file in the first
    // case and fails in the second.
    std::optional<std::string> container;   // META-INF/container.xml
    std::optional<std::string> encryption;  // META-INF/encryption.xml
};

// Unpacks every entry below `folder`, stopping at the first error and leaving what was already
// written for the caller to remove. Entry count and total unpacked size are both held to `limits`.
std::expected<Extraction, std::string> extract_all(const fs::path& epub, const fs::path& folder,
                                                   const ExtractLimits& limits) {
    std::error_code ec;
    if (!fs::is_regular_file(epub, ec))  // a pipe or device would block or never end
        return std::unexpected(fmt::format("Failed to open EPUB archive {}: {}", epub.string(),
                                           ec ? ec.message() : std::string("not a regular file")));
    int code = 0;
    std::unique_ptr<zip_t, ZipCloser> za(zip_open(epub.c_str(), ZIP_RDONLY, &code));
    if (!za) return std::unexpected(fmt::format("Failed to open EPUB archive {}: {}", epub.string(), zip_open_error(code)));
    auto count = zip_get_num_entries(za.get(), 0);
    if (count < 0) return std::unexpected(fmt::format("Failed to read EPUB archive {}", epub.string()));
    if (static_cast<std::uint64_t>(count) > limits.max_entries)
        return std::unexpected(fmt::format("EPUB archive has too many entries ({}, at most {})", count, limits.max_entries));

    Extraction extraction;
    std::set<std::string> seen;
    // Counts the bytes that really come out of the decompressor, over all entries, so a wrong size
    // in the archive's headers has no effect on the limit.
    std::uint64_t total = 0;
    std::vector<char> buffer(1 << 16);
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* raw = zip_get_name(za.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
        if (!raw) return std::unexpected(fmt::format("Failed to read EPUB archive {}: bad entry {}", epub.string(), i));
        std::string name(raw);
        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        // For entries made on Unix, the upper 16 bits of the attributes hold the file mode, and
        // its type bits tell a symbolic link from a regular file.
        if (zip_file_get_external_attributes(za.get(), static_cast<zip_uint64_t>(i), 0, &opsys, &attributes) == 0 &&
            opsys == ZIP_OPSYS_UNIX && ((attributes >> 16) & S_IFMT) == S_IFLNK)
            return std::unexpected(fmt::format("EPUB entry {} is a symbolic link", name));
        bool is_dir = !name.empty() && (name.back() == '/' || name.back() == '\\');
        // The tidied name, or nothing when the name is refused. From here on, paths are built from
        // this and the raw name serves only in messages.
        auto safe = safe_entry_name(name);
        if (!safe) {
            if (is_dir && name.front() != '/' && name.front() != '\\' && name.find("..") == std::string::npos)
                continue;  // "./" and the like: nothing to create
            return std::unexpected(fmt::format("EPUB entry {} points outside the archive", name));
        }
        fs::path target = folder / *safe;
        if (is_dir) {
            if (*safe == "META-INF") continue;  // made only for a file of the book in it
            // Directory entries are created even if no file follows in them.
            fs::create_directories(target, ec);
            if (ec) return std::unexpected(fmt::format("Failed to extract {}: {}", name, ec.message()));
            continue;
        }
        // Names are compared after tidying, so "a/b.html" and "a//b.html" are equal. Without this
        // skip, the second would fail at the exclusive open below. Directories never enter the
        // set.
        if (!seen.insert(*safe).second) continue;  // the first of two equal names wins
        if (is_container_file(*safe)) {
            // Stays null for the container files nobody needs later. They are still read to the
            // end, so their bytes count towards the total.
            std::optional<std::string>* kept = *safe == "META-INF/container.xml"    ? &extraction.container
                                               : *safe == "META-INF/encryption.xml" ? &extraction.encryption
                                                                                    : nullptr;
            std::unique_ptr<zip_file_t, ZipFileCloser> zf(zip_fopen_index(za.get(), static_cast<zip_uint64_t>(i), 0));
            if (!zf) return std::unexpected(fmt::format("Failed to extract {}: {}", name, zip_strerror(za.get())));
            std::string text;
            while (true) {
                auto n = zip_fread(zf.get(), buffer.data(), buffer.size());
                if (n < 0) return std::unexpected(fmt::format("Failed to extract {}: {}", name, zip_file_strerror(zf.get())));
                if (n == 0) break;
                total += static_cast<std::uint64_t>(n);
                if (total > limits.max_total_bytes)
                    return std::unexpected(fmt::format("EPUB archive expands to more than {} bytes; refusing to extract it",
                                                       limits.max_total_bytes));
                // Only the first kMaxOpfBytes are kept: a longer file is not read as XML.
                if (kept && text.size() <= kMaxOpfBytes) text.append(buffer.data(), static_cast<std::size_t>(n));
            }
            // Text stops growing once it is past the limit, so it may exceed it by up to one
            // buffer. That excess is the sign that the file was too long.
            if (kept && text.size() <= kMaxOpfBytes) *kept = std::move(text);
            else if (kept) *kept = std::string();
            continue;
        }
        // An archive need not list its folders, so the parents are made for each file.
        fs::create_directories(target.parent_path(), ec);
        if (ec) return std::unexpected(fmt::format("Failed to extract {}: {}", name, ec.message()));
        // O_EXCL demands a new file, so nothing already there is overwritten, and mode 0600 gives
        // access to the owner alone. The descriptor has no owning object, so each error return
        // below has to close it by hand.
        int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            return std::unexpected(fmt::format("Failed to extract {}: {}", name,
                                               std::error_code(errno, std::generic_category()).message()));
        std::unique_ptr<zip_file_t, ZipFileCloser> zf(zip_fopen_index(za.get(), static_cast<zip_uint64_t>(i), 0));
        if (!zf) {
            ::close(fd);
            return std::unexpected(fmt::format("Failed to extract {}: {}", name, zip_strerror(za.get())));
        }
        while (true) {
            auto n = zip_fread(zf.get(), buffer.data(), buffer.size());
            if (n < 0) {
                ::close(fd);
                return std::unexpected(fmt::format("Failed to extract {}: {}", name, zip_file_strerror(zf.get())));
            }
            if (n == 0) break;
            total += static_cast<std::uint64_t>(n);
            // Tested before the block is written, so the bytes that pass the limit never reach the
            // disk.
            if (total > limits.max_total_bytes) {
                ::close(fd);
                return std::unexpected(
                    fmt::format("EPUB archive expands to more than {} bytes; refusing to extract it", limits.max_total_bytes));
            }
            const char* p = buffer.data();
            auto left = static_cast<std::size_t>(n);
            // write may take fewer bytes than asked or be interrupted by a signal. The loop goes
            // on from the first unwritten byte until the block is done.
            while (left > 0) {
                auto w = ::write(fd, p, left);
                if (w < 0) {
                    if (errno == EINTR) continue;
                    auto msg = std::error_code(errno, std::generic_category()).message();
                    ::close(fd);
                    return std::unexpected(fmt::format("Failed to extract {}: {}", name, msg));
                }
                p += w;
                left -= static_cast<std::size_t>(w);
            }
        }
        // Some file systems report a failed write only at close, so its result counts as part of
        // the extraction.
        if (::close(fd) != 0)
            return std::unexpected(fmt::format("Failed to extract {}: {}", name,
                                               std::error_code(errno, std::generic_category()).message()));
        // Recorded only once the file is complete.
        extraction.files.push_back(*safe);
    }
    return extraction;
}

// Finds the package document: through container.xml when the archive has one, else as the first
// file in archive order whose extension is .opf in any letter case.
std::expected<fs::path, std::string> find_opf(const fs::path& folder, const Extraction& extraction) {
    std::error_code ec;
    if (!extraction.container) {
        for (const auto& f : extraction.files)
            if (text::ascii_lower(fs::path(f).extension().string()) == ".opf") return folder / f;
        return std::unexpected(std::string("No .opf file found in EPUB archive"));
    }
    const std::string& text = *extraction.container;
    pugi::xml_document doc;
    std::string full_path;
    if (doc.load_buffer(text.data(), text.size())) {
        std::vector<pugi::xml_node> rootfiles;
        // Selects every element and compares local names, so the container's namespace prefix does
        // not matter.
        for (auto node : doc.select_nodes("//*")) {
            if (text::local_name(node.node().name()) == "rootfile") rootfiles.push_back(node.node());
        }
        // A rootfile with the package media type and a path is preferred. Only when none exists
        // does the second loop accept the first rootfile with any path.
        for (auto& rf : rootfiles)
            if (std::string_view(rf.attribute("media-type").value()) == "application/oebps-package+xml" &&
                *rf.attribute("full-path").value()) {
                full_path = rf.attribute("full-path").value();
                break;
            }
        if (full_path.empty())
            for (auto& rf : rootfiles)
                if (*rf.attribute("full-path").value()) {
                    full_path = rf.attribute("full-path").value();
                    break;
                }
    }
    if (full_path.empty()) return std::unexpected(std::string("No rootfile found in container.xml"));
    auto plain = safe_entry_name(full_path);
    if (!plain) return std::unexpected(std::string("EPUB package path points outside the archive"));
    // Tries the path as written, then percent-decoded, so "OPS/my%20book.opf" also finds "OPS/my
    // book.opf". When the decoded form is refused, value_or repeats the first candidate, which
    // does no harm.
    for (const auto& candidate : {*plain, contained_relative(links::percent_decode(full_path)).value_or(*plain)}) {
        auto p = folder / candidate;
        // The second test follows symbolic links, which the checks on the name alone could not do.
        if (fs::is_regular_file(p, ec) && within(p, folder)) return p;
    }
    return std::unexpected(fmt::format("OPF file not found at expected path: {}", full_path));
}

void deobfuscate_fonts(const fs::path& folder, const fs::path& opf_path, const std::optional<std::string>& encryption) {
    if (!encryption) return;
    std::error_code ec;
    pugi::xml_document doc;
    if (!doc.load_buffer(encryption->data(), encryption->size())) return;
    // The keys come from the book's identifiers, so the package has to be loaded here once
    // already.
    auto package = load_package(opf_path, folder);
    if (!package) return;
    std::string uuid_identifier;
    // The first "urn:uuid:" identifier is used for one of the two algorithms; without one, the
    // package identifier is passed instead.
    for (const auto& id : package->identifiers)
        if (text::ascii_lower(id).starts_with("urn:uuid:")) {
            uuid_identifier = id;
            break;
        }
    if (uuid_identifier.empty()) uuid_identifier = package->identifier;

    // (algorithm, URI) of each EncryptedData element, read from the elements below it, in one pass.
    struct Encrypted {
        std::string algorithm, uri;
    };
    // `open` is a stack of the EncryptedData elements not yet closed, so values land on the
    // innermost one. An element moves to `entries` when the walk leaves it, by which time
    // everything below it has been read.
    std::vector<Encrypted> open, entries;
    markup_tree::walk(
        doc,
        [&](const pugi::xml_node& n) {
            if (n.type() != pugi::node_element) return false;
            auto name = text::local_name(n.name());
            if (name == "EncryptedData") open.emplace_back();
            else if (name == "EncryptionMethod" && !open.empty()) open.back().algorithm = n.attribute("Algorithm").value();
            else if (name == "CipherReference" && !open.empty()) open.back().uri = n.attribute("URI").value();
            return true;
        },
        [&](const pugi::xml_node& n) {
            if (text::local_name(n.name()) != "EncryptedData") return;
            entries.push_back(std::move(open.back()));
            open.pop_back();
        });
    for (const auto& [algorithm, uri] : entries) {
        // Entries with any other algorithm are skipped and their files left alone.
        if (algorithm != fonts::kIdpfObfuscation && algorithm != fonts::kAdobeObfuscation) continue;
        // These URIs count from the archive root, so they are joined to `folder` and not to the
        // folder of the package document.
        auto rel = contained_relative(links::percent_decode(uri));
        if (!rel) continue;
        auto path = folder / *rel;
        if (!fs::is_regular_file(path, ec) || !within(path, folder)) continue;
        // Opening for both reading and writing keeps the content; for writing alone it would be
        // truncated.
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        if (!f) continue;
        // Only the first 1040 bytes, or fewer in a shorter file, are read and written back; the
        // rest of the font is untouched.
        std::vector<std::uint8_t> head(1040);
        f.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
        head.resize(static_cast<std::size_t>(f.gcount()));
        // Reading a file shorter than the buffer sets the stream's end and fail flags, and with
        // those set the write below would do nothing.
        f.clear();
        if (algorithm == fonts::kIdpfObfuscation) fonts::deobfuscate_idpf(head, package->identifier);
        else if (!fonts::deobfuscate_adobe(head, uuid_identifier)) continue;
        f.seekp(0);
        f.write(reinterpret_cast<const char*>(head.data()), static_cast<std::streamsize>(head.size()));
    }
}


// Does nothing for an empty path, which is how a moved-from or released ExtractedEpub shows that
// it owns no folder. Errors are dropped because destructors call this. The folder stays tracked
// until the removal has been tried.
void remove_quietly(const fs::path& folder) {
    if (folder.empty()) return;
    std::error_code ec;
    fs::remove_all(folder, ec);
    temp_folders::untrack(folder);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// ExtractedEpub

ExtractedEpub::ExtractedEpub(fs::path folder, fs::path opf_path)
    : folder_(std::move(folder)), opf_path_(std::move(opf_path)) {
    // Uses the member, since the parameter of nearly the same name has been moved from.
    temp_folders::track(folder_);
}

ExtractedEpub::~ExtractedEpub() { remove_quietly(folder_); }

// Tracking goes by path, so it carries over to the new owner without another call.
ExtractedEpub::ExtractedEpub(ExtractedEpub&& other) noexcept
    : folder_(std::move(other.folder_)), opf_path_(std::move(other.opf_path_)) {
    // A moved-from path has an unspecified value. Clearing it ensures that the other destructor
    // does not delete the folder now owned here.
    other.folder_.clear();
}

ExtractedEpub& ExtractedEpub::operator=(ExtractedEpub&& other) noexcept {
    // Without this test, assigning an object to itself would delete its own folder.
    if (this != &other) {
        // The folder held so far is deleted before the new one is taken over.
        remove_quietly(folder_);
        folder_ = std::move(other.folder_);
        opf_path_ = std::move(other.opf_path_);
        other.folder_.clear();
    }
    return *this;
}

// Hands the folder to the caller, who must delete it from now on: it is no longer tracked, and
// this object's destructor leaves it alone.
fs::path ExtractedEpub::release() {
    auto f = std::move(folder_);
    folder_.clear();
    temp_folders::untrack(f);
    return f;
}

// Extracts the book and returns the owner of its folder. `log` may be null.
std::expected<ExtractedEpub, std::string> open_epub(const fs::path& epub, std::ostream* log,
                                                    const ExtractLimits& limits) {
    auto folder = make_temp_folder("epub");
    if (!folder) return std::unexpected(folder.error());
    ExtractedEpub result(folder->release(), {});  // owns the folder from here on: removed on every failure
    auto extraction = extract_all(epub, result.folder(), limits);
    if (!extraction) return std::unexpected(extraction.error());
    auto opf = find_opf(result.folder(), *extraction);
    if (!opf) return std::unexpected(opf.error());
    // Needs the package path found just before, and runs before the folder is handed out, so
    // callers see restored fonts.
    deobfuscate_fonts(result.folder(), *opf, extraction->encryption);
    // The package path is known only now and is set by the constructor, so a second object takes
    // the folder. `result` is left empty and removes nothing.
    ExtractedEpub done(result.release(), *opf);  // registered again under its new owner
    if (log) *log << fmt::format("Extracted EPUB to {} (OPF: {})\n", done.folder().string(), done.opf_path().string());
    return done;
}

// ---------------------------------------------------------------------------------------------
// Package

std::expected<Package, std::string> load_package(const fs::path& opf_path) {
    return load_package(opf_path, opf_path.parent_path());
}

// Reads a package document into a Package. Hrefs count from base_dir, the folder of the OPF file,
// while root_dir is the boundary that resolved files may not leave. Missing metadata, manifest or
// spine elements are no error and leave their fields empty.
std::expected<Package, std::string> load_package(const fs::path& opf_path, const fs::path& root_dir) {
    std::string error;
    auto text = read_file(opf_path, kMaxOpfBytes, &error);
    if (!text) return std::unexpected(fmt::format("Failed to read OPF {}: {}", opf_path.string(), error));
    pugi::xml_document doc;
    auto parsed = doc.load_buffer(text->data(), text->size(), pugi::parse_default | pugi::parse_ws_pcdata_single);
    if (!parsed)
        return std::unexpected(fmt::format("Failed to parse OPF {}: {} at offset {}", opf_path.string(),
                                           parsed.description(), parsed.offset));
    pugi::xml_node root;
    // Skips comments, declarations and a doctype that may stand before the root element.
    for (auto child : doc.children())
        if (child.type() == pugi::node_element) {
            root = child;
            break;
        }
    if (!root || text::local_name(root.name()) != "package")
        return std::unexpected(fmt::format("Failed to parse OPF {}: no package element", opf_path.string()));
    // Refused before any field is read, so the walks below only meet trees of limited depth.
    if (markup_tree::deeper_than(doc, markup_tree::kMaxPackageDepth))
        return std::unexpected(fmt::format("Failed to parse OPF {}: {}", opf_path.string(),
                                           markup_tree::depth_error("the package document", markup_tree::kMaxPackageDepth)));

    Package p;
    p.opf_path = opf_path;
    p.base_dir = opf_path.parent_path();
    p.root_dir = root_dir.empty() ? p.base_dir : root_dir;
    p.package_version = root.attribute("version").value();
    p.unique_identifier_id = root.attribute("unique-identifier").value();
    // Held by shared pointer, so copies of the Package use the same caches. resolve_file locks the
    // mutex inside it.
    p.caches = std::make_shared<extracted::PackageCaches>();

    std::string unique_identifier;
    bool have_language = false;
    struct CreatorEntry {
        std::string value;
        std::string id;
        std::vector<std::string> roles;
    };
    std::vector<CreatorEntry> creator_entries;
    // Kept apart until the walk is over, because a refining meta may stand before or after its
    // creator.
    std::vector<std::pair<std::string, std::string>> refined_roles;  // creator id, role

    // Every element read as metadata, in document order, also inside dc-metadata and x-metadata blocks; the
    // value is the element's whole text, so nothing below such an element is read as metadata of its own.
    auto read_element = [&](const pugi::xml_node& e) {
        auto name = text::local_name(e.name());
        if (name == "language") {
            // The first language with text wins, and later ones are skipped before their text is
            // gathered.
            if (!have_language) {
                auto v = trim(markup_tree::inner_text(e));
                if (!v.empty()) {
                    p.language = v;
                    have_language = true;
                }
            }
            return true;
        }
        static constexpr std::string_view kRead[] = {"title", "creator", "identifier", "date", "publisher",
                                                     "description", "subject", "type", "DictionaryInLanguage",
                                                     "DictionaryOutLanguage", "DefaultLookupIndex", "meta"};
        if (std::find(std::begin(kRead), std::end(kRead), name) == std::end(kRead)) return false;
        std::string value = trim(markup_tree::inner_text(e));
        if (name == "title") {
            if (p.title.empty() && !value.empty()) p.title = value;
        } else if (name == "creator") {
            if (!value.empty()) {
                // The role can be an attribute on the creator itself, matched by local name; the
                // id lets separate meta elements add more.
                CreatorEntry c{value, e.attribute("id").value(), {}};
                for (const auto& a : e.attributes())
                    if (text::local_name(a.name()) == "role") c.roles.push_back(trim(a.value()));
                creator_entries.push_back(std::move(c));
            }
        } else if (name == "identifier") {
            // Stored even when empty, and a scheme is pushed each time, so the same index in
            // identifiers and identifier_schemes belongs to one element.
            p.identifiers.push_back(value);
            std::string scheme;
            for (const auto& a : e.attributes())
                if (text::local_name(a.name()) == "scheme") scheme = trim(a.value());
            p.identifier_schemes.push_back(std::move(scheme));
            // The first test matters: without it, an element lacking an id would match a package
            // that names no unique identifier.
            if (!p.unique_identifier_id.empty() && p.unique_identifier_id == e.attribute("id").value())
                unique_identifier = value;
        } else if (name == "date") {
            // The last date replaces earlier ones, whereas title, publisher and description keep
            // the first that is not empty.
            p.date = value;
        } else if (name == "publisher") {
            if (p.publisher.empty()) p.publisher = value;
        } else if (name == "description") {
            if (p.description.empty()) p.description = value;
        } else if (name == "subject") {
            if (!value.empty()) p.subjects.push_back(value);
        } else if (name == "type") {
            p.dc_types.push_back(value);
        } else if (name == "DictionaryInLanguage") {
            p.dictionary_in_language = value;
        } else if (name == "DictionaryOutLanguage") {
            p.dictionary_out_language = value;
        } else if (name == "DefaultLookupIndex") {
            if (!value.empty()) p.default_lookup_index = value;
        } else if (name == "meta") {
            // Handles both forms of meta: a name with a content attribute, and a property whose
            // value is the element's text.
            std::string meta_name = e.attribute("name").value();
            std::string content = trim(e.attribute("content").value());
            std::string property = e.attribute("property").value();
            if (meta_name == "cover" && p.cover_meta.empty()) p.cover_meta = content;
            if (meta_name == "fixed-layout" && content == "true") p.fixed_layout = true;
            if (meta_name == "original-resolution" && !content.empty()) p.original_resolution = content;
            if (property == "rendition:layout" && value == "pre-paginated") p.fixed_layout = true;
            const std::string_view refines = e.attribute("refines").value();
            // Takes "#c1" as the id "c1". A refines value without '#' is not a reference to an
            // element here and is passed over.
            if (property == "role" && refines.starts_with('#') && !value.empty())
                refined_roles.emplace_back(std::string(refines.substr(1)), value);
        }
        return true;
    };
    if (auto metadata = child_by_local(root, "metadata"))
        markup_tree::walk(metadata, [&](const pugi::xml_node& n) {
            return n.type() == pugi::node_element && !read_element(n);
        });
    // Only creators without a role, or with the role "aut", are authors; illustrators, translators and the
    // like have no place of their own in the written book.
    for (auto& c : creator_entries) {
        // With creator id "c1" and a meta refining "#c1" with role "ill", the roles become {"ill"}
        // and the creator is left out. A second role "aut" would bring it back in, as one match is
        // enough.
        if (!c.id.empty())
            for (const auto& [id, role] : refined_roles)
                if (id == c.id) c.roles.push_back(role);
        const bool author = c.roles.empty() || std::any_of(c.roles.begin(), c.roles.end(), [](const std::string& r) {
                                return text::iequals_ascii(r, "aut");
                            });
        if (author) p.creators.push_back(std::move(c.value));
    }
    // Two authors "A" and "B" give "A & B".
    for (std::size_t i = 0; i < p.creators.size(); ++i) p.creator += (i ? " & " : "") + p.creators[i];
    // Prefers the identifier the package element points to, then the first one listed, else an
    // empty string.
    p.identifier = !unique_identifier.empty() ? unique_identifier : (p.identifiers.empty() ? "" : p.identifiers.front());
    // Placed after the joined creator and the chosen identifier are set, so both are covered. The
    // manifest is read later and keeps its raw strings.
    replace_invalid_utf8(p);

    if (auto manifest = child_by_local(root, "manifest")) {
        for (auto item : manifest.children()) {
            if (item.type() != pugi::node_element || text::local_name(item.name()) != "item") continue;
            ManifestItem mi;
            mi.id = item.attribute("id").value();
            mi.href = item.attribute("href").value();
            mi.media_type = item.attribute("media-type").value();
            mi.properties = item.attribute("properties").value();
            if (auto a = item.attribute("fallback")) mi.fallback = a.value();
            if (auto a = item.attribute("fallback-style")) mi.fallback_style = a.value();
            // emplace keeps the first of two items with the same id, while manifest_items keeps
            // both. It copies from `mi`, so it must come before the move below.
            p.manifest.emplace(mi.id, ManifestEntry{mi.href, mi.media_type});
            p.manifest_items.push_back(std::move(mi));
        }
    }
    if (auto spine = child_by_local(root, "spine")) {
        p.spine_toc = spine.attribute("toc").value();
        p.page_progression_direction = spine.attribute("page-progression-direction").value();
        for (auto ref : spine.children()) {
            if (ref.type() != pugi::node_element || text::local_name(ref.name()) != "itemref") continue;
            Itemref ir{ref.attribute("idref").value(), ref.attribute("linear").value(),
                       ref.attribute("properties").value()};
            // Relies on the manifest being read already. An itemref naming an unknown id stays in
            // itemrefs but is left out of spine, so the two lists can differ in length.
            if (auto it = p.manifest.find(ir.idref); it != p.manifest.end()) p.spine.push_back({ir.idref, it->second.href});
            p.itemrefs.push_back(std::move(ir));
        }
    }
    p.guide = read_guide(doc);
    return p;
}

// Guide references of a package text already in memory; a text that does not parse gives none.
std::vector<GuideReference> guide_references(std::string_view package_xml) {
    pugi::xml_document doc;
    if (!doc.load_buffer(package_xml.data(), package_xml.size(), pugi::parse_default)) return {};
    return read_guide(doc);
}

// ---------------------------------------------------------------------------------------------
// Files of the package

std::optional<fs::path> resolve_in(const fs::path& root_dir, const fs::path& base_dir, std::string_view href) {
    if (href.empty() || links::is_external_url(href) || href.find("://") != std::string_view::npos) return std::nullopt;
    std::string base_rel;
    // The way from the root down to base_dir, empty when they are the same folder. A base_dir
    // outside the root begins with ".." and is refused below.
    if (base_dir != root_dir) {
        auto rel = base_dir.lexically_normal().lexically_relative(root_dir.lexically_normal());
        if (rel.empty()) return std::nullopt;
        base_rel = rel.generic_string();
        if (base_rel == ".") base_rel.clear();
        if (!base_rel.empty() && !contained_relative(base_rel)) return std::nullopt;
    }
    // Joining before the check lets an href climb as far as the root: from base "OPS",
    // "../img/a.png" becomes "img/a.png", while "../../a.png" gives nothing.
    auto joined = contained_relative(base_rel.empty() ? std::string(href) : base_rel + "/" + std::string(href));
    if (!joined) return std::nullopt;
    auto candidate = root_dir / *joined;
    std::error_code ec;
    if (!fs::is_regular_file(candidate, ec)) return std::nullopt;
    // The text of the path is already contained; this catches a symbolic link on the way that
    // leads elsewhere.
    if (!within(candidate, root_dir)) return std::nullopt;
    return candidate;
}

// Resolves an href against the package and remembers the answer by its exact spelling. Misses are
// remembered too, so a file created after the first request for it still counts as missing while
// these caches live.
std::optional<fs::path> resolve_file(const Package& package, std::string_view href) {
    auto resolve = [&]() -> std::optional<fs::path> {
        const auto& root = package.root_dir.empty() ? package.base_dir : package.root_dir;
        // The written form goes first, so a file whose real name contains "%20" is found before
        // the decoded name is tried.
        if (auto p = resolve_in(root, package.base_dir, href)) return p;
        auto decoded = links::percent_decode(href);
        if (decoded != href) return resolve_in(root, package.base_dir, decoded);
        return std::nullopt;
    };
    // The same href is resolved again and again while a book is built, and every resolution asks the file system
    // about each folder on the way.
    if (!package.caches) return resolve();
    const std::string key(href);
    {
        std::lock_guard lock(package.caches->mutex);
        if (auto it = package.caches->files.find(key); it != package.caches->files.end()) return it->second;
    }
    // Runs without the lock so that other threads need not wait for the file system. Two threads
    // may resolve the same href at once; emplace then keeps the answer stored first.
    auto result = resolve();
    std::lock_guard lock(package.caches->mutex);
    package.caches->files.emplace(key, result);
    return result;
}

// The same two attempts as resolve_file, but without a Package or cache, and with base_dir as the
// boundary.
std::optional<fs::path> resolve_spine_file(const fs::path& base_dir, std::string_view href) {
    if (auto p = resolve_in(base_dir, base_dir, href)) return p;
    auto decoded = links::percent_decode(href);
    if (decoded != href) return resolve_in(base_dir, base_dir, decoded);
    return std::nullopt;
}

// Spine hrefs whose file exists, as written in the manifest and in reading order. Repeated entries
// stay. spine_paths applies the same test, so the two lists match index by index.
std::vector<std::string> spine_documents(const Package& package) {
    std::vector<std::string> out;
    for (const auto& e : package.spine)
        if (resolve_file(package, e.href)) out.push_back(e.href);
    return out;
}

std::vector<fs::path> spine_paths(const Package& package) {
    std::vector<fs::path> out;
    for (const auto& e : package.spine)
        if (auto p = resolve_file(package, e.href)) out.push_back(*p);
    return out;
}

std::string image_media_type(std::string_view path) {
    // Takes the text after the last dot. If that dot is in a folder name, as in "a.b/c", the
    // result "b/c" matches no extension and the type is empty.
    auto dot = path.rfind('.');
    if (dot == std::string_view::npos) return {};
    auto ext = text::ascii_lower(path.substr(dot + 1));
    if (ext == "jpg" || ext == "jpeg" || ext == "jpe") return "image/jpeg";
    if (ext == "png") return "image/png";
    if (ext == "gif") return "image/gif";
    if (ext == "svg") return "image/svg+xml";
    if (ext == "webp") return "image/webp";
    if (ext == "bmp") return "image/bmp";
    if (ext == "tif" || ext == "tiff") return "image/tiff";
    return {};
}

// Loads the spine documents and lists the local files they use. Entries that are missing, too
// large or not valid UTF-8 are skipped, so texts can be shorter than the spine; texts and
// text_hrefs stay parallel.
ContentLoad load_content(const Package& package) {
    ContentLoad out;
    std::set<std::string> listed;
    // Decoded and tidied into the same form that `local` produces below, so the two can be
    // compared as strings.
    for (const auto& item : package.manifest_items)
        if (auto n = contained_relative(links::percent_decode(links::strip_fragment(item.href)))) listed.insert(*n);
    std::set<std::string> seen_images;
    std::set<std::string> seen_unlisted;
    for (const auto& entry : package.spine) {
        auto path = resolve_file(package, entry.href);
        if (!path) continue;
        auto text = read_file(*path, kMaxDocumentBytes);
        if (!text || !text::is_valid_utf8(*text)) continue;
        // References count from the document's own folder, which is put before each of them.
        auto dir = links::href_directory(links::percent_decode(entry.href));
        // Turns a reference into a path relative to the package folder, or nothing when it is
        // external, a bare fragment or not an existing file. In "text/c1.xhtml", the value
        // "../img/a%20b.png?v=1#f" loses its fragment and query, and "text/../img/a b.png" becomes
        // "img/a b.png".
        auto local = [&](const std::string& value) -> std::optional<std::string> {
            auto v = trim(value);
            if (v.empty() || v.front() == '#' || v.find("://") != std::string::npos || links::is_external_url(v))
                return std::nullopt;
            if (text::ascii_lower(v).starts_with("data:")) return std::nullopt;
            auto path_part = links::strip_fragment(v);
            // The query is cut before decoding, so an escaped "%3F" remains part of the file name.
            if (auto q = path_part.find('?'); q != std::string::npos) path_part.resize(q);
            if (path_part.empty()) return std::nullopt;
            auto rel = contained_relative(dir + links::percent_decode(path_part));
            if (!rel || !resolve_file(package, *rel)) return std::nullopt;
            return rel;
        };
        // The order matters: the loop below reads values[0][0] as the src of img, so "img" and
        // "src" must stay first in their lists.
        static const std::vector<std::string_view> kElements = {"img",   "image",  "a",     "link",   "script",
                                                                "audio", "video",  "source", "object", "embed",
                                                                "iframe", "track", "use"};
        static const std::vector<std::string_view> kAttributes = {"src", "href", "xlink:href", "poster"};
        const auto values = links::find_attr_values(*text, kElements, kAttributes);  // [element][attribute]
        // Lists each image once across all documents, and only if its extension is a known image
        // type.
        for (const auto& img : values[0][0])
            if (auto rel = local(img.value)) {
                auto type = image_media_type(*rel);
                if (!type.empty() && seen_images.insert(*rel).second) out.images.push_back({*rel, type});
            }
        // Collects files that exist but have no manifest item, each once. Within a document they
        // are ordered by attribute, then element, then position.
        for (std::size_t a = 0; a < kAttributes.size(); ++a)
            for (std::size_t e = 0; e < kElements.size(); ++e)
                for (const auto& v : values[e][a])
                    if (auto rel = local(v.value); rel && !listed.contains(*rel) && seen_unlisted.insert(*rel).second)
                        out.unlisted.push_back(*rel);
        out.texts.push_back(std::move(*text));
        out.text_hrefs.push_back(entry.href);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Dictionary entries

namespace {

// Decodes the five XML entities, nbsp and numeric references in a single pass, so "&amp;lt;"
// becomes "&lt;" and not "<". Anything not recognised stays as written.
std::string decode_entities(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '&') {
            out.push_back(s[i]);
            continue;
        }
        auto semi = s.find(';', i);
        // A semicolon more than 12 bytes on is taken to belong to other text, and the '&' is kept
        // as a plain character.
        if (semi == std::string_view::npos || semi - i > 12) {
            out.push_back('&');
            continue;
        }
        auto name = s.substr(i + 1, semi - i - 1);
        std::string rep;
        if (name == "amp") rep = "&";
        else if (name == "lt") rep = "<";
        else if (name == "gt") rep = ">";
        else if (name == "quot") rep = "\"";
        else if (name == "apos") rep = "'";
        else if (name == "nbsp") rep = "\xC2\xA0";
        else if (!name.empty() && name[0] == '#') {
            // For "&#x41;" the name is "#x41": the digits start at index 2 and give 4 * 16 + 1 =
            // 65, the letter A.
            char32_t cp = 0;
            bool ok = name.size() > 1;
            bool hex = ok && (name[1] == 'x' || name[1] == 'X');
            for (std::size_t k = hex ? 2 : 1; ok && k < name.size(); ++k) {
                char c = name[k];
                int d = (c >= '0' && c <= '9') ? c - '0'
                        : hex && (c >= 'a' && c <= 'f') ? c - 'a' + 10
                        : hex && (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                        : -1;
                // The range test before each step keeps the value from overflowing: even 0x10FFFF
                // * 16 + 15 fits in 32 bits.
                if (d < 0 || cp > 0x10FFFF) ok = false;
                else cp = cp * (hex ? 16 : 10) + static_cast<char32_t>(d);
            }
            // "&#x;" has no digits and would otherwise come out as zero.
            if (hex && name.size() == 2) ok = false;
            // Zero, surrogates and values past the end of Unicode have no UTF-8 form to write
            // here, so such references stay as text.
            if (ok && cp > 0 && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) {
                text::append_utf8(rep, cp);
            }
        }
        if (rep.empty()) {
            // Only the '&' is copied; the loop then goes on with the characters after it, which
            // keeps the whole reference.
            out.push_back('&');
            continue;
        }
        out += rep;
        // Leaves the index on the semicolon, which the loop's increment steps over.
        i = semi;
    }
    return out;
}

// Needs a separator after the name, so "<idx:orth" does not match "<idx:orthography". A text that
// ends right after the name does not count as a tag.
bool tag_starts(std::string_view text, std::size_t pos, std::string_view tag) {
    if (text.substr(pos, tag.size()) != tag) return false;
    if (pos + tag.size() >= text.size()) return false;
    char c = text[pos + tag.size()];
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '>' || c == '/';
}

std::size_t find_tag(std::string_view text, std::string_view tag, std::size_t from) {
    while (true) {
        auto p = text.find(tag, from);
        if (p == std::string_view::npos || tag_starts(text, p, tag)) return p;
        // A longer name with the same beginning was hit, so the search resumes one byte further
        // on.
        from = p + 1;
    }
}

std::string strip_tags(std::string_view s) {
    std::string out;
    bool in_tag = false;
    for (char c : s) {
        if (c == '<') in_tag = true;
        else if (c == '>') in_tag = false;
        else if (!in_tag) out.push_back(c);
    }
    return out;
}

// The headword of one entry: the value attribute of its first orth tag when that has text, else
// the text inside the element. Empty when there is no orth element or it closes itself.
std::string headword_of(std::string_view entry) {
    auto orth = find_tag(entry, "<idx:orth", 0);
    if (orth == std::string_view::npos) return {};
    auto values = links::find_attr_values(entry.substr(orth), "idx:orth", "value");
    auto tag_end = entry.find('>', orth);
    // The search covers every orth tag from here to the end of the entry. Comparing offsets makes
    // sure that the value found belongs to the first tag.
    if (!values.empty() && values.front().begin < tag_end - orth && !trim(values.front().value).empty())
        return trim(decode_entities(values.front().value));
    if (tag_end == std::string_view::npos || entry[tag_end - 1] == '/') return {};
    auto close = entry.find("</idx:orth>", tag_end);
    // Without a closing tag, the rest of the entry counts as content.
    std::string_view inner = entry.substr(tag_end + 1, close == std::string_view::npos ? std::string_view::npos : close - tag_end - 1);
    // inflection blocks inside the orth element are not part of the headword
    std::string without;
    std::size_t pos = 0;
    while (true) {
        // Copies the text between infl blocks: "run<idx:infl>...</idx:infl>" leaves "run". A block
        // that is never closed drops everything after it.
        auto infl = find_tag(inner, "<idx:infl", pos);
        if (infl == std::string_view::npos) {
            without.append(inner.substr(pos));
            break;
        }
        without.append(inner.substr(pos, infl - pos));
        auto end = inner.find("</idx:infl>", infl);
        auto self_end = inner.find('>', infl);
        // Self-closing is tested first; otherwise the search for an end tag would run on to that
        // of a later block and lose the text between. The 11 below is the length of "</idx:infl>".
        if (self_end != std::string_view::npos && inner[self_end - 1] == '/') pos = self_end + 1;
        else if (end == std::string_view::npos) break;
        else pos = end + 11;
    }
    // Tags go before entities are decoded, so an "&lt;" in the headword is not mistaken for the
    // start of a tag.
    return trim(text::collapse_html_space(decode_entities(strip_tags(without))));
}

// The value of each iform inside the entry's infl blocks, decoded and trimmed, in document order
// and with repeats kept. Empty values are dropped.
std::vector<std::string> inflections_of(std::string_view entry) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (true) {
        auto infl = find_tag(entry, "<idx:infl", pos);
        if (infl == std::string_view::npos) break;
        auto end = entry.find("</idx:infl>", infl);
        auto block = entry.substr(infl, end == std::string_view::npos ? std::string_view::npos : end - infl);
        for (const auto& v : links::find_attr_values(block, "idx:iform", "value")) {
            auto form = trim(decode_entities(v.value));
            if (!form.empty()) out.push_back(std::move(form));
        }
        // An unclosed block was read to the end of the entry, so there is nothing left to search.
        if (end == std::string_view::npos) break;
        pos = end + 11;
    }
    return out;
}

}  // namespace

// Splits a text into entries and the text around them. lead_ins[i] is what stands before
// entries[i] and tail is what follows the last, so joining them in order gives back the input byte
// for byte. One malformed entry fails the whole text.
std::expected<DictionaryDocument, std::string> parse_dictionary_entries(std::string_view text) {
    DictionaryDocument doc;
    std::size_t pos = 0;
    while (true) {
        auto start = find_tag(text, "<idx:entry", pos);
        if (start == std::string_view::npos) break;
        auto open_end = text.find('>', start);
        if (open_end == std::string_view::npos)
            return std::unexpected(fmt::format("Unterminated <idx:entry> tag at byte {}", start));
        std::size_t end;
        // A self-closing entry ends at its own tag. Any other runs to the first closing tag, whose
        // 12 bytes are included.
        if (text[open_end - 1] == '/') {
            end = open_end + 1;
        } else {
            auto close = text.find("</idx:entry>", open_end);
            if (close == std::string_view::npos)
                return std::unexpected(fmt::format("<idx:entry> at byte {} has no closing </idx:entry>", start));
            end = close + 12;
        }
        doc.lead_ins.emplace_back(text.substr(pos, start - pos));
        DictEntry e;
        e.html = std::string(text.substr(start, end - start));
        // Both helpers work on the entry alone, so an unclosed element in it cannot reach into the
        // next one.
        e.headword = headword_of(e.html);
        e.inflections = inflections_of(e.html);
        doc.entries.push_back(std::move(e));
        // The next lead-in starts right where this entry ends.
        pos = end;
    }
    doc.tail = std::string(text.substr(pos));
    return doc;
}

// A std::string converts to a string_view and to a path alike, so without this overload the call
// would be ambiguous.
std::expected<DictionaryDocument, std::string> parse_dictionary_entries(const std::string& text) {
    return parse_dictionary_entries(std::string_view(text));
}

// Treats the characters as dictionary text, not as a file name; a file has to be passed as a path.
// The pointer must not be null.
std::expected<DictionaryDocument, std::string> parse_dictionary_entries(const char* text) {
    return parse_dictionary_entries(std::string_view(text));
}

// Reads the file under the document size limit and requires valid UTF-8 before parsing, so a bad
// encoding is an error and is not repaired.
std::expected<DictionaryDocument, std::string> parse_dictionary_entries(const fs::path& file) {
    std::string error;
    auto text = read_file(file, kMaxDocumentBytes, &error);
    if (!text) return std::unexpected(fmt::format("Failed to read {}: {}", file.string(), error));
    if (!text::is_valid_utf8(*text))
        return std::unexpected(fmt::format("Failed to read {}: stream did not contain valid UTF-8", file.string()));
    return parse_dictionary_entries(std::string_view(*text));
}

// ---------------------------------------------------------------------------------------------
// Images and cover

namespace {
// "image/" is six characters long, so the size test asks for a subtype after the slash.
bool is_image_type(std::string_view media_type) { return media_type.size() > 6 && media_type.starts_with("image/"); }
}  // namespace

std::vector<ImageItem> image_items(const Package& package) {
    std::vector<ImageItem> out;
    for (const auto& [id, entry] : package.manifest)
        if (is_image_type(entry.media_type)) out.push_back({id, entry.href, entry.media_type});
    // Sorting by id gives a fixed order whatever order the map yields. The ids are map keys, so
    // there are no ties.
    std::sort(out.begin(), out.end(), [](const ImageItem& a, const ImageItem& b) { return a.id < b.id; });
    return out;
}

// Returns one image per call and nothing once the manifest is used up. The cursor holds an
// iterator into package.manifest, so each call needs the same Package, with its manifest unchanged
// in between.
std::optional<ImageItem> next_image_item(const Package& package, ImageCursor& cursor) {
    if (!cursor.started) {
        cursor.it = package.manifest.begin();
        cursor.started = true;
    }
    while (cursor.it != package.manifest.end()) {
        // Moves the cursor on before returning, so the next call begins after this item.
        auto it = cursor.it++;
        if (it->second.media_type.starts_with("image/")) return ImageItem{it->first, it->second.href, it->second.media_type};
    }
    return std::nullopt;
}

// Possible covers, best first and without repeats: the item with the cover-image property, the one
// named by the cover meta, then a guess by name. Each step adds at most one.
std::vector<std::string> cover_image_candidates(const Package& package) {
    std::vector<std::string> out;
    auto add = [&](const std::string& href) {
        if (std::find(out.begin(), out.end(), href) == out.end()) out.push_back(href);
    };
    for (const auto& item : package.manifest_items) {
        // Padding with spaces and turning other white space into spaces makes this a whole-word
        // test: "svg cover-image" matches, "my-cover-image" does not.
        std::string props = " " + item.properties + " ";
        for (auto& c : props)
            if (c == '\t' || c == '\n' || c == '\r') c = ' ';
        if (props.find(" cover-image ") != std::string::npos) {
            add(item.href);
            break;
        }
    }
    if (!package.cover_meta.empty()) {
        // The cover meta holds a manifest id, not an href, and counts only if that item is an
        // image.
        if (auto it = package.manifest.find(package.cover_meta);
            it != package.manifest.end() && it->second.media_type.starts_with("image/"))
            add(it->second.href);
    }
    for (const auto& item : package.manifest_items) {
        // Items already found are passed over, so the guess adds a further candidate and does not
        // stop at a known one.
        if (!item.media_type.starts_with("image/") || std::find(out.begin(), out.end(), item.href) != out.end()) continue;
        if (text::ascii_lower(item.id).find("cover") != std::string::npos ||
            text::ascii_lower(item.href).find("cover") != std::string::npos) {
            add(item.href);
            break;
        }
    }
    return out;
}

std::optional<std::string> find_cover_image(const Package& package) {
    auto candidates = cover_image_candidates(package);
    if (candidates.empty()) return std::nullopt;
    // The list is local, so its first string can be moved out.
    return std::move(candidates.front());
}

}  // namespace flintmoor::opf
