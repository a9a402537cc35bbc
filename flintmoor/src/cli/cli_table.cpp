// The option table: every subcommand with its arguments, their checks, defaults and help texts.
#include "cli/cli_table.hpp"

#include <charconv>

namespace flintmoor::cli::table {
namespace {

// Field assignment from the matched values (already checked by the parser).
void assign(Path& f, const ArgMatch& m) { f = Path(m.values.front()); }
// With no value the field is left alone, so a command can still tell "not given" from an empty
// path or text. Options whose fallback depends on the input rely on this.
void assign(std::optional<Path>& f, const ArgMatch& m) {
    if (!m.values.empty()) f = Path(m.values.front());
}
// Reads front() without a check, which is undefined on an empty list. A plain string field
// therefore needs an argument that is required or has a default; otherwise declare the field
// std::optional.
void assign(std::string& f, const ArgMatch& m) { f = m.values.front(); }
void assign(std::optional<std::string>& f, const ArgMatch& m) {
    if (!m.values.empty()) f = m.values.front();
}
// A flag carries no text, so the state comes from m.flag and m.values is not looked at.
void assign(bool& f, const ArgMatch& m) { f = m.flag; }
// Replaces the whole list instead of adding to it, and turns each string into a Path in the order
// in which the values were matched.
void assign(std::vector<Path>& f, const ArgMatch& m) { f.assign(m.values.begin(), m.values.end()); }
void assign(std::vector<std::string>& f, const ArgMatch& m) { f = m.values; }
// Tests m.given and not the list itself, so an option that was left out keeps the field at
// nullopt, while one that was used stores its list even if that list is empty.
void assign(std::optional<std::vector<std::string>>& f, const ArgMatch& m) {
    if (m.given) f = m.values;
}
// Converts text that the parser has already checked. The result of from_chars is not examined:
// text without digits would leave v at 0, and trailing characters would be dropped, so an integer
// field depends on being declared with Kind::Int and a range.
template <class Int>
void assign_int(Int& f, const ArgMatch& m) {
    // Parsed as 64 bits so that the full range of a std::uint32_t, up to 4294967295, fits before
    // the cast.
    std::int64_t v = 0;
    const std::string& s = m.values.front();
    // from_chars accepts a minus sign but not a plus sign, so a leading '+' is stepped over: "+85"
    // is read from the '8' and gives 85.
    const char* b = s.data() + (s.starts_with('+') ? 1 : 0);
    std::from_chars(b, s.data() + s.size(), v);
    // The cast narrows silently. The range given in the option table is what keeps the value
    // inside the field's type.
    f = static_cast<Int>(v);
}
void assign(std::uint8_t& f, const ArgMatch& m) { assign_int(f, m); }
void assign(std::uint32_t& f, const ArgMatch& m) { assign_int(f, m); }

// Joins a member pointer to the assign overload for that member's type. The returned setter
// receives a CliCommand and writes one field of the R inside it. std::get throws
// std::bad_variant_access if the variant holds another command, so the setter must run on an
// object made by maker<R>() for the same R.
template <class R, class F>
Setter bind_field(F R::* field) {
    // The overload is picked at compile time from the field's type F, while Kind is passed
    // separately and never compared with F. When a field changes type, check the Kind in its table
    // entry too.
    return [field](CliCommand& c, const ArgMatch& m) { assign(std::get<R>(c).*field, m); };
}

// A positional is required as soon as it is created, which is what lets its setter read the first
// value of a plain Path or string field.
template <class R, class F>
ArgDef positional(std::string_view id, Kind kind, F R::* field, std::string_view help) {
    ArgDef a;
    a.id = id;
    a.kind = kind;
    a.positional = true;
    a.required = true;
    a.help = help;
    a.set = bind_field(field);
    return a;
}

// Leaves positional and required at the defaults of ArgDef. The definition is returned by value,
// so callers can chain modifiers such as short_, def or repeat onto it before it is stored.
template <class R, class F>
ArgDef option(std::string_view id, Kind kind, F R::* field, std::string_view help) {
    ArgDef a;
    a.id = id;
    a.kind = kind;
    a.help = help;
    a.set = bind_field(field);
    return a;
}

// The parameter type is bool R::*, so binding a flag to a field of another type fails to compile.
template <class R>
ArgDef flag(std::string_view id, bool R::* field, std::string_view help) {
    return option(id, Kind::Flag, field, help);
}

// Gives each definition a factory that makes a new variant already holding R, with R
// value-initialized. Fields that no setter touches keep the defaults R declares, and every parse
// starts from a new object.
template <class R>
std::function<CliCommand()> maker() {
    return [] { return CliCommand(std::in_place_type<R>); };
}

// Builds the table one command per block. Each block names its command struct R once and uses it
// for the member pointers and for maker<R>(), which keeps setters and factory on the same variant
// alternative. When copying a block to add a command, change the alias first: a member pointer of
// the wrong struct then usually fails to compile, but a leftover alias with matching field names
// would not.
std::vector<CommandDef> build_definitions() {
    std::vector<CommandDef> cmds;

    // build
    {
        using R = Build;
        // The braces fill the definition by position: name, short help, long help, a bool, the
        // argument list and the factory. The long help is empty here, unlike in most later blocks.
        // The bool is true for every command except lookup. The argument list starts empty and is
        // filled through the reference below.
        CommandDef c{"build", "Build MOBI file from OPF or EPUB", "", true, {}, maker<R>()};
        auto& a = c.args;
        a.push_back(positional("input", Kind::Path, &R::input, "Input OPF or EPUB file"));
        // Neither required nor given a default, so the command can see that no path was named and
        // has to choose the output name itself.
        a.push_back(option("output", Kind::Path, &R::output, "Output MOBI file").short_('o'));
        a.push_back(flag("no_compress", &R::no_compress, "Skip PalmDOC compression (faster builds, larger files)"));
        a.push_back(flag("headwords_only", &R::headwords_only,
                         "Only index headwords (no inflected forms in orth index)"));
        // In this command the flag has an effect. The comic command has the same id as a
        // deprecated no-op, so the two fields must not be treated alike.
        a.push_back(flag("no_embed_source", &R::no_embed_source,
                         "Skip embedding the EPUB source in the MOBI (saves space, breaks the desktop previewer)"));
        a.push_back(flag("include_cmet", &R::include_cmet, "Include a CMET (compilation metadata) record"));
        a.push_back(flag("no_hd_images", &R::no_hd_images, "Disable HD image container (CONT/CRES) for book MOBIs"));
        a.push_back(flag("creator_tag", &R::creator_tag,
                         "Identify as flintmoor in EXTH metadata instead of the legacy converter"));
        a.push_back(flag(
            "legacy_mobi", &R::legacy_mobi,
            "Build legacy dual-format MOBI7+KF8 (.mobi) instead of the modern KF8-only (.azw3) default. Only useful "
            "for pre-2012 Kindles; modern devices prefer KF8-only output. Dictionaries always use legacy MOBI7 "
            "because Kindle's lookup popup requires the MOBI7 INDX format, so this flag is a no-op on dictionary "
            "builds"));
        // The alias is bound to a field of its own and nothing in the table copies it into
        // legacy_mobi. Code that reads Build has to treat either field as a request for the dual
        // format.
        a.push_back(flag(
            "mobi_ext", &R::mobi_ext,
            "Deprecated alias for --legacy-mobi. This used to write KF8-only bytes under a .mobi name to restore "
            "the sideloaded library cover (issue #20), but Kindle firmware dispatches on the extension and refuses "
            "to open such a file, confirmed on a Paperwhite 3 and a Paperwhite 5 (issue #24). It now builds the "
            "dual MOBI7+KF8 that shows the cover and opens. Pass --legacy-mobi instead"));
        // Hidden but still an ordinary entry with a bound field, so the parser can match it.
        // Deleting the entry would turn the flag into an unknown argument for the scripts named in
        // the help.
        a.push_back(flag("kf8_only", &R::kf8_only,
                         "Deprecated no-op. KF8-only (.azw3) is now the default for non-dictionary builds; pass "
                         "`--legacy-mobi` to opt back into the old dual MOBI7+KF8 behavior. Kept so existing "
                         "scripts that pass `--kf8-only` keep working")
                        .hide());
        // The two limit flags fill two separate bools, and with neither given both are false. The
        // default of ON is therefore not in the table: the command has to read "not
        // no_kindle_limits" as enabled, and kindle_limits alone says nothing new. Its main use is
        // to override the opposite flag.
        a.push_back(flag("kindle_limits", &R::kindle_limits,
                         "Enforce Kindle publishing limits: split HTML sections >30MB at entry boundaries, warn if "
                         ">300 HTML sections. ON by default. Turning it off skips the splitting and the warnings "
                         "only; entry indexing and CSS collection are unaffected")
                        .overrides_with("no_kindle_limits"));
        // The relation is declared on both entries, each naming the other by id. Ids use
        // underscores, while the command line and the help use dashes, so a renamed id must also
        // be changed in the strings that refer to it.
        a.push_back(flag("no_kindle_limits", &R::no_kindle_limits,
                         "Skip the 30MB section split and the section-count warning (see --kindle-limits)")
                        .overrides_with("kindle_limits"));
        // The check is on when the field is false, so a Build object that no setter has touched
        // still validates. Keep that sense if the field is ever turned round.
        a.push_back(flag("no_validate", &R::no_validate,
                         "Skip the automatic Kindle Publishing Guidelines pre-flight check. Validation runs by "
                         "default before every build; use this flag to bypass it (e.g. when a known-benign finding "
                         "would otherwise abort)"));
        a.push_back(flag("no_self_check", &R::no_self_check,
                         "Skip the build-time HTML self-check on the MOBI text blob. The self-check runs by default "
                         "and prints a warning (without aborting the build) if it detects malformed HTML, "
                         "unbalanced tags, or `<hr/` corruption. Overhead is typically 50-200 ms"));
        // The conflict with fold_accents is stated on both entries and concerns the two
        // command-line flags. The environment variable in the help is not part of the table; for
        // the legacy argument form it is read by parse_legacy through env_flag.
        a.push_back(flag(
                        "strict_accents", &R::strict_accents,
                        "Store the labels of a Greek, Cyrillic or other non-Latin dictionary with the exact "
                        "per-character ORDT table that Latin dictionaries get by default, except in Japanese, "
                        "Chinese, Korean and Arabic-script dictionaries, which keep their generated tables. "
                        "Ukrainian keeps UTF-16 letters with a NUL weight for native lookup. The labels are stored "
                        "in the same order either way. Cyrillic dictionaries then get no stress-stripped aliases, "
                        "only Russian ones keep the lowercase aliases, and no dictionary gets the aliases spelled "
                        "the way only the Kindle 4 looks words up, which can drop a final accent. No effect on book "
                        "builds. Also settable via FLINTMOOR_STRICT_ACCENTS=1, the only way to reach it under a "
                        "wrapper that controls the command line (e.g. pyglossary / quillmark). Mutually exclusive "
                        "with --fold-accents")
                        .conflicts_with("fold_accents"));
        // Keep the label lengths in the help in step with the index writer: a label of 200
        // characters is stored whole by a one-byte default table, which keeps up to 254, but is
        // cut to 127 with this flag.
        a.push_back(flag("fold_accents", &R::fold_accents,
                         "Store a Latin dictionary's labels as plain UTF-16 with the legacy-derived ORDT/SPL blob, "
                         "instead of the exact per-character table that is the default. The labels are stored in "
                         "the same order either way, so the two builds open the same entries, except that a label "
                         "longer than 127 characters is cut where a one-byte default table keeps up to 254. No "
                         "effect on dictionaries whose headwords are not mostly Latin script, on Japanese, Chinese, "
                         "Korean and Arabic-script dictionaries, or on book builds. Also settable via "
                         "FLINTMOOR_FOLD_ACCENTS=1")
                        .conflicts_with("strict_accents"));
        a.push_back(flag("force_user_fonts", &R::force_user_fonts,
                         "Skip font embedding and strip all font-family CSS so the reader's Aa font choice always "
                         "applies, even for books that ship embedded fonts (mirrors KOReader's behavior). Books with "
                         "no usable embedded fonts already get the font-family strip automatically; this flag "
                         "extends it to books with fonts"));
        // repeat() lets the option occur several times, and the list assign keeps the values in
        // order. That order matters, since the first family is the preferred one. The conflict is
        // written only here and not on force_user_fonts, so removing this line would remove the
        // rule altogether.
        a.push_back(option("embed_font", Kind::Path, &R::embed_font,
                           "Embed a caller-supplied static TTF/OTF and select its family for the body and "
                           "paragraphs. Repeat for bold/italic faces or fallback families; the first family is "
                           "preferred. Reflowable KF8 books only")
                        .repeat()
                        .names({"PATH"})
                        .conflicts_with("force_user_fonts"));
        // Renames faces that --embed-font supplies, so it has no meaning alone; requires_arg ties
        // it to that option by id. One name covers all the faces, whose weight and style still
        // have to come from the fonts.
        a.push_back(option("font_family", Kind::Text, &R::font_family,
                           "Override the family name of all --embed-font faces. Otherwise names come from font "
                           "metadata. Weight and style are preserved")
                        .names({"FAMILY"})
                        .requires_arg("embed_font"));
        // The table accepts any text here; the three allowed words are known to parse_doc_type,
        // which also ignores case. The default "none" guarantees that a value is present and maps
        // to the empty DocType. A raw string is used because the help contains double quotes.
        a.push_back(option("doc_type", Kind::Text, &R::doc_type,
                           R"(Document type: "none" (no shelf assignment, default), "ebok" (Books shelf) or "pdoc" (Documents shelf). Writing EXTH 501 also writes an EXTH 113 identifier, and that pair is what lets the firmware store a cover for the book, which is what the lock screen displays (issue #26). Only "ebok" gets one: the device keeps no thumbnails for PDOC content. WARNING: this used to cost the back-to-library button (issue #15), and Amazon may auto-delete sideloaded EBOK files on WiFi sync)")
                        .def("none"));
        // Moves the definition out, after which c and the reference a must not be used. Arguments
        // have to be added above this line.
        cmds.push_back(std::move(c));
    }

    // comic
    {
        using R = Comic;
        CommandDef c{"comic", "Convert comic images/CBZ/CBR/EPUB to Kindle-optimized MOBI", "", true, {}, maker<R>()};
        auto& a = c.args;
        a.push_back(positional("input", Kind::Path, &R::input, "Input image folder, CBZ file, CBR file, or EPUB file"));
        a.push_back(option("output", Kind::Path, &R::output, "Output MOBI file").short_('o'));
        // The default is a profile name, so a device value is always present. The table does not
        // check the name against the known profiles; an unknown one passes the parser and has to
        // be handled by the command.
        a.push_back(option("device", Kind::Text, &R::device, "Target Kindle device profile").short_('d').def("paperwhite"));
        a.push_back(flag("rtl", &R::rtl, "Right-to-left reading mode (manga). Reverses page order and split order"));
        a.push_back(flag("no_split", &R::no_split, "Disable double-page spread detection and splitting"));
        // No relation to no_split is declared, so both flags can be set at once. Which of them
        // wins for a double page is decided by the code that reads Comic.
        a.push_back(flag("rotate_spreads", &R::rotate_spreads,
                         "Rotate double-page spreads 90 degrees clockwise instead of splitting. Gives a full-page "
                         "spread view, useful for tablet users. Webtoon slices stay upright"));
        // Carries two help texts: the short line and a longer explanation set with long_text. The
        // long one opens with the same sentence, so a change of wording has to be made in both.
        a.push_back(flag("no_optimize", &R::no_optimize, "Ship the pages exactly as they are")
                        .long_text("Ship the pages exactly as they are.\n\nSkips the resize to the device profile, the "
                                   "grayscale conversion, the border crop, the contrast and gamma pass, the moire "
                                   "filter and the JPEG re-encode. For pages you have already prepared yourself "
                                   "(issue #29), every one of those steps is damage.\n\nThe 128 KB per-record cap "
                                   "still applies, because a record over it closes the reading app on the page that "
                                   "uses it, and a page the cap re-encodes says so. --device still selects the "
                                   "reading geometry and still drives webtoon splitting; it just stops rewriting "
                                   "pixels."));
        // Both ends of the range are included. The bound also protects the cast in assign_int: in
        // a std::uint8_t field an unchecked 258 would end up as 2 and look like a valid mode. The
        // default is written as text because it takes the same path as typed input, so "2" becomes
        // 2 through from_chars.
        a.push_back(option("crop", Kind::Int, &R::crop,
                           "Crop mode: 0=disabled, 1=margins only, 2=margins+page numbers (default)")
                        .range(0, 2)
                        .def("2"));
        // Sets only its own bool. With --no-crop alone, crop still stands at its default of 2, so
        // the command has to look at no_crop before it trusts the mode.
        a.push_back(flag("no_crop", &R::no_crop, "Deprecated: equivalent to --crop 0").hide());
        a.push_back(flag("no_enhance", &R::no_enhance, "Disable auto-contrast and gamma correction"));
        a.push_back(flag("webtoon", &R::webtoon, "Force webtoon mode (vertical strip merge + gutter-aware split)"));
        a.push_back(flag("no_panel_view", &R::no_panel_view,
                         "Disable Kindle Panel View (tap-to-zoom panels). Panel View is ON by default"));
        // Deliberately without def(): a missing value is the signal to derive the order from
        // --rtl. A default here would make that case look like an explicit choice. The four
        // spellings are not checked by the table.
        a.push_back(option("panel_reading_order", Kind::Text, &R::panel_reading_order,
                           "Panel View reading order: controls which panel is shown first when tapping to zoom. "
                           "Options: horizontal-lr (left-to-right, default for Western comics), horizontal-rl "
                           "(right-to-left, default for manga when --rtl is set), vertical-lr (top-to-bottom then "
                           "left-to-right, for 4-koma), vertical-rl (top-to-bottom then right-to-left). If omitted, "
                           "auto-detected from --rtl flag"));
        // The lower bound is 1, so 0 is refused, and the upper bound of 100 fits even an 8-bit
        // field.
        a.push_back(option("jpeg_quality", Kind::Int, &R::jpeg_quality,
                           "JPEG encoding quality (1-100). Lower values produce smaller files. Some Kindle devices "
                           "may show blank pages with very high quality JPEGs, so 70-80 can be a workaround")
                        .range(1, 100)
                        .def("85"));
        // The upper bound is the largest std::uint32_t. One more, 4294967296, would be cast to 0
        // in such a field, so the range has to stop here. The LL suffix gives the literal at least
        // 64 bits, since it does not fit a signed 32-bit int.
        a.push_back(option("max_height", Kind::Int, &R::max_height,
                           "Maximum pixel height for merged webtoon strips. If the merged strip exceeds this, it is "
                           "split into chunks processed independently. Prevents OOM on large webtoon directories")
                        .range(0, 4294967295LL)
                        .def("65536"));
        // Turns on what the build command does unless told otherwise. No override is declared
        // between this flag and no_embed_source, so when both are given both fields are true, and
        // this one has to decide because the other is a no-op.
        a.push_back(flag("embed_source", &R::embed_source,
                         "Embed the intermediate EPUB source as a SRCS record inside the MOBI. Off by default for "
                         "comics: the SRCS record contains a zipped copy of every image in the comic, which for a "
                         "large book produces a single PalmDB record well over 100 MB. A large comic carrying such a "
                         "record failed on the device with \"Unable to Open Item\" even though the Kindle indexer "
                         "accepted the file. Only enable this when you need the desktop previewer to round-trip to "
                         "EPUB"));
        a.push_back(flag("no_embed_source", &R::no_embed_source,
                         "Deprecated no-op. Comics no longer embed the EPUB source by default; pass "
                         "`--embed-source` to opt back in. Kept so existing scripts that pass `--no-embed-source` "
                         "keep working")
                        .hide());
        // Uses the same three words and the same default as the build command, but the help text
        // is separate, so a change to the accepted values has to be made in both places and in
        // parse_doc_type.
        a.push_back(option("doc_type", Kind::Text, &R::doc_type,
                           R"(Document type: "none" (no shelf assignment, default), "ebok" (Books shelf) or "pdoc" (Documents shelf). WARNING: Amazon may auto-delete sideloaded EBOK files when Kindle connects to WiFi)")
                        .def("none"));
        // Title and author have no default, so a missing value leaves the one from ComicInfo.xml
        // in force. A default here would override that file on each run.
        a.push_back(option("title", Kind::Text, &R::title, "Override the title from ComicInfo.xml"));
        a.push_back(option("author", Kind::Text, &R::author, "Override the author from ComicInfo.xml"));
        a.push_back(option("language", Kind::Text, &R::language,
                           R"(Language code for OPF metadata (e.g. "ja", "en", "ko"). Important for CJK content where language affects font selection on Kindle)"));
        // Declared as text and not as a path because the value can be a page number. "3" may mean
        // the third page, and telling that from a file name is left to the command.
        a.push_back(option("cover", Kind::Text, &R::cover,
                           "Cover image: a page number (1-based) or a file path. When provided, use that image as "
                           "the cover instead of the first page"));
        a.push_back(flag("cover_fill", &R::cover_fill,
                         "Center-crop the cover image to fill the device screen exactly. Removes letterbox borders "
                         "by cropping to the device's aspect ratio"));
        a.push_back(flag("legacy_mobi", &R::legacy_mobi,
                         "Build legacy dual-format MOBI7+KF8 (.mobi) instead of the modern KF8-only (.azw3) "
                         "default. Only useful for pre-2012 Kindles; modern devices prefer KF8-only output"));
        // As in the build command, this alias fills its own field and is not merged with
        // legacy_mobi by the table.
        a.push_back(flag("mobi_ext", &R::mobi_ext,
                         "Deprecated alias for --legacy-mobi. This used to write KF8-only bytes under a .mobi name "
                         "to restore the sideloaded library cover (issue #20), but Kindle firmware dispatches on the "
                         "extension and refuses to open such a file (issue #24). It now builds the dual MOBI7+KF8 "
                         "that shows the cover and opens. Pass --legacy-mobi instead"));
        a.push_back(flag("kf8_only", &R::kf8_only,
                         "Deprecated no-op. KF8-only (.azw3) is now the default for comics; pass `--legacy-mobi` to "
                         "opt back into the old dual MOBI7+KF8 behavior. Kept so existing scripts that pass "
                         "`--kf8-only` keep working")
                        .hide());
        // The ids match those of the build command but the meaning of "neither given" is the
        // opposite: two false fields mean limits off here and on there. For comics kindle_limits
        // is the field to test, for builds it is no_kindle_limits, so the two commands cannot
        // share one test.
        a.push_back(flag("kindle_limits", &R::kindle_limits,
                         "Enforce Kindle publishing limits: warn if >300 HTML files. OFF by default for comics. Use "
                         "--kindle-limits to enable")
                        .overrides_with("no_kindle_limits"));
        a.push_back(flag("no_kindle_limits", &R::no_kindle_limits,
                         "Disable Kindle publishing limits enforcement (see --kindle-limits)")
                        .overrides_with("kindle_limits"));
        a.push_back(flag("no_self_check", &R::no_self_check,
                         "Skip the build-time HTML self-check on the comic's MOBI text blob. See `flintmoor build "
                         "--help` for details"));
        a.push_back(flag("legacy_parity", &R::legacy_parity,
                         "Emit KF8 comic output that matches the legacy converter's byte-level shape. Off by default "
                         "(flintmoor emits its normal pretty- printed \"better than the legacy converter\" form). "
                         "Turn this on for parity tests or when producing reference builds \u2014 byte differences "
                         "between flintmoor and the legacy converter shrink to the unavoidable ones (compression "
                         "seeds, timestamps, UIDs)"));
        cmds.push_back(std::move(c));
    }

    // validate
    {
        using R = Validate;
        // The long help begins with the short help as its first paragraph, so the two strings must
        // be edited together. The exit codes it promises are a contract for scripts: 0 without
        // errors, 1 otherwise, and 1 for warnings as well once strict is set.
        CommandDef c{"validate", "Validate an OPF manuscript against the Amazon Kindle Publishing Guidelines (2026.1)",
                     "Validate an OPF manuscript against the Amazon Kindle Publishing Guidelines (2026.1).\n\nRuns a "
                     "set of pre-flight checks (cover image, NCX, HTML/CSS hygiene, image formats/sizes, table size, "
                     "unsupported tags) and prints one line per finding with severity, KPG rule id, section, PDF "
                     "page, and message. Exits 0 if there are no errors, 1 otherwise. With `--strict`, exits 1 on "
                     "any warning too.",
                     true, {}, maker<R>()};
        c.args.push_back(positional("input", Kind::Path, &R::input, "Input OPF file"));
        // Changes only how findings affect the exit status. A manuscript with two warnings and no
        // errors exits 0 without it and 1 with it.
        c.args.push_back(flag("strict", &R::strict, "Treat warnings as errors (exit non-zero on any warning)"));
        cmds.push_back(std::move(c));
    }

    // repair
    {
        using R = Repair;
        // The help promises that clean input comes out byte for byte the same and that a second
        // run changes nothing more. A new repair step has to keep both promises, or this text must
        // change with it.
        CommandDef c{"repair", "Repair an EPUB file for cleaner Kindle ingest",
                     "Repair an EPUB file for cleaner Kindle ingest.\n\nApplies a published public-domain fix list "
                     "for Kindle EPUB ingest: prepend missing XML declarations, rewrite body-id hyperlinks that "
                     "Kindle drops, inject a fallback dc:language, and delete stray <img> tags with no src. "
                     "Byte-stable on clean input, idempotent on broken input, rejects DRM-protected files.",
                     true, {}, maker<R>()};
        auto& a = c.args;
        a.push_back(positional("input", Kind::Path, &R::input, "Input EPUB file"));
        // The fallback name depends on the input path, so it cannot be a fixed default in the
        // table. For book.epub the command has to arrive at book-fixed.epub in the same directory.
        a.push_back(option("output", Kind::Path, &R::output,
                           "Output EPUB file. Defaults to `<stem>-fixed.epub` next to the input")
                        .short_('o'));
        a.push_back(flag("report_json", &R::report_json, "Emit the full RepairReport as JSON on stdout"));
        // Independent of report_json, with no conflict declared: both together ask for a report of
        // the fixes without an output file.
        a.push_back(flag("dry_run", &R::dry_run, "Detect fixes without writing an output file"));
        cmds.push_back(std::move(c));
    }

    // rewrite-metadata
    {
        using R = RewriteMetadata;
        // Most options of this command describe a change to an existing file, so they carry no
        // defaults. A default would turn "leave this record alone" into a rewrite and break the
        // promise that a run without changes is byte-stable.
        CommandDef c{"rewrite-metadata", "Rewrite MOBI/AZW3 metadata in place without rebuilding from source",
                     "Rewrite MOBI/AZW3 metadata in place without rebuilding from source.\n\nTakes an existing MOBI "
                     "or AZW3 file and replaces the EXTH metadata records (title, authors, publisher, description, "
                     "language, ISBN, ASIN, publication date, tags, series, cover image) according to the provided "
                     "flags. Book content records (text, non-cover images, indices) are never touched. Byte-stable "
                     "on no-op, idempotent, and refuses DRM-encrypted files.",
                     true, {}, maker<R>()};
        auto& a = c.args;
        a.push_back(positional("input", Kind::Path, &R::input, "Input MOBI or AZW3 file"));
        // The fallback keeps the extension of the input, so book.azw3 leads to book-meta.azw3.
        // That needs the input path and is therefore left to the command.
        a.push_back(option("output", Kind::Path, &R::output,
                           "Output MOBI/AZW3 file. Defaults to `<stem>-meta.<ext>` next to the input")
                        .short_('o'));
        a.push_back(flag("report_json", &R::report_json, "Emit the full RewriteReport as JSON on stdout"));
        a.push_back(flag("dry_run", &R::dry_run, "Scan and plan changes without writing an output file"));
        a.push_back(option("title", Kind::Text, &R::title, "New title (EXTH 503 plus full_name)"));
        // The id is plural and the option is typed as --author, which is why long_ replaces the
        // name that would follow from the id. Each use adds one creator, and the order of the list
        // is the order of the uses.
        a.push_back(option("authors", Kind::Text, &R::authors, "New author. Pass multiple times for multiple creators")
                        .long_("author")
                        .repeat());
        a.push_back(option("publisher", Kind::Text, &R::publisher, "New publisher (EXTH 101)"));
        a.push_back(option("description", Kind::Text, &R::description, "New description (EXTH 103)"));
        a.push_back(option("language", Kind::Text, &R::language, "New primary writing language, BCP47 code (EXTH 524)"));
        a.push_back(option("isbn", Kind::Text, &R::isbn, "New ISBN (EXTH 104)"));
        a.push_back(option("asin", Kind::Text, &R::asin, "New ASIN (EXTH 504)"));
        // Unlike in build and comic there is no default of "none". A missing value has to mean
        // that the file keeps the type it already has, which is a different request from naming a
        // type.
        a.push_back(option("doc_type", Kind::Text, &R::doc_type,
                           "Stamp the device content type (EXTH 501), and the matching identifier (EXTH 113) when "
                           "the file has none")
                        .names({"TYPE"})
                        .long_text("Stamp the device content type (EXTH 501), and the matching identifier (EXTH 113) "
                                   "when the file has none.\n\n\"ebok\" is what lets a sideloaded book show its own "
                                   "cover on the lock screen; the pair is what the firmware gates on. Use this on "
                                   "books built before 0.30.0 instead of rebuilding them from source. Follow it with "
                                   "`flintmoor thumbnail` so the library tile does not become Amazon's placeholder "
                                   "(issue #35)."));
        // Takes any text; the name UUID only labels the value in the help and is not a check.
        // Since a given value overrides the identifier recovered from an embedded EPUB, the
        // command must look at this field before it falls back to recovery or to a derived one.
        a.push_back(option("identifier", Kind::Text, &R::identifier, "Set the book identifier (EXTH 113) explicitly")
                        .names({"UUID"})
                        .long_text("Set the book identifier (EXTH 113) explicitly.\n\nThis is the record the firmware "
                                   "keys a sideloaded book's cover on, and the one a rewrite cannot otherwise get "
                                   "right: a book built from a bare OPF stores its source identifier nowhere, so "
                                   "without this flag the rewriter can only derive a stand-in from the title and "
                                   "author, and a rebuild of the same source would write something else (issue "
                                   "#46). Pass the UUID the library already holds. When the file was built from an "
                                   "EPUB, the identifier is recovered from the embedded source automatically and "
                                   "this flag only overrides it."));
        a.push_back(option("publication_date", Kind::Text, &R::publication_date, "New publication date (EXTH 106)"));
        // Follows the same pattern as authors: a plural id for the list, a singular --subject on
        // the command line, and one value for each use.
        a.push_back(option("subjects", Kind::Text, &R::subjects, "New subject/tag. Pass multiple times for multiple tags")
                        .long_("subject")
                        .repeat());
        // The entry is kept so that the option is still recognised and can be answered with a
        // reason. Nothing in the table refuses it: the value is bound like any other, and the
        // refusal has to come from the command when it finds the field set.
        a.push_back(option("series", Kind::Text, &R::series,
                           "Rejected. Used to write EXTH 112, which is not the series name: calibre stores "
                           "`calibre:<uuid>` there as the source identifier"));
        // Handled like series. The record it once wrote is the one that identifier sets, so
        // writing a series number there would replace the key the firmware uses for the cover.
        a.push_back(option("series_index", Kind::Text, &R::series_index,
                           "Rejected. Used to write EXTH 113, which is the ASIN. flintmoor now puts a real "
                           "identifier there for lock screen covers (issue #26), so a series number in that field "
                           "would break them"));
        // Declared as a path, while the comic command declares its cover as text: here a page
        // number is not a valid value. The image replaces a record that exists already, so a file
        // without a cover gives the option nothing to replace.
        a.push_back(option("cover", Kind::Path, &R::cover,
                           "Path to a new cover image (JPEG, PNG, or GIF). Replaces the existing cover image record "
                           "in place. The input file must already have a cover"));
        cmds.push_back(std::move(c));
    }

    // stardict
    {
        using R = Stardict;
        // Both help strings are long here, and the first sentence appears in each. A change to the
        // list of supported readers has to be made twice.
        CommandDef c{"stardict",
                     "Build a StarDict bundle (.ifo / .idx / .dict / .syn) from an OPF or EPUB dictionary, for use "
                     "with GoldenDict, GoldenDict-ng, KOReader, and other non-Kindle dictionary readers",
                     "Build a StarDict bundle (.ifo / .idx / .dict / .syn) from an OPF or EPUB dictionary, for use "
                     "with GoldenDict, GoldenDict-ng, KOReader, and other non-Kindle dictionary readers.\n\n"
                     "Headwords from `<idx:orth>` become flat `.idx` entries; inflections from `<idx:iform>` become "
                     "`.syn` redirects to their lemma; entry HTML is stripped of Kindle-only `<idx:*>` markup and "
                     "stored verbatim under `sametypesequence=h`.",
                     true, {}, maker<R>()};
        auto& a = c.args;
        a.push_back(positional("input", Kind::Path, &R::input, "Input OPF or EPUB file (same shape as `flintmoor build`)"));
        // Names a directory, although the Kind is the same Path that other commands use for a
        // file. The directory's stem also names the files inside it, so changing this option
        // renames the whole bundle and not just its location.
        a.push_back(option("output", Kind::Path, &R::output,
                           "Output directory. Defaults to `<input-stem>-stardict/` next to the input. Will be "
                           "created if missing. The four StarDict files are named after the directory's stem so the "
                           "bundle is self- contained and ready to drop into a reader's dictionary path")
                        .short_('o'));
        // Has no default because the fallback is the title in the OPF, which is known only after
        // the input is read. The same holds for author and date below.
        a.push_back(option("bookname", Kind::Text, &R::bookname,
                           "Override the dictionary's display name (defaults to the OPF `dc:title`)"));
        a.push_back(option("author", Kind::Text, &R::author,
                           "Override the dictionary's author (defaults to the OPF `dc:creator`)"));
        a.push_back(option("date", Kind::Text, &R::date,
                           "Override the dictionary's date (defaults to the OPF `dc:date`). Free-form text per the "
                           "StarDict spec; ISO 8601 is conventional"));
        // The .ifo manifest holds one field per line, so a description must stay on a single line;
        // that is why breaks are written as <br>.
        a.push_back(option("description", Kind::Text, &R::description,
                           "Optional one-line description for the `.ifo` manifest. Use `<br>` to insert line breaks "
                           "per the StarDict 2.4.2 spec. Since `.ifo` has no dedicated `license` field, license info "
                           "is conventionally folded into description"));
        // Email and website are left out of the manifest when empty, so a missing option and an
        // empty string lead to the same output.
        a.push_back(option("email", Kind::Text, &R::email,
                           "Optional contact email for the `.ifo` manifest (StarDict 2.4.2 optional field). Omitted "
                           "when empty"));
        a.push_back(option("website", Kind::Text, &R::website,
                           "Optional homepage / repo URL for the `.ifo` manifest (StarDict 2.4.2 optional field). "
                           "Omitted when empty"));
        cmds.push_back(std::move(c));
    }

    // epub2
    {
        using R = Epub2;
        // This command has no dictionary options at all, in line with its help: dictionary markup
        // in the input is ignored and not reported as an argument error. Language pairs and the
        // dictionary layer belong to epub3 alone.
        CommandDef c{"epub2", "Build a generic, reflowable EPUB2 book from an OPF or EPUB",
                     "Build a generic, reflowable EPUB2 book from an OPF or EPUB.\n\nEPUB2 output is never "
                     "dictionary-aware: if the input carries Kindle dictionary markup (idx tags / x-metadata) the "
                     "dictionary semantics are ignored and a plain readable book is emitted. Dictionary output is an "
                     "EPUB3-only feature; use `flintmoor epub3` for that.",
                     true, {}, maker<R>()};
        auto& a = c.args;
        a.push_back(positional("input", Kind::Path, &R::input, "Input OPF or EPUB file (same shape as `flintmoor build`)"));
        // The fallback name carries the format, so book.opf gives book.epub2.epub here and
        // book.epub3.epub with the epub3 command. Both can be built from one source without
        // overwriting each other.
        a.push_back(option("output", Kind::Path, &R::output,
                           "Output EPUB2 file. Defaults to `<input-stem>.epub2.epub` next to the input")
                        .short_('o'));
        a.push_back(option("title", Kind::Text, &R::title, "Override the book title (defaults to the OPF `dc:title`)"));
        a.push_back(option("author", Kind::Text, &R::author, "Override the author (defaults to the OPF `dc:creator`)"));
        cmds.push_back(std::move(c));
    }

    // epub3
    {
        using R = Epub3;
        // The command has three states: plain book, forced dictionary, and detection from the
        // input when neither book nor dictionary is given. The absence of both options is
        // therefore meaningful and must stay visible to the command.
        CommandDef c{"epub3", "Build an EPUB3 book from an OPF or EPUB",
                     "Build an EPUB3 book from an OPF or EPUB.\n\nBy default this emits a generic, reflowable EPUB3 "
                     "book. When the input looks like a dictionary (DictionaryInLanguage/DictionaryOutLanguage set, "
                     "or `<dc:type>dictionary`), an extra W3C EPUB-Dictionaries layer is emitted: a single Search Key "
                     "Map, `dc:type=dictionary`, source/target language metadata, and `epub:type` semantics. Use "
                     "`--book` to force a plain book, or `--dictionary SRC TARGET` to force a dictionary with explicit "
                     "language codes.",
                     true, {}, maker<R>()};
        auto& a = c.args;
        a.push_back(positional("input", Kind::Path, &R::input, "Input OPF or EPUB file (same shape as `flintmoor build`)"));
        a.push_back(option("output", Kind::Path, &R::output,
                           "Output EPUB3 file. Defaults to `<input-stem>.epub3.epub` next to the input")
                        .short_('o'));
        a.push_back(option("title", Kind::Text, &R::title, "Override the book title (defaults to the OPF `dc:title`)"));
        a.push_back(option("author", Kind::Text, &R::author, "Override the author (defaults to the OPF `dc:creator`)"));
        // Excludes dictionary, and the entry for dictionary excludes this one in turn. The command
        // can therefore rely on at most one of the two being set.
        a.push_back(flag("book", &R::book,
                         "Force a plain EPUB3 book even when the input looks like a dictionary. Mutually exclusive "
                         "with `--dictionary`")
                        .conflicts_with("dictionary"));
        // Each use takes two values. ArgMatch holds them in one flat list with no mark between
        // uses, so meaning comes from position alone: for "--dictionary el en" index 0 is the
        // source "el" and index 1 the target "en". Because repeat() is set too, code that reads
        // the field should not assume that the list has exactly two elements.
        a.push_back(option("dictionary", Kind::Text, &R::dictionary,
                           "Force the EPUB3 dictionary layer with explicit SOURCE and TARGET language codes (e.g. "
                           "`--dictionary el en`), overriding auto-detect and the OPF's own language fields. Mutually "
                           "exclusive with `--book`")
                        .values(2)
                        .names({"SOURCE", "TARGET"})
                        .repeat()
                        .conflicts_with("book"));
        cmds.push_back(std::move(c));
    }

    // thumbnail
    {
        using R = Thumbnail;
        CommandDef c{"thumbnail", "Install a book's cover thumbnail onto a mounted Kindle so the library tile shows real art",
                     "Install a book's cover thumbnail onto a mounted Kindle so the library tile shows real art.\n\n"
                     "Only useful for books built with `--doc-type ebok`. That flag buys a lock screen cover, but it "
                     "also makes the firmware treat EXTH 113 as a real ASIN: it queries the Amazon store, finds "
                     "nothing for a sideloaded identifier, and caches a \"No image available\" image as the library "
                     "tile. This overwrites that cached file with the book's own thumbnail, which fixes the tile and "
                     "leaves the lock screen cover working. A copy also goes to `amazon-cover-bug/` so it can be "
                     "restored after a sync clobbers it, the same convention calibre uses.",
                     true, {}, maker<R>()};
        c.args.push_back(positional("input", Kind::Path, &R::input, "Built MOBI/AZW3 to take the thumbnail from"));
        // The only named option in the table that is marked as required. There is no sensible
        // fallback for a mount point, and require() also means that a value is there when the
        // setter reads it.
        c.args.push_back(
            option("kindle", Kind::Path, &R::kindle, "Mounted Kindle volume root, e.g. /Volumes/Kindle").require());
        cmds.push_back(std::move(c));
    }

    // dump
    {
        using R = Dump;
        // Output goes to stdout and there is no output option. The form of one field per line is
        // meant to be compared with diff, so renaming a field or changing the order of the lines
        // shows up as a difference between dumps made before and after.
        CommandDef c{"dump", "Dump the structural contents of a MOBI/AZW3 file to stdout",
                     "Dump the structural contents of a MOBI/AZW3 file to stdout.\n\nEmits one line per parsed field "
                     "in `section.field = value` form so `diff -u` between two dumps surfaces semantic differences "
                     "(EXTH records, MOBI header fields, INDX / ORDT2 tables, entry labels) without drowning in "
                     "absolute-offset cascades. Text and image record contents are summarized (length + magic only) "
                     "to keep the diff focused on structure.",
                     true, {}, maker<R>()};
        c.args.push_back(positional("input", Kind::Path, &R::input, "Input MOBI or AZW3 file"));
        cmds.push_back(std::move(c));
    }

    // lookup
    {
        using R = Lookup;
        // The only definition whose bool is false. Exit status 1 is part of the normal result
        // here, meaning that no entry opens, so a caller cannot take it as proof of a damaged
        // file.
        CommandDef c{"lookup", "Simulate an on-device dictionary lookup against a built MOBI",
                     "Simulate an on-device dictionary lookup against a built MOBI.\n\nPredicts which label the "
                     "Paperwhite 5 (firmware 5.19.2) opens for a word tapped in a book in the dictionary's input "
                     "language: the word is formatted as the Kindle formats it, the index is searched in its stored "
                     "order, and one label of the returned run is chosen. Exits 1 when nothing opens. It does not "
                     "model the dictionary form or the retries with trailing characters removed in Japanese, Chinese "
                     "and Korean books, the weights of the Hangul jamo, or how the Kindle 4 and firmware 5.19.6 "
                     "differ.",
                     false, {}, maker<R>()};
        // The two positionals are told apart by their place in the list: the dictionary comes
        // first and the word second. Swapping these two lines would swap the order in the stored
        // definition.
        c.args.push_back(positional("input", Kind::Path, &R::input, "Built dictionary MOBI to search"));
        // The word is stored as it was matched. Any formatting that imitates the device has to
        // happen in the lookup itself and not here.
        c.args.push_back(positional("word", Kind::Text, &R::word, "Word to look up, as if tapped on-device"));
        cmds.push_back(std::move(c));
    }

    return cmds;
}

}  // namespace

// The table is built on the first call and then shared. Initialization of a function-local static
// is thread-safe, and since the vector is const and never grows afterwards, references and
// pointers into it stay valid until static objects are destroyed at exit.
const std::vector<CommandDef>& definitions() {
    static const std::vector<CommandDef> defs = build_definitions();
    return defs;
}

// Compares the whole name exactly, including case and dashes: "rewrite-metadata" is found, while
// "Rewrite-Metadata" and "rewrite_metadata" give nullptr. Callers must check for null. The pointer
// refers into the shared table and must not be deleted.
const CommandDef* find_command(std::string_view name) {
    // Iterates by reference because the address of the element is returned; with a copy the
    // pointer would dangle as soon as the loop ended. If two definitions had the same name, the
    // earlier one would win.
    for (const auto& c : definitions())
        if (c.name == name) return &c;
    return nullptr;
}

}  // namespace flintmoor::cli::table
