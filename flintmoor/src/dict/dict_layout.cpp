/*
 * Works on the finished dictionary text as bytes: reserves and fills the guide link, pads records,
 * finds entries, resolves links, collects navigation records and checks tags. Steps that change
 * the length, fill_guide_reference and pad_record_boundaries, have to come before any offset is
 * measured. After that, finalize_guide_reference and resolve_cross_references only overwrite
 * ten-character fields, so measured positions stay valid. Entry positions from locate_entries feed
 * the link resolution, and find_spaced and is_entry_start tolerate the spaces that padding may
 * have put in front of a tag.
 */
#include "dict/dict_layout.hpp"
#include "text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>

namespace flintmoor::mobi {
namespace {

constexpr std::string_view kEmptyGuide = "<guide></guide>";
// Ends right before the ten digits. fill_guide_reference writes this string and
// finalize_guide_reference searches for it, so the spacing inside it has to stay the same for
// both.
constexpr std::string_view kGuidePrefix = "<guide><reference title=\"IndexName\" type=\"index\"  filepos=";
constexpr std::string_view kHr = "<hr/>";
constexpr std::string_view kPagebreak = "<mbp:pagebreak/>";
// Prefix and suffix must match what ncx_anchor writes, or collect_ncx_records finds no anchors.
constexpr std::string_view kNcxAnchorPrefix = "<a id=\"_flintmoor_ncx_";
constexpr std::string_view kNcxAnchorSuffix = "\"></a>";

// Plain ASCII whitespace, independent of the locale.
bool is_space_byte(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

[[noreturn]] void internal_error(const char* what) {
    std::fprintf(stderr, "internal error: %s\n", what);
    std::abort();
}

// Overwrites exactly ten bytes with a zero-padded number, 1234 becoming 0000001234, so nothing
// behind it moves. The caller makes sure that ten bytes are there. A larger value would not fit
// the field and ends the program.
void write_digits(std::string& text, std::size_t at, std::uint64_t value) {
    if (value > 9'999'999'999ULL) internal_error("a text offset needs more than ten digits");
    std::string digits = fmt::format("{:010}", value);
    text.replace(at, 10, digits);
}

// With all set, & and ' are escaped too, so a&b's becomes a&amp;b&#x27;s; otherwise those two stay
// as they are. Quotes and angle brackets are escaped either way. locate_entries tries both
// spellings because the text may hold either.
std::string escape_headword(std::string_view headword, bool all) {
    std::string out;
    for (char c : headword) {
        switch (c) {
        case '&': out += all ? "&amp;" : "&"; break;
        case '\'': out += all ? "&#x27;" : "'"; break;
        case '"': out += "&quot;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out.push_back(c);
        }
    }
    return out;
}

// The end of an entry that starts at or before `from`: the first <hr/>, else the first page break, else the end.
std::pair<std::size_t, std::size_t> entry_end(std::string_view text, std::size_t from) {
    // The first value ends the entry's length, the second is where the search for the next entry
    // goes on. A rule at byte 100 gives 100 and 105, so it is stepped over; a page break at 100
    // gives 100 twice and stays ahead of the cursor.
    std::size_t hr = text.find(kHr, from);
    if (hr != std::string_view::npos) return {hr, hr + kHr.size()};
    std::size_t pb = text.find(kPagebreak, from);
    if (pb != std::string_view::npos) return {pb, pb};
    return {text.size(), text.size()};
}

}  // namespace

// The number is upper-case hexadecimal without leading zeros, 26 giving "1A", which is the only
// form collect_ncx_records accepts.
std::string ncx_anchor(std::uint64_t k) { return fmt::format("<a id=\"_flintmoor_ncx_{:X}\"></a>", k); }

// ---- Guide reference ---------------------------------------------------------------------------------------

std::string fill_guide_reference(std::string_view text) {
    std::size_t guide = text.find(kEmptyGuide);
    // Without a bold element there is nothing for the link to point to, so the empty guide stays.
    if (guide == std::string_view::npos || text.find("<b>") == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size() + 64);
    out.append(text.substr(0, guide));
    out.append(kGuidePrefix);
    // The zeros hold the place of the offset, which is not known yet because later changes to the
    // text may still move the target.
    out.append("0000000000 /></guide>");
    out.append(text.substr(guide + kEmptyGuide.size()));
    return out;
}

// Points the guide link at the first bold element of the text. Call it once the text has its final
// length, as a later insertion would make the offset wrong. It does nothing if
// fill_guide_reference left the guide empty.
void finalize_guide_reference(std::string& text) {
    std::size_t guide = text.find(kGuidePrefix);
    if (guide == std::string::npos) return;
    std::size_t bold = text.find("<b>");
    if (bold == std::string::npos) return;
    write_digits(text, guide + kGuidePrefix.size(), bold);
}

// ---- Record seams ------------------------------------------------------------------------------------------

std::string pad_record_boundaries(std::string_view text) {
    // Copies the text record by record and, where a plain cut would fall badly, ends the record
    // earlier and fills it with spaces. Each round adds exactly one full record to the output, so
    // later records keep starting at multiples of kTextRecordSize.
    std::string out;
    out.reserve(text.size() + text.size() / 64 + 16);
    std::size_t in = 0;
    while (in < text.size()) {
        const std::size_t room = kTextRecordSize - out.size() % kTextRecordSize;
        // The rest fits into this record, so it is copied without padding and the last record may
        // be shorter.
        if (text.size() - in <= room) {
            out.append(text.substr(in));
            break;
        }
        const std::string_view w = text.substr(in, room);
        bool in_tag = w[0] == '<';
        // Zero means that the open tag began with the window itself. Cutting there would make no
        // progress, which is why the choice below asks for a start above zero.
        std::size_t tag_start = 0;
        std::optional<std::size_t> seam;
        std::size_t space_cut = 1;
        bool space_seen = false;
        for (std::size_t j = 1; j < room; ++j) {
            char ch = w[j];
            if (!in_tag) {
                if (ch == '<') {
                    in_tag = true;
                    tag_start = j;
                    // Remembers the last place where one tag directly follows another; spaces put
                    // there do not split a word.
                    if (w[j - 1] == '>') seam = j;
                } else if (is_space_byte(ch)) {
                    // The position just behind the last whitespace outside a tag, used only when a
                    // character would be split.
                    space_cut = j + 1;
                    space_seen = true;
                }
            } else if (ch == '>') {
                in_tag = false;
            }
        }
        std::size_t cut = room;
        // A tag still open at the end of the window moves whole into the next record. With a room
        // of 16 and its '<' at 12, 12 bytes are copied and 4 spaces added.
        if (in_tag && tag_start > 0) {
            cut = tag_start;
        } else if (seam) {
            // The last seam between two tags is preferred even if the plain cut would have been
            // fine.
            cut = *seam;
        } else {
            auto byte = [&](std::size_t k) { return static_cast<unsigned char>(w[k]); };
            auto is_lead = [](unsigned char b) { return b >= 0xC0 && b <= 0xF7; };
            auto is_cont = [](unsigned char b) { return b >= 0x80 && b <= 0xBF; };
            const std::size_t last = room - 1;
            // Looks for the lead byte of the character that the window's end may split, going back
            // at most two bytes. A four-byte character with three continuation bytes inside the
            // window is complete, so further back is of no interest.
            std::optional<std::size_t> lead;
            if (is_lead(byte(last))) {
                lead = last;
            } else if (is_cont(byte(last))) {
                if (last >= 1 && is_lead(byte(last - 1))) lead = last - 1;
                else if (last >= 2 && is_cont(byte(last - 1)) && is_lead(byte(last - 2))) lead = last - 2;
            }
            if (lead) {
                unsigned char b = byte(*lead);
                std::size_t length = b <= 0xDF ? 2 : b <= 0xEF ? 3 : 4;
                // With a room of 16, a three-byte character starting at 15 would end at 18, so the
                // cut moves; a two-byte one starting at 14 ends at 16 and fits. The cut goes
                // behind the last whitespace, or else before the character, but never to zero,
                // which would loop forever.
                if (*lead + length > room) cut = space_seen ? space_cut : std::max<std::size_t>(*lead, 1);
            }
        }
        out.append(w.substr(0, cut));
        in += cut;
        // Fills the record up. After a cut at a tag the spaces stand right before a '<', the one
        // place where find_spaced accepts extra ones.
        if (cut < room) out.append(room - cut, ' ');
    }
    return out;
}

// ---- Entry positions ---------------------------------------------------------------------------------------

std::optional<std::size_t> find_spaced(std::string_view text, std::string_view needle, std::size_t start) {
    // Finds the needle even where spaces were added before its tags. The needle is split before
    // every '<' but one at its start, so "<b>cat</b>" becomes "<b>cat" and "</b>" and also matches
    // "<b>cat   </b>". The result is the offset of the match in the text; an empty needle matches
    // nothing.
    if (needle.empty()) return std::nullopt;
    std::vector<std::string_view> pieces;
    std::size_t begin = 0;
    for (std::size_t i = 1; i < needle.size(); ++i) {
        if (needle[i] == '<') {
            pieces.push_back(needle.substr(begin, i - begin));
            begin = i;
        }
    }
    pieces.push_back(needle.substr(begin));
    std::size_t from = start;
    while (from <= text.size()) {
        std::size_t m = text.find(pieces[0], from);
        if (m == std::string_view::npos) return std::nullopt;
        std::size_t pos = m + pieces[0].size();
        bool all = true;
        for (std::size_t p = 1; p < pieces.size(); ++p) {
            while (pos < text.size() && text[pos] == ' ') ++pos;
            if (text.substr(pos, pieces[p].size()) != pieces[p]) {
                all = false;
                break;
            }
            pos += pieces[p].size();
        }
        if (all) return m;
        // Goes on one byte further, not behind the failed match, so a match that overlaps it is
        // still found.
        from = m + 1;
    }
    return std::nullopt;
}

// Guards against taking a bold word in the middle of an entry for a new entry. Padding spaces
// before p are skipped backwards, and then one of the four markers has to end right there.
// Positions below 200 are accepted without looking.
bool is_entry_start(std::string_view text, std::size_t p) {
    if (p < 200) return true;
    std::size_t q = std::min(p, text.size());
    while (q > 0 && text[q - 1] == ' ') --q;
    if (q == 0) return false;
    std::string_view before = text.substr(0, q);
    for (std::string_view end : {std::string_view("<mbp:frameset>"), std::string_view("<h5>"), kHr, kPagebreak})
        if (before.ends_with(end)) return true;
    return false;
}

// Searches for the headword as the whole content of a bold element, and only if no such block
// opens an entry, of a big element. A bold match therefore wins even over an earlier big one. The
// pair holds the start of the opening tag and the start of the headword: 500 and 503 for a bold
// block at 500.
std::optional<std::pair<std::size_t, std::size_t>> find_headword_block(std::string_view text,
                                                                       std::string_view escaped,
                                                                       std::size_t start) {
    struct Wrap {
        std::string_view open, close;
    };
    for (Wrap wrap : {Wrap{"<b>", "</b>"}, Wrap{"<big>", "</big>"}}) {
        std::string block = std::string(wrap.open) + std::string(escaped) + std::string(wrap.close);
        std::size_t from = start;
        while (true) {
            std::size_t t = text.find(block, from);
            if (t == std::string_view::npos) break;
            if (is_entry_start(text, t)) return std::pair{t, t + wrap.open.size()};
            from = t + block.size();
        }
    }
    return std::nullopt;
}

// Only the three listed spellings switch strict mode on; any other value, "yes" included, leaves
// it off like an unset variable.
bool strict_entries_from_env() {
    const char* value = std::getenv("FLINTMOOR_STRICT_ENTRIES");
    if (!value) return false;
    std::string_view v(value);
    return v == "1" || v == "true" || v == "TRUE";
}

// Returns one position for each headword, in the same order. The cursor only moves forward, so
// entries must be given in the order in which they stand in the text, and two entries with the
// same headword get different places. Each entry is sought by its prefix first, then as a wrapped
// headword, then as a bare one. An entry not found keeps a default position and leaves the cursor
// where its lead-in put it.
std::expected<std::vector<EntryPosition>, std::string> locate_entries(std::string_view text,
                                                                      std::span<const std::string> headwords,
                                                                      std::span<const std::string> lead_ins,
                                                                      std::span<const std::string> prefixes,
                                                                      const LocateOptions& options,
                                                                      const MessageSink& messages) {
    messages("Finding entry positions...\n");
    const std::size_t n = headwords.size();
    std::vector<EntryPosition> positions(n);
    std::size_t cursor = 0;
    std::size_t by_prefix = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (i < lead_ins.size() && !lead_ins[i].empty()) {
            // Steps over the lead-in, so a word inside it is not mistaken for the headword.
            // Padding can make the match longer than the lead-in, in which case the cursor stops a
            // little before its end, never behind it.
            if (auto m = find_spaced(text, lead_ins[i], cursor)) cursor = *m + lead_ins[i].size();
        }
        if (i < prefixes.size() && !prefixes[i].empty()) {
            if (auto s = find_spaced(text, prefixes[i], cursor)) {
                // The prefix opens the entry, so its match is the entry's start; the entry then
                // runs up to the next separator.
                auto [e, next] = entry_end(text, *s);
                positions[i] = {*s, e - *s};
                cursor = next;
                ++by_prefix;
                continue;
            }
        }
        const std::string& headword = headwords[i];
        const std::string escaped = escape_headword(headword, true);
        std::optional<std::pair<std::size_t, std::size_t>> hit = find_headword_block(text, escaped, cursor);
        // A second try with & and ' unescaped, worthwhile only if the headword has one of them, as
        // both spellings are the same otherwise.
        if (!hit && headword.find_first_of("&'") != std::string::npos)
            hit = find_headword_block(text, escape_headword(headword, false), cursor);
        if (!hit && !escaped.empty()) {
            std::size_t from = cursor;
            while (true) {
                std::size_t h = text.find(escaped, from);
                if (h == std::string_view::npos) break;
                // Looks back up to ten bytes for an opening tag and takes the nearer of bold and
                // big as the entry's start. For a headword at 500 the window starts at 490, and a
                // bold tag found at 7 in it gives 497. Without a tag the headword itself is the
                // start.
                std::size_t window = h >= 10 ? h - 10 : 0;
                std::string_view before = text.substr(window, h - window);
                std::size_t b = before.rfind("<b>");
                std::size_t big = before.rfind("<big>");
                std::size_t t = h;
                if (big != std::string_view::npos && (b == std::string_view::npos || big >= b)) t = window + big;
                else if (b != std::string_view::npos) t = window + b;
                if (is_entry_start(text, t)) {
                    hit = std::pair{t, h};
                    break;
                }
                from = h + escaped.size();
            }
        }
        if (hit) {
            auto [t, h] = *hit;
            std::size_t e = entry_end(text, h).first;
            positions[i] = {t, e - t};
            // Moves only behind the headword, not to the end of the entry, so the next search
            // starts inside this entry's text.
            cursor = h + escaped.size();
        }
    }

    if (!prefixes.empty() && by_prefix < n)
        messages(fmt::format("Note: {} of {} entries fell back to headword search (the blob no longer opens with "
                             "the bytes the entry contributed)\n",
                             n - by_prefix, n));

    std::vector<std::size_t> missing;
    // Entries that no search reached still have the default value from the vector's construction.
    for (std::size_t i = 0; i < n; ++i)
        if (positions[i] == EntryPosition{}) missing.push_back(i);
    if (!missing.empty()) {
        std::string report = fmt::format(
            "{} / {} entries could not be located in the text blob and will render as blank lookups on device",
            missing.size(), n);
        // Names at most 20 entries: with 25 missing, 20 are listed and a last line counts the
        // other 5.
        for (std::size_t k = 0; k < missing.size() && k < 20; ++k)
            report += "\n  Not found: " + debug_quote(headwords[missing[k]]);
        if (missing.size() > 20) report += fmt::format("\n  ... and {} more", missing.size() - 20);
        // Strict mode returns the report as an error and no positions. Otherwise it becomes a
        // warning, and the caller gets the default positions among the found ones.
        if (options.strict_entries)
            return std::unexpected(report + "\n  Aborting because FLINTMOOR_STRICT_ENTRIES is set.");
        messages("Warning: " + report + "\n");
        messages("  The dictionary was still written. Set FLINTMOOR_STRICT_ENTRIES=1 to fail the build on this "
                 "instead.\n");
    }
    return positions;
}

// ---- Cross-references --------------------------------------------------------------------------------------

std::optional<std::string> idx_entry_id(std::string_view html) {
    // Reads the id from the first entry start tag only. The whole tag is searched for id before
    // name is tried, so an entry with name="n" id="a" gives "a".
    std::size_t open = html.find("<idx:entry");
    if (open == std::string_view::npos) return std::nullopt;
    std::size_t close = html.find('>', open);
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view tag = html.substr(open + 10, close - open - 10);
    for (std::string_view attribute : {std::string_view("id="), std::string_view("name=")}) {
        std::size_t from = 0;
        while (true) {
            std::size_t at = tag.find(attribute, from);
            if (at == std::string_view::npos) break;
            from = at + 1;
            // The attribute has to follow whitespace, so the end of a longer name such as data-id
            // is not taken for it.
            if (at > 0 && !is_space_byte(tag[at - 1])) continue;
            std::size_t q = at + attribute.size();
            // Only a quoted value directly after the equals sign counts; otherwise the search goes
            // on behind this spot.
            if (q >= tag.size() || (tag[q] != '"' && tag[q] != '\'')) continue;
            std::size_t end = tag.find(tag[q], q + 1);
            if (end == std::string_view::npos) continue;
            return std::string(tag.substr(q + 1, end - q - 1));
        }
    }
    return std::nullopt;
}

// Fills the links' placeholders with the byte offsets of their targets. First a name table is
// built for each document from the entry positions, then placeholders and references are walked
// side by side, so the references must be in text order. The text keeps its length, which leaves
// the positions valid.
std::string resolve_cross_references(std::string text, std::span<const EntryRef> entries,
                                     std::span<const EntryPosition> positions,
                                     std::span<const std::uint64_t> entry_documents,
                                     std::span<const CrossReference> references,
                                     const AnchorCollector& collect_anchor_ids, const MessageSink& messages) {
    if (references.empty()) return text;
    std::vector<std::map<std::string, std::uint64_t, std::less<>>> anchors;
    std::vector<std::optional<std::uint64_t>> first_entry;
    auto document_of = [&](std::size_t i) -> std::uint64_t {
        return i < entry_documents.size() ? entry_documents[i] : 0;
    };
    auto extend = [&](std::uint64_t d) {
        // Both vectors are indexed by document number and grow together, so a number below one
        // size is below the other too.
        if (anchors.size() <= d) {
            anchors.resize(d + 1);
            first_entry.resize(d + 1);
        }
    };
    const std::size_t n = std::min(entries.size(), positions.size());
    for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t d = document_of(i);
        extend(d);
        const EntryPosition& p = positions[i];
        if (!first_entry[d]) first_entry[d] = p.start;
        // Clamped to the text so that the substring below stays in range.
        std::uint64_t end = std::min<std::uint64_t>(p.start + p.length, text.size());
        if (p.start < end && collect_anchor_ids) {
            // Collected offsets count from the entry's start, so that start is added: an id at 20
            // in an entry at 1000 is stored as 1020. The first use of an id in a document is kept.
            for (auto& [id, offset] : collect_anchor_ids(std::string_view(text).substr(p.start, end - p.start)))
                anchors[d].try_emplace(id, p.start + offset);
        }
    }
    // A separate pass, so that ids really present in the text win over these names; try_emplace
    // adds only names that are still free. Both kinds point to the entry's start.
    for (std::size_t i = 0; i < n; ++i) {
        auto& map = anchors[document_of(i)];
        if (!entries[i].headword.empty()) map.try_emplace("hw_" + std::string(entries[i].headword), positions[i].start);
        if (auto id = idx_entry_id(entries[i].html)) map.try_emplace(*id, positions[i].start);
    }

    std::size_t unresolved = 0;
    std::size_t search = 0;
    for (std::size_t r = 0; r < references.size(); ++r) {
        std::size_t at = text.find(kFileposPlaceholder, search);
        if (at == std::string::npos) {
            // No placeholder is left, so this reference and all after it are unresolved: running
            // out at the third of five counts 3.
            unresolved += references.size() - r;
            break;
        }
        // Moves on whether or not the reference resolves, which keeps later references paired with
        // their own placeholders.
        search = at + kFileposPlaceholder.size();
        const CrossReference& ref = references[r];
        std::optional<std::uint64_t> value;
        if (std::holds_alternative<CrossReference::WholeDocument>(ref.target)) {
            if (ref.document < first_entry.size()) value = first_entry[ref.document];
        } else if (const auto* name = std::get_if<std::string>(&ref.target)) {
            if (ref.document < anchors.size()) {
                auto found = anchors[ref.document].find(*name);
                if (found != anchors[ref.document].end()) value = found->second;
            }
        }
        // Skips the eight bytes of "filepos=" and replaces the ten X behind it. An unresolved link
        // keeps its placeholder.
        if (value) write_digits(text, at + 8, *value);
        else ++unresolved;
    }
    if (unresolved != 0)
        messages(fmt::format("{} dictionary cross-reference(s) could not be resolved and will not navigate; they name "
                             "a file outside the spine or a headword this dictionary does not have\n",
                             unresolved));
    return text;
}

// ---- Navigation records ------------------------------------------------------------------------------------

std::vector<NcxRecord> collect_ncx_records(std::string_view text, std::span<const NavigationLabel> navigation,
                                           const MessageSink& messages) {
    if (navigation.empty()) return {};
    // First occurrence of every anchor number, found in one pass over the text.
    std::map<std::uint64_t, std::size_t> found;
    for (std::size_t at = text.find(kNcxAnchorPrefix); at != std::string_view::npos;
         at = text.find(kNcxAnchorPrefix, at + 1)) {
        std::size_t digits = at + kNcxAnchorPrefix.size();
        std::size_t end = digits;
        std::uint64_t value = 0;
        // Sixteen hexadecimal digits are the most that fit into 64 bits, so the value cannot
        // overflow.
        while (end < text.size() && end - digits < 16 &&
               ((text[end] >= '0' && text[end] <= '9') || (text[end] >= 'A' && text[end] <= 'F'))) {
            value = value * 16 + static_cast<std::uint64_t>(text[end] <= '9' ? text[end] - '0' : text[end] - 'A' + 10);
            ++end;
        }
        // Accepts only numbers as ncx_anchor writes them: "0" passes, "01" and an empty number do
        // not.
        if (end == digits || (text[digits] == '0' && end - digits > 1)) continue;
        if (text.substr(end, kNcxAnchorSuffix.size()) != kNcxAnchorSuffix) continue;
        // The record starts behind the anchor element, at the content it marks. A number that
        // occurs again later is ignored.
        found.try_emplace(value, end + kNcxAnchorSuffix.size());
    }
    struct Target {
        std::size_t start;
        const NavigationLabel* entry;
    };
    std::vector<Target> targets;
    std::size_t unresolved = 0;
    for (std::size_t k = 0; k < navigation.size(); ++k) {
        // The anchor's number is the label's index, as insert_ncx_anchor received it.
        auto hit = found.find(k);
        if (hit == found.end()) ++unresolved;
        else targets.push_back({hit->second, &navigation[k]});
    }
    // Labels may be listed in another order than their targets stand in the text, and the lengths
    // below need ascending starts.
    std::stable_sort(targets.begin(), targets.end(), [](const Target& a, const Target& b) { return a.start < b.start; });
    std::vector<NcxRecord> records;
    for (std::size_t j = 0; j < targets.size(); ++j) {
        // A record reaches to the next target's start whatever their depths, and the last one to
        // the end of the text. Starts of 100 and 250 in a text of 400 bytes give two lengths of
        // 150. Empty ranges are dropped.
        std::size_t end = j + 1 < targets.size() ? targets[j + 1].start : text.size();
        if (targets[j].start < end)
            records.push_back({targets[j].entry->label, targets[j].start, end - targets[j].start, targets[j].entry->depth});
    }
    if (unresolved)
        messages(fmt::format("Dictionary NCX: {} navigation target(s) could not be resolved and were omitted\n",
                             unresolved));
    if (!records.empty()) messages(fmt::format("Dictionary NCX: {} table-of-contents entries\n", records.size()));
    else messages("Dictionary NCX: no navigation targets resolved; writing no NCX index\n");
    return records;
}

// ---- Tag balance over the records --------------------------------------------------------------------------

std::vector<std::string> check_record_tag_balance(std::string_view text) {
    // Makes two checks: whether these four elements balance over the whole text, and whether a
    // record ends inside a tag. It changes nothing and returns report lines, none at all if both
    // checks find nothing.
    constexpr std::array<std::string_view, 4> kTracked = {"b", "i", "p", "h5"};
    std::array<long long, 4> counters{};
    // Keeps the offset of the first end tag that had no open element. The counter alone would miss
    // it, since </b><b> ends at zero again.
    std::array<std::optional<std::size_t>, 4> stray{};

    std::size_t i = 0;
    while (true) {
        i = text.find('<', i);
        if (i == std::string_view::npos) break;
        // Tags inside comments do not count. A comment that never ends stops the scan, and what
        // was counted so far is reported.
        if (text.substr(i, 4) == "<!--") {
            std::size_t end = text.find("-->", i + 4);
            if (end == std::string_view::npos) break;
            i = end + 3;
            continue;
        }
        if (i + 1 < text.size() && (text[i + 1] == '!' || text[i + 1] == '?')) {
            std::size_t end = text.find('>', i + 2);
            if (end == std::string_view::npos) break;
            i = end + 1;
            continue;
        }
        std::size_t k = i + 1;
        bool closing = k < text.size() && text[k] == '/';
        if (closing) ++k;
        std::size_t name_start = k;
        // The colon belongs to the name, so a prefixed element is compared as a whole and not by
        // its first part.
        while (k < text.size() && (std::isalnum(static_cast<unsigned char>(text[k])) || text[k] == ':') &&
               static_cast<unsigned char>(text[k]) < 0x80)
            ++k;
        // A '<' without a name behind it, as in "a < b", is plain text.
        if (k == name_start) {
            ++i;
            continue;
        }
        const std::string name = text::ascii_lower(text.substr(name_start, k - name_start));
        // The tag ends at the first '>' outside a quoted value; a value is quoted when a quote follows '='.
        std::size_t end = std::string_view::npos;
        bool after_equals = false;
        for (std::size_t j = k; j < text.size(); ++j) {
            char c = text[j];
            if (c == '>') {
                end = j;
                break;
            }
            if (c == '=') {
                after_equals = true;
                // The flag outlasts spaces, so in alt = ">" the quoted '>' does not end the tag.
                continue;
            }
            if (after_equals && (c == '"' || c == '\'')) {
                std::size_t q = text.find(c, j + 1);
                if (q == std::string_view::npos) {
                    // An unclosed quote leaves the tag without an end, which stops the scan below.
                    j = text.size();
                    break;
                }
                j = q;
                after_equals = false;
                continue;
            }
            if (!is_space_byte(c)) after_equals = false;
        }
        if (end == std::string_view::npos) break;
        bool self_closing = text[end - 1] == '/';
        auto tracked = std::find(kTracked.begin(), kTracked.end(), name);
        if (tracked != kTracked.end() && !self_closing) {
            std::size_t t = static_cast<std::size_t>(tracked - kTracked.begin());
            if (closing) {
                if (--counters[t] < 0 && !stray[t]) stray[t] = i;
            } else {
                ++counters[t];
            }
        }
        i = end + 1;
    }

    const std::size_t size = text_record_size(text.size());
    // Rounded up, so a shorter last record is counted; an empty text has none.
    const std::size_t records = (text.size() + size - 1) / size;
    std::vector<std::string> lines;
    std::size_t unbalanced = 0;
    for (std::size_t t = 0; t < kTracked.size(); ++t) {
        if (counters[t] != 0 || stray[t]) ++unbalanced;
        if (stray[t] && lines.size() < 20)
            lines.push_back(fmt::format("</{}> at byte {} closes an element that was never opened (record {})",
                                        kTracked[t], *stray[t], *stray[t] / size));
        if (counters[t] >= 1 && lines.size() < 20)
            lines.push_back(fmt::format("<{}> is left open {} time(s) at the end of the text", kTracked[t], counters[t]));
    }
    std::size_t mid_tag = 0;
    for (std::size_t k = 0; k < records; ++k) {
        std::size_t start = k * size;
        std::size_t end = std::min(start + size, text.size());
        std::string_view record = text.substr(start, end - start);
        std::size_t lt = record.rfind('<');
        std::size_t gt = record.rfind('>');
        // The record ends inside a tag if its last '<' comes after its last '>', or if it has no
        // '>' at all.
        bool inside = lt != std::string_view::npos && (gt == std::string_view::npos || lt > gt);
        if (!inside) continue;
        ++mid_tag;
        if (lines.size() < 20) {
            // The last 40 bytes may begin in the middle of a character, hence the lossy decoding
            // before quoting.
            std::string_view tail = record.substr(record.size() > 40 ? record.size() - 40 : 0);
            lines.push_back(fmt::format("record {} ({}..{}): ends inside an HTML tag, tail={}", k, start, end,
                                        debug_quote(text::decode_lossy(tail))));
        }
    }
    // The summary is added even when the 20 detail lines are used up, so the full counts are
    // always reported.
    if (unbalanced + mid_tag != 0)
        lines.push_back(fmt::format("summary: {} of {} tracked tags unbalanced across the whole text, {} record(s) "
                                    "ending mid-tag, {} records",
                                    unbalanced, kTracked.size(), mid_tag, records));
    return lines;
}

}  // namespace flintmoor::mobi
