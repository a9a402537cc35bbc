/*
 * Turns an EPUB dictionary package into the bytes of a MOBI file and writes them out. The build
 * reads the spine documents, parses their entries, numbers the images, joins everything into one
 * text and then cuts that text into records. Two orders hold it together: entry positions are
 * taken only after the steps that can shift the text, and record 0 is filled last because it
 * stores the indexes of the records behind it. Entries, their headwords and their source documents
 * travel in separate lists matched by index. Reading and parsing run on TBB workers that each fill
 * their own slot, and a serial merge then fixes the order.
 */
#include "dict/dict_build.hpp"
#include "staged_output.hpp"

#include "mobi/cncx.hpp"
#include "dict/dict_html.hpp"
#include "dict/dict_layout.hpp"
#include "dict/dict_terms.hpp"
#include "mobi/exth.hpp"
#include "epub/extracted.hpp"
#include "epub/fonts.hpp"
#include "markup/html_check.hpp"
#include "mobi/huffdic_encode.hpp"
#include "mobi/indx.hpp"
#include "text.hpp"
#include "mobi/kf8.hpp"
#include "epub/links.hpp"
#include "mobi/mobi.hpp"
#include "mobi/mobi_book.hpp"
#include "mobi/mobi_build.hpp"
#include "mobi/mobi_bytes.hpp"
#include "mobi/mobi_refs.hpp"
#include "epub/nav.hpp"

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

namespace flintmoor::mobi {

namespace fs = std::filesystem;
using namespace bytes;

namespace {

// Limits in bytes, 64 MiB for an image and 256 MiB for a document. A file of exactly the limit is
// still read.
constexpr std::uintmax_t kMaxImageFile = 64ull << 20;
constexpr std::uintmax_t kMaxDocumentFile = 256ull << 20;

// Gives the whole file or nothing: a path that is not a regular file, an oversized file, a failed
// open and a short read all end in nullopt. An empty file is a success with an empty string. The
// size is checked before the buffer is allocated, so an oversized file costs no memory.
std::optional<std::string> read_file(const fs::path& path, std::uintmax_t limit = kMaxImageFile) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    const auto size = fs::file_size(path, ec);
    if (ec || size > limit) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string data(static_cast<std::size_t>(size), '\0');
    in.read(data.data(), static_cast<std::streamsize>(size));
    // A file that shrank after its size was taken gives a short count and is rejected instead of
    // leaving zero bytes at the end.
    if (static_cast<std::uintmax_t>(in.gcount()) != size) return std::nullopt;
    return data;
}

// A relative "/"-separated path with "." and ".." resolved; nothing when it is absolute or climbs above its root.
std::optional<std::string> contained(std::string_view path) {
    if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) return std::nullopt;
    // The climb test has to follow normalization, because a path such as "a/../../b.png" does not
    // start with ".." as written.
    std::string out = links::normalize_segments(path, true);
    if (out.empty() || out == ".." || out.starts_with("../")) return std::nullopt;
    return out;
}

// The spine documents that can be read as UTF-8 text, in spine order, with the images their <img src> name
// (package-relative, first use order). Read on the worker pool.
struct ContentDocuments {
    // texts and hrefs run in parallel. A spine document that could not be read is absent from
    // both, so an index here is a position among the readable documents, not a spine position.
    std::vector<std::string> texts;
    std::vector<std::string> hrefs;
    std::vector<std::string> images;
};

// Each worker touches only slot i of the two vectors, which are sized beforehand, so no lock is
// needed. Duplicates are removed afterwards in the serial loop, which keeps the image order the
// same on each run.
ContentDocuments read_content_documents(const opf::Package& package) {
    const auto& spine = package.spine;
    std::vector<std::optional<std::string>> texts(spine.size());
    std::vector<std::vector<std::string>> images(spine.size());
    tbb::parallel_for(std::size_t{0}, spine.size(), [&](std::size_t i) {
        auto path = opf::resolve_file(package, spine[i].href);
        if (!path) return;
        auto text = read_file(*path, kMaxDocumentFile);
        // An unreadable document or one that is not UTF-8 leaves its slot empty, and its images
        // are not collected either.
        if (!text || !text::is_valid_utf8(*text)) return;
        // An image source is relative to its document, so the document's decoded directory is put
        // in front of it before the path is normalized.
        const std::string dir = links::href_directory(links::percent_decode(spine[i].href));
        for (const auto& img : links::find_attr_values(*text, "img", "src")) {
            const std::string_view v = text::trim_ascii(img.value);
            // In-page references and addresses with a scheme name no file of the package.
            if (v.empty() || v.front() == '#' || v.find("://") != std::string_view::npos || links::is_external_url(v))
                continue;
            if (v.size() >= 5 && (v.substr(0, 5) == "data:" || v.substr(0, 5) == "DATA:")) continue;
            // Fragment and query are cut before percent-decoding, so an encoded "%23" or "%3F"
            // stays part of the file name instead of cutting it short.
            std::string part = links::strip_fragment(v);
            if (auto q = part.find('?'); q != std::string::npos) part.resize(q);
            auto rel = contained(dir + links::percent_decode(part));
            // An image is kept only when its path stays inside the package, its name maps to an
            // image type and the file resolves.
            if (!rel || opf::image_media_type(*rel).empty() || !opf::resolve_file(package, *rel)) continue;
            images[i].push_back(std::move(*rel));
        }
        texts[i] = std::move(*text);
    });
    ContentDocuments out;
    std::set<std::string> seen;
    for (std::size_t i = 0; i < spine.size(); ++i) {
        if (!texts[i]) continue;
        out.texts.push_back(std::move(*texts[i]));
        out.hrefs.push_back(spine[i].href);
        for (auto& img : images[i])
            if (seen.insert(img).second) out.images.push_back(std::move(img));
    }
    return out;
}

// A 32-bit FNV-1a hash over a fixed word, the title and the identifiers. The same metadata gives
// the same id on each build, and a changed title or identifier order changes the input.
std::uint32_t unique_id(const exth::BookMetadata& m) {
    std::uint32_t h = 2166136261u;
    auto mix = [&](std::string_view s) {
        for (unsigned char c : s) h = (h ^ c) * 16777619u;
        // The byte 0xFF closes each string. It cannot occur in UTF-8, so "ab" followed by "c" is
        // hashed as a different sequence from "a" followed by "bc".
        h = (h ^ 0xFF) * 16777619u;
    };
    mix("dictionary");
    mix(m.title);
    for (const auto& id : m.identifiers) mix(id);
    return h;
}

// A 1x1 white GIF.
std::string missing_image_placeholder() {
    static constexpr unsigned char kGif[] = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80,
                                             0x00, 0x00, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00,
                                             0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01,
                                             0x00, 0x3b};
    // The length is passed explicitly because the data holds zero bytes, at which a plain C string
    // would end.
    return std::string(reinterpret_cast<const char*>(kGif), sizeof(kGif));
}

// Without padding: 10 becomes "A" and 26 becomes "1A".
std::string upper_hex(std::size_t k) { return fmt::format("{:X}", k); }

}  // namespace

// A tag starting with "ko" gives the full value 1042, where the mask would leave 18. Other tags
// keep the low ten bits, so 1033 becomes 9, and a tag that cannot be normalized also gives 9.
std::uint32_t index_language_value(std::string_view in_language) {
    if (in_language.starts_with("ko")) return 1042;
    return normalize_language_tag(in_language).value_or(9) & 0x3FF;
}

// Four things stop the build with an error: a document that fails to parse, a dictionary without
// entries, entries that cannot be located in the text, and metadata that book_source rejects. An
// unreadable image only causes a message and a substitute.
std::expected<std::string, std::string> build_dictionary_bytes(const opf::Package& package,
                                                               const DictionaryBuildOptions& options,
                                                               const MessageSink& messages) {
    // 1. Navigation and entries.
    const auto navigation = nav::parse_nav(package);
    const auto content = read_content_documents(package);
    // entry_documents[k] is the document of entries[k], counted in content.texts. Both lists must
    // grow together.
    std::vector<opf::DictEntry> entries;
    std::vector<std::uint64_t> entry_documents;
    std::vector<std::string> lead_ins;
    std::vector<DocumentTail> tails;
    std::set<std::uint64_t> entry_document_set;
    std::vector<std::expected<opf::DictionaryDocument, std::string>> documents(content.texts.size());
    tbb::parallel_for(std::size_t{0}, content.texts.size(), [&](std::size_t d) {
        documents[d] = opf::parse_dictionary_entries(std::string_view(content.texts[d]));
    });
    for (std::size_t d = 0; d < documents.size(); ++d) {
        auto& parsed = documents[d];
        // Results are examined in document order, so with several broken documents the error
        // returned is that of the first one, whichever worker finished first.
        if (!parsed) return std::unexpected(parsed.error());
        // A document without entries adds no tail or lead-ins here, but it keeps its number and is
        // still handed on in content.texts.
        if (parsed->entries.empty()) continue;
        tails.push_back({std::move(parsed->tail), d});
        for (auto& l : parsed->lead_ins) lead_ins.push_back(std::move(l));
        for (auto& e : parsed->entries) {
            entries.push_back(std::move(e));
            entry_documents.push_back(d);
        }
        entry_document_set.insert(d);
    }
    if (entries.empty()) return std::unexpected(std::string("No dictionary entries found in HTML content files"));
    messages(fmt::format("Parsed {} dictionary entries\n", entries.size()));

    // 2. Images.
    std::vector<std::string> image_hrefs;
    // Manifest paths are stored here without fragment, decoded and normalized, to compare equal to
    // the paths in content.images. image_hrefs keeps the manifest spelling.
    std::set<std::string> listed;
    for (const auto& item : package.manifest_items)
        if (item.media_type.starts_with("image/") && item.media_type.size() > 6) {
            image_hrefs.push_back(item.href);
            listed.insert(links::normalize_segments(links::percent_decode_bytes(links::strip_fragment(item.href))));
        }
    std::vector<std::string> missing;
    for (const auto& img : content.images)
        if (!listed.contains(img)) missing.push_back(img);
    if (!missing.empty())
        messages(fmt::format("Info: {} image(s) referenced by HTML but missing from manifest — embedding anyway\n",
                             missing.size()));
    // Unlisted images go behind the manifest ones, so they do not shift the numbers of listed
    // images.
    for (auto& m : missing) image_hrefs.push_back(std::move(m));
    const auto cover_href = opf::find_cover_image(package);
    std::vector<std::string> images;
    std::map<std::string, std::uint32_t> href_numbers;
    std::optional<std::uint32_t> cover;
    std::uint64_t total_bytes = 0;
    for (std::size_t k = 0; k < image_hrefs.size(); ++k) {
        const std::string& href = image_hrefs[k];
        std::optional<std::string> data;
        if (auto path = opf::resolve_file(package, href)) data = read_file(*path);
        // The href is tried as written first, then decoded, so both a file really named
        // "a%20b.png" and one named "a b.png" can be found.
        if (!data)
            if (auto path = opf::resolve_file(package, links::percent_decode_bytes(href))) data = read_file(*path);
        // Image references count from 1 while the cover ordinal counts from 0: the third image has
        // k = 2 and number 3.
        const auto number = static_cast<std::uint32_t>(k + 1);
        if (!data) {
            messages(fmt::format("Warning: could not read image file: {}\n", (package.base_dir / href).string()));
            // The record keeps its place; a PalmDB record cannot be empty (its offset would repeat the next one's).
            images.push_back(missing_image_placeholder());
            // emplace keeps the first number when an href occurs twice, though the repeated image
            // still takes a record of its own.
            href_numbers.emplace(href, number);
            // The cover assignment is skipped too, so an unreadable cover leaves the cover unset
            // instead of pointing at the placeholder.
            continue;
        }
        if (auto with_jfif = add_jfif_header(*data)) data = std::move(*with_jfif);
        // Counted before conversion, so the total in the message can differ from the bytes that
        // are stored.
        total_bytes += data->size();
        href_numbers.emplace(href, number);
        if (auto converted = convert_image(*data, 85)) {
            messages(fmt::format("{}: {}\n", href, reencode_note(*converted, 85)));
            data = std::move(converted->bytes);
        }
        images.push_back(std::move(*data));
        if (cover_href && href == *cover_href) cover = static_cast<std::uint32_t>(k);
    }
    if (!images.empty()) messages(fmt::format("Collected {} images ({} bytes total)\n", images.size(), total_bytes));

    // 3. Text.
    messages("Building text content...\n");
    std::vector<DictionaryEntryInput> entry_inputs;
    entry_inputs.reserve(entries.size());
    for (const auto& e : entries) entry_inputs.push_back({e.headword, e.html});
    // ncx_targets and nav_labels have one element per navigation item, in the same order. A
    // negative depth is raised to 0, since the unsigned cast would turn -1 into a huge number.
    std::vector<NcxTarget> ncx_targets;
    std::vector<NavigationLabel> nav_labels;
    for (const auto& n : navigation) {
        ncx_targets.push_back({n.target, n.fragment});
        nav_labels.push_back({n.label, static_cast<std::uint64_t>(std::max(n.depth, 0))});
    }
    DictionaryHtmlInput html_input;
    html_input.base_dir = package.base_dir;
    html_input.root_dir = package.root_dir;
    html_input.documents = content.texts;
    html_input.document_hrefs = content.hrefs;
    html_input.entries = entry_inputs;
    html_input.entry_documents = entry_documents;
    html_input.lead_ins = lead_ins;
    html_input.tails = tails;
    html_input.entry_document_set = entry_document_set;
    html_input.ncx_targets = ncx_targets;
    html_input.kindle_limits = options.kindle_limits;
    DictionaryHtml html = prepare_dictionary_html(html_input, messages);

    std::string text = fill_guide_reference(html.text);
    html.text.clear();
    // Image references are rewritten before padding, because padding depends on where the record
    // boundaries fall and a later change of length would move them.
    if (!href_numbers.empty()) text = rewrite_image_refs(text, resolve_filepos_links(href_numbers, content.hrefs));
    text = pad_record_boundaries(text);
    finalize_guide_reference(text);
    std::vector<std::string> headwords;
    headwords.reserve(entries.size());
    for (const auto& e : entries) headwords.push_back(e.headword);
    // Positions are offsets into the text as it stands now. Inserting or removing bytes after this
    // call would make the links, the lookup terms and the index point to wrong places.
    auto positions = locate_entries(text, headwords, html.lead_ins, html.entry_prefixes,
                                    LocateOptions{strict_entries_from_env()}, messages);
    if (!positions) return std::unexpected(positions.error());
    std::vector<EntryRef> refs;
    refs.reserve(entries.size());
    for (const auto& e : entries) refs.push_back({e.headword, e.html});
    // The placeholders are overwritten with ten-digit offsets, which is possible only now that the
    // entries have been located. The same positions are used again for the lookup terms below.
    text = resolve_cross_references(std::move(text), refs, *positions, entry_documents, html.cross_references,
                                    links::collect_anchor_ids, messages);
    const auto ncx = collect_ncx_records(text, nav_labels, messages);

    // 4. Self-checks.
    if (options.self_check) {
        if (auto issues = html_check::html_self_check(text); !issues.empty()) warn_self_check_issues(issues);
        if (auto issues = check_record_tag_balance(text); !issues.empty()) warn_self_check_issues(issues);
    }

    // 5. Text records.
    TextRecords text_records;
    if (options.no_compress) {
        messages("Splitting text into uncompressed records...\n");
        text_records = split_text_records(text);
        messages(fmt::format("Split text into {} uncompressed records ({} bytes)\n", text_records.count, text.size()));
    } else {
        messages("Compressing text...\n");
        text_records = compress_parallel(text);
        messages(fmt::format("Compressed text into {} records ({} bytes uncompressed)\n", text_records.count, text.size()));
    }
    std::optional<huffdic_encode::HuffdicText> huff;
    // The total of the PalmDoc records is the size that the Huffman coding is weighed against. If
    // no result comes back, the PalmDoc records stay in use.
    if (!options.no_compress && huffdic_encode::huffdic_requested()) {
        std::uint64_t palmdoc = 0;
        for (const auto& r : text_records.records) palmdoc += r.size();
        std::ostringstream status;
        huff = huffdic_encode::choose_huffdic(text, palmdoc, status);
        if (!status.str().empty()) messages(status.str());
        // Only the record contents are replaced. The count, text length and record size keep their
        // earlier values, so the coded records must match the earlier split one for one.
        if (huff) text_records.records = std::move(huff->text_records);
    }

    // 6. Lookup terms and the orthographic index.
    messages("Building lookup terms...\n");
    LookupTermOptions term_options;
    term_options.headwords_only = options.headwords_only;
    term_options.language = package.dictionary_in_language;
    term_options.strict_accents = options.strict_accents;
    term_options.fold_accents = options.fold_accents;
    const LookupTermSet terms = build_lookup_terms(entries, *positions, term_options, messages);
    messages("Building INDX records...\n");
    const auto orth = indx::build_orthographic_index(terms, headwords, index_language_value(package.dictionary_in_language),
                                                     options.strict_accents, messages);

    // 7. Records in their order.
    std::vector<std::string> records;
    records.emplace_back();
    for (auto& r : text_records.records) records.push_back(std::move(r));
    // With ten text records this is 11. If Huffman coding then adds one HUFF and two CDIC records,
    // they take 11 to 13 and the first image gets 14.
    const auto first_non_text = static_cast<std::uint32_t>(records.size());
    if (huff) {
        records.push_back(huff->huff);
        for (const auto& r : huff->cdic) records.push_back(r);
    }
    std::uint32_t first_image = exth::kNone;
    if (!images.empty()) {
        first_image = static_cast<std::uint32_t>(records.size());
        for (auto& img : images) records.push_back(std::move(img));
    }
    const auto orth_index = static_cast<std::uint32_t>(records.size());
    for (const auto& r : orth.records) records.push_back(r);
    std::uint32_t ncx_index = exth::kNone;
    if (!ncx.empty()) {
        // One definition for each of the four value lists in an entry below, in the same order:
        // start, length, label and depth. Each has its own mask bit, so a change to one list needs
        // the same change in the other.
        static const std::vector<kf8::TagDef> kTags = {{1, 1, 0x01}, {2, 1, 0x02}, {3, 1, 0x04}, {4, 1, 0x08}};
        cncx::CncxTable labels = cncx::new_table();
        std::vector<kf8::IndexEntry> ncx_entries;
        for (std::size_t k = 0; k < ncx.size(); ++k) {
            const auto& n = ncx[k];
            ncx_entries.push_back({upper_hex(k),
                                   {{static_cast<std::uint32_t>(n.start)},
                                    {static_cast<std::uint32_t>(n.length)},
                                    {cncx::intern_cncx_label(labels, n.label)},
                                    {static_cast<std::uint32_t>(n.depth)}}});
        }
        // The labels are finished before the index is built, because the index needs the number of
        // label records. These follow directly behind the index records.
        const auto cncx_records = cncx::finish(labels);
        auto index = kf8::build_index(kTags, ncx_entries, static_cast<std::uint32_t>(cncx_records.size()));
        messages(fmt::format("  KF7 NCX: {} index + label records\n", index.size() + cncx_records.size()));
        ncx_index = static_cast<std::uint32_t>(records.size());
        for (auto& r : index) records.push_back(std::move(r));
        for (const auto& r : cncx_records) records.push_back(r);
    }
    std::uint32_t datp = exth::kNone;
    if (huff) {
        datp = static_cast<std::uint32_t>(records.size());
        records.push_back(huff->datp);
    }
    const auto [flis, fcis] = append_flis_fcis(records, text.size());
    // A null pointer means that no source is embedded. The result is then read through value_or,
    // so a missing index becomes kNone.
    const std::string* source = options.embedded_source ? &*options.embedded_source : nullptr;
    const std::uint32_t srcs = append_source_records(records, source, options.include_cmet, [&](std::string_view line) {
                                   messages(std::string(line) + "\n");
                               }).value_or(exth::kNone);
    records.push_back(eof_record());

    // 8. Record 0 and the file.
    exth::Record0Fields f;
    auto book = book_source(package);
    if (!book) return std::unexpected(book.error());
    f.meta = std::move(book->meta);
    // The fallback title must be set before unique_id and palmdb_name, which both read it.
    if (f.meta.title.empty()) f.meta.title = "Dictionary";
    f.dictionary = true;
    f.creator_tag = options.creator_tag;
    f.compression = options.no_compress ? exth::Compression::None : exth::Compression::PalmDoc;
    if (huff) {
        // Coded records carry no trailing entries.
        f.compression = exth::Compression::HuffCdic;
        f.huff_first = first_non_text;
        // The HUFF record plus its CDIC records, so two CDIC records give 3. This relies on their
        // being stored next to each other from first_non_text on.
        f.huff_count = static_cast<std::uint32_t>(1 + huff->cdic.size());
        f.datp = datp;
        f.extra_flags = 0;
    }
    f.text_length = text_records.text_length;
    f.text_record_count = text_records.count;
    f.text_record_size = text_records.record_size;
    f.first_non_text = first_non_text;
    f.orth_index = orth_index;
    f.first_image = first_image;
    // The record just before FLIS: if FLIS is record 40, this is 39. Nothing may be inserted
    // between the content and FLIS without changing this.
    f.last_content = flis - 1;
    f.cover_ordinal = cover;
    f.flis = flis;
    f.fcis = fcis;
    f.srcs = srcs;
    f.ncx_index = ncx_index;
    f.unique_id = unique_id(f.meta);
    records[0] = exth::build_record0(f);
    return write_palmdb(palmdb_name(f.meta.title), records, options.timestamp ? options.timestamp : build_timestamp());
}

// The output path is first touched after the bytes are complete, so a failed build leaves an
// existing file as it was.
std::expected<void, std::string> build_dictionary(const opf::Package& package, const fs::path& output,
                                                  const DictionaryBuildOptions& options, const MessageSink& messages) {
    auto bytes = build_dictionary_bytes(package, options, messages);
    if (!bytes) return std::unexpected(bytes.error());
    // Called between building and writing, when the inputs are no longer needed, and not called
    // when the build fails.
    if (options.inputs_read) options.inputs_read();
    auto put_bytes = [&](const std::function<bool(std::string_view)>& put) { return put(*bytes); };
    // A staged output gets its bytes through the put callback, any other goes through
    // write_whole_file. A write error is returned before the success message is sent.
    if (auto written = options.output_staged ? write_staged_file(output, put_bytes) : write_whole_file(output, *bytes); !written)
        return written;
    messages(fmt::format("Wrote {} ({} bytes)\n", options.shown_output.value_or(output).string(), bytes->size()));
    return {};
}

}  // namespace flintmoor::mobi
