// Comic input: page images of a folder, a CBZ/ZIP, a CBR/RAR (through bsdtar) or an EPUB, and ComicInfo.xml.
#include "comic/comic.hpp"
#include "paths.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <fmt/format.h>
#include <pugixml.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <system_error>

#include "text.hpp"
#include "zip_stream.hpp"
#include "epub/opf.hpp"
#include "text.hpp"

// Gathers a comic's page images from a folder, a ZIP or RAR archive or an EPUB, and reads
// ComicInfo.xml metadata. The archive readers classify each entry by name, refuse names that could
// lead out of the extraction folder, stream the rest to disk under size limits and sort the pages
// in natural name order. RAR data comes from a bsdtar child process whose tar output is parsed as
// it arrives. EPUB pages keep spine order, with a sorted folder scan as fallback. The result takes
// over the extraction folder, because the page paths point into it.
extern char** environ;

namespace flintmoor::comic {

namespace {

std::string name_of(const fs::path& p) { return p.filename().string(); }

// The lower-cased extension of a file name; a name whose only dot is its first character has none.
std::optional<std::string> extension_of(std::string_view name) {
    // The last dot counts, so "page.tar.JPG" gives "jpg". A name ending in a dot gives an empty
    // extension, which is still a value and not nullopt.
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return text::ascii_lower(name.substr(dot + 1));
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A stretch of a file name made up of digits only or of non-digits only. `text` is a view into the
// string passed to runs_of, so that string must outlive the runs.
struct Run {
    bool number;
    std::string_view text;
};

// Cuts a name wherever digits meet other bytes: "page10b.jpg" becomes "page", "10" and "b.jpg".
// Each run holds at least one byte, neighbouring runs differ in kind, and an empty name gives no
// runs.
std::vector<Run> runs_of(std::string_view s) {
    std::vector<Run> runs;
    std::size_t i = 0;
    while (i < s.size()) {
        bool num = is_digit(s[i]);
        std::size_t j = i;
        while (j < s.size() && is_digit(s[j]) == num) ++j;
        runs.push_back({num, s.substr(i, j - i)});
        i = j;
    }
    return runs;
}

// Compares digit runs by value without overflow: strip leading zeros, then length, then bytes.
int compare_numbers(std::string_view a, std::string_view b) {
    // A run of zeros strips to an empty view, so "0" and "000" are equal and lie below every other
    // number. After stripping, the longer run is the larger one: "010" against "9" becomes "10"
    // against "9", length 2 against 1, and no conversion to an integer is needed.
    auto strip = [](std::string_view s) {
        auto p = s.find_first_not_of('0');
        return p == std::string_view::npos ? std::string_view{} : s.substr(p);
    };
    a = strip(a);
    b = strip(b);
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// The comparison looks at file names without their folders, so "a/01.png" and "b/01.png" tie, as
// do "01.png" and "1.png". The stable sort leaves such ties in the order they were collected.
void sort_natural(std::vector<fs::path>& pages) { std::stable_sort(pages.begin(), pages.end(), natural_name_less); }

// Every page image below `dir`; each folder's entries in byte order, subfolders descended where met.
void collect_images(const fs::path& dir, std::vector<fs::path>& out, int depth = 0) {
    // Bounds the recursion. The starting folder has depth 0, and folders more than 64 levels below
    // it are left out without an error.
    if (depth > 64) return;
    std::error_code ec;
    std::vector<fs::directory_entry> entries;
    // A folder that can't be opened, or an error midway, ends the loop quietly and the entries
    // read so far are still used. increment(ec) takes the place of ++, which would throw.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename().native() < b.path().filename().native(); });
    for (const auto& e : entries) {
        std::error_code sec;
        if (e.is_symlink(sec)) continue;  // nothing outside the folder is reached through a link
        if (e.is_directory(sec)) {
            collect_images(e.path(), out, depth + 1);
        } else if (e.is_regular_file(sec) && is_comic_image(e.path())) {
            out.push_back(e.path());
        }
    }
}

enum class EntryUse { Skip, Page, ComicInfo };

// Decides from the name alone what an archive entry is for; its content is not looked at. Both
// archive readers use it, so they keep and drop the same kinds of entries.
EntryUse classify_entry(std::string_view name) {
    if (name.empty() || name.back() == '/') return EntryUse::Skip;
    // macOS archives carry companion entries such as "__MACOSX/ch1/._01.jpg", which end in an
    // image extension but hold no picture. "/." matches a dot at the start of any path part after
    // the first.
    if (name.starts_with("__MACOSX") || name.find("/.") != std::string_view::npos) return EntryUse::Skip;
    std::string low = text::ascii_lower(name);
    if (low == "comicinfo.xml" || low.ends_with("/comicinfo.xml")) return EntryUse::ComicInfo;
    if (is_comic_image(fs::path(std::string(name)))) return EntryUse::Page;
    return EntryUse::Skip;
}

// A new file in the extraction folder, written chunk by chunk; never follows a link.
class EntryFile {
public:
    // The parent folders are made first, since an entry may be named "ch1/01.jpg" before anything
    // has created "ch1". Mode 0600 limits the file to its owner, and O_NOFOLLOW makes the open
    // fail when the last path part is a symbolic link.
    static std::expected<EntryFile, std::string> create(const fs::path& path) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec) return std::unexpected(fmt::format("{}: {}", paths::display_path(path.parent_path()), ec.message()));
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return std::unexpected(fmt::format("{}: {}", paths::display_path(path), std::strerror(errno)));
        return EntryFile(path, fd);
    }
    // Leaves -1 in the source, so that only one of the two objects closes the descriptor.
    EntryFile(EntryFile&& other) noexcept
        : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)), error_(std::move(other.error_)) {}
    EntryFile& operator=(EntryFile&&) = delete;
    ~EntryFile() {
        if (fd_ >= 0) ::close(fd_);
    }

    // Loops because ::write may take only part of the bytes. On failure the reason is stored and
    // not returned, so a caller that gets false must call close() to learn it.
    bool write(std::string_view bytes) {
        while (!bytes.empty()) {
            auto n = ::write(fd_, bytes.data(), bytes.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                error_ = std::strerror(errno);
                return false;
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    // Closes the file; the error of a failed write or close.
    std::expected<void, std::string> close() {
        // The member is set to -1 before closing, so the destructor can't close a descriptor
        // number that may have been reused by then. An earlier write error is kept in preference
        // to one from ::close.
        const int fd = std::exchange(fd_, -1);
        if (fd >= 0 && ::close(fd) != 0 && error_.empty()) error_ = std::strerror(errno);
        if (!error_.empty()) return std::unexpected(fmt::format("{}: {}", paths::display_path(path_), error_));
        return {};
    }

private:
    EntryFile(fs::path path, int fd) : path_(std::move(path)), fd_(fd) {}
    fs::path path_;
    int fd_ = -1;
    std::string error_;
};

// Extracts the wanted entries of a ZIP into a new temporary folder. The first entry that can't be
// read, written or kept within the limits fails the whole archive; there is no partial result.
std::expected<ComicInput, std::string> read_zip(const fs::path& input, const ExtractLimits& limits) {
    int err = 0;
    zip_t* za = zip_open(input.c_str(), ZIP_RDONLY, &err);
    if (!za) {
        zip_error_t ze;
        zip_error_init_with_code(&ze, err);
        std::string msg = fmt::format("Failed to open CBZ {}: {}", paths::display_path(input), zip_error_strerror(&ze));
        zip_error_fini(&ze);
        return std::unexpected(msg);
    }
    // Releases the archive on every return below. zip_discard drops the handle without writing
    // anything back.
    struct Closer {
        zip_t* z;
        ~Closer() { zip_discard(z); }
    } closer{za};

    ComicInput result;
    // The count may be -1 on error, so the sign is tested before the cast to unsigned. The limit
    // applies to all entries here, including those that are skipped later.
    zip_int64_t count = zip_get_num_entries(za, 0);
    if (count < 0 || static_cast<std::uint64_t>(count) > limits.max_entries)
        return std::unexpected(fmt::format("CBZ archive has too many entries ({})", count));
    std::error_code ec;
    // Checked before anything is extracted. When the file size can't be read, this test is passed
    // over and the limits below still apply.
    if (const auto size = fs::file_size(input, ec); !ec && zip_stream::entries_share_data(za, size))
        return std::unexpected("CBZ archive is damaged: its entries share their data");
    auto folder = make_temp_folder("cbz");
    if (!folder) return std::unexpected(folder.error());
    std::uint64_t budget = limits.max_total_bytes;
    for (zip_int64_t i = 0; i < count; ++i) {
        // The raw flag asks libzip for the stored bytes with no character set conversion, so the
        // checks and the path on disk see the same name.
        const char* raw = zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
        if (!raw) return std::unexpected(fmt::format("Failed to read CBZ entry {}: {}", i, zip_strerror(za)));
        std::string name(raw);
        EntryUse use = classify_entry(name);
        // Skipped entries are passed over before a file is created or any data is inflated.
        if (use == EntryUse::Skip || !is_safe_entry_name(name)) continue;
        fs::path dest = folder->path() / name;
        auto file = EntryFile::create(dest);
        if (!file) return std::unexpected(file.error());
        // Streamed to the file: no page is held whole.
        std::uint64_t written = 0;
        bool too_big = false;
        // The callback stops the stream for two reasons, an entry past max_entry_bytes or a failed
        // write. `too_big` tells them apart afterwards, since both arrive as a Sink error. The
        // size is tested before the write, so the chunk that crosses the limit does not reach the
        // disk.
        auto read = zip_stream::inflate(za, static_cast<zip_uint64_t>(i), budget, [&](std::string_view chunk) {
            written += chunk.size();
            too_big = written > limits.max_entry_bytes;
            return !too_big && file->write(chunk);
        });
        // Closed before the read result is examined, because the reason for a failed write is only
        // available from close().
        auto closed = file->close();
        if (!read) {
            switch (read.error().kind) {
            case zip_stream::StreamError::Kind::Read:
                return std::unexpected(fmt::format("Failed to read CBZ entry {}: {}", name, read.error().detail));
            case zip_stream::StreamError::Kind::Ratio:
                return std::unexpected(fmt::format("CBZ entry {} inflates past what its compressed size allows", name));
            case zip_stream::StreamError::Kind::Budget: return std::unexpected("CBZ archive is too large to extract");
            case zip_stream::StreamError::Kind::Sink:
                // Without `too_big` the sink stopped on a failed write, and the check of `closed`
                // after the switch returns that error.
                if (too_big) return std::unexpected("CBZ archive is too large to extract");
                break;
            }
        }
        if (!closed) return std::unexpected(closed.error());
        if (use == EntryUse::Page) result.pages.push_back(dest);
    }
    if (result.pages.empty()) return std::unexpected("No image files found in CBZ archive");
    sort_natural(result.pages);
    // Moved only on success, once every path in `pages` points into the folder.
    result.extraction = std::move(*folder);
    return result;
}

std::string read_fd_all(int fd) {
    std::string out;
    char buf[4096];
    while (true) {
        auto n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() > (1u << 20)) break;
    }
    return out;
}

// The first bytes of a file (fewer when it is shorter or can't be read).
std::string file_head(const fs::path& path, std::size_t n) {
    std::ifstream in(path, std::ios::binary);
    std::string head(n, '\0');
    in.read(head.data(), static_cast<std::streamsize>(n));
    // Cuts off the zero bytes that were not overwritten, so a short or unreadable file can't
    // appear to hold n bytes.
    head.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    return head;
}

// Returns the fixed path when it exists, which saves a process start. Otherwise it runs "bsdtar
// --version" through the PATH search and accepts the bare name only on exit status 0.
std::optional<std::string> bsdtar_tool() {
    std::error_code ec;
    if (fs::exists("/usr/bin/bsdtar", ec)) return "/usr/bin/bsdtar";
    auto run = run_tool({"bsdtar", "--version"}, 1 << 20);
    if (run && run->status == 0) return "bsdtar";
    return std::nullopt;
}

bool names_encryption(const std::string& err) {
    auto low = text::ascii_lower(err);
    return low.find("encryption is not supported") != std::string::npos ||
           low.find("encrypted file is unsupported") != std::string::npos;
}

constexpr const char* kEncryptedCbr =
    "encrypted CBRs are not supported (header-encrypted RAR archive). Remove the password with an external tool first.";

// Reads the tar stream bsdtar writes (pax format) chunk by chunk, handing each regular file's name and data
// to the callbacks; pax "path" records give long names. Anything else (folders, links, devices) is skipped.
class TarStream {
public:
    // `begin(name)` opens a file (false: skip its data); `data(bytes)` takes its data (false: stop the stream).
    TarStream(std::function<bool(const std::string&)> begin, std::function<bool(std::string_view)> data)
        : begin_(std::move(begin)), data_(std::move(data)) {}

    // False once a callback stopped the stream or a header is malformed (see `malformed()`).
    bool feed(std::string_view bytes) {
        // Each pass handles one part of the current entry: its data, then the padding to the next
        // 512-byte block, then the next header. The state lives in members, so a chunk may end
        // anywhere, even inside a header. After the end marker the remaining bytes are ignored but
        // the answer stays true, which lets the child write its trailing blocks and exit normally.
        while (!bytes.empty() && !stopped_ && !ended_) {
            if (left_ > 0) {
                const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, bytes.size()));
                const auto piece = bytes.substr(0, n);
                bytes.remove_prefix(n);
                left_ -= n;
                if (mode_ == Mode::Pax) {
                    // Caps the extended header at 1 MiB, as it is the only entry data this class
                    // holds in memory.
                    if (pax_.size() + n > (1u << 20)) return fail();
                    pax_.append(piece);
                    // The records are read only when complete, since a chunk may end in the middle
                    // of one.
                    if (left_ == 0) read_pax();
                } else if (mode_ == Mode::File && !data_(piece)) {
                    stopped_ = true;
                }
                continue;
            }
            if (pad_ > 0) {
                const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(pad_, bytes.size()));
                bytes.remove_prefix(n);
                pad_ -= n;
                continue;
            }
            // Collects a header across chunks: with 200 bytes already held, at most 312 more are
            // taken.
            const auto n = std::min(bytes.size(), 512 - header_.size());
            header_.append(bytes.substr(0, n));
            bytes.remove_prefix(n);
            if (header_.size() == 512 && !read_header()) return fail();
        }
        return !stopped_;
    }
    bool malformed() const { return malformed_; }
    bool ended() const { return ended_; }

private:
    enum class Mode { Skip, Pax, File };

    bool fail() {
        malformed_ = stopped_ = true;
        return false;
    }

    // Reads a numeric tar field. A set top bit in the first byte marks a big-endian binary number,
    // used for sizes that octal digits can't hold; otherwise it is octal text, where "00000001750"
    // is 1000. Leading blanks and NULs are skipped, and one after a nonzero value ends it. Both
    // branches test the high bits before shifting, so an oversized value gives nullopt and does
    // not wrap.
    static std::optional<std::uint64_t> number(std::string_view field) {
        if (!field.empty() && (static_cast<unsigned char>(field[0]) & 0x80)) {  // base-256
            std::uint64_t v = static_cast<unsigned char>(field[0]) & 0x7F;
            for (std::size_t i = 1; i < field.size(); ++i) {
                if (v >> 56) return std::nullopt;
                v = (v << 8) | static_cast<unsigned char>(field[i]);
            }
            return v;
        }
        std::uint64_t v = 0;
        for (char c : field) {
            if (c == ' ' || c == '\0') {
                if (v != 0) break;
                continue;
            }
            if (c < '0' || c > '7' || (v >> 60)) return std::nullopt;
            v = v * 8 + static_cast<std::uint64_t>(c - '0');
        }
        return v;
    }

    // The field is only NUL-terminated when it is shorter than its slot; with no NUL, find returns
    // npos and the whole field is taken.
    static std::string field_text(std::string_view field) { return std::string(field.substr(0, field.find('\0'))); }

    bool read_header() {
        // Empties header_ in the same step, so the next header starts from zero bytes.
        const std::string h = std::exchange(header_, {});
        // A block of zeros marks the end of the archive. Callers test ended() to tell a complete
        // stream from one that was cut off between entries.
        if (h.find_first_not_of('\0') == std::string::npos) {
            ended_ = true;
            return true;
        }
        if (h.compare(257, 5, "ustar") != 0) return false;
        const auto size = number(std::string_view(h).substr(124, 12));
        if (!size) return false;
        left_ = *size;
        // Entry data fills whole 512-byte blocks. A size of 1000 leaves 1000 % 512 = 488, so 24
        // bytes of padding follow; the outer modulo turns 512 into 0 when the size is an exact
        // multiple.
        pad_ = (512 - *size % 512) % 512;
        const char type = h[156];
        if (type == 'x') {
            mode_ = Mode::Pax;
            pax_.clear();
            // With no data to come, feed() would not reach its own call of read_pax().
            if (left_ == 0) read_pax();
            return true;
        }
        std::string name = field_text(std::string_view(h).substr(0, 100));
        // The ustar format splits long names into a prefix and a name. A path from a preceding
        // extended header replaces both, and the exchange clears it so that it serves one entry
        // only.
        if (const auto prefix = field_text(std::string_view(h).substr(345, 155)); !prefix.empty()) name = prefix + "/" + name;
        if (pax_path_) name = *std::exchange(pax_path_, std::nullopt);
        // begin_ runs only for regular files, because && stops at the type test. Folders and links
        // therefore neither reach the callback nor count as entries there.
        mode_ = (type == '0' || type == '\0') && begin_(name) ? Mode::File : Mode::Skip;
        return true;
    }

    // Records "<length> <key>=<value>\n"; only the path is used.
    void read_pax() {
        std::string_view rest(pax_);
        while (!rest.empty()) {
            const auto space = rest.find(' ');
            if (space == std::string_view::npos) break;
            std::uint64_t length = 0;
            for (char c : rest.substr(0, space)) {
                // The length is tested before each further digit, so it can't overflow however
                // many digits the record has.
                if (c < '0' || c > '9' || length > rest.size()) return;
                length = length * 10 + static_cast<std::uint64_t>(c - '0');
            }
            // The length counts the whole record, its own digits included. In "16 path=a/b.jpg\n"
            // the 16 covers 3 bytes of "16 ", 12 of "path=a/b.jpg" and the newline. A length that
            // leaves no content or runs past the data ends the reading, which also rules out
            // underflow in the subtraction below.
            if (length <= space + 1 || length > rest.size()) return;
            auto record = rest.substr(space + 1, length - space - 1);
            if (record.ends_with('\n')) record.remove_suffix(1);
            if (record.starts_with("path=")) pax_path_ = std::string(record.substr(5));
            rest.remove_prefix(length);
        }
        mode_ = Mode::Skip;
    }

    std::function<bool(const std::string&)> begin_;
    std::function<bool(std::string_view)> data_;
    std::string header_;
    std::string pax_;
    std::optional<std::string> pax_path_;
    // Bytes of entry data and then of padding still to come; a new header is read only when both
    // are 0.
    std::uint64_t left_ = 0, pad_ = 0;
    Mode mode_ = Mode::Skip;
    bool stopped_ = false, ended_ = false, malformed_ = false;
};

// The archive is read by one bsdtar run that writes it again as a tar stream; this side keeps what it wants
// (page images with safe names, ComicInfo.xml) and streams it into the extraction folder within the limits.
std::expected<ComicInput, std::string> read_rar(const fs::path& input, const ExtractLimits& limits) {
    auto tool = bsdtar_tool();
    if (!tool)
        return std::unexpected(
            "CBR support requires bsdtar (libarchive). It ships with macOS at /usr/bin/bsdtar; on Linux install "
            "libarchive via your package manager (e.g. `apt install libarchive-tools` or `dnf install bsdtar`).");
    auto folder = make_temp_folder("cbr");
    if (!folder) return std::unexpected(folder.error());

    ComicInput result;
    std::optional<EntryFile> file;
    std::optional<std::string> failure;
    std::uint64_t entries = 0, total = 0, written = 0;
    // Closes the current output file, if one is open, and records why closing failed. A tar stream
    // has no end-of-file call, so this runs when the next entry begins, after a failed write and
    // once more after the stream ends.
    auto finish = [&] {
        if (!file) return true;
        auto closed = file->close();
        file.reset();
        if (!closed) failure = closed.error();
        return closed.has_value();
    };
    TarStream tar(
        [&](const std::string& name) {
            if (!finish()) return false;
            // Counts each regular file in the stream, including those skipped just below.
            if (++entries > limits.max_entries) {
                failure = fmt::format("CBR archive has too many entries (more than {})", limits.max_entries);
                return false;
            }
            const EntryUse use = classify_entry(name);
            // False without a `failure` only skips this entry's data. The stream goes on, because
            // the output callback stops it only when `failure` is set or feed() returns false.
            if (use == EntryUse::Skip || !is_safe_entry_name(name)) return false;
            // ComicInfo.xml goes to the top of the folder wherever the archive keeps it; pages
            // keep their own subfolders.
            const fs::path dest = use == EntryUse::ComicInfo ? folder->path() / "ComicInfo.xml" : folder->path() / name;
            auto created = EntryFile::create(dest);
            if (!created) {
                failure = created.error();
                return false;
            }
            file.emplace(std::move(*created));
            written = 0;
            if (use == EntryUse::Page) result.pages.push_back(dest);
            return true;
        },
        [&](std::string_view bytes) {
            // `written` restarts with each file and `total` runs over the archive. Both grow
            // before the test, so the chunk that crosses a limit is not written.
            written += bytes.size();
            total += bytes.size();
            if (written > limits.max_entry_bytes || total > limits.max_total_bytes) {
                failure = "CBR archive is too large to extract";
                return false;
            }
            if (file->write(bytes)) return true;
            // Closing here moves the text of the failed write into `failure`.
            finish();
            return false;
        });
    // "@" followed by a path tells bsdtar to take its entries from that archive, and "-f -" sends
    // the new tar to standard output, so nothing is unpacked by bsdtar itself.
    auto run = run_tool_streaming({*tool, "-cf", "-", "--format", "pax", "@" + input.string()},
                                  [&](std::string_view bytes) { return tar.feed(bytes) && !failure; });
    finish();
    if (!run) return std::unexpected(fmt::format("failed to invoke bsdtar: {}", run.error()));
    // Tested before the exit status: stopping the stream kills the child, so its status would hide
    // the real reason.
    if (failure) return std::unexpected(*failure);
    // A zero status is not enough, because the stream must also have parsed well and reached its
    // end marker.
    if (run->status != 0 || tar.malformed() || !tar.ended()) {
        std::string err = text::decode_lossy(run->err);
        std::string low = text::ascii_lower(err);
        if (names_encryption(err)) return std::unexpected(kEncryptedCbr);
        if (low.find("unrecognized archive format") != std::string::npos || low.find("damaged") != std::string::npos ||
            low.find("truncated") != std::string::npos || low.find("bad rar") != std::string::npos)
            return std::unexpected(fmt::format("corrupted or unreadable CBR archive: {}", err));
        return std::unexpected(fmt::format("bsdtar failed to read the CBR archive: {}", err));
    }
    if (result.pages.empty()) return std::unexpected("No image files found in CBR archive");
    sort_natural(result.pages);
    result.extraction = std::move(*folder);
    return result;
}

// What the pattern `<open\s[^>]*attr="([^"]+)"` finds in `text`, left to right, in one pass: for each tag that
// begins with `open` and white space, the value of the last `attr="` before the tag's first '>' whose value is
// not empty and has its closing quote (the value may run past that '>').
void scan_tag_values(std::string_view text, std::string_view open, std::string_view attr, std::vector<std::string>& out) {
    const std::string key = std::string(attr) + "=\"";
    // Next '"' at or after a position; remembers its last answer, as the questions mostly move forward.
    std::size_t asked = std::string_view::npos, answer = std::string_view::npos;
    // The cached answer holds for any question between the position asked and the quote found, as
    // no other quote lies between them. This spares repeated searches over the same text when many
    // tags have no closing quote.
    auto next_quote = [&](std::size_t from) {
        if (asked != std::string_view::npos && from >= asked && (answer == std::string_view::npos || from <= answer))
            return answer;
        asked = from;
        answer = text.find('"', from);
        return answer;
    };
    std::size_t pos = 0;
    while (true) {
        const std::size_t start = text.find(open, pos);
        if (start == std::string_view::npos) return;
        const std::size_t after = start + open.size();
        // Requires white space after the tag name, so that "<imgx" does not count as "<img".
        if (after >= text.size() || !std::isspace(static_cast<unsigned char>(text[after]))) {
            pos = start + 1;
            continue;
        }
        std::size_t tag_end = text.find('>', after + 1);
        if (tag_end == std::string_view::npos) tag_end = text.size();
        bool found = false;
        // Starts at 0 so that positions in it match those in `text`; only its end is cut, at the
        // tag's '>'.
        const std::string_view region = text.substr(0, tag_end);
        for (std::size_t p = region.rfind(key); p != std::string_view::npos && p >= after + 1;
             p = p == 0 ? std::string_view::npos : region.rfind(key, p - 1)) {
            const std::size_t value = p + key.size();
            const std::size_t close = next_quote(value);
            // An empty value falls through to the next match to the left: `<img src="a.png"
            // src="">` gives "a.png".
            if (close == std::string_view::npos || close == value) continue;
            out.emplace_back(text.substr(value, close - value));
            pos = close + 1;
            found = true;
            break;
        }
        // A tag that gives nothing gives nothing from any later start before its '>' either.
        if (!found) pos = tag_end;
    }
}

// Image references of one document, in document order.
std::vector<std::string> image_refs(const std::string& text) {
    std::vector<std::string> refs;
    pugi::xml_document doc;
    auto parsed = doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
    // The tree is walked only after a clean parse. A document that fails to parse, or that gives
    // no reference, goes to the text scan below, which lists all "<img" values before any "<image"
    // value.
    if (parsed) {
        // Drops a namespace prefix, so "svg:image" and "image" are treated alike.
        auto local = [](const char* n) {
            std::string_view s(n);
            auto c = s.rfind(':');
            return c == std::string_view::npos ? s : s.substr(c + 1);
        };
        // A local struct can't capture variables, so the list and the helper are passed in as
        // pointers; both outlive the traversal.
        struct Walker : pugi::xml_tree_walker {
            std::vector<std::string>* refs;
            decltype(local)* local_name;
            bool for_each(pugi::xml_node& node) override {
                if (node.type() != pugi::node_element) return true;
                auto ln = (*local_name)(node.name());
                if (ln == "img") {
                    std::string v = node.attribute("src").value();
                    if (!v.empty()) refs->push_back(v);
                } else if (ln == "image") {
                    for (auto a : node.attributes()) {
                        std::string_view an(a.name());
                        if ((an == "href" || an.ends_with(":href")) && *a.value()) {
                            refs->push_back(a.value());
                            // At most one reference per element, even if it carries both "href"
                            // and "xlink:href".
                            break;
                        }
                    }
                }
                return true;
            }
        } walker;
        walker.refs = &refs;
        walker.local_name = &local;
        doc.traverse(walker);
    }
    if (!parsed || refs.empty()) {
        scan_tag_values(text, "<img", "src", refs);
        scan_tag_values(text, "<image", "href", refs);
    }
    return refs;
}

// Unpacks the book and lists its images in the order the spine documents refer to them. Spine
// documents that don't resolve to a regular file are passed over, and the package facts are kept
// beside the pages.
std::expected<ComicInput, std::string> read_epub(const fs::path& input) {
    auto extracted = opf::open_epub(input);
    if (!extracted) return std::unexpected(extracted.error());
    ComicInput result;
    // Both paths are copied out before release() hands the folder to `result.extraction`.
    fs::path root = extracted->folder();
    fs::path opf_path = extracted->opf_path();
    result.extraction = TempFolder(extracted->release());
    auto package = opf::load_package(opf_path, root);
    if (!package) return std::unexpected(package.error());
    PackageFacts facts;
    facts.title = package->title;
    facts.creators = package->creators;
    std::erase_if(facts.creators, [](const std::string& c) { return c.empty(); });
    facts.language = package->language;
    facts.description = package->description;
    facts.rtl = text::ascii_lower(package->page_progression_direction) == "rtl";
    // The cover is kept only if it resolves to an existing file with an image extension. It is
    // normalized in the same way as the page paths below.
    if (auto href = opf::find_cover_image(*package))
        if (auto path = opf::resolve_file(*package, *href); path && fs::is_regular_file(*path) && is_comic_image(*path))
            facts.cover = path->lexically_normal();
    result.package = std::move(facts);

    std::set<fs::path> seen;
    std::error_code ec;
    const fs::path canon_root = fs::weakly_canonical(root, ec);
    for (const auto& entry : package->spine) {
        auto doc_path = opf::resolve_file(*package, entry.href);
        if (!doc_path || !fs::is_regular_file(*doc_path, ec)) continue;
        std::ifstream in(*doc_path, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (const auto& ref : image_refs(text)) {
            std::string decoded = ref;
            // Remote addresses and inline data name no file in the book.
            if (decoded.find("://") != std::string::npos || decoded.starts_with("data:")) continue;
            // References are relative to the document that holds them, not to the book's root.
            fs::path p = (doc_path->parent_path() / decoded).lexically_normal();
            fs::path canon = fs::weakly_canonical(p, ec);
            if (ec) continue;
            // The canonical form has links and ".." resolved, so this comparison sees where the
            // file really lies. A result starting with ".." is outside the root.
            auto rel = canon.lexically_relative(canon_root);
            if (rel.empty() || *rel.begin() == "..") continue;  // never leave the unpacked book
            if (!fs::is_regular_file(canon, ec) || !is_comic_image(canon)) continue;
            // Keyed by canonical path, so an image used in several documents becomes one page, at
            // its first use.
            if (!seen.insert(canon).second) continue;
            result.pages.push_back(p);
        }
    }
    if (!result.pages.empty()) {
        fmt::print(stderr, "EPUB: found {} images in spine order\n", result.pages.size());
        return result;
    }
    fmt::print(stderr, "No images found via EPUB spine, falling back to directory scan\n");
    // Without references there is no order to follow, so every image in the unpacked book is taken
    // and sorted by name.
    collect_images(result.extraction.path(), result.pages);
    sort_natural(result.pages);
    if (result.pages.empty()) return std::unexpected("No image files found in EPUB archive");
    return result;
}

}  // namespace

bool is_comic_image(const fs::path& path) {
    // Goes by the extension alone, in any letter case. The file need not exist, which lets
    // classify_entry ask about archive entry names.
    auto ext = extension_of(name_of(path));
    if (!ext) return false;
    static const std::set<std::string> kinds = {"jpg", "jpeg", "png", "gif", "bmp", "tif", "tiff", "webp"};
    return kinds.contains(*ext);
}

// Compares names run by run, digits by value and other text by bytes. "page2.jpg" comes before
// "page10.jpg": "page" ties, then 2 is less than 10. Where the kinds differ the number comes
// first, and when one name runs out the shorter comes first. A result of 0 does not mean equal
// names, since leading zeros are ignored.
int natural_name_order(const fs::path& a, const fs::path& b) {
    std::string na = name_of(a), nb = name_of(b);
    auto ra = runs_of(na), rb = runs_of(nb);
    for (std::size_t i = 0; i < ra.size() && i < rb.size(); ++i) {
        const Run& x = ra[i];
        const Run& y = rb[i];
        int c = 0;
        if (x.number && y.number) {
            c = compare_numbers(x.text, y.text);
        } else if (x.number != y.number) {
            c = x.number ? -1 : 1;
        } else {
            int r = x.text.compare(y.text);
            c = r < 0 ? -1 : (r > 0 ? 1 : 0);
        }
        if (c != 0) return c;
    }
    if (ra.size() != rb.size()) return ra.size() < rb.size() ? -1 : 1;
    return 0;
}

bool natural_name_less(const fs::path& a, const fs::path& b) { return natural_name_order(a, b) < 0; }

// Checks each part between slashes, so "a/../b.jpg" is refused while "a..b.jpg" passes. Absolute
// names and backslashes are refused too, as is a NUL, at which a C path would end early.
bool is_safe_entry_name(std::string_view name) {
    if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos) return false;
    if (name.find('\0') != std::string_view::npos) return false;
    std::size_t pos = 0;
    while (pos <= name.size()) {
        auto slash = name.find('/', pos);
        if (slash == std::string_view::npos) slash = name.size();
        if (name.substr(pos, slash - pos) == "..") return false;
        pos = slash + 1;
    }
    return true;
}

// Runs a program with no input and hands its standard output to the callback in chunks, while
// collecting standard error. argv must not be empty. A false from the callback kills the child but
// is not reported as an error, so callers must remember why they stopped.
std::expected<ToolRun, std::string> run_tool_streaming(const std::vector<std::string>& argv,
                                                      const std::function<bool(std::string_view)>& on_stdout) {
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(std::strerror(errno));
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        // Saved because the close calls may change errno.
        int e = errno;
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        return std::unexpected(std::strerror(e));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child reads from /dev/null so it can't wait for terminal input. The dup2 copies at 1 and
    // 2 stay open across exec, while the pipe descriptors themselves are closed by O_CLOEXEC.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    // An ignored SIGPIPE is inherited across exec; the child gets the default action back, so it
    // ends when nobody reads its output.
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    // A name with a slash is run as a path; any other name is looked up in PATH.
    int rc = argv[0].find('/') != std::string::npos
                 ? posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ)
                 : posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // The spawn functions return the error number and don't report it through errno.
    if (rc != 0) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        return std::unexpected(std::strerror(rc));
    }

    ToolRun run;
    bool stopped = false;
    // Both pipes are watched together. Reading one to its end first could hang, with the child
    // blocked on the other pipe once it is full.
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_count = 2;
    char buf[65536];
    while (open_count > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A hang-up may still leave data in the pipe, so it leads to a read, and only a read
            // of 0 bytes or an error closes the pipe.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            auto n = ::read(fds[i].fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ::close(fds[i].fd);
                // poll ignores negative descriptors, so the array keeps its two slots and index 1
                // stays standard error.
                fds[i].fd = -1;
                --open_count;
                continue;
            }
            if (i == 1) {
                // The size is tested before appending, so the text can pass 1 MiB by at most one
                // buffer. Later output is still read, which keeps the child from blocking.
                if (run.err.size() <= (1u << 20)) run.err.append(buf, static_cast<std::size_t>(n));  // the start of a long error
            } else if (!stopped && !on_stdout(std::string_view(buf, static_cast<std::size_t>(n)))) {
                stopped = true;
                ::kill(pid, SIGKILL);
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) ::close(f.fd);
    int status = 0;
    // Collects the child so no zombie process remains; an interrupted wait is repeated.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Death by a signal is reported the way shells do, as 128 plus its number: SIGKILL, number 9,
    // gives 137.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    return run;
}

// Collects the whole output in memory for short runs. `overflow` is kept here because the
// streaming call treats a stopped run as a normal return.
std::expected<ToolRun, std::string> run_tool(const std::vector<std::string>& argv, std::uint64_t max_stdout) {
    std::string out;
    bool overflow = false;
    auto run = run_tool_streaming(argv, [&](std::string_view bytes) {
        out.append(bytes);
        overflow = out.size() > max_stdout;
        return !overflow;
    });
    if (run && overflow) return std::unexpected("archive entry is too large to extract");
    if (run) run->out = std::move(out);
    return run;
}

// Chooses the reader. A folder is read in place with no extraction folder; a file is first sorted
// by its extension, and one without an extension is refused.
std::expected<ComicInput, std::string> read_comic_input(const fs::path& input, const ExtractLimits& limits) {
    std::error_code ec;
    if (fs::is_directory(input, ec)) {
        ComicInput result;
        collect_images(input, result.pages);
        sort_natural(result.pages);
        if (result.pages.empty())
            return std::unexpected(fmt::format("No image files found in {}", paths::display_path(input)));
        return result;
    }
    auto ext = extension_of(name_of(input));
    if (!ext) return std::unexpected("Cannot determine input type (not a directory and has no extension)");
    if (*ext == "epub") return read_epub(input);
    if (*ext == "cbz" || *ext == "zip" || *ext == "cbr" || *ext == "rar") {
        // Archives are read by what they hold: many ".cbr" files are ZIPs, and some ".cbz" files are RARs.
        const std::string head = file_head(input, 7);
        // Content comes before the name, and the extension decides only when neither signature
        // matches. The second ZIP signature begins an archive with no entries, which read_zip then
        // reports as having no images.
        if (head.starts_with("PK\x03\x04") || head.starts_with("PK\x05\x06")) return read_zip(input, limits);
        if (head.starts_with("Rar!\x1A\x07")) return read_rar(input, limits);
        return *ext == "cbz" || *ext == "zip" ? read_zip(input, limits) : read_rar(input, limits);
    }
    if (*ext == "pdf") return std::unexpected("PDF support coming soon");
    return std::unexpected(fmt::format("Unsupported input format: .{}", *ext));
}

// Fails only when the file can't be read or is over 16 MiB. Broken XML gives a warning and
// whatever could be read before the error.
std::expected<ComicInfo, std::string> read_comic_info(const fs::path& path) {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    if (ec) return std::unexpected(ec.message());
    if (size > (16u << 20)) return std::unexpected("ComicInfo.xml is too large");
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(fmt::format("cannot read {}", paths::display_path(path)));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    ComicInfo info;
    pugi::xml_document doc;
    auto parsed = doc.load_buffer(text.data(), text.size());
    // Applied to elements at any depth, matched by lower-cased name. Empty values are dropped, so
    // an empty element does not erase an earlier value; the people lists grow with each element.
    auto take = [&](pugi::xml_node node) {
        std::string name = text::ascii_lower(node.name());
        // The texts go into the book's metadata: invalid UTF-8 (the parser converts declared encodings
        // and passes undeclared bytes through) becomes U+FFFD.
        std::string value(text::trim_ascii(node.text().get()));
        if (value.empty()) return;
        if (!text::is_valid_utf8(value)) value = text::decode_lossy(value);
        if (name == "title") info.title = value;
        else if (name == "series") info.series = value;
        else if (name == "number") info.number = value;
        else if (name == "summary") info.summary = value;
        else if (name == "languageiso") info.language = value;
        else if (name == "writer" || name == "penciller" || name == "inker") {
            auto& list = name == "writer" ? info.writers : (name == "penciller" ? info.pencillers : info.inkers);
            std::size_t pos = 0;
            // Splits names at commas: "Ann, Bob," gives "Ann" and "Bob", as the empty last piece
            // is dropped.
            while (pos <= value.size()) {
                auto comma = value.find(',', pos);
                if (comma == std::string::npos) comma = value.size();
                std::string piece(text::trim_ascii(std::string_view(value).substr(pos, comma - pos)));
                if (!piece.empty()) list.push_back(piece);
                pos = comma + 1;
            }
        } else if (name == "manga") {
            auto v = text::ascii_lower(value);
            info.manga = v == "yes" || v == "yesandrighttoleft";
        }
    };
    if (!parsed) {
        fmt::print(stderr, "Warning: error parsing ComicInfo.xml: {}\n", parsed.description());
        // What a streaming reader would have seen before the error: parse the text up to it.
        if (parsed.offset > 0) {
            pugi::xml_document partial;
            // The cut text usually lacks closing tags, so this parse is expected to fail as well
            // and its result is ignored; pugixml keeps the nodes built up to that point.
            partial.load_buffer(text.data(), static_cast<std::size_t>(parsed.offset), pugi::parse_default | pugi::parse_fragment);
            for (auto node : partial.select_nodes("//*")) take(node.node());
        }
    } else {
        for (auto node : doc.select_nodes("//*")) take(node.node());
    }
    if (info.title || info.series)
        fmt::print(stderr, "Parsed ComicInfo.xml: {}\n", compose_comic_title(info).value_or(""));
    if (info.manga) fmt::print(stderr, "ComicInfo.xml specifies manga (RTL) reading direction\n");
    return info;
}

// Builds the title from the parts present: series "Tide", number "3" and title "Dawn" give "Tide
// #3 - Dawn". Without a series the number is ignored and the title is returned alone, which may be
// nullopt.
std::optional<std::string> compose_comic_title(const ComicInfo& info) {
    if (!info.series) return info.title;
    if (info.number) {
        if (info.title) return fmt::format("{} #{} - {}", *info.series, *info.number, *info.title);
        return fmt::format("{} #{}", *info.series, *info.number);
    }
    if (info.title) return fmt::format("{} - {}", *info.series, *info.title);
    return info.series;
}

}  // namespace flintmoor::comic
