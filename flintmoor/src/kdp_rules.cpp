/*
 * Keeps the fixed table of Kindle publishing rules and turns a broken rule into a finding, a
 * finding into a line of text, and a list of findings into totals. Nothing here inspects a book:
 * the caller decides that a rule is broken and passes its id to push_finding, which takes the
 * severity and wording from the table and appends the result to the caller's list. That list can
 * then go to format_finding, which looks the id up again for the guideline reference, and to
 * count_findings, which needs no lookup. The table is constant and is the only state the functions
 * share. An id that is not in it ends the process instead of being reported to the caller.
 */
#include "kdp_rules.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace flintmoor::kdp_rules {

namespace {

// The three lowest bits, so ANDing it with 0b001, 0b010 or 0b100 gives a non-zero result. Unlike
// the masks below it is a plain literal and does not follow kind_bit: a further book kind with the
// bit 0b1000 would be left out of every rule marked kAll, since 0b111 & 0b1000 is 0, until this
// value is widened by hand.
constexpr std::uint8_t kAll = 0b111;
// Carried by the R15 rows, which concern lookup markup and dictionary metadata. The restriction
// matters because an ordinary novel breaks such rules by its nature: it has no idx:entry element,
// which is just what R15.4 reports as an error.
constexpr std::uint8_t kDict = kind_bit(BookKind::Dictionary);
// Carried by the R11 rows. A reflowable book normally has no viewport element, so under a wider
// mask R11.2 would describe a perfectly ordinary chapter as an error.
constexpr std::uint8_t kFixed = kind_bit(BookKind::FixedLayout);
// ORing the two bits gives a mask that shares a bit with either kind, so a test by AND succeeds
// for both. R6.14 uses it: its ban on fixed, absolute and sticky positions is about text that
// reflows, so fixed-layout books are left out. The result is stored in eight bits, and any kind's
// bit has to fit within them.
constexpr std::uint8_t kReflowDict = kind_bit(BookKind::Reflowable) | kind_bit(BookKind::Dictionary);

// Ends the program on an id the catalogue does not hold, treating it as a mistake in the calling
// code and not as a property of the book. Because of [[noreturn]], push_finding and format_finding
// can use their rule pointer straight after the null check, with no else branch and no value to
// return for the failed case.
[[noreturn]] void unknown_rule(std::string_view id) {
    // Output still waiting in the stdout buffer is pushed out before the message is written.
    // Without this, std::exit would flush it only afterwards, and where both streams go to the
    // same terminal or log the error would appear ahead of the output that came before it.
    std::fflush(stdout);
    // The id is a string_view, which need not end in a zero byte, so it is formatted into a string
    // of its own before a C function sees it. That temporary string lives until the end of the
    // whole statement, which keeps the pointer from c_str() valid during the fputs call.
    std::fputs(fmt::format("unknown KDP rule id: {}\n", id).c_str(), stderr);
    // A non-zero status tells the calling process that the run failed. std::exit runs the atexit
    // handlers and destroys static objects but does not unwind the stack, so the destructors of
    // local objects in push_finding and its callers do not run. Work that such a destructor would
    // finish, such as flushing a file held by a local stream, is not done.
    std::exit(101);
}

}  // namespace

// Each row gives id, title, description, guideline section, page, mask of book kinds and default
// severity. A rule without a guideline reference has nullptr and 0 together, and format_finding
// tests only the section. Ids do not mirror section numbers (R10.4.1 cites 11.4.1, R6.10 cites
// 6.7) and rows are not sorted (R17.1 stands before R15.1), so a lookup cannot use binary search.
// Descriptions start the message word for word, so they must read as complete sentences with a
// detail following. More rows than RULE_COUNT do not compile, but fewer can, leaving blank rows at
// the end: change both together.
const std::array<RuleInfo, RULE_COUNT> RULE_CATALOGUE = {{
    {"R4.1.1", "Marketing cover uploaded separately",
     "Marketing cover image is uploaded separately to KDP and cannot be validated from the manuscript. Ensure you upload a 2560x1600 JPEG per Kindle Publishing Guidelines.",
     "4.1", 17, kAll, Severity::Info},
    {"R4.2.1", "Cover image required",
     "No internal content cover image declared. Add either <item properties=\"cover-image\" ...> (Method 1, preferred) or <meta name=\"cover\" content=\"<id>\"/> (Method 2) to the OPF.",
     "4.2", 18, kAll, Severity::Error},
    {"R4.2.2", "Cover image file missing",
     "Cover image declared in OPF but the file does not exist on disk.",
     "4.2", 18, kAll, Severity::Error},
    {"R4.2.3", "Cover image too small",
     "Cover image shortest side is below 500 px. Kindle will not display covers under 500 px on the shortest side.",
     "4.2", 18, kAll, Severity::Warning},
    {"R4.2.4", "No HTML cover page in spine",
     "Do not add an HTML cover page to the content in addition to the cover image. This may cause the cover to appear twice or fail conversion. Remove the HTML page from the spine.",
     "4.2", 18, kAll, Severity::Error},
    {"R5.1", "TOC recommended for books over 20 pages",
     "KPG strongly recommends a logical TOC for books longer than 20 pages.",
     "5", 19, kAll, Severity::Warning},
    {"R5.2.1", "NCX required",
     "No NCX file found in manifest (media-type application/x-dtbncx+xml). Amazon requires a logical TOC via an NCX or a toc nav element for all Kindle books.",
     "5.2", 21, kAll, Severity::Warning},
    {"R5.2.2", "NCX must be referenced from spine",
     "NCX is declared in manifest but the <spine> element has no toc=\"<id>\" attribute. KPG 5.2.2 requires referencing the NCX from the spine.",
     "5.2.2", 23, kAll, Severity::Warning},
    {"R5.2.3", "NCX references a file not in the manifest",
     "NCX <content src=\"...\"/> points at a file that is not declared in the OPF manifest. KDP will reject the upload with \"broken link in your Table of Contents\". Either add the file to the manifest or remove the navPoint.",
     "5.2", 21, kAll, Severity::Error},
    {"R5.3.1", "Guide references a file not in the manifest",
     "OPF <guide><reference href=\"...\"/> points at a file that is not declared in the manifest. Either add the file or remove the reference.",
     nullptr, 0, kAll, Severity::Error},
    {"R6.1", "Well-formed XHTML required",
     "Content is not well-formed XHTML. Kindle requires well-formed HTML documents for reliable conversion.",
     "6.1", 24, kAll, Severity::Warning},
    {"R6.2", "Avoid negative CSS values",
     "Negative CSS value for margin/padding/line-height. Positioning with negative values can cause content to be cut off at screen edges.",
     "6.2", 25, kAll, Severity::Warning},
    {"R6.3", "No scripting",
     "<script> tag found. Scripting is not supported; scripts will be stripped during conversion and any functionality relying on them will break.",
     "6.3", 25, kAll, Severity::Error},
    {"R6.4", "No nested <p> tags",
     "Nested <p> tags found. Files with nested <p> tags do not convert properly.",
     "6.4", 25, kAll, Severity::Error},
    {"R6.5", "File reference case must match",
     "File reference case does not match the actual filename on disk. Case-sensitive filesystems will fail to resolve the reference.",
     "6.5", 25, kAll, Severity::Error},
    {"R6.6", "XML 1.0 required",
     "XHTML file declares XML 1.1 in its prolog. The legacy converter only supports XML 1.0 and will reject XML 1.1 files at conversion time. Change the declaration to version=\"1.0\".",
     nullptr, 0, kAll, Severity::Error},
    {"R6.7", "No external entities",
     "DOCTYPE declares an external ENTITY (SYSTEM or PUBLIC). The legacy converter crashes on external entity resolution and this is also an XXE security risk. Remove the external entity declaration.",
     nullptr, 0, kAll, Severity::Error},
    {"R6.8", "Irregular DOCTYPE",
     "DOCTYPE is neither HTML5 (<!DOCTYPE html>) nor a canonical XHTML 1.0/1.1 form. Unusual DOCTYPEs trigger quirks mode in the converter and break some fragments.",
     nullptr, 0, kAll, Severity::Warning},
    {"R6.9", "EPUB namespace wrong",
     "xmlns:epub points at a URI other than http://www.idpf.org/2007/ops. This is the epub-namespace mismatch bug: the legacy converter silently drops the epub:type attribute so structural nav entries point at blank pages.",
     nullptr, 0, kAll, Severity::Error},
    {"R6.10", "Undeclared entity",
     "XHTML references a named entity that is not in the XML 1.0 predefined set or the common HTML5 whitelist. Undeclared entities render as literal text on Kindle.",
     "6.7", 26, kAll, Severity::Warning},
    {"R6.11", "HTML must be UTF-8",
     "XHTML file begins with a UTF-16 BOM or declares a non-UTF-8 encoding. The legacy converter only handles UTF-8; other encodings produce garbled text or an outright rejection.",
     "6.6", 25, kAll, Severity::Error},
    {"R6.12", "CSS must be UTF-8",
     "CSS file begins with a UTF-16 BOM or declares a non-UTF-8 @charset. Non-UTF-8 stylesheets are silently dropped wholesale by the legacy converter.",
     nullptr, 0, kAll, Severity::Error},
    {"R10.4.1", "Use supported image format",
     "Image is not in a format Kindle supports: JPEG, PNG or GIF, or SVG in a book.",
     "11.4.1", 44, kAll, Severity::Error},
    {"R10.4.2a", "Image file too large",
     "Image file exceeds 127 KB. Large image files increase download size and may fail conversion.",
     "11.4.6", 46, kAll, Severity::Warning},
    {"R10.4.2b", "Image dimensions too large",
     "Image exceeds 5 megapixels. Large images waste storage and may fail conversion.",
     nullptr, 0, kAll, Severity::Warning},
    {"R10.5.1", "Avoid large tables",
     "Table has 100 rows or more. KPG 11.5.1 recommends keeping tables below 100 rows and 11 columns; large tables may render poorly.",
     "11.5.1", 50, kAll, Severity::Warning},
    {"R17.1", "Unsupported HTML tag",
     "Unsupported HTML tag found. KPG 6.1 lists forms, frames, and JavaScript as unsupported; section 19.1 lists the supported tags.",
     "6.1", 24, kAll, Severity::Error},
    {"R15.1", "DictionaryInLanguage required",
     "Dictionary OPF must declare <x-metadata><DictionaryInLanguage> with a BCP47 language code. Without it, KDP's dict compiler will not enable lookup mode and the book will appear as a regular book.",
     "16.1", 85, kDict, Severity::Error},
    {"R15.2", "DictionaryOutLanguage required",
     "Dictionary OPF must declare <x-metadata><DictionaryOutLanguage> with a BCP47 language code. Without it, KDP's dict compiler will not enable lookup mode and the book will appear as a regular book.",
     "16.1", 85, kDict, Severity::Error},
    {"R15.3", "DefaultLookupIndex must match an idx:entry name",
     "The <x-metadata><DefaultLookupIndex> value must match at least one <idx:entry name=\"...\"> in the spine content. A mismatch causes Kindle to show 'no entries found' on every lookup.",
     "16.1", 85, kDict, Severity::Error},
    {"R15.4", "At least one idx:entry required",
     "Dictionary builds must contain at least one <idx:entry> element in spine content. If zero idx:entry elements are found, the file is not actually a dictionary.",
     "16.3.3", 87, kDict, Severity::Error},
    {"R15.5", "Spine content should be wrapped in <mbp:frameset>",
     "Amazon's dictionary HTML parser expects entry content to be wrapped in <mbp:frameset>. Omitting it works sometimes and fails silently other times.",
     "16.3.2", 86, kDict, Severity::Warning},
    {"R15.6", "idx:orth must carry a headword",
     "Every <idx:orth> must name its headword, either as value=\"...\" or as the element's own text. Both forms are accepted; an orth carrying neither leaves a blank lookup entry and crashes lookup on Paperwhite firmware.",
     "16.3.3", 88, kDict, Severity::Error},
    {"R15.7", "OPF <guide> should contain reference type=\"index\"",
     "OPF <guide> should include a <reference type=\"index\" ...> entry. Older Kindle firmware versions use this to locate the dictionary's entry section.",
     nullptr, 0, kDict, Severity::Warning},
    {"R15.e1", "EPUB 3 dict requires content with epub:type=\"dictionary\" (OPF_078)",
     "OPF_078: An EPUB 3 dictionary must contain at least one content document with epub:type=\"dictionary\". Fires only when package_version is 3.0.",
     nullptr, 0, kDict, Severity::Error},
    {"R15.e2", "Dictionary content found but OPF lacks dc:type=dictionary (OPF_079)",
     "OPF_079: idx:entry or dictionary content is present but the OPF does not declare <dc:type>dictionary</dc:type> in metadata. Fires only when package_version is 3.0.",
     nullptr, 0, kDict, Severity::Error},
    {"R15.e3", "Search Key Map document must use .xml extension (OPF_080)",
     "OPF_080: A Search Key Map Document referenced from a dictionary collection must have a .xml file extension. Fires only when package_version is 3.0.",
     nullptr, 0, kDict, Severity::Warning},
    {"R15.e4", "Collection link target missing from manifest (OPF_081)",
     "OPF_081: A resource referenced by a <collection> element must exist in the OPF manifest. Fires only when package_version is 3.0.",
     nullptr, 0, kDict, Severity::Error},
    {"R15.e5", "At most one Search Key Map per dictionary collection (OPF_082)",
     "OPF_082: A dictionary collection may contain at most one Search Key Map Document. Fires only when package_version is 3.0.",
     nullptr, 0, kDict, Severity::Error},
    {"R15.e6", "At least one Search Key Map per dictionary collection (OPF_083)",
     "OPF_083: A dictionary collection must contain at least one Search Key Map Document. Fires only when package_version is 3.0.",
     nullptr, 0, kDict, Severity::Error},
    {"R15.e7", "Dictionary collection may only contain XHTML or SKM docs (OPF_084)",
     "OPF_084: A dictionary collection may only contain XHTML Content Documents or Search Key Map Documents. Fires only when package_version is 3.0.",
     nullptr, 0, kDict, Severity::Error},
    {"R11.1", "Fixed-layout content without rendition:layout declaration (OPF_011)",
     "OPF_011: Content looks fixed-layout (viewport meta present, pixel dimensions, image-heavy pages) but the OPF does not declare <meta property=\"rendition:layout\">pre-paginated</meta>. KDP will treat the book as reflowable and reflow the art, destroying the layout.",
     "12.1", 54, kFixed, Severity::Error},
    {"R11.2", "Fixed-layout XHTML missing viewport meta (HTM_046)",
     "HTM_046: A fixed-layout content document must carry a <meta name=\"viewport\" content=\"width=..., height=...\"> so Kindle knows the page dimensions. Without it the page renders at the wrong size on every device.",
     nullptr, 0, kFixed, Severity::Error},
    {"R11.3", "Viewport meta missing width or height (HTM_047)",
     "HTM_047: The viewport meta element must specify both width and height. Fixed-layout pages without one of these render with the wrong aspect ratio on Kindle.",
     nullptr, 0, kFixed, Severity::Error},
    {"R11.4", "Invalid rendition:spread value (HTM_048)",
     "HTM_048: <meta property=\"rendition:spread\"> must be one of none, landscape, portrait, both, or auto. Unknown values are silently dropped, which usually means no two-page spread at all.",
     nullptr, 0, kFixed, Severity::Error},
    {"R11.5", "Invalid rendition:orientation value (HTM_049)",
     "HTM_049: <meta property=\"rendition:orientation\"> must be one of auto, landscape, or portrait. Unknown values break orientation locking on Kindle Fire.",
     "13.1", 63, kFixed, Severity::Error},
    {"R11.6", "Invalid rendition:layout value (HTM_050)",
     "HTM_050: <meta property=\"rendition:layout\"> must be one of pre-paginated or reflowable. Typos like \"fixed\" or \"prepaginated\" are silently ignored and the book falls back to reflowable.",
     "12.1", 54, kFixed, Severity::Error},
    {"R11.7", "Fixed-layout OPF but XHTML has no viewport (HTM_051)",
     "HTM_051: OPF declares rendition:layout=pre-paginated but this spine document has no <meta name=\"viewport\"> element. The OPF declaration and the content disagree; Kindle picks the wrong layout.",
     nullptr, 0, kFixed, Severity::Error},
    {"R11.8", "Fixed-layout page with no image content (HTM_052)",
     "HTM_052: Fixed-layout pages without an <img>, <image>, or <svg> element render as a blank rectangle on Kindle comic readers. If this is intentional (title card), add a transparent 1x1 png.",
     "12.4.1", 56, kFixed, Severity::Warning},
    {"R11.9", "Fixed-layout missing original-resolution metadata (HTM_053)",
     "HTM_053: KF8 fixed-layout builds should declare <meta name=\"original-resolution\" content=\"WxH\"/> so Kindle picks the right pixel scale. Missing the hint causes blurry rendering on high-DPI Paperwhites.",
     "12.1", 54, kFixed, Severity::Warning},
    {"R7.1", "File not declared in manifest (OPF_003)",
     "OPF_003: A file exists in the EPUB content tree but is not declared in the manifest. Undeclared files are ignored by converters and waste space in the final book.",
     nullptr, 0, kAll, Severity::Warning},
    {"R7.2", "Declared media-type does not match file bytes (OPF_013)",
     "OPF_013: A manifest item's declared media-type does not match the actual file, based on magic bytes. Kindle refuses to decode a file whose declared type disagrees with its content.",
     "15.3.2", 80, kAll, Severity::Error},
    {"R7.3", "File contents do not match declared media-type (OPF_029)",
     "OPF_029: The file bytes do not match any media-type we recognize from the declaration. Either the file is corrupt or the declared media-type is wrong.",
     "15.3.2", 80, kAll, Severity::Error},
    {"R7.4", "Spine has no linear content (OPF_033)",
     "OPF_033: Every <itemref> in the spine has linear=\"no\". At least one linear itemref is required or the book has no reading order.",
     nullptr, 0, kAll, Severity::Error},
    {"R7.5", "Duplicate itemref idref (OPF_034)",
     "OPF_034: Two <itemref> elements reference the same manifest id. The second reference is redundant and can confuse pagination.",
     nullptr, 0, kAll, Severity::Error},
    {"R7.6", "text/html used where xhtml was expected (OPF_035)",
     "OPF_035: A manifest item has media-type text/html on a .xhtml/.html resource. EPUB uses application/xhtml+xml for content documents.",
     nullptr, 0, kAll, Severity::Warning},
    {"R7.7", "Deprecated media-type (OPF_037)",
     "OPF_037: The item uses a deprecated media-type (image/jpg, text/xml, application/x-dtbook+xml, text/x-oeb1-document). Replace it with the canonical equivalent.",
     nullptr, 0, kAll, Severity::Warning},
    {"R7.8", "Dangling fallback id (OPF_040)",
     "OPF_040: A manifest item declares fallback=\"X\" but X is not a manifest id. The fallback chain is broken.",
     nullptr, 0, kAll, Severity::Error},
    {"R7.9", "Dangling fallback-style id (OPF_041)",
     "OPF_041: A manifest item declares fallback-style=\"X\" but X is not a manifest id. The fallback-style chain is broken.",
     nullptr, 0, kAll, Severity::Error},
    {"R7.10", "Non-permissible spine media-type without fallback (OPF_042)",
     "OPF_042: A spine item has a non-permissible media-type (not xhtml, svg, or dtbook) and no fallback attribute. Kindle will not render it as a reading-order page.",
     nullptr, 0, kAll, Severity::Error},
    {"R7.11", "Spine fallback chain never reaches xhtml/svg (OPF_043)",
     "OPF_043: A spine item with a non-standard media-type has a fallback chain that never terminates at an xhtml or svg resource. Kindle cannot reach a displayable form.",
     nullptr, 0, kAll, Severity::Error},
    {"R7.12", "Duplicate manifest href (OPF_074)",
     "OPF_074: Two manifest items share the same href. Each resource must appear at most once in the manifest.",
     nullptr, 0, kAll, Severity::Error},
    {"R7.13", "Manifest item points at the OPF file itself (OPF_099)",
     "OPF_099: A manifest item href resolves back to the OPF package file. The package file must not be listed in its own manifest.",
     nullptr, 0, kAll, Severity::Error},
    {"R8.1", "Malformed package prefix attribute (OPF_004)",
     "OPF_004: The <package prefix=\"...\"> attribute must follow the syntax `prefix: url [whitespace prefix: url]*`. Fires only when package_version is 3.0.",
     nullptr, 0, kAll, Severity::Error},
    {"R8.2", "Duplicate prefix in package prefix attribute (OPF_005)",
     "OPF_005: Each prefix name may only appear once in the package prefix attribute. Fires only when package_version is 3.0.",
     nullptr, 0, kAll, Severity::Error},
    {"R8.3", "Reserved prefix rebound to non-standard URI (OPF_006)",
     "OPF_006: A reserved prefix (dcterms, epub, marc, media, onix, opf, rendition, schema, xsd) may not be rebound to a non-standard URI in the package prefix attribute. Fires only when package_version is 3.0.",
     nullptr, 0, kAll, Severity::Error},
    {"R8.4", "Prefix maps to a malformed URI (OPF_007)",
     "OPF_007: A prefix declared in the package prefix attribute must map to a syntactically valid URI. Fires only when package_version is 3.0.",
     nullptr, 0, kAll, Severity::Error},
    {"R8.5", "Manifest item property invalid for media-type (OPF_012)",
     "OPF_012: A manifest item's properties=\"...\" value is not permitted for its media-type (e.g., nav on non-xhtml, cover-image on non-image, mathml on non-xhtml). Fires only when package_version is 3.0.",
     "4.2", 18, kAll, Severity::Error},
    {"R8.6", "Spine XHTML uses a feature without declaring the property (OPF_014)",
     "OPF_014: A spine XHTML contains MathML, SVG, scripts, or remote resources but the manifest item does not declare the matching property (mathml, svg, scripted, remote-resources). Fires only when package_version is 3.0.",
     nullptr, 0, kAll, Severity::Warning},
    {"R8.7", "Manifest declares a property the content does not use (OPF_015)",
     "OPF_015: A manifest item declares one of the feature properties (mathml, svg, scripted, remote-resources) but the content does not actually use that feature. Fires only when package_version is 3.0.",
     nullptr, 0, kAll, Severity::Warning},
    {"R8.8", "Property value is syntactically malformed (OPF_026)",
     "OPF_026: A property value in a manifest item's properties attribute is syntactically malformed. Fires only when package_version is 3.0.",
     nullptr, 0, kAll, Severity::Error},
    {"R8.9", "Unknown property without a declared prefix (OPF_027)",
     "OPF_027: A property name is not in the known EPUB property set and has no declared prefix. Fires only when package_version is 3.0.",
     nullptr, 0, kAll, Severity::Warning},
    {"R8.10", "Property uses an undeclared prefix (OPF_028)",
     "OPF_028: A property uses a prefix that is not in the default prefixes and was never declared in the package prefix attribute. Fires only when package_version is 3.0.",
     nullptr, 0, kAll, Severity::Error},
    {"R9.1", "Non-SVG image referenced with a fragment",
     "RSC_009: An <img src=\"foo.png#fragment\"> uses a fragment identifier on a non-SVG raster image. Only SVG content documents support fragment targeting; the fragment is silently ignored elsewhere.",
     nullptr, 0, kAll, Severity::Warning},
    {"R9.2", "Link targets a manifest item not in the spine",
     "RSC_011: An <a href=\"...\"> points at a manifest item that is not listed in the spine. The target file will not be reachable through normal reading order and Kindle will not compile the jump target.",
     nullptr, 0, kAll, Severity::Warning},
    {"R9.3", "Fragment id not defined in the target file",
     "RSC_012: The file on the left of '#' exists in the manifest but the '#anchor' id is not declared anywhere inside that file. There is no byte to point the link at, so it ships inert and does nothing when tapped, which is what the legacy converter does with it too. In a dictionary, 'hw_<headword>' counts as declared for any headword the file actually has, because that is the name flintmoor resolves a cross-reference to whether or not the source wrote an id for it.",
     "18.2.1", 102, kAll, Severity::Error},
    {"R9.4", "Fragment points into a resource without ids",
     "RSC_014: The fragment identifier targets a CSS file, image, or font, none of which support element ids. The anchor is meaningless.",
     nullptr, 0, kAll, Severity::Error},
    {"R9.5", "SVG <use> without a fragment identifier",
     "RSC_015: An SVG <use> element must reference another symbol by fragment identifier (for example xlink:href=\"#icon\"). A bare file reference is a structural error.",
     nullptr, 0, kAll, Severity::Error},
    {"R9.6", "href/src is not a valid URL",
     "RSC_020: An href or src attribute value contains whitespace, control characters, or bare angle brackets. RFC 3986 cannot parse such a reference and Kindle will silently strip the link.",
     "21.1.12", 127, kAll, Severity::Error},
    {"R9.7", "Relative URL escapes the EPUB container",
     "RSC_026: A relative URL uses '..' path segments that would resolve outside the EPUB root. This is a packaging error and a security risk (path traversal).",
     nullptr, 0, kAll, Severity::Error},
    {"R9.8", "data: URL in href or src",
     "RSC_029: A data: URL is used in an href or src attribute. Kindle does not support data: URLs; images and stylesheets must be packaged as manifest items.",
     "18.2.3", 106, kAll, Severity::Warning},
    {"R9.9", "file: URL in href or src",
     "RSC_030: A file: URL is used in an href or src attribute. file: references point at the author's local disk and will never resolve on a reader device.",
     "11.3.11", 42, kAll, Severity::Error},
    {"R9.10", "Relative URL carries a ?query component",
     "RSC_033: A relative URL contains a '?query' component. The legacy converter's URL hashing drops the query before resolving the reference, which breaks any link that depends on the query part.",
     nullptr, 0, kAll, Severity::Warning},
    {"R9.11", "Manifest item href contains a fragment",
     "OPF_091: An OPF <manifest> item href must identify a whole resource. A '#' fragment is not allowed in manifest hrefs because manifest items are resources, not elements.",
     "21.1.12", 127, kAll, Severity::Error},
    {"R9.12", "Manifest item href references an element",
     "OPF_098: An OPF <manifest> item href points at an element (bare '#id') rather than a resource. Manifest hrefs must name a file.",
     "21.1.12", 127, kAll, Severity::Error},
    {"R5.4", "Pagebreak content but no page-list in NAV",
     "Content documents contain epub:type=\"pagebreak\" elements but the NAV document has no <nav epub:type=\"page-list\"> list (NAV_003). Kindle will not expose page numbers for navigation.",
     "11.3.11", 42, kAll, Severity::Warning},
    {"R5.5", "Nav or NCX contains remote resource link",
     "Nav document or NCX contains a link to a remote resource (http:// or https://) (NAV_010). Kindle navigation must point at packaged content, not the network.",
     nullptr, 0, kAll, Severity::Error},
    {"R5.6", "Nav TOC entries not in spine order",
     "Nav TOC entries are not in spine reading order (NAV_011). An entry points at a spine item that comes after the next entry's spine item, so the Kindle chapter list reads backwards.",
     "5.2", 21, kAll, Severity::Warning},
    {"R5.7", "NCX dtb:uid does not match OPF identifier",
     "NCX <meta name=\"dtb:uid\"> value does not match the OPF <dc:identifier> pointed at by <package unique-identifier> (NCX_001). Kindle's TOC will not bind to the book.",
     nullptr, 0, kAll, Severity::Error},
    {"R5.8", "NCX dtb:uid has surrounding whitespace",
     "NCX dtb:uid value has leading or trailing whitespace (NCX_004). Some parsers treat this as an identifier mismatch against the OPF.",
     nullptr, 0, kAll, Severity::Warning},
    {"R5.9", "NCX navPoint has empty text label",
     "NCX navPoint has an empty <text> label inside <navLabel> (NCX_006). Empty labels render as blank lines in the Kindle TOC.",
     nullptr, 0, kAll, Severity::Warning},
    {"R5.10", "Guide reference target is not an OPS content document",
     "OPF <guide><reference href> points at a file that is not a valid OPS Content Document (OPF_032). The target must be in the manifest with media-type application/xhtml+xml.",
     nullptr, 0, kAll, Severity::Error},
    {"R5.11", "Spine toc attribute target is not an NCX",
     "OPF <spine toc=\"X\"> points at a manifest item whose media-type is not application/x-dtbncx+xml (OPF_050). The toc attribute must name the NCX manifest item.",
     "5.2.2", 23, kAll, Severity::Error},
    {"R13.1", "Illegal character in manifest href",
     "Manifest item href contains a character that is not allowed in OCF filenames. OCF forbids < > : \" | ? * and any control character below U+0020.",
     "21.1.12", 127, kAll, Severity::Error},
    {"R13.2", "Space in manifest href",
     "Manifest item href contains a space. Spaces in OCF filenames cause broken references on some readers and should be replaced with an underscore or hyphen.",
     nullptr, 0, kAll, Severity::Warning},
    {"R13.3", "Trailing dot in manifest href",
     "Manifest item href ends with a trailing dot. Windows silently drops the trailing dot when writing the file, so the reference will not resolve after extraction.",
     nullptr, 0, kAll, Severity::Warning},
    {"R13.4", "Non-ASCII character in manifest href",
     "Manifest item href contains a non-ASCII character (above U+007E). OCF permits Unicode in filenames but Kindle's pipeline has mixed support and these paths often fail to resolve.",
     nullptr, 0, kAll, Severity::Warning},
    {"R13.5", "Case-insensitive duplicate manifest hrefs",
     "Two manifest items have hrefs that are equal after Unicode case-folding. Case-insensitive filesystems will overwrite one file with the other and at least one reference will break.",
     "6.5", 25, kAll, Severity::Error},
    {"R10.4.3", "Image header or trailer corrupt (MED_004)",
     "Image magic bytes match a known format but the file is truncated or its header/trailer is corrupt. Examples: a JPEG with no FF D9 EOI marker, a PNG missing its IHDR chunk, or a GIF without the terminating 3B byte. Kindle conversion will fail or render a blank image.",
     nullptr, 0, kAll, Severity::Error},
    {"R10.4.4", "Image cannot be decoded (PKG_021)",
     "Image file cannot be parsed at all. The bytes are too short to contain a valid header, or no known image magic signature (JPEG, PNG, GIF, SVG, WebP) matches the leading bytes.",
     nullptr, 0, kAll, Severity::Error},
    {"R10.4.5", "Image extension disagrees with magic bytes (PKG_022)",
     "The file extension of an image manifest item disagrees with the format detected from its magic bytes (e.g. foo.jpg but the bytes are actually a PNG). Kindle may still convert the file, but the mismatch commonly points at a build-pipeline bug.",
     nullptr, 0, kAll, Severity::Warning},
    {"R6.13", "CSS parse error (CSS_005 / CSS_027)",
     "CSS_005: flintmoor-css failed to parse this stylesheet. Hard parse errors cause the legacy converter to drop the stylesheet wholesale, so every rule in the file becomes a no-op on device.",
     nullptr, 0, kAll, Severity::Error},
    {"R6.14", "Forbidden position value for reflowable Kindle (CSS_007)",
     "CSS_007: Reflowable Kindle content cannot use position: fixed, absolute, or sticky. The KF8 renderer collapses them back to static, which typically destroys the intended layout.",
     "11.2", 35, kReflowDict, Severity::Error},
    {"R6.15", "@import target unresolvable (CSS_015)",
     "CSS_015: @import targets an external URL or a resource that is not declared in the OPF manifest. The legacy converter cannot follow those imports, so the imported rules are silently dropped.",
     nullptr, 0, kAll, Severity::Error},
    {"R6.16", "CSS url() target unresolvable (CSS_020)",
     "CSS_020: A url(...) reference in this stylesheet points at an external URL or a resource that is not in the manifest. The declaration using it will silently drop on device.",
     nullptr, 0, kAll, Severity::Error},
    {"R6.17", "@font-face will be silently dropped (CSS_008 / CSS_017)",
     "CSS_008 / CSS_017: @font-face block has no src descriptor or references a font file that is not in the manifest. Kindle drops unresolvable fonts silently and falls back to the system font.",
     "12.3.2", 55, kAll, Severity::Error},
    {"R6.e1", "CSS @namespace rule (CSS_025)",
     "CSS_025: @namespace rules are ignored by the legacy converter and any selectors that rely on the namespace will fail to match on device. Flatten the stylesheet before shipping.",
     nullptr, 0, kAll, Severity::Warning},
    {"R6.e2", "Unsupported @media feature (CSS_019)",
     "CSS_019: @media query uses a feature Kindle readers never match (hover, pointer, color-gamut, prefers-color-scheme). The enclosed rules will never take effect on device.",
     nullptr, 0, kAll, Severity::Warning},
    {"R16.1", "Unique-identifier points at a missing dc:identifier (OPF_030)",
     "OPF_030: <package unique-identifier=\"X\"> references an id that does not appear on any <dc:identifier>. Kindle cannot bind the book identity and the upload is rejected.",
     nullptr, 0, kAll, Severity::Error},
    {"R16.2", "<package> missing unique-identifier attribute (OPF_048)",
     "OPF_048: The <package> element has no unique-identifier attribute. Every OPF must name a <dc:identifier> as the book's unique id.",
     nullptr, 0, kAll, Severity::Warning},
    {"R16.3", "<dc:date> is not W3CDTF syntax (OPF_053)",
     "OPF_053: <dc:date> must follow W3CDTF (YYYY, YYYY-MM, YYYY-MM-DD, or with time and timezone). Non-conforming dates are silently dropped by the Kindle ingestion pipeline.",
     nullptr, 0, kAll, Severity::Warning},
    {"R16.4", "<dc:date> is W3CDTF-shaped but not a valid date (OPF_054)",
     "OPF_054: <dc:date> value parses as W3CDTF syntactically but names an impossible date, time of day or time zone (e.g. 2024-02-30, or a zone of +25:00).",
     nullptr, 0, kAll, Severity::Warning},
    {"R16.5", "Empty Dublin Core element (OPF_055)",
     "OPF_055: A <dc:*> element has no text content. Empty metadata elements are treated as missing by Kindle and surface as blanks in the store.",
     nullptr, 0, kAll, Severity::Warning},
    {"R16.6", "Empty <metadata> child (OPF_072)",
     "OPF_072: A <meta> or <x-metadata> child of <metadata> is empty. The element should either carry content or be removed.",
     nullptr, 0, kAll, Severity::Warning},
    {"R16.7", "opf:scheme=\"UUID\" value is not a UUID (OPF_085)",
     "OPF_085: A <dc:identifier opf:scheme=\"UUID\"> value should be a UUID: 32 hex digits in groups of 8-4-4-4-12, optionally prefixed urn:uuid:.",
     nullptr, 0, kAll, Severity::Warning},
    {"R16.8", "<dc:language> is not a well-formed BCP47 tag (OPF_092)",
     "OPF_092: <dc:language> must carry a BCP47 language tag (e.g. en, en-US, zh-Hant). Invalid tags cause Kindle to default to English and may flag the book for manual review.",
     nullptr, 0, kAll, Severity::Error},
}};

// Gives the lower-case word that format_finding prints inside the brackets. The views point at
// string literals, which last as long as the program, so a caller may keep one without copying it.
// The switch has no default label, which lets a compiler with the usual warnings on point out an
// enumerator added later without a word here.
std::string_view severity_name(Severity severity) {
    switch (severity) {
        // These words are part of the report's text: a finding of this severity under R6.2 would
        // begin "[suppressed R6.2]". Anything that searches or parses formatted findings depends
        // on the spelling, so changing a word here changes that output too.
        case Severity::Suppressed: return "suppressed";
        case Severity::Usage: return "usage";
        case Severity::Info: return "info";
        case Severity::Warning: return "warning";
        case Severity::Error: return "error";
        case Severity::Fatal: return "fatal";
    }
    // Reached only when the value matches none of the cases above, for example an integer cast to
    // Severity. A function that returns a value must not run off its end, so some word is needed,
    // and such a value is shown as an error. count_findings treats it differently: it goes to the
    // default branch there and adds to no total.
    return "error";
}

// Walks the table from the front and returns the address of the first row whose id is equal, or
// null when there is none. The pointer refers to the constant table itself, so it stays valid
// while the program runs and must not be freed. Were two rows to share an id, the later one could
// not be reached through this function.
const RuleInfo* find_rule(std::string_view id) {
    // The reference is essential, not just a way to avoid copying: the function returns the
    // address of this variable. With a plain auto it would be the address of a loop-local copy
    // that no longer exists once the function has returned. The scan takes time in proportion to
    // the table's length, and push_finding and format_finding each pay for it once per finding.
    for (const auto& rule : RULE_CATALOGUE) {
        // Compares the whole id, including letter case. "R5.1" therefore does not match the row
        // "R5.10", "r5.1" matches nothing, and an id with a space before or after it is unknown.
        if (rule.id == id) return &rule;
    }
    // Null is an ordinary answer here, so a caller can use this function to ask whether an id
    // exists. It is push_finding and format_finding that turn the null into the end of the
    // process.
    return nullptr;
}

// Builds one finding from the rule's row and what the caller knows about the place, and adds it at
// the end of the list. Each call adds an entry, even when an equal one is already there, so a
// caller wanting one report per file has to see to that itself. The row's mask of book kinds is
// not consulted: whether a rule applies to the book must be settled before the call.
void push_finding(Findings& findings, std::string_view rule_id, std::string_view detail, std::optional<std::string> file,
                  std::optional<std::uint32_t> line) {
    // Looking the rule up first means that the id is known to be good before anything is built, so
    // an unknown id leaves the list as it was when the process ends.
    const RuleInfo* rule = find_rule(rule_id);
    if (!rule) unknown_rule(rule_id);
    Finding finding;
    // The finding gets its own copy of the id, so it does not depend on the memory behind the
    // caller's rule_id view, which may be gone by the time the finding is printed. The copy is
    // also the key by which format_finding finds the row again, so it must not be altered in
    // between.
    finding.rule_id = std::string(rule->id);
    // The table's severity is only the starting value. It is copied into the finding, so changing
    // it there affects that one finding and leaves the rule as it is, and both format_finding and
    // count_findings go by the finding's copy.
    finding.severity = rule->severity;
    // With an empty detail the description stands alone, which avoids a trailing space. Otherwise
    // the two are joined by one space: R6.4 with the detail "Found 3." ends in "do not convert
    // properly. Found 3." Both texts are arguments and not the format string, so braces in a
    // detail, such as a quoted CSS rule, are copied as they are and not read as placeholders.
    finding.message = detail.empty() ? std::string(rule->description) : fmt::format("{} {}", rule->description, detail);
    // The parameter was taken by value, so its string can be moved into the finding without
    // another copy. Afterwards the parameter may still hold a string of unspecified content and
    // should not be read again. An absent file stays absent.
    finding.file = std::move(file);
    // Stored even when no file was given, although format_finding prints a line number only after
    // a file name. A caller who wants the number to show in the text must therefore pass the file
    // as well.
    finding.line = line;
    // Moves the finished finding, with its strings, into the list. This is the last step, so the
    // list does not hold a half-filled entry if building one of the strings fails with an
    // exception.
    findings.push_back(std::move(finding));
}

std::string format_finding(const Finding& finding) {
    const RuleInfo* rule = find_rule(finding.rule_id);
    // push_finding stores only ids that exist, so this guards against findings filled in by hand
    // or changed later. It has to come before the section is read, because the pointer may be
    // null.
    if (!rule) unknown_rule(finding.rule_id);
    std::string text;
    // Many rows have no guideline reference, and a null C string must not be handed to the
    // formatter as text. The test covers the page too, since rows without a section have the page
    // 0, which would otherwise print as "p.0".
    if (rule->guideline_section) {
        // For R4.1.1 with its default severity this gives "[info R4.1.1] section 4.1 (p.17): "
        // followed by the message. The severity is the finding's own, so one that was raised or
        // lowered after push_finding shows its new word here.
        text = fmt::format("[{} {}] section {} (p.{}): {}", severity_name(finding.severity), finding.rule_id,
                           rule->guideline_section, rule->guideline_page, finding.message);
    } else {
        // For a row with a null section, such as R5.3.1, the message follows the bracket directly:
        // "[error R5.3.1] OPF <guide>..." with neither a page nor a colon.
        text = fmt::format("[{} {}] {}", severity_name(finding.severity), finding.rule_id, finding.message);
    }
    // Tests whether a file was given, not whether its name has any characters: a present but empty
    // string still adds the parentheses. When it is absent, the text ends with the message.
    if (finding.file) {
        text += " (";
        text += *finding.file;
        // The line sits inside the parentheses, giving " (toc.ncx:12)" with a number and "
        // (toc.ncx)" without. Presence is what is tested here, so a stored line of 0 is printed as
        // ":0" and not left out.
        if (finding.line) text += fmt::format(":{}", *finding.line);
        text += ")";
    }
    return text;
}

// Totals the findings in one pass, by the severity each one carries now, so any change of severity
// has to be made before this is called. An empty list adds nothing to any total.
FindingCounts count_findings(const Findings& findings) {
    // The loop only increments, so the totals are right only if a default-made FindingCounts
    // starts with its three counters at zero. A counter added to that type needs the same starting
    // value.
    FindingCounts counts;
    for (const auto& finding : findings) {
        // Two errors, a warning and a suppressed finding give errors 2, warnings 1 and info 0. The
        // three totals therefore sum to 3 while the list holds 4 entries, so their sum cannot
        // stand in for the size of the list.
        switch (finding.severity) {
            case Severity::Error: ++counts.errors; break;
            case Severity::Warning: ++counts.warnings; break;
            case Severity::Info: ++counts.info; break;
            // Suppressed, Usage and Fatal findings end up here and are in none of the totals. The
            // catalogue's rows use only Info, Warning and Error, so a finding comes this way only
            // if its severity was set by something other than push_finding. Because of this label
            // a compiler will usually not warn about a new severity, which would go uncounted
            // until it gets a case of its own.
            default: break;
        }
    }
    return counts;
}

}  // namespace flintmoor::kdp_rules
