/*
 * Simulates how a Kindle looks a word up in a dictionary file and prints what it would open.
 * lookup_command reads record 0 and the orth index, formats the word, turns it into a key and
 * binary-searches first the records, then the entries of one record. The run of equal keys around
 * the hit goes to choose_label; if the run is empty, the inflection index is tried instead.
 * Everything learned on the way is put in a LookupReport, and an early return leaves the later
 * fields at their defaults, which print_report reads as "not found". run_lookup_command ties the
 * two together and passes on print_report's exit status.
 */
#include "lookup/lookup.hpp"

#include "cli/commands.hpp"
#include "mobi/huffcdic.hpp"
#include "lookup/collator.hpp"
#include "lookup/format.hpp"
#include "lookup/inflections.hpp"
#include "mobi/ordt.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <expected>

namespace flintmoor::lookup {
namespace {

// Big-endian read with no bounds check: the caller must make sure that at + 4 does not pass the
// end of the view.
std::uint32_t be32(std::string_view in, std::size_t at) {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) v = (v << 8) | static_cast<unsigned char>(in[at + k]);
    return v;
}
std::uint16_t be16(std::string_view in, std::size_t at) {
    return static_cast<std::uint16_t>((static_cast<unsigned char>(in[at]) << 8) | static_cast<unsigned char>(in[at + 1]));
}

// A view into data, not a copy, so it is valid only as long as the file's bytes are.
std::string_view record_of(std::string_view data, const RecordSpan& span) {
    return data.substr(span.start, span.end - span.start);
}

// Windows-1252 0x80..0x9F; the five unassigned bytes stand for the C1 controls of the same value.
constexpr char16_t kCp1252High[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                      0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                      0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                      0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Gives one byte for every UTF-16 unit, with a space for what the code page lacks. U+20AC is entry
// 0 of the table and becomes 0x80. U+2011, the non-breaking hyphen, has no slot of its own and is
// taken as a plain hyphen before the table is tried.
unsigned char to_cp1252(char16_t u) {
    if (u == 0x2011) return '-';
    if (u < 0x80 || (u >= 0xA0 && u <= 0xFF)) return static_cast<unsigned char>(u);
    for (int i = 0; i < 32; ++i)
        if (kCp1252High[i] == u) return static_cast<unsigned char>(0x80 + i);
    return ' ';
}

// Builds a three-way result from key_less alone, so the search follows the same order that
// lookup_command uses to count out-of-order pairs. Zero means that neither key sorts before the
// other.
int key_compare(const std::vector<std::uint16_t>& a, const std::vector<std::uint16_t>& b) {
    if (key_less(a, b)) return -1;
    if (key_less(b, a)) return 1;
    return 0;
}

std::string utf8(std::u16string_view text) { return ordt::utf16_to_utf8(text); }

// The device's binary search over n keys: the index found, n when past the end.
template <typename KeyAt>
std::size_t kindle_search(std::size_t n, const std::vector<std::uint16_t>& query, KeyAt key_at, bool& exact) {
    // Needs n of at least 1, since n - 1 wraps around for an empty range; lookup_command checks n
    // and m before calling.
    exact = false;
    std::size_t lo = 0, hi = n - 1, mid = (n - 1) / 2;
    for (;;) {
        // The comparison trusts the stored order. If keys are out of order, a step can discard the
        // half that holds the query, which is how a label present in the index becomes
        // unreachable.
        const int c = key_compare(query, key_at(mid));
        if (c == 0) {
            exact = true;
            return mid;
        }
        if (c > 0)
            lo = mid;
        else
            hi = mid;
        // The midpoint rounds down, so once lo and hi are neighbours it equals lo and the loop
        // ends. With four keys and a query above all of them, lo goes 0, 1, 2 and the next
        // midpoint is 2 again.
        mid = (lo + hi) / 2;
        if (mid == lo || mid == hi) break;
    }
    // With more than two keys the loop can end without having compared the first or the last one,
    // so these two lines test the ends. A key equal to the query found here is returned with exact
    // still false, so callers must not take exact as the only sign of a match. In the four-key
    // example, key 3 is tested here and 4 is returned.
    if (lo == 0) return key_compare(query, key_at(0)) <= 0 ? 0 : hi;
    if (hi == n - 1) return key_compare(query, key_at(n - 1)) <= 0 ? hi : n;
    return hi;
}

// The key must be built the way the index's own keys are weighed, or equal words would not compare
// equal. Byte-coded labels go through Windows-1252 and the index's ligature and legacy tables;
// other codings are folded one UTF-16 unit at a time.
std::vector<std::uint16_t> query_key(std::u16string_view query, const LabelCoding& coding) {
    std::vector<std::uint16_t> key;
    if (coding.kind == LabelCoding::Kind::Byte) {
        std::string bytes;
        for (std::size_t i = 0; i < query.size(); ++i) {
            const char16_t u = query[i];
            // A character outside the BMP takes two units but must yield one space, so the low
            // half of a proper pair is skipped. A lone surrogate also gives one space.
            if (u >= 0xD800 && u <= 0xDFFF) {
                bytes.push_back(' ');
                if (u <= 0xDBFF && i + 1 < query.size() && query[i + 1] >= 0xDC00 && query[i + 1] <= 0xDFFF) ++i;
                continue;
            }
            bytes.push_back(static_cast<char>(to_cp1252(u)));
        }
        std::string expanded;
        for (unsigned char b : bytes) {
            // Each ligature tuple holds the byte to replace followed by the two bytes that take
            // its place. This runs before the legacy map, so the map weighs the two parts and not
            // the ligature.
            auto lig = std::find_if(coding.ligatures.begin(), coding.ligatures.end(),
                                    [&](const auto& l) { return std::get<0>(l) == b; });
            if (lig != coding.ligatures.end()) {
                expanded.push_back(static_cast<char>(std::get<1>(*lig)));
                expanded.push_back(static_cast<char>(std::get<2>(*lig)));
            } else {
                expanded.push_back(static_cast<char>(b));
            }
        }
        for (unsigned char b : expanded) {
            // Without a legacy map a byte is its own weight. Weight 0 means ignorable: the byte is
            // left out, so words that differ only in such bytes share a key.
            const unsigned char v = coding.legacy_map ? (*coding.legacy_map)[b] : b;
            if (v != 0) key.push_back(v);
        }
        return key;
    }
    std::u16string units;
    // Vowel class of the last kana that had one, or -1 before the first. It is not reset by other
    // characters in between, and it indexes kLong, so it has to stay within 0 to 4.
    int vowel = -1;
    for (char16_t u : query) {
        switch (u) {
        case 0x0152: units += u"\u0001E"; continue;
        case 0x0153: units += u"\u0002e"; continue;
        case 0x00C6: units += u"\u0003E"; continue;
        case 0x00E6: units += u"\u0004e"; continue;
        case 0x00DF: units += u"\u0005s"; continue;
        case 0x0000: continue;
        default: break;
        }
        // A prolonged sound mark has no sound of its own, so it is replaced by a unit for the
        // vowel it lengthens. For class 0 the full-width mark becomes U+3095 and the half-width
        // one U+0010. A mark with no kana before it falls through and is kept as it is.
        if ((u == 0x30FC || u == 0xFF70) && vowel >= 0) {
            static constexpr char16_t kLong[5] = {0x3095, 0x3096, 0x3097, 0x3098, 0x309F};
            units.push_back(u == 0x30FC ? kLong[vowel] : static_cast<char16_t>(0x0010 + vowel));
            continue;
        }
        if ((u >= 0x3041 && u <= 0x3094) || (u >= 0x30A1 && u <= 0x30FA) || (u >= 0xFF66 && u <= 0xFF6F) ||
            (u >= 0xFF71 && u <= 0xFF9D)) {
            // The folded value is used only to find the vowel; the unit pushed below is the
            // unfolded one, which the last loop folds.
            char32_t k = ordt::fold_unit(u);
            // Shifts katakana onto hiragana so that one vowel function serves both: 0x30AB less
            // 0x60 is 0x304B, and 0x30F7 less 0x68 is 0x308F.
            if (k >= 0x30A1 && k <= 0x30F6)
                k -= 0x60;
            else if (k >= 0x30F7 && k <= 0x30FA)
                k -= 0x68;
            // U+3093, the syllabic n, has no vowel, so the class of the kana before it is kept.
            if (k >= 0x3041 && k <= 0x3096 && k != 0x3093) {
                const int v = ordt::hiragana_vowel_class(k);
                if (v >= 0) vowel = v;
            }
        }
        units.push_back(u);
    }
    // Folding comes last so that the substituted units are weighed too. Units that fold to 0 are
    // ignorable and stay out of the key, so a query made only of these gives an empty key.
    for (char16_t u : units)
        if (auto f = ordt::fold_unit(u); f != 0) key.push_back(f);
    return key;
}

// Jamo that fold to 0 do not count, since query_key drops such units when it folds.
bool has_weighed_hangul(std::u16string_view text) {
    return std::any_of(text.begin(), text.end(), [](char16_t u) {
        return ((u >= 0x1100 && u <= 0x11F9) || (u >= 0x3131 && u <= 0x318E)) && ordt::fold_unit(u) != 0;
    });
}

// Takes off one trailing group of three full stops at most; a label of just "..." becomes empty.
std::u16string without_dots(std::u16string_view text) {
    if (text.size() >= 3 && text.ends_with(u"...")) text.remove_suffix(3);
    return std::u16string(text);
}

// Picks among labels with the same key by passes from strict to loose: identical text, equal under
// the collator, the longest label that begins the word, then the first label that the word begins.
// If none fits, the first of the run wins. The run must not be empty, as 0 is returned without a
// check.
std::size_t choose_label(const std::vector<const OrthEntry*>& run, std::u16string_view formatted,
                         const collator::Collator& coll) {
    if (run.size() == 1) return 0;
    for (std::size_t i = 0; i < run.size(); ++i)
        if (run[i]->label == formatted) return i;
    for (std::size_t i = 0; i < run.size(); ++i)
        if (collator::equal(coll, run[i]->label, formatted)) return i;
    std::optional<std::size_t> best;
    std::size_t best_len = 0;
    for (std::size_t i = 0; i < run.size(); ++i) {
        const std::u16string short_text = without_dots(run[i]->label);
        const std::size_t len = short_text.size();
        // Only labels shorter than the word can be a prefix of it here, which also keeps the
        // substr below within range. For a word of 6 units, labels of 3 and 5 units that both
        // match leave the 5 as best; on equal length the earlier label stays.
        if (len >= formatted.size()) continue;
        if (best && len <= best_len) continue;
        if (collator::equal(coll, short_text, formatted.substr(0, len))) {
            best = i;
            best_len = len;
        }
    }
    if (best) return *best;
    for (std::size_t i = 0; i < run.size(); ++i)
        if (run[i]->label.size() > formatted.size() &&
            collator::equal(coll, std::u16string_view(run[i]->label).substr(0, formatted.size()), formatted))
            return i;
    return 0;
}

}  // namespace

LookupReport lookup_command(std::string_view data, std::string_view word) {
    LookupReport report;
    const auto spans = read_record_spans(data);
    if (!spans) {
        report.not_a_mobi = true;
        return report;
    }
    // Stays empty when the file has no records, and the size checks below then skip every header
    // field.
    std::string_view r0;
    if (!spans->empty()) {
        r0 = record_of(data, (*spans)[0]);
        if (r0.size() >= 2) report.compression = be16(r0, 0);
        // All ones in this field means that no index is named, so header_index stays empty. The
        // field ends at byte 44, hence the size check.
        if (r0.size() >= 44 && be32(r0, 40) != 0xFFFFFFFFu) report.header_index = be32(r0, 40);
    }
    // The text model is parsed only to report whether it is readable. A failure is recorded and
    // the lookup goes on, because the index is read separately from the text.
    if (report.compression == huffcdic::kCompressionHuffCdic && r0.size() >= 120) {
        const std::uint32_t first = be32(r0, 112), count = be32(r0, 116);
        if (first != 0 && first != 0xFFFFFFFFu && count != 0) {
            std::vector<std::string_view> records;
            for (const auto& s : *spans) records.push_back(record_of(data, s));
            if (auto tables = huffcdic::parse_huff_cdic(records, 0, first, count); !tables)
                report.text_model_error = huffcdic::format_error(tables.error());
        }
    }
    const auto location = read_orth_index(data);
    if (!location.found) return report;
    auto index = read_orth_entries(data, *spans, location.record);
    if (!index) return report;
    // Set only once the entries have been read, so an index that was found but is unreadable is
    // reported in the same way as none.
    report.index_record = location.record;
    const auto& entries = index->entries;
    report.entry_count = entries.size();
    // Written as i + 1 < size because size - 1 would wrap around for an empty index. Neighbours
    // with equal keys are in order and do not count.
    for (std::size_t i = 0; i + 1 < entries.size(); ++i)
        if (key_less(entries[i + 1].key, entries[i].key)) ++report.out_of_order_pairs;
    for (const auto& e : entries)
        if (has_weighed_hangul(e.label)) ++report.hangul_labels;
    for (std::size_t i = 0; i < std::min<std::size_t>(5, entries.size()); ++i)
        report.first_headwords.push_back(utf8(entries[i].label));

    // A record 0 too short to hold the byte gives language 0.
    const std::uint8_t language = r0.size() >= 100 ? static_cast<std::uint8_t>(r0[99]) : 0;
    report.language_code = std::string(language_code(language));
    const std::u16string formatted = format_lookup_word(ordt::utf8_to_utf16(word), report.language_code, true);
    report.formatted_word = utf8(formatted);
    if (formatted.empty()) return report;
    std::u16string query = formatted;
    // Only the query is lowercased. formatted keeps its case for choose_label, so the label with
    // the same capitals can still win within a run.
    if (language == 25 && ordt::is_valid_utf16(formatted)) query = kindle_lowercase(std::u16string_view(formatted));
    report.query = utf8(query);
    const auto key = query_key(query, index->coding);

    // Record, then entry, by the device's binary search.
    std::size_t position = 0;
    bool match = false;
    const std::size_t n = index->ranges.size();
    if (n > 0) {
        bool exact = false;
        // Finds the first record whose key is not below the query. A query past the last key can
        // give n, which is clamped so that the last record is searched and ranges is never read
        // out of bounds.
        const std::size_t rec =
            std::min(kindle_search(n, key, [&](std::size_t i) -> const auto& { return index->record_keys[i]; }, exact),
                     n - 1);
        // The range is half-open, and t is an offset into the flat entries vector.
        const auto [t, end] = index->ranges[rec];
        const std::size_t m = end - t;
        position = t;
        if (m > 0) {
            const std::size_t offset =
                kindle_search(m, key, [&](std::size_t i) -> const auto& { return entries[t + i].key; }, exact);
            position = t + offset;
            // The key is compared again because kindle_search can return a match at either end
            // without setting exact. The offset < m test must come first, since an offset of m may
            // point past the last entry.
            match = offset < m && entries[position].key == key;
        }
    }
    // Both ends start at the same place, so without a match the run is empty. With a match it
    // grows both ways and may cross record borders: equal keys at entries 7, 8 and 9 with a hit at
    // 8 give 7 and 10.
    std::size_t run_first = position, run_end = position;
    if (match) {
        while (run_first > 0 && entries[run_first - 1].key == key) --run_first;
        run_end = position + 1;
        while (run_end < entries.size() && entries[run_end].key == key) ++run_end;
    }
    std::vector<const OrthEntry*> run;
    for (std::size_t i = run_first; i < run_end; ++i) {
        run.push_back(&entries[i]);
        report.run_labels.push_back(utf8(entries[i].label));
    }
    // A linear scan over all entries finds labels with the query's key that the search did not
    // arrive at. Without a match the run is empty, so every entry is tested.
    for (std::size_t i = 0; i < entries.size(); ++i)
        if ((i < run_first || i >= run_end) && entries[i].key == key) report.unreached_labels.push_back(utf8(entries[i].label));
    // Shows up to two entries before the position and two from it on: position 5 gives 3, 4, 5 and
    // 6. The bounds are cut at both ends of the index, as position can equal the number of
    // entries.
    for (std::size_t i = position >= 2 ? position - 2 : 0; i < std::min(position + 2, entries.size()); ++i)
        report.search_neighbourhood.push_back(utf8(entries[i].label));

    // A word no label holds may be an inflected form that the inflection index gives a headword.
    const OrthEntry* inflected = nullptr;
    // The inflection index is a fallback, tried only if the direct search found nothing. Its
    // record number lies in bytes 44 to 47 of record 0, with all ones for none.
    if (run.empty() && r0.size() >= 48 && be32(r0, 44) != 0xFFFFFFFFu)
        if (const auto infl = read_inflection_index(data, *spans, be32(r0, 44)))
            for (const auto& e : entries) {
                if (e.groups.empty()) continue;
                // Forms are compared with the query as exact UTF-8, not by key, and the first
                // entry in index order with a matching form wins. The name can be moved out
                // because the vector is a temporary of this loop.
                for (auto& i : inflections_of(*infl, utf8(e.label), e.groups))
                    if (i.form == report.query) {
                        inflected = &e;
                        report.inflection_record = infl->header_record;
                        report.inflection_name = std::move(i.name);
                        break;
                    }
                if (inflected) break;
            }
    if (inflected) run.push_back(inflected);

    if (!run.empty()) {
        const auto coll = collator::for_lookup(report.language_code);
        // An inflected hit skips choose_label: its headword is already settled and need not look
        // like the word.
        const OrthEntry* chosen = inflected ? inflected : run[choose_label(run, formatted, coll)];
        LabelAt at{utf8(chosen->label), chosen->position};
        // At most one of the two results is set. A label found in an index that the header does
        // not name is kept apart, so that it is reported as a note and does not count as a
        // success.
        if (report.header_index && *report.header_index == location.record)
            report.result = std::move(at);
        else
            report.result_header_fixed = std::move(at);
    }
    return report;
}

namespace {
// With limited set, 20 labels at most are written and the rest are counted: 23 labels end in " and
// 3 more".
std::string quoted_list(const std::vector<std::string>& labels, bool limited) {
    std::string out;
    const std::size_t shown = limited ? std::min<std::size_t>(labels.size(), 20) : labels.size();
    for (std::size_t i = 0; i < shown; ++i) {
        if (i) out += ", ";
        out += huffcdic::quoted(labels[i]);
    }
    if (shown < labels.size()) out += fmt::format(" and {} more", labels.size() - shown);
    return out;
}
}  // namespace

// Explanations go to err and the one-line verdict to out, so the verdict can be piped on its own.
// The status is 0 only if r.result is set; a result that depends on a corrected header still gives
// 1.
int print_report(const LookupReport& r, std::string_view word, std::string_view path, std::ostream& out,
                 std::ostream& err) {
    if (r.not_a_mobi) {
        err << fmt::format("error: {} is not a MOBI/AZW3 file (no readable PalmDB record list)\n", path);
        return 1;
    }
    if (r.compression == huffcdic::kCompressionHuffCdic) {
        if (r.index_record)
            err << fmt::format("note: HUFF/CDIC dictionary compression is supported. `lookup` searches the separate, "
                               "uncompressed orthographic index at record {}; it does not decompress definition text.\n",
                               *r.index_record);
        else
            err << "note: HUFF/CDIC dictionary compression is supported. `lookup` searches a separate, uncompressed "
                   "orthographic index; this file has no usable one.\n";
    }
    if (r.text_model_error)
        err << fmt::format("warning: the HUFF/CDIC text model could not be read: {}. The lookup result below still "
                           "comes from the separate orthographic index, but definition text cannot be verified.\n",
                           *r.text_model_error);
    // Each optional is tested before it is read, so a missing value on either side counts as not
    // named.
    const bool header_names_index = r.index_record && r.header_index && *r.header_index == *r.index_record;
    if (r.index_record && !header_names_index)
        err << fmt::format("note: the MOBI header {} for the dictionary index, but the orth index is at record {}. A "
                           "Kindle reads only the record the header names, so it opens nothing in this file.\n",
                           r.header_index ? fmt::format("names record {}", *r.header_index) : "names no record",
                           *r.index_record);
    if (r.result_header_fixed)
        err << fmt::format("note: with the header fixed, {} would open {} at text position {}.\n", huffcdic::quoted(word),
                           huffcdic::quoted(r.result_header_fixed->label), r.result_header_fixed->position);
    // Without the index_record test, a file with no index would get this note for nearly every
    // word, since lookup_command returns before it fills in formatted_word.
    if (r.index_record && r.formatted_word != word) {
        const std::string book = r.language_code.empty()
                                     ? std::string("a book in the dictionary's language")
                                     : fmt::format("a book in the dictionary's language ({})", huffcdic::quoted(r.language_code));
        if (!r.formatted_word.empty())
            err << fmt::format("note: the Kindle looks up {} as {}, formatted for {}.\n", huffcdic::quoted(word),
                               huffcdic::quoted(r.formatted_word), book);
        else
            err << fmt::format("note: the Kindle formats {} to nothing for {}, and looks nothing up.\n", huffcdic::quoted(word), book);
    }
    if (r.query != r.formatted_word)
        err << fmt::format("note: in a Russian dictionary a Paperwhite lowercases the word it looks up, so it searches "
                           "for {}.\n",
                           huffcdic::quoted(r.query));
    if (r.run_labels.size() > 1)
        err << fmt::format("note: the index search returned {} labels: {}.\n", r.run_labels.size(),
                           quoted_list(r.run_labels, true));
    if (!r.unreached_labels.empty()) {
        const std::size_t n = r.unreached_labels.size();
        const bool one_pair = r.out_of_order_pairs == 1;
        err << fmt::format("note: the index {}holds {}, {}, which the Kindle weighs the same as {}, but the index is not "
                           "stored in the order its search follows ({} adjacent {} of labels {} out of order), so the "
                           "search cannot reach {}.\n",
                           r.result ? "also " : "", n == 1 ? std::string("1 label") : fmt::format("{} labels", n),
                           quoted_list(r.unreached_labels, true), huffcdic::quoted(r.query), r.out_of_order_pairs,
                           one_pair ? "pair" : "pairs", one_pair ? "is" : "are", n == 1 ? "it" : "them");
    }
    if (r.hangul_labels > 0) {
        const bool one = r.hangul_labels == 1;
        err << fmt::format("note: {} {} in this index {} Hangul jamo (U+1100 to U+11F9 or U+3131 to U+318E). A Kindle "
                           "weighs these characters in a way this simulation does not model, so on a device {}, and "
                           "labels stored near {}, may open nothing whatever the result below says.\n",
                           r.hangul_labels, one ? "label" : "labels", one ? "contains" : "contain",
                           one ? "that label" : "those labels", one ? "it" : "them");
    }
    // The test for either result guards the dereference below, which takes whichever of the two is
    // set.
    if (r.inflection_record && (r.result || r.result_header_fixed))
        err << fmt::format("note: {} is an inflected form of {}{} in the inflection index at record {}.\n",
                           huffcdic::quoted(r.query),
                           huffcdic::quoted((r.result ? r.result : r.result_header_fixed)->label),
                           r.inflection_name.empty() ? "" : fmt::format(" ({})", huffcdic::quoted(r.inflection_name)),
                           *r.inflection_record);
    if (r.result) {
        // Compares with the word as typed, so a label reached only through formatting or
        // lowercasing is reported as "resolves via".
        if (r.result->label == word)
            out << fmt::format("{} resolves (exact headword/alias) at text position {}\n", huffcdic::quoted(word), r.result->position);
        else
            out << fmt::format("{} resolves via {} at text position {}\n", huffcdic::quoted(word), huffcdic::quoted(r.result->label),
                               r.result->position);
        return 0;
    }
    // The reasons run from the most basic to the most specific, and each branch relies on the
    // earlier ones: index_record can be read from the second branch on because the first has ruled
    // out its absence.
    if (!r.index_record) {
        out << fmt::format("{} does not resolve in {}: the file has no dictionary index, so nothing can. It is a book "
                           "rather than a dictionary, or its orth INDX is unreadable.\n",
                           huffcdic::quoted(word), path);
    } else if (!header_names_index) {
        out << fmt::format("{} does not resolve in {}: the MOBI header does not name the orth index at record {}, so a "
                           "Kindle finds no dictionary index to search.\n",
                           huffcdic::quoted(word), path, *r.index_record);
    } else if (r.formatted_word.empty()) {
        out << fmt::format("{} does not resolve in {}: the Kindle formats it to nothing, so it looks nothing up in the "
                           "{} headwords of the orth index at record {}.\n",
                           huffcdic::quoted(word), path, r.entry_count, *r.index_record);
    } else {
        out << fmt::format("{} does not resolve in {}: the orth index at record {} holds {} headwords and the search "
                           "finds none of them.\n",
                           huffcdic::quoted(word), path, *r.index_record, r.entry_count);
        // Flushed so that the verdict comes before the notes below when both streams go to the
        // same terminal.
        out.flush();
        if (!r.first_headwords.empty())
            err << fmt::format("note: the first headwords it read are {}. If those are not words, the label bytes were "
                               "decoded wrong and no query could match.\n",
                               quoted_list(r.first_headwords, false));
        if (!r.search_neighbourhood.empty())
            err << fmt::format("note: the search for {} ended among {}.\n", huffcdic::quoted(r.query),
                               quoted_list(r.search_neighbourhood, false));
    }
    return 1;
}

}  // namespace flintmoor::lookup

namespace {
// The whole file, or the system's error text. Only regular files are read, so a pipe or device never blocks.
std::expected<std::string, std::string> read_whole_file(const std::string& path) {
    // O_NONBLOCK lets the open of a pipe with no writer return at once, so the type check below
    // gets its turn.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    struct stat st{};
    // Asks the open descriptor rather than the path, so the file checked is the file read even if
    // the path is replaced in between.
    if (::fstat(fd, &st) != 0) {
        // errno is saved first because close may overwrite it.
        const int e = errno;
        ::close(fd);
        return std::unexpected(std::string(std::strerror(e)));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        // No system call failed here, so a fitting error code is chosen to get a message in the
        // same style.
        return std::unexpected(std::string(std::strerror(S_ISDIR(st.st_mode) ? EISDIR : EINVAL)));
    }
    std::string data;
    // The size is only a hint to avoid reallocation. The loop reads until read returns 0, so a
    // file that changes size meanwhile is still read to its end.
    data.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            // A signal interrupted the read before any data came, so it is simply tried again.
            if (errno == EINTR) continue;
            const int e = errno;
            ::close(fd);
            return std::unexpected(std::string(std::strerror(e)));
        }
        if (got == 0) break;
        data.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return data;
}
}  // namespace

int flintmoor::commands::run_lookup_command(const cli::Lookup& args) {
    const std::string path = args.input.string();
    auto data = read_whole_file(path);
    if (!data) {
        std::cerr << fmt::format("error: cannot read {}: {}\n", path, data.error());
        return 1;
    }
    // data must outlive this call, as the lookup works on views into it; the report holds its own
    // strings and numbers.
    const auto report = lookup::lookup_command(*data, args.word);
    return lookup::print_report(report, args.word, path, std::cout, std::cerr);
}
