// The parsed records of the command line, the legacy form and the shared path and flag helpers.
#include "cli/cli.hpp"
#include "paths.hpp"

#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

using namespace flintmoor::cli;
using namespace flintmoor::paths;
namespace fs = std::filesystem;

namespace {

// Uses a non-fatal check because a fatal gtest assertion cannot be used in a function that returns
// a value. After a failed parse it records the error text and hands back an empty Dump, so the
// calling test can continue without reading a result that isn't there.
Cli parse_ok(std::vector<std::string> args) {
    auto r = parse_command_line(args);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text);
    if (!r) return Cli{Dump{}};
    return std::move(*r);
}

// Parses and unwraps the record of one subcommand. If another record came back, the mismatch is
// recorded and a default R returned, so later checks fail normally instead of std::get throwing.
template <class R>
R parse_as(std::vector<std::string> args) {
    Cli cli = parse_ok(std::move(args));
    EXPECT_TRUE(std::holds_alternative<R>(cli.subcommand));
    if (!std::holds_alternative<R>(cli.subcommand)) return R{};
    return std::get<R>(std::move(cli.subcommand));
}

// Turns string literals into the argument vector. The braces hold two iterators that cannot
// convert to std::string, so the vector's range constructor is chosen and copies each literal.
std::vector<std::string> vs(std::initializer_list<const char*> l) { return {l.begin(), l.end()}; }

// Sets a variable for the length of a scope, or makes sure it is unset when the value is null. The
// destructor always unsets it and does not bring back an earlier value. The environment belongs to
// the whole process, so two live objects for the same name would interfere.
class EnvVar {
public:
    EnvVar(const char* name, const char* value) : name_(name) {
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~EnvVar() { unsetenv(name_); }

private:
    // Only the pointer is kept, so the name must outlive the object; the tests pass string
    // literals.
    const char* name_;
};

}  // namespace

TEST(CliRecords, CopierBuildCallSetsExactlyItsFlags) {
    const auto b =
        parse_as<Build>(vs({"build", "in.epub", "-o", "out.mobi", "--legacy-mobi", "--no-embed-source", "--no-validate"}));
    EXPECT_EQ(b.input, "in.epub");
    // Fatal, because the next line dereferences the optional.
    ASSERT_TRUE(b.output);
    EXPECT_EQ(*b.output, "out.mobi");
    // Starting from a default Build means that the flags not named in the call are compared with
    // the record's own defaults.
    Build expected;
    expected.input = "in.epub";
    expected.output = "out.mobi";
    expected.legacy_mobi = expected.no_embed_source = expected.no_validate = true;
    // The two arrays are compared by index, so they must list the same 16 flags in the same order.
    // A new flag has to be added to both at the same position. A failure reports the index: "flag
    // 2" is no_embed_source.
    const bool* got_flags[] = {&b.no_compress,    &b.headwords_only, &b.no_embed_source, &b.include_cmet,
                               &b.no_hd_images,   &b.creator_tag,    &b.legacy_mobi,     &b.mobi_ext,
                               &b.kf8_only,       &b.kindle_limits,  &b.no_kindle_limits, &b.no_validate,
                               &b.no_self_check,  &b.strict_accents, &b.fold_accents,    &b.force_user_fonts};
    const bool* want_flags[] = {&expected.no_compress,    &expected.headwords_only, &expected.no_embed_source,
                                &expected.include_cmet,   &expected.no_hd_images,   &expected.creator_tag,
                                &expected.legacy_mobi,    &expected.mobi_ext,       &expected.kf8_only,
                                &expected.kindle_limits,  &expected.no_kindle_limits, &expected.no_validate,
                                &expected.no_self_check,  &expected.strict_accents, &expected.fold_accents,
                                &expected.force_user_fonts};
    for (std::size_t i = 0; i < std::size(got_flags); ++i) EXPECT_EQ(*got_flags[i], *want_flags[i]) << "flag " << i;
    EXPECT_TRUE(b.embed_font.empty());
    EXPECT_FALSE(b.font_family);
    EXPECT_EQ(b.doc_type, "none");
}

// The later switch sets its own flag and clears the other. With on, off, on the result is
// kindle_limits true and no_kindle_limits false, never both true.
TEST(CliRecords, KindleLimitsLastOneWins) {
    struct Case {
        std::vector<std::string> flags;
        bool on, off;
    };
    const Case cases[] = {
        {{"--kindle-limits", "--no-kindle-limits"}, false, true},
        {{"--no-kindle-limits", "--kindle-limits"}, true, false},
        {{"--kindle-limits", "--no-kindle-limits", "--kindle-limits"}, true, false},
        {{"--kindle-limits"}, true, false},
    };
    for (const auto& c : cases)
        for (const char* sub : {"build", "comic"}) {
            std::vector<std::string> args{sub, "in"};
            args.insert(args.end(), c.flags.begin(), c.flags.end());
            Cli cli = parse_ok(args);
            // The lambda is compiled for every record type in the variant, and some have no such
            // fields, so the requires test picks the branch at compile time. The {false, false}
            // fallback cannot hide a wrong record, because each case expects one of the two to be
            // true.
            const auto [on, off] = std::visit(
                [](const auto& r) -> std::pair<bool, bool> {
                    if constexpr (requires { r.kindle_limits; }) return {r.kindle_limits, r.no_kindle_limits};
                    return {false, false};
                },
                cli.subcommand);
            EXPECT_EQ(on, c.on) << sub << " " << c.flags.size();
            EXPECT_EQ(off, c.off) << sub << " " << c.flags.size();
        }
}

TEST(CliRecords, BuildFontsDocTypeAndOptionForms) {
    auto b = parse_as<Build>(
        vs({"build", "in.opf", "--embed-font", "a.ttf", "--font-family", "Serif", "--embed-font=b.otf", "--doc-type", "Mobi"}));
    // A repeatable option collects its values in command-line order, whether the value is a
    // separate argument or follows "=".
    EXPECT_EQ(b.embed_font, (std::vector<Path>{"a.ttf", "b.otf"}));
    EXPECT_EQ(b.font_family, "Serif");
    EXPECT_EQ(b.doc_type, "Mobi");  // the handler judges it, not the parser

    // An empty text value is a value; the family still needs a font.
    b = parse_as<Build>(vs({"build", "in.opf", "--embed-font", "a.ttf", "--font-family", ""}));
    // Present but empty is distinct from absent. This holds for text values; an empty path, as in
    // `-o ""`, is a usage error instead.
    EXPECT_EQ(b.font_family, "");

    // Five spellings must give the same record. In `-o=x.azw3` the "=" is a separator and does not
    // become part of the file name, and options may stand before or after the input.
    for (auto args : {vs({"build", "in.opf", "-o", "x.azw3"}), vs({"build", "in.opf", "-ox.azw3"}),
                      vs({"build", "in.opf", "-o=x.azw3"}), vs({"build", "-o", "x.azw3", "in.opf"}),
                      vs({"build", "--output=x.azw3", "in.opf"})}) {
        b = parse_as<Build>(args);
        EXPECT_EQ(b.input, "in.opf");
        EXPECT_EQ(b.output, Path("x.azw3"));
    }

    // After "--" everything is positional; paths need not be UTF-8.
    b = parse_as<Build>(vs({"build", "--", "-odd name.epub"}));
    EXPECT_EQ(b.input, "-odd name.epub");
    b = parse_as<Build>({"build", std::string("\xff\xfe.opf")});
    // Compares the raw bytes, so a lossy conversion anywhere on the way would show up here.
    EXPECT_EQ(b.input.native(), std::string("\xff\xfe.opf"));

    // kf8_only is accepted although the help does not list it, and the parser does not treat the
    // two switches as a conflict.
    b = parse_as<Build>(vs({"build", "in.opf", "--kf8-only", "--mobi-ext"}));
    EXPECT_TRUE(b.kf8_only);
    EXPECT_TRUE(b.mobi_ext);
}

// Fixes the defaults first, then the limits of the numeric ranges, then the option spellings. The
// defaults are visible to users, so a change here is a change in behaviour.
TEST(CliRecords, ComicDefaultsRangesAndForms) {
    auto c = parse_as<Comic>(vs({"comic", "pages/"}));
    EXPECT_EQ(c.input, "pages/");
    EXPECT_FALSE(c.output);
    EXPECT_EQ(c.device, "paperwhite");
    EXPECT_EQ(c.crop, 2);
    EXPECT_EQ(c.jpeg_quality, 85);
    EXPECT_EQ(c.max_height, 65536u);
    EXPECT_EQ(c.doc_type, "none");
    // The flags are joined with || to keep the check short; a failure shows only that at least one
    // of them was set, not which.
    EXPECT_FALSE(c.rtl || c.no_split || c.rotate_spreads || c.no_optimize || c.no_crop || c.no_enhance || c.webtoon ||
                 c.no_panel_view || c.embed_source || c.no_embed_source || c.cover_fill || c.legacy_mobi ||
                 c.mobi_ext || c.kf8_only || c.kindle_limits || c.no_kindle_limits || c.no_self_check ||
                 c.legacy_parity);
    EXPECT_FALSE(c.panel_reading_order || c.title || c.author || c.language || c.cover);

    // Takes the lowest crop and height and the highest quality; the next call takes the lowest
    // quality and the highest height, 4294967295 = 2^32 - 1. One more than that is among the
    // rejected values in the program's usage error tests.
    c = parse_as<Comic>(vs({"comic", "x.cbz", "--crop", "0", "--jpeg-quality", "100", "--max-height", "0"}));
    EXPECT_EQ(c.crop, 0);
    EXPECT_EQ(c.jpeg_quality, 100);
    EXPECT_EQ(c.max_height, 0u);
    // An explicit plus sign is accepted in a number, so "+1" is read as 1.
    c = parse_as<Comic>(vs({"comic", "x.cbz", "--jpeg-quality=+1", "--max-height", "4294967295"}));
    EXPECT_EQ(c.jpeg_quality, 1);
    EXPECT_EQ(c.max_height, 4294967295u);

    for (auto args : {vs({"comic", "x.cbz", "-d", "kpw5"}), vs({"comic", "x.cbz", "--device=kpw5"}),
                      vs({"comic", "x.cbz", "-dkpw5"})})
        EXPECT_EQ(parse_as<Comic>(args).device, "kpw5");
    // The parser stores the device name without checking it; an unknown name is not a usage error.
    EXPECT_EQ(parse_as<Comic>(vs({"comic", "x.cbz", "-d", "no-such-kindle"})).device, "no-such-kindle");

    // Unlike the Kindle limit pair, these two opposite switches do not cancel each other: both are
    // recorded, and it is left to the reader of the record to decide between them.
    c = parse_as<Comic>(vs({"comic", "x.cbz", "--embed-source", "--no-embed-source", "--no-crop", "--kf8-only"}));
    EXPECT_TRUE(c.embed_source && c.no_embed_source && c.no_crop && c.kf8_only);

    // The cover stays text here. "3" and "art/front.png" are stored alike, so telling a number
    // from a path is not done by the parser.
    EXPECT_EQ(parse_as<Comic>(vs({"comic", "x.cbz", "--cover", "3"})).cover, "3");
    EXPECT_EQ(parse_as<Comic>(vs({"comic", "x.cbz", "--cover", "art/front.png"})).cover, "art/front.png");
}

TEST(CliRecords, ValidateRepairRewriteMetadata) {
    EXPECT_TRUE(parse_as<Validate>(vs({"validate", "book.opf", "--strict"})).strict);

    const auto r = parse_as<Repair>(vs({"repair", "b.epub", "--dry-run", "--report-json"}));
    EXPECT_FALSE(r.output);
    EXPECT_TRUE(r.dry_run && r.report_json);

    // The two authors are separated by a subject on purpose: values are gathered per option, so
    // other options in between neither break nor reorder the list.
    auto m = parse_as<RewriteMetadata>(vs({"rewrite-metadata", "b.azw3", "--author", "A", "--subject", "x", "--author", "B"}));
    EXPECT_EQ(m.authors, (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(m.subjects, (std::vector<std::string>{"x"}));

    m = parse_as<RewriteMetadata>(vs({"rewrite-metadata", "in.azw3", "-o", "out.azw3", "--title", "T", "--author", "A"}));
    EXPECT_EQ(m.title, "T");
    EXPECT_EQ(m.authors, (std::vector<std::string>{"A"}));
    EXPECT_EQ(m.output, Path("out.azw3"));

    // "3" stays a string, and an explicit "none" is stored as a value. That differs from leaving
    // --doc-type out, which the next call shows as an empty optional.
    m = parse_as<RewriteMetadata>(vs({"rewrite-metadata", "in.azw3", "--series", "3", "--doc-type", "none",
                                      "--identifier", "u-1", "--cover", "c.jpg"}));
    EXPECT_EQ(m.series, "3");
    EXPECT_EQ(m.doc_type, "none");
    EXPECT_EQ(m.identifier, "u-1");
    EXPECT_EQ(m.cover, Path("c.jpg"));

    m = parse_as<RewriteMetadata>(vs({"rewrite-metadata", "in.azw3"}));
    // Absent options must stay empty rather than hold empty strings, so that "not given" can be
    // told apart from "given as empty".
    EXPECT_FALSE(m.output || m.title || m.publisher || m.description || m.language || m.isbn || m.asin ||
                 m.doc_type || m.identifier || m.publication_date || m.series || m.series_index || m.cover);
    EXPECT_TRUE(m.authors.empty() && m.subjects.empty());
    EXPECT_FALSE(m.dry_run || m.report_json);
}

// Covers the remaining commands, above all the --dictionary option, which takes two values each
// time it is given.
TEST(CliRecords, OutputAndInspectionCommands) {
    auto e = parse_as<Epub3>(vs({"epub3", "d.opf", "--dictionary", "el", "en"}));
    ASSERT_TRUE(e.dictionary);
    EXPECT_EQ(*e.dictionary, (std::vector<std::string>{"el", "en"}));
    EXPECT_FALSE(e.book);

    // The option takes exactly two values, so after "el" and "en" the next argument, d.opf,
    // becomes the input. A second use appends to the same flat list, giving four entries rather
    // than two pairs.
    e = parse_as<Epub3>(vs({"epub3", "--dictionary", "el", "en", "d.opf", "--dictionary", "de", "fr"}));
    EXPECT_EQ(e.input, "d.opf");
    EXPECT_EQ(e.dictionary, (std::vector<std::string>{"el", "en", "de", "fr"}));

    e = parse_as<Epub3>(vs({"epub3", "d.opf"}));
    EXPECT_FALSE(e.dictionary.has_value());  // absent, not an empty list
    EXPECT_TRUE(parse_as<Epub3>(vs({"epub3", "d.opf", "--book"})).book);

    // Both argument orders must give the same record, since --kindle takes one value and leaves
    // the other argument as the input.
    const auto t1 = parse_as<Thumbnail>(vs({"thumbnail", "b.azw3", "--kindle", "/media/Kindle"}));
    const auto t2 = parse_as<Thumbnail>(vs({"thumbnail", "--kindle", "/media/Kindle", "b.azw3"}));
    EXPECT_EQ(t1.input, t2.input);
    EXPECT_EQ(t1.kindle, t2.kindle);
    EXPECT_EQ(t1.kindle, "/media/Kindle");

    const auto l = parse_as<Lookup>(vs({"lookup", "d.mobi", "ice cream"}));
    EXPECT_EQ(l.word, "ice cream");
    // The word is text, so an empty one passes the parser, while an empty path would be refused.
    EXPECT_EQ(parse_as<Lookup>(vs({"lookup", "d.mobi", ""})).word, "");

    const auto s = parse_as<Stardict>(vs({"stardict", "d.epub"}));
    EXPECT_FALSE(s.output || s.bookname || s.author || s.date || s.description || s.email || s.website);

    const auto e2 = parse_as<Epub2>(vs({"epub2", "b.epub", "--title", "T", "--author", "A"}));
    EXPECT_EQ(e2.title, "T");
    EXPECT_EQ(e2.author, "A");
    EXPECT_EQ(parse_as<Dump>(vs({"dump", "b.azw3"})).input, "b.azw3");
}

// Calls the conversion step directly with hand-made parse results, to reach its own error
// messages. On a real command line the parser answers such input with a usage error first.
TEST(CliRecords, RecordStepGuards) {
    EXPECT_EQ(cli_from_parse(ParseResult{}).error(), "a subcommand is required but one was not provided");
    EXPECT_EQ(cli_from_parse(ParseResult{"convert", {}}).error(), "the subcommand 'convert' wasn't recognized");

    // The first missing field in table order is reported.
    ParseResult r{"build", {{"input", ArgMatch{true, false, {"b.opf"}}}}};
    // Only the input is present, and the first gap reported is a plain flag: even a switch the
    // user left out must have an entry in the parse result.
    EXPECT_EQ(cli_from_parse(r).error(), "the following required argument was not provided: no_compress");
    r = ParseResult{"comic", {}};
    // With nothing at all present, the input is the first field missed.
    EXPECT_EQ(cli_from_parse(r).error(), "the following required argument was not provided: input");
}

TEST(CliHelpers, EnvFlag) {
    struct Case {
        // A null pointer stands for a variable that is not set at all, as opposed to one set to
        // the empty string. Both count as off.
        const char* value;
        bool on;
    };
    // Off are the empty value and 0, false, no and off, ignoring case and surrounding white space.
    // Unicode spaces such as U+00A0 and U+3000 are trimmed as well. A value that is not valid
    // UTF-8 is also off, while other text, such as "2", is on.
    const Case cases[] = {{nullptr, false}, {"", false},       {"0", false},       {"false", false},
                          {"NO", false},    {" Off\t", false}, {"\xff", false},    {"1", true},
                          {" Yes ", true},  {"on", true},      {"\u00a0true\u2003", true}, {"\u3000off\u3000", false},
                          {"2", true}};
    for (const auto& c : cases) {
        // Created anew in each iteration, so the variable is unset again before the next case and
        // no value carries over.
        EnvVar v("FLINTMOOR_TEST_FLAG", c.value);
        EXPECT_EQ(env_flag("FLINTMOOR_TEST_FLAG"), c.on) << (c.value ? c.value : "(unset)");
    }
}

TEST(CliHelpers, DocType) {
    // There are two layers: the outer result says whether the text was understood, the inner
    // optional whether a type was chosen. "none" is therefore a success that holds nothing.
    EXPECT_EQ(parse_doc_type("none").value(), std::nullopt);
    EXPECT_EQ(parse_doc_type("NONE").value(), std::nullopt);
    EXPECT_EQ(parse_doc_type("EBOK").value(), "EBOK");
    // Any mix of case is accepted and comes back in upper case.
    EXPECT_EQ(parse_doc_type("pDoc").value(), "PDOC");
    // The message shows the lower-cased value, not what was typed. The next check shows that
    // lower-casing covers letters outside ASCII too, turning É into é.
    EXPECT_EQ(parse_doc_type("MOBI").error(), "Error: unknown --doc-type 'mobi' (expected 'none', 'ebok' or 'pdoc')");
    EXPECT_EQ(parse_doc_type("ÉBOK").error(), "Error: unknown --doc-type 'ébok' (expected 'none', 'ebok' or 'pdoc')");
    // Empty text is an error; it is not taken as "none".
    EXPECT_FALSE(parse_doc_type("").has_value());
}

TEST(CliHelpers, PathHelpers) {
    struct Ext {
        const char* in;
        const char* ext;
        const char* out;
    };
    // Only the last extension is replaced, so book.tar.epub becomes book.tar.mobi. A leading dot
    // does not start an extension, so .hidden gains one, and dots in directory names are ignored.
    // A path without a file name, such as "" or "dir/..", is returned unchanged.
    for (const Ext& c : {Ext{".hidden", "mobi", ".hidden.mobi"}, Ext{"book.tar.epub", "mobi", "book.tar.mobi"},
                         Ext{"dir.v2/book", "azw3", "dir.v2/book.azw3"}, Ext{"/a/b/Book.EPUB", "azw3", "/a/b/Book.azw3"},
                         Ext{"book.", "mobi", "book.mobi"}, Ext{"a/.hidden.epub", "mobi", "a/.hidden.mobi"},
                         Ext{"", "mobi", ""}, Ext{"dir/..", "mobi", "dir/.."}})
        EXPECT_EQ(with_extension(c.in, c.ext).native(), c.out) << c.in;

    struct Sib {
        const char* in;
        const char* name;
        const char* out;
    };
    // The last component is replaced by the new name. A plain file name gives just the new name,
    // while an input without a usable last component, "" or "/", gives "./x.mobi". A trailing
    // slash is ignored, so "dir/sub/" leads to "dir/x", and an absolute name replaces the whole
    // path.
    for (const Sib& c : {Sib{"dir/book.epub", "x.mobi", "dir/x.mobi"}, Sib{"book.epub", "x.mobi", "x.mobi"},
                         Sib{"/book.epub", "x.mobi", "/x.mobi"}, Sib{"", "x.mobi", "./x.mobi"},
                         Sib{"/", "x.mobi", "./x.mobi"}, Sib{"a//b/c.epub", "x", "a//b/x"},
                         Sib{"dir/book.epub", "/abs/x.mobi", "/abs/x.mobi"}, Sib{"dir/sub/", "x", "dir/x"}})
        EXPECT_EQ(sibling_path(c.in, c.name).native(), c.out) << c.in;

    EXPECT_EQ(file_stem("dir/Novel.epub"), "Novel");
    EXPECT_EQ(file_stem("a/.hidden"), ".hidden");
    EXPECT_EQ(file_stem("x.tar.gz"), "x.tar");
    // A byte that is not valid UTF-8 becomes U+FFFD, so the stem is fit for showing as text but
    // can no longer be turned back into the original path.
    EXPECT_EQ(file_stem(std::string("b\xffk.epub")), "b\uFFFDk");
    EXPECT_EQ(file_stem("dir/.."), std::nullopt);
    EXPECT_EQ(file_stem(""), std::nullopt);
    EXPECT_EQ(file_extension("a.azw3"), "azw3");
    EXPECT_EQ(file_extension("a"), std::nullopt);

    // Compares the whole extension without regard to case. Neither a longer one such as epub3 nor
    // a shorter one such as pub matches, and .epub alone is a hidden file without an extension.
    EXPECT_TRUE(has_extension("Book.EPUB", "epub"));
    EXPECT_TRUE(has_extension("x/b.MoBi", "mobi"));
    EXPECT_FALSE(has_extension("book.epub3", "epub"));
    EXPECT_FALSE(has_extension(".epub", "epub"));
    EXPECT_FALSE(has_extension("book.pub", "epub"));
    EXPECT_EQ(display_path(std::string("a\xff.epub")), "a\uFFFD.epub");
}

TEST(CliHelpers, RemoveTempDir) {
    testsupport::TempDir tmp;
    const fs::path dir = tmp / "work";
    fs::create_directories(dir / "OEBPS" / "images");
    testsupport::writeFile(dir / "OEBPS" / "a.html", "x");
    // The capture spans all three calls below, so the final check covers the successful removal
    // and the two missing directories together.
    testing::internal::CaptureStderr();
    remove_temp_dir(dir);
    EXPECT_FALSE(fs::exists(dir));
    remove_temp_dir(dir);  // already gone: silent
    remove_temp_dir(tmp / "never-made");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Failing to clean up must produce a warning and let the caller carry on. The test needs a
// directory that really cannot be removed, which takes a different setup for root than for other
// users.
TEST(CliHelpers, RemoveTempDirOnlyWarnsWhenItCannot) {
    testsupport::TempDir tmp;
    fs::path stuck = tmp / "locked" / "inner";
    if (geteuid() == 0) {
        stuck = "/proc/self/fdinfo";  // root may remove anything else; entries here cannot be unlinked
    } else {
        fs::create_directories(stuck);
        testsupport::writeFile(stuck / "f", "x");
        // Without write permission on the directory its entry f cannot be unlinked, so the removal
        // fails. Root is not bound by these bits, hence the other branch.
        chmod(stuck.c_str(), 0500);
    }
    testing::internal::CaptureStderr();
    remove_temp_dir(stuck);
    const std::string err = testing::internal::GetCapturedStderr();
    // Gives the permission back before the checks run, so that the temporary tree can be deleted
    // afterwards even if a check fails.
    if (geteuid() != 0) chmod(stuck.c_str(), 0700);
    // The text after the last colon is the system's reason and is left open; only the prefix, the
    // line end and the single line are fixed.
    EXPECT_TRUE(err.starts_with("Warning: failed to clean up temp dir " + stuck.string() + ": ")) << err;
    EXPECT_TRUE(err.ends_with("\n"));
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

// Only the first argument counts, and only by its extension: "build.opf" is a book although it
// begins like a command, while `build book.epub` is not the legacy form. An empty list must be
// handled without looking at a first element.
TEST(CliLegacy, Detection) {
    struct Case {
        std::vector<std::string> args;
        bool legacy;
    };
    const Case cases[] = {
        {{"Book.EPUB"}, true},
        {{"dir/book.opf", "-o", "x"}, true},
        {{"build.opf"}, true},
        {{"ΒΙΒΛΊΟ.EPUB"}, true},
        {{std::string("\xff\xfe.epub")}, true},
        {{"build", "book.epub"}, false},
        {{"book.epub.txt"}, false},
        {{"book.opfx"}, false},
        {{}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_legacy_form(c.args), c.legacy) << (c.args.empty() ? "" : c.args[0]);
}

TEST(CliLegacy, Switches) {
    // Both variables are cleared because parse_legacy also reads them; a value left in the shell
    // would otherwise change the accent flags in the cases below.
    EnvVar strict("FLINTMOOR_STRICT_ACCENTS", nullptr);
    EnvVar fold("FLINTMOOR_FOLD_ACCENTS", nullptr);
    struct Case {
        std::vector<std::string> args;
        // Each case brings its own check, so a row needs to state only the fields it is about.
        std::function<void(const Legacy&)> check;
    };
    // A relative -o is placed beside the input: books/b.epub with out.mobi gives books/out.mobi,
    // while an absolute path is kept. -locale always takes the next argument, so in `-locale -o
    // out.mobi` it swallows -o and the default b.mobi remains. A trailing -o is ignored, and the
    // last complete one wins.
    const Case cases[] = {
        {vs({"in/Book.EPUB"}),
         [](const Legacy& l) {
             EXPECT_EQ(l.output, "in/Book.mobi");
             EXPECT_FALSE(l.no_validate);
             EXPECT_TRUE(l.self_check);
             EXPECT_FALSE(l.strict_accents || l.fold_accents);
             EXPECT_EQ(l.c2_count, 0u);
         }},
        {vs({"b.opf", "-c2", "-c2"}), [](const Legacy& l) { EXPECT_EQ(l.c2_count, 2u); }},
        {vs({"books/b.epub", "-o", "out.mobi"}), [](const Legacy& l) { EXPECT_EQ(l.output, "books/out.mobi"); }},
        {vs({"books/b.epub", "-o", "/tmp/out.mobi"}), [](const Legacy& l) { EXPECT_EQ(l.output, "/tmp/out.mobi"); }},
        {vs({"b.epub", "-o", "out.mobi"}), [](const Legacy& l) { EXPECT_EQ(l.output, "out.mobi"); }},
        {vs({"b.epub", "-locale", "en", "-o", "out.mobi"}), [](const Legacy& l) { EXPECT_EQ(l.output, "out.mobi"); }},
        {vs({"b.epub", "-locale", "-o", "out.mobi"}), [](const Legacy& l) { EXPECT_EQ(l.output, "b.mobi"); }},
        {vs({"b.epub", "-o"}), [](const Legacy& l) { EXPECT_EQ(l.output, "b.mobi"); }},
        {vs({"b.epub", "-o", "one.mobi", "-o", "two.mobi"}), [](const Legacy& l) { EXPECT_EQ(l.output, "two.mobi"); }},
        {vs({"b.epub", "-No_Validate", "-verbose", "stray"}),
         [](const Legacy& l) {
             // Switch names are case-sensitive here, unlike the file extension, and unknown
             // switches or stray words are skipped without an error.
             EXPECT_FALSE(l.no_validate);
             EXPECT_EQ(l.output, "b.mobi");
         }},
        {vs({"b.epub", "-no_validate", "--no-self-check", "--strict-accents", "-fold_accents"}),
         [](const Legacy& l) {
             EXPECT_TRUE(l.no_validate);
             // self_check is stored in the positive sense, on by default and turned off by the
             // switch, whereas no_validate keeps the negative sense.
             EXPECT_FALSE(l.self_check);
             // Both accent flags may be on together in this form, while the build command rejects
             // the pair as a conflict.
             EXPECT_TRUE(l.strict_accents && l.fold_accents);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        c.check(parse_legacy(c.args));
    }
}

// A flag is on if either its variable or its switch says so. Here fold is "off" in the environment
// and the switch still turns it on; without the switch it stays off, while strict is on in both
// calls through its variable alone.
TEST(CliLegacy, AccentFlagsFromEnvironment) {
    EnvVar strict("FLINTMOOR_STRICT_ACCENTS", "1");
    EnvVar fold("FLINTMOOR_FOLD_ACCENTS", "off");
    auto l = parse_legacy(vs({"b.epub", "-fold_accents"}));
    EXPECT_TRUE(l.strict_accents);
    EXPECT_TRUE(l.fold_accents);
    l = parse_legacy(vs({"b.epub"}));
    EXPECT_TRUE(l.strict_accents);
    EXPECT_FALSE(l.fold_accents);
}
