/*
 * Builds small book packages on disk and turns a check's findings into values that a test can
 * compare whole. A test chains the calls of Fx, which write files to a temporary folder and fill
 * the matching lists of the Book, and then passes a check function to run. Nothing keeps the two
 * sides in step: text given to opf is not parsed, so manifest items and spine entries have to be
 * added separately when a check reads them from the Book. An item must be added before the spine
 * call that names it. The two image helpers make only header bytes, enough for type and size
 * detection.
 */
#pragma once
// A package view built in a temporary folder, and the findings of one check in a comparable form.
#include <gtest/gtest.h>

#include <ostream>
#include <tuple>

#include "checks/checks.hpp"
#include "TestSupport.hpp"

namespace validate_test {

using flintmoor::checks::Book;
using flintmoor::kdp_rules::BookKind;
using flintmoor::kdp_rules::Findings;

struct Got {
    std::string rule;
    std::string detail;
    std::optional<std::string> file;
    std::optional<std::uint32_t> line;
    // Equality covers all four fields, so a whole vector of findings can be compared with one
    // EXPECT_EQ, order included.
    bool operator==(const Got&) const = default;
};

using V = std::vector<Got>;
using O = std::optional<std::string>;
inline const std::nullopt_t none = std::nullopt;
inline const std::string XHTML = "application/xhtml+xml";
inline const std::string NCX = "application/x-dtbncx+xml";

// GoogleTest finds this operator through the namespace of Got and uses it to print both lists when
// a comparison fails.
inline std::ostream& operator<<(std::ostream& os, const Got& g) {
    return os << "{" << g.rule << ", \"" << g.detail << "\", " << (g.file ? *g.file : "-") << ", "
              << (g.line ? std::to_string(*g.line) : "-") << "}";
}

// Findings with the rule's description taken off the message.
inline std::vector<Got> got(const Findings& findings) {
    std::vector<Got> out;
    for (const auto& f : findings) {
        // The pointer is used without a test, so each finding must carry an id that find_rule
        // knows.
        const auto* rule = flintmoor::kdp_rules::find_rule(f.rule_id);
        std::string detail;
        // A longer message must be the description, one space and then the detail. With a
        // description of 10 characters the detail starts at index 11. A message that is not longer
        // must equal the description, and the detail stays empty.
        if (f.message.size() > rule->description.size()) {
            EXPECT_EQ(f.message.substr(0, rule->description.size() + 1), std::string(rule->description) + " ");
            detail = f.message.substr(rule->description.size() + 1);
        } else {
            EXPECT_EQ(f.message, rule->description);
        }
        out.push_back({f.rule_id, detail, f.file, f.line});
    }
    return out;
}

struct Fx {
    testsupport::TempDir dir;
    Book book;

    explicit Fx(BookKind kind = BookKind::Reflowable, std::string version = "3.0") {
        book.base_dir = dir.path();
        book.opf_path = dir.path() / "content.opf";
        book.kind = kind;
        book.package_version = std::move(version);
    }
    // Missing parent folders are made first, so a test can write "META-INF/x.txt" directly. Like
    // the other builders it returns the fixture for chaining.
    Fx& file(const std::string& rel, std::string_view bytes) {
        const auto path = dir.path() / rel;
        std::filesystem::create_directories(path.parent_path());
        testsupport::writeFile(path, bytes);
        return *this;
    }
    Fx& opf(std::string_view text) { return file("content.opf", text); }
    Fx& item(std::string id, std::string href, std::string type, std::optional<std::string> fallback = std::nullopt,
             std::optional<std::string> fallback_style = std::nullopt) {
        book.manifest_items.push_back({std::move(id), std::move(href), std::move(type), {}, std::move(fallback),
                                       std::move(fallback_style)});
        return *this;
    }
    // An itemref, and a spine entry when the idref names an item.
    Fx& spine(const std::string& idref, std::string linear = "", std::string properties = "") {
        // The itemref is stored even when no item has that id, but the spine entry is not.
        // Repeated calls with one id add an entry each time.
        book.itemrefs.push_back({idref, std::move(linear), std::move(properties)});
        for (const auto& item : book.manifest_items) {
            if (item.id == idref) {
                book.spine.push_back({idref, item.href});
                break;
            }
        }
        return *this;
    }
    // A document item in the spine.
    Fx& doc(const std::string& id, const std::string& href, std::string_view text,
            std::string type = "application/xhtml+xml") {
        file(href, text);
        item(id, href, std::move(type));
        return spine(id);
    }
    std::vector<Got> run(void (*check)(const Book&, Findings&)) const {
        Findings findings;
        const Book fresh = book;  // files may have changed since the last run
        check(fresh, findings);
        return got(findings);
    }
};

// Bytes of a baseline JPEG header with the given size (and an end marker).
inline std::string jpeg(std::uint32_t width, std::uint32_t height) {
    std::string b = "\xFF\xD8\xFF\xE0";
    // The explicit length keeps the zero bytes, since a string built from the literal alone would
    // end at the first of them.
    b += std::string("\x00\x04\x00\x00", 4);
    b += "\xFF\xC0";
    b += std::string("\x00\x11\x08", 3);
    // The frame header stores the height before the width, each with its high byte first.
    b += static_cast<char>(height >> 8);
    b += static_cast<char>(height & 0xFF);
    b += static_cast<char>(width >> 8);
    b += static_cast<char>(width & 0xFF);
    b += std::string(12, '\0');
    b += "\xFF\xD9";
    return b;
}

inline std::string png(std::uint32_t width, std::uint32_t height) {
    std::string b = "\x89PNG\r\n\x1A\n";
    b += std::string("\x00\x00\x00\x0D", 4) + "IHDR";
    for (std::uint32_t v : {width, height}) {
        // Writes each number as four bytes, highest first, so a width of 300 becomes 00 00 01 2C.
        for (int s = 24; s >= 0; s -= 8) b += static_cast<char>((v >> s) & 0xFF);
    }
    b += std::string("\x08\x02\x00\x00\x00", 5);
    return b;
}

}  // namespace validate_test
