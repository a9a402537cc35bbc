#include "epub/repair.hpp"
#include "paths.hpp"

#include "cli/cli.hpp"
#include "cli/commands.hpp"
#include "epub/extracted.hpp"
#include "epub/links.hpp"
#include "epub/opf.hpp"
#include "staged_output.hpp"
#include "text.hpp"
#include "zip_memory.hpp"
#include "zip_stream.hpp"

#include <fmt/core.h>
#include <pugixml.hpp>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

namespace flintmoor::repair {
namespace fs = std::filesystem;
using text::json_string;

namespace {

// Bounds of one run. Entries are inflated as streams: only the text entries the fixes work on are held
// in memory, against their own budget; everything else is read through to check it and streamed from the
// input archive when the output is written.
constexpr std::uint64_t kMaxEntries = 100000;
constexpr std::uint64_t kMaxTotalBytes = 2ull << 30;  // all entries together, as really inflated
constexpr std::uint64_t kMaxTextBytes = 256ull << 20;  // the text entries held in memory

constexpr std::array<std::string_view, 85> kKdpLanguages = {
    "af",  "gsw", "ar",  "eu",  "nb",  "br",  "ca",  "zh",  "kw",  "co",  "da",  "nl",  "stq", "en",  "fi",
    "fr",  "fy",  "gl",  "de",  "gu",  "hi",  "is",  "ga",  "it",  "ja",  "lb",  "mr",  "ml",  "gv",  "frr",
    "nn",  "pl",  "pt",  "oc",  "rm",  "sco", "gd",  "es",  "sv",  "ta",  "cy",  "afr", "ara", "eus", "baq",
    "nob", "bre", "cat", "zho", "chi", "cor", "cos", "dan", "nld", "dut", "eng", "fin", "fra", "fre", "fry",
    "glg", "deu", "ger", "guj", "hin", "isl", "ice", "gle", "ita", "jpn", "ltz", "mar", "mal", "glv", "nor",
    "nno", "por", "oci", "roh", "gla", "spa", "swe", "tam", "cym", "wel",
};

bool is_tag_space(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }
bool ends_tag_name(char c) { return is_tag_space(c) || c == '/' || c == '>'; }

RepairError err(RepairError::Kind kind, std::string detail = {}) { return RepairError{kind, std::move(detail)}; }

// The extension of an entry name: after the last '.' of its last component, lower-cased.
std::string extension_of(std::string_view name) {
    auto slash = name.rfind('/');
    auto base = slash == std::string_view::npos ? name : name.substr(slash + 1);
    auto dot = base.rfind('.');
    if (dot == std::string_view::npos) return {};
    return text::ascii_lower(base.substr(dot + 1));
}

bool is_text_kind(std::string_view name) {
    static const std::set<std::string, std::less<>> kinds = {"htm", "html", "xhtml", "xml", "svg", "css", "opf", "ncx"};
    return kinds.contains(extension_of(name));
}

bool is_html_kind(std::string_view name) {
    auto ext = extension_of(name);
    return ext == "htm" || ext == "html" || ext == "xhtml";
}

// The attribute rule: `name=` at the start of the tag text or after white space, quoted value.
std::optional<std::string> attribute(std::string_view tag, std::string_view name) {
    const std::string lower = text::ascii_lower(tag);
    const std::string needle = text::ascii_lower(name) + "=";
    std::size_t from = 0;
    while (true) {
        auto p = lower.find(needle, from);
        if (p == std::string::npos) return std::nullopt;
        if (p != 0 && !is_tag_space(lower[p - 1])) {
            from = p + 1;
            continue;
        }
        auto q = p + needle.size();
        if (q >= tag.size() || (tag[q] != '"' && tag[q] != '\'')) return std::nullopt;
        auto close = tag.find(tag[q], q + 1);
        if (close == std::string_view::npos) return std::nullopt;
        return std::string(tag.substr(q + 1, close - q - 1));
    }
}

// Position of the first `needle` (already lower-case) in `lower` followed by a tag-name end.
std::size_t find_tag_start(std::string_view lower, std::string_view needle, std::size_t from = 0) {
    while (true) {
        auto p = lower.find(needle, from);
        if (p == std::string_view::npos) return p;
        auto after = p + needle.size();
        if (after < lower.size() && ends_tag_name(lower[after])) return p;
        from = p + 1;
    }
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t pos = 0;
    while (true) {
        auto p = text.find(from, pos);
        if (p == std::string_view::npos) break;
        out.append(text.substr(pos, p - pos));
        out.append(to);
        pos = p + from.size();
    }
    out.append(text.substr(pos));
    return out;
}

struct ZipHandle {
    zip_t* za = nullptr;
    ZipHandle() = default;
    ZipHandle(ZipHandle&& other) noexcept : za(std::exchange(other.za, nullptr)) {}
    ZipHandle& operator=(ZipHandle&&) = delete;
    ~ZipHandle() {
        if (za) zip_discard(za);
    }
};

// The archive's "mimetype" entry as found.
struct Mimetype {
    zip_uint64_t index = 0;
    bool stored = true;
    bool extra_fields = false;
    std::string content;
    std::optional<std::string> mended;  // the content written in its place
};

struct Archive {
    ZipHandle input;                               // open until the output is written
    std::vector<std::string> order;                // entry names, folders left out
    std::map<std::string, std::string> texts;      // UTF-8 text entries, held for the fixes
    std::map<std::string, zip_uint64_t> kept;      // every other entry: its index in the input
    std::optional<Mimetype> mimetype;
};

constexpr std::string_view kEpubMimetype = "application/epub+zip";

// Font obfuscation (IDPF and Adobe): a reversible mangling of a font's first bytes keyed by the book's
// identifier, which any reader undoes. Everything else encryption.xml may name is real encryption.
bool is_obfuscation(std::string_view algorithm) {
    return algorithm == "http://www.idpf.org/2008/embedding" || algorithm == "http://ns.adobe.com/pdf/enc#RC";
}

// The entries an encryption.xml obfuscates, or nothing when it encrypts anything (or cannot be read).
std::optional<std::set<std::string>> obfuscated_entries(std::string_view xml) {
    pugi::xml_document doc;
    if (!doc.load_buffer(xml.data(), xml.size())) return std::nullopt;
    std::set<std::string> names;
    bool only_obfuscation = true;
    struct Walker : pugi::xml_tree_walker {
        std::set<std::string>* names;
        bool* ok;
        bool for_each(pugi::xml_node& node) override {
            if (node.type() != pugi::node_element) return true;
            const auto name = text::local_name(node.name());
            if (name == "EncryptionMethod" && !is_obfuscation(node.attribute("Algorithm").value())) *ok = false;
            if (name == "EncryptedKey" || name == "KeyInfo") *ok = false;  // a key to decrypt with: DRM
            if (name == "EncryptedData") {
                bool method = false;
                for (auto child : node.children())
                    if (text::local_name(child.name()) == "EncryptionMethod") method = true;
                if (!method) *ok = false;
            }
            if (name == "CipherReference") names->insert(links::percent_decode(node.attribute("URI").value()));
            return *ok;
        }
    } walker;
    walker.names = &names;
    walker.ok = &only_obfuscation;
    doc.traverse(walker);
    if (!only_obfuscation) return std::nullopt;
    return names;
}

bool is_symlink_entry(zip_t* za, zip_uint64_t index) {
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    return zip_file_get_external_attributes(za, index, 0, &opsys, &attributes) == 0 && opsys == ZIP_OPSYS_UNIX &&
           ((attributes >> 16) & S_IFMT) == S_IFLNK;
}

// Inflates one entry into `sink`, as zip_stream::inflate does, with the run's errors.
std::expected<void, RepairError> inflate_entry(zip_t* za, zip_uint64_t index, const std::string& name,
                                               std::uint64_t& budget, const std::function<bool(std::string_view)>& sink,
                                               const char* sink_error = "") {
    auto read = zip_stream::inflate(za, index, budget, sink);
    if (read) return {};
    switch (read.error().kind) {
    case zip_stream::StreamError::Kind::Read: return std::unexpected(err(RepairError::Kind::Io, read.error().detail));
    case zip_stream::StreamError::Kind::Ratio:
        return std::unexpected(err(RepairError::Kind::ZipRead,
                                   fmt::format("entry {} inflates past what its compressed size allows", name)));
    case zip_stream::StreamError::Kind::Budget:
        return std::unexpected(err(RepairError::Kind::ZipRead, "archive inflates beyond the size limit"));
    case zip_stream::StreamError::Kind::Sink: break;
    }
    return std::unexpected(err(RepairError::Kind::ZipRead, sink_error));
}

std::expected<Archive, RepairError> read_archive(const fs::path& input) {
    Archive a;
    int code = 0;
    a.input.za = zip_open(input.c_str(), ZIP_RDONLY, &code);
    if (!a.input.za) {
        if (code == ZIP_ER_OPEN || code == ZIP_ER_READ || code == ZIP_ER_NOENT) {
            zip_error_t ze;
            zip_error_init_with_code(&ze, code);
            std::string detail = zip_error_strerror(&ze);
            zip_error_fini(&ze);
            return std::unexpected(err(RepairError::Kind::Io, detail));
        }
        return std::unexpected(err(RepairError::Kind::NotEpub));
    }
    zip_t* za = a.input.za;
    const auto count = zip_get_num_entries(za, 0);
    if (count < 0) return std::unexpected(err(RepairError::Kind::NotEpub));
    if (static_cast<std::uint64_t>(count) > kMaxEntries)
        return std::unexpected(err(RepairError::Kind::ZipRead, "too many entries in archive"));

    std::vector<std::string> names;
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* n = zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
        names.emplace_back(n ? n : "");
    }
    std::uint64_t budget = kMaxTotalBytes, held = 0;
    std::set<std::string> obfuscated;  // entries carried as bytes, never read as text
    for (std::size_t i = 0; i < names.size(); ++i) {
        auto lower = text::ascii_lower(names[i]);
        if (lower == "meta-inf/rights.xml") return std::unexpected(err(RepairError::Kind::DrmEncrypted));
        if (lower != "meta-inf/encryption.xml") continue;
        std::string xml;
        auto read = inflate_entry(za, i, names[i], budget, [&](std::string_view chunk) {
            xml.append(chunk);
            return xml.size() <= kMaxTextBytes;
        }, "text entries inflate beyond the size limit");
        if (!read) return std::unexpected(read.error());
        auto fonts = obfuscated_entries(xml);
        if (!fonts) return std::unexpected(err(RepairError::Kind::DrmEncrypted));
        obfuscated.merge(*fonts);
    }
    budget = kMaxTotalBytes;
    bool has_container = false;
    for (const auto& n : names)
        if (text::ascii_lower(n) == "meta-inf/container.xml") has_container = true;
    if (!has_container) return std::unexpected(err(RepairError::Kind::NotEpub));
    // Entries that would land outside a folder the archive is unpacked into, and links, are not repaired.
    std::vector<std::string> unsafe;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto& name = names[i];
        if (is_symlink_entry(za, i)) {
            unsafe.push_back(fmt::format("entry {} is a symbolic link", name));
            continue;
        }
        const bool folder = !name.empty() && (name.back() == '/' || name.back() == '\\');
        if (opf::safe_entry_name(name)) continue;
        if (folder && name.front() != '/' && name.front() != '\\' && name.find("..") == std::string::npos) continue;
        unsafe.push_back(fmt::format("entry {} points outside the archive", name));
    }
    if (!unsafe.empty()) {
        std::string detail;
        for (const auto& u : unsafe) detail += (detail.empty() ? "" : "; ") + u;
        return std::unexpected(err(RepairError::Kind::Unmendable, detail));
    }
    std::error_code ec;
    if (const auto size = fs::file_size(input, ec); !ec && zip_stream::entries_share_data(za, size))
        return std::unexpected(err(RepairError::Kind::ZipRead, "entries of the archive share their data"));

    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        const auto& name = names[static_cast<std::size_t>(i)];
        const bool folder = !name.empty() && (name.back() == '/' || name.back() == '\\');
        if (name == "mimetype" && !a.mimetype) {
            Mimetype m;
            m.index = index;
            zip_stat_t st;
            zip_stat_init(&st);
            if (zip_stat_index(za, index, 0, &st) == 0 && (st.valid & ZIP_STAT_COMP_METHOD))
                m.stored = st.comp_method == ZIP_CM_STORE;
            m.extra_fields = zip_file_extra_fields_count(za, index, ZIP_FL_LOCAL | ZIP_FL_CENTRAL) > 0;
            auto read = inflate_entry(za, index, name, budget, [&](std::string_view chunk) {
                if (m.content.size() < 256) m.content.append(chunk.substr(0, 256 - m.content.size()));
                return true;
            });
            if (!read) return std::unexpected(read.error());
            a.mimetype = std::move(m);
            a.order.push_back(name);
            a.kept[name] = index;
            continue;
        }
        const bool protected_entry = obfuscated.contains(name) || obfuscated.contains(links::percent_decode(name));
        if (!folder && !protected_entry && is_text_kind(name)) {
            std::string data;
            auto read = inflate_entry(za, index, name, budget, [&](std::string_view chunk) {
                held += chunk.size();
                if (held > kMaxTextBytes) return false;
                data.append(chunk);
                return true;
            }, "text entries inflate beyond the size limit");
            if (!read) return std::unexpected(read.error());
            a.order.push_back(name);
            if (text::is_valid_utf8(data)) {
                a.kept.erase(name);
                a.texts[name] = std::move(data);
            } else {
                held -= data.size();
                a.texts.erase(name);
                a.kept[name] = index;
            }
            continue;
        }
        // Read through, so that a damaged entry fails the run.
        auto read = inflate_entry(za, index, name, budget, [](std::string_view) { return true; });
        if (!read) return std::unexpected(read.error());
        if (folder) continue;
        a.order.push_back(name);
        a.texts.erase(name);
        a.kept[name] = index;
    }
    return a;
}

// ---- The four fixes

void fix_body_id_links(Archive& a, RepairReport& report) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& [name, text] : a.texts) {
        if (!is_html_kind(name)) continue;
        const auto lower = text::ascii_lower(text);
        auto p = find_tag_start(lower, "<body");
        if (p == std::string::npos) continue;
        auto end = text.find('>', p);
        std::string_view tag = std::string_view(text).substr(p, end == std::string::npos ? std::string::npos : end - p + 1);
        auto id = attribute(tag, "id");
        if (!id || id->empty()) continue;
        auto slash = name.rfind('/');
        std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
        pairs.emplace_back(fmt::format("{}#{}", base, *id), base);
    }
    if (pairs.empty()) return;
    for (auto& [name, text] : a.texts) {
        for (const auto& [old_link, new_link] : pairs) {
            if (text.find(old_link) == std::string::npos) continue;
            text = replace_all(text, old_link, new_link);
            report.fixes.push_back(FixedBodyIdLink{name, old_link, new_link});
        }
    }
}

void fix_language(Archive& a, const std::string& opf_path, RepairReport& report) {
    auto it = a.texts.find(opf_path);
    if (it == a.texts.end()) return;
    std::string& text = it->second;
    auto open = text.find("<dc:language");
    if (open != std::string::npos) {
        auto gt = text.find('>', open);
        if (gt != std::string::npos) {
            auto close = text.find("</dc:language>", gt);
            if (close != std::string::npos) {
                const std::string val(text::trim_ascii(std::string_view(text).substr(gt + 1, close - gt - 1)));
                if (val.empty() && text[gt - 1] != '/') {
                    // An empty element gets the value; a second element would stay empty on every later run.
                    text.replace(gt + 1, close - gt - 1, "en");
                    report.fixes.push_back(AddedLanguageTag{opf_path, "en", LanguageSource::FallbackEn});
                    return;
                }
                if (!val.empty()) {
                    auto dash = val.find('-');
                    auto primary = text::ascii_lower(dash == std::string::npos ? val : val.substr(0, dash));
                    if (!kdp_language_allowed(primary))
                        report.warnings.push_back(
                            {opf_path, fmt::format("dc:language '{}' is not in the KDP allowed list; Kindle conversion may fail", val)});
                    return;
                }
            }
        }
    }
    auto meta_end = text.find("</metadata>");
    if (meta_end == std::string::npos) meta_end = text::ascii_lower(text).find("</metadata>");
    if (meta_end == std::string::npos) {
        report.warnings.push_back({opf_path, "OPF is missing a <metadata> block; cannot inject dc:language"});
        return;
    }
    text.insert(meta_end, "    <dc:language>en</dc:language>\n  ");
    report.fixes.push_back(AddedLanguageTag{opf_path, "en", LanguageSource::FallbackEn});
}

void fix_stray_images(Archive& a, RepairReport& report) {
    for (auto& [name, text] : a.texts) {
        if (!is_html_kind(name)) continue;
        const auto lower = text::ascii_lower(text);
        std::string out;
        std::uint64_t count = 0;
        std::size_t pos = 0;
        while (true) {
            auto p = lower.find("<img", pos);
            if (p == std::string::npos) {
                out.append(text, pos, std::string::npos);
                break;
            }
            auto after = p + 4;
            if (after < text.size() && !ends_tag_name(text[after])) {
                out.append(text, pos, after - pos);
                pos = after;
                continue;
            }
            std::size_t end = std::string::npos;
            char quote = 0;
            for (std::size_t i = p; i < text.size(); ++i) {
                char c = text[i];
                if (quote) {
                    if (c == quote) quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '>') {
                    end = i;
                    break;
                }
            }
            if (end == std::string::npos) {
                out.append(text, pos, std::string::npos);
                break;
            }
            std::string_view tag = std::string_view(text).substr(p, end - p + 1);
            auto src = attribute(tag, "src");
            if (src && !src->empty()) {
                out.append(text, pos, end + 1 - pos);
            } else {
                out.append(text, pos, p - pos);
                ++count;
            }
            pos = end + 1;
        }
        if (count > 0) {
            text = std::move(out);
            report.fixes.push_back(RemovedStrayImg{name, count});
        }
    }
}

void fix_xml_declarations(Archive& a, RepairReport& report) {
    static constexpr std::string_view kDecl = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
    for (auto& [name, text] : a.texts) {
        if (!is_html_kind(name)) continue;
        std::string_view t = text::trim_unicode_start(text);
        const bool starts_decl = t.size() > 5 && text::ascii_lower(t.substr(0, 5)) == "<?xml";
        const auto close = t.find("?>");
        if (starts_decl && close != std::string_view::npos) {
            auto head = text::ascii_lower(t.substr(0, close));
            if (head.find("version=") != std::string::npos && head.find("encoding=") != std::string::npos) continue;
        }
        std::string rest;
        if (starts_decl && close != std::string_view::npos) {
            // An incomplete declaration is replaced, not kept beside the new one.
            rest = std::string(text::trim_unicode_start(t.substr(close + 2)));
        } else {
            rest = std::string(t);
        }
        text = std::string(kDecl) + rest;
        report.fixes.push_back(AddedXmlDeclaration{name});
    }
}

// ---- Writing

// Writes the archive to `path`: mimetype first and stored, the rest deflated, each entry dated 1980-01-01.
// Entries the fixes did not hold are streamed from the input archive.
std::expected<void, RepairError> write_archive(const Archive& a, const fs::path& path) {
    int code = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (!za) {
        zip_error_t ze;
        zip_error_init_with_code(&ze, code);
        std::string detail = zip_error_strerror(&ze);
        zip_error_fini(&ze);
        return std::unexpected(err(RepairError::Kind::ZipWrite, detail));
    }
    auto fail = [&] {
        std::string detail = zip_strerror(za);
        zip_discard(za);
        return std::unexpected(err(RepairError::Kind::ZipWrite, detail));
    };
    std::set<std::string> written;
    auto add = [&](const std::string& name, bool store) -> bool {
        if (!written.insert(name).second) return true;
        zip_source_t* s = nullptr;
        if (name == "mimetype" && a.mimetype && a.mimetype->mended)
            s = zip_source_buffer(za, a.mimetype->mended->data(), a.mimetype->mended->size(), 0);
        else if (auto t = a.texts.find(name); t != a.texts.end())
            s = zip_source_buffer(za, t->second.data(), t->second.size(), 0);
        else if (auto k = a.kept.find(name); k != a.kept.end())
            s = zip_source_zip(za, a.input.za, k->second, 0, 0, -1);
        else
            return true;
        return zip_memory::add_entry(za, name, s, store, ZIP_FL_ENC_GUESS);
    };
    bool has_mimetype = false;
    for (const auto& n : a.order)
        if (n == "mimetype") has_mimetype = true;
    if (has_mimetype && !add("mimetype", true)) return fail();
    for (const auto& n : a.order)
        if (!add(n, false)) return fail();
    if (zip_close(za) != 0) return fail();
    return {};
}

// Writes the output through a temporary file beside it, moved into place when complete.
template <typename Write>
std::expected<void, RepairError> write_staged(const fs::path& output, Write&& write) {
    auto staged = StagedOutput::create(output);
    if (!staged) return std::unexpected(err(RepairError::Kind::Io, staged.error()));
    if (auto w = write(staged->path()); !w) return std::unexpected(w.error());
    if (auto c = staged->commit(); !c) return std::unexpected(err(RepairError::Kind::Io, c.error()));
    return {};
}

std::string plural(std::uint64_t n) { return n == 1 ? "" : "s"; }

// The mimetype entry as readers want it: first, stored, no extra fields, exactly "application/epub+zip".
void fix_mimetype(Archive& a, RepairReport& report) {
    if (!a.mimetype) return;
    auto& m = *a.mimetype;
    std::vector<std::string> problems;
    if (!m.stored) problems.push_back("deflated");
    if (m.index != 0) problems.push_back("not first");
    if (m.extra_fields) problems.push_back("extra header fields");
    if (m.content != kEpubMimetype) problems.push_back("content " + json_string(m.content));
    if (problems.empty()) return;
    std::string joined;
    for (const auto& p : problems) joined += (joined.empty() ? "" : ", ") + p;
    m.mended = std::string(kEpubMimetype);
    report.fixes.push_back(MendedMimetype{"mimetype", joined});
}

// What the fixes cannot mend; the archive is written with it as it was.
void note_unmended(const Archive& a, const std::string& opf_path, RepairReport& report) {
    auto unmended = [&](std::string file, std::string message) {
        report.warnings.push_back(RepairWarning{std::move(file), std::move(message), true});
    };
    if (!a.mimetype) unmended("mimetype", "the archive has no mimetype entry; none was added");
    std::map<std::string, const std::string*> entries;  // safe name -> entry name
    for (const auto& name : a.order)
        if (auto safe = opf::safe_entry_name(name)) entries.emplace(*safe, &name);
    const std::string* package = nullptr;
    for (const auto& candidate : {opf::safe_entry_name(opf_path), opf::safe_entry_name(links::percent_decode(opf_path))})
        if (candidate)
            if (auto it = entries.find(*candidate); it != entries.end()) {
                package = it->second;
                break;
            }
    if (!package) {
        unmended(opf_path, "container.xml names this package document, which is not in the archive; the language fix was skipped");
    } else if (auto text = a.texts.find(*package); text == a.texts.end()) {
        unmended(*package, "the package document is not UTF-8 text; the language fix was skipped");
    } else {
        pugi::xml_document doc;
        if (auto parsed = doc.load_buffer(text->second.data(), text->second.size()); !parsed)
            unmended(*package, fmt::format("the package document is not well-formed XML ({} at offset {}); not mended",
                                           parsed.description(), parsed.offset));
    }
}

}  // namespace

std::string_view language_source_text(LanguageSource source) {
    return source == LanguageSource::FromOpf ? "from-opf" : "fallback-en";
}

bool kdp_language_allowed(std::string_view primary) {
    for (auto code : kKdpLanguages)
        if (code == primary) return true;
    return false;
}

std::string RepairError::message() const {
    switch (kind) {
    case Kind::Io: return fmt::format("I/O error: {}", detail);
    case Kind::ZipRead: return fmt::format("ZIP read error: {}", detail);
    case Kind::ZipWrite: return fmt::format("ZIP write error: {}", detail);
    case Kind::DrmEncrypted: return "EPUB is DRM-encrypted; refusing to repair";
    case Kind::NotEpub: return "input is not a valid EPUB archive";
    case Kind::MalformedOpf: return fmt::format("malformed OPF: {}", detail);
    case Kind::Unmendable: return fmt::format("cannot repair: {}", detail);
    }
    return detail;
}

std::expected<RepairReport, RepairError> repair_epub(const fs::path& input, const fs::path& output, bool dry_run) {
    {
        std::error_code ec;
        if (!fs::is_regular_file(input, ec))
            return std::unexpected(err(RepairError::Kind::Io, ec ? ec.message() : std::string(std::strerror(ENOENT))));
    }
    auto archive = read_archive(input);
    if (!archive) return std::unexpected(archive.error());
    Archive& a = *archive;

    const std::string* container = nullptr;
    for (const auto& n : a.order) {
        if (text::ascii_lower(n) != "meta-inf/container.xml") continue;
        if (auto it = a.texts.find(n); it != a.texts.end()) container = &it->second;
        break;
    }
    if (!container) return std::unexpected(err(RepairError::Kind::MalformedOpf, "container.xml not readable as text"));

    std::optional<std::string> opf_path;
    for (std::size_t from = 0;;) {
        auto p = container->find("<rootfile", from);
        if (p == std::string::npos) break;
        auto after = p + 9;
        if (after >= container->size() || !ends_tag_name((*container)[after])) {
            from = after;
            continue;
        }
        auto end = container->find('>', p);
        opf_path = attribute(std::string_view(*container).substr(p, end == std::string::npos ? std::string::npos : end - p + 1),
                             "full-path");
        break;
    }
    if (!opf_path) return std::unexpected(err(RepairError::Kind::MalformedOpf, "no rootfile in container.xml"));

    RepairReport report;
    report.input_path = input;
    report.output_path = dry_run ? input : output;

    fix_body_id_links(a, report);
    fix_language(a, *opf_path, report);
    fix_stray_images(a, report);
    fix_xml_declarations(a, report);
    fix_mimetype(a, report);
    note_unmended(a, *opf_path, report);

    if (dry_run) return report;
    if (report.fixes.empty()) {
        if (paths::same_file(input, output)) return report;
        auto copied = write_staged(output, [&](const fs::path& temp) -> std::expected<void, RepairError> {
            std::error_code ec;
            fs::copy_file(input, temp, fs::copy_options::overwrite_existing, ec);
            if (ec) return std::unexpected(err(RepairError::Kind::Io, ec.message()));
            return {};
        });
        if (!copied) return std::unexpected(copied.error());
        return report;
    }
    if (auto w = write_staged(output, [&](const fs::path& temp) { return write_archive(a, temp); }); !w)
        return std::unexpected(w.error());
    return report;
}

std::string fix_text(const RepairFix& fix) {
    return std::visit(
        [](const auto& f) -> std::string {
            using T = std::decay_t<decltype(f)>;
            if constexpr (std::is_same_v<T, AddedXmlDeclaration>) {
                return fmt::format("added XML declaration to {}", f.file);
            } else if constexpr (std::is_same_v<T, FixedBodyIdLink>) {
                return fmt::format("rewrote body-id link {} to {} in {}", f.original_href, f.new_href, f.file);
            } else if constexpr (std::is_same_v<T, AddedLanguageTag>) {
                return fmt::format("added dc:language={} ({}) to {}", f.lang, language_source_text(f.source), f.file);
            } else if constexpr (std::is_same_v<T, RemovedStrayImg>) {
                return fmt::format("removed {} stray img tag{} in {}", f.count, plural(f.count), f.file);
            } else {
                return fmt::format("rewrote {} as the first entry, stored, \"{}\" (was: {})", f.file, kEpubMimetype, f.problems);
            }
        },
        fix);
}

std::string report_json(const RepairReport& report) {
    std::string out = "{\"input_path\":" + json_string(paths::display_path(report.input_path)) +
                      ",\"output_path\":" + json_string(paths::display_path(report.output_path)) + ",\"fixes_applied\":[";
    bool first = true;
    for (const auto& fix : report.fixes) {
        if (!first) out += ',';
        first = false;
        std::visit(
            [&](const auto& f) {
                using T = std::decay_t<decltype(f)>;
                if constexpr (std::is_same_v<T, AddedXmlDeclaration>) {
                    out += "{\"kind\":\"added_xml_declaration\",\"file\":" + json_string(f.file) + "}";
                } else if constexpr (std::is_same_v<T, FixedBodyIdLink>) {
                    out += "{\"kind\":\"fixed_body_id_link\",\"file\":" + json_string(f.file) +
                           ",\"original_href\":" + json_string(f.original_href) +
                           ",\"new_href\":" + json_string(f.new_href) + "}";
                } else if constexpr (std::is_same_v<T, AddedLanguageTag>) {
                    out += "{\"kind\":\"added_language_tag\",\"file\":" + json_string(f.file) +
                           ",\"lang\":" + json_string(f.lang) +
                           ",\"source\":" + json_string(language_source_text(f.source)) + "}";
                } else if constexpr (std::is_same_v<T, RemovedStrayImg>) {
                    out += "{\"kind\":\"removed_stray_img\",\"file\":" + json_string(f.file) +
                           ",\"count\":" + std::to_string(f.count) + "}";
                } else {
                    out += "{\"kind\":\"mended_mimetype\",\"file\":" + json_string(f.file) +
                           ",\"problems\":" + json_string(f.problems) + "}";
                }
            },
            fix);
    }
    out += "],\"warnings\":[";
    first = true;
    for (const auto& w : report.warnings) {
        if (!first) out += ',';
        first = false;
        out += "{\"file\":" + json_string(w.file) + ",\"message\":" + json_string(w.message) + "}";
    }
    out += "]}";
    return out;
}

std::string report_text(const RepairReport& report, bool dry_run) {
    const std::string prefix = dry_run ? "(dry-run) " : "";
    std::string out;
    for (const auto& fix : report.fixes) out += prefix + fix_text(fix) + "\n";
    for (const auto& w : report.warnings) out += fmt::format("{}warning: {}: {}\n", prefix, w.file, w.message);
    const auto input = paths::display_path(report.input_path);
    if (!report.fixes.empty())
        out += fmt::format("{}Repaired {} issue{} in {}\n", prefix, report.fixes.size(), plural(report.fixes.size()), input);
    else
        out += fmt::format("{}No repairs needed for {}\n", prefix, input);
    if (!dry_run) out += fmt::format("Output written to {}\n", paths::display_path(report.output_path));
    return out;
}

}  // namespace flintmoor::repair

namespace flintmoor::commands {

int run_repair_command(const cli::Repair& args) {
    namespace fs = std::filesystem;
    fs::path output;
    if (args.dry_run) {
        output = args.input;
    } else if (args.output) {
        output = *args.output;
    } else {
        auto stem = paths::file_stem(args.input).value_or("repaired");
        output = paths::sibling_path(args.input, stem + "-fixed.epub");
    }
    auto report = repair::repair_epub(args.input, output, args.dry_run);
    if (!report) {
        fmt::print(stderr, "Error: {}\n", report.error().message());
        return 1;
    }
    if (args.report_json) {
        fmt::print("{}\n", repair::report_json(*report));
        std::fflush(stdout);
        // What stays broken is said to a person as well.
        for (const auto& w : report->warnings)
            if (w.unmended) fmt::print(stderr, "{}warning: {}: {}\n", args.dry_run ? "(dry-run) " : "", w.file, w.message);
    } else {
        std::fputs(repair::report_text(*report, args.dry_run).c_str(), stderr);
    }
    return 0;
}

}  // namespace flintmoor::commands
