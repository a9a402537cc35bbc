/*
 * Converts a reader style between its three forms: the struct, the stored preferences and the JSON
 * the page takes. One table of fields drives loading and saving, each entry knowing how to read,
 * compare and write a single member, while pageValue resolves theme, font and widths into plain
 * values. Names of enumerations come from arrays indexed by the enumerator, so both directions
 * share one list.
 */
#include "Tomery/ReaderPage/ReaderStyle.hpp"

#include <algorithm>
#include <cmath>
#include <functional>

namespace tomery::app {

namespace {

using catalog::ReaderTheme;
using platform::PreferenceStore;

// Needs names in the order of the enumerators, counted from zero; the index is not checked.
template <class E, std::size_t N>
std::string_view nameIn(const std::array<std::string_view, N>& names, E value) {
    return names[static_cast<std::size_t>(value)];
}

// Compares exactly, upper and lower case included: in flowNames "scrolled" is at index 1 and gives
// the enumerator of value 1, while "Scrolled" gives nothing.
template <class E, std::size_t N>
std::optional<E> caseIn(const std::array<std::string_view, N>& names, std::string_view text) {
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == text) return static_cast<E>(i);
    return std::nullopt;
}

// The arrays used in the field table hold the text kept in preferences. Renaming an entry makes
// values already stored under the old text unreadable, and the default then applies; reordering
// one changes which enumerator a stored text means.
constexpr std::array<std::string_view, 3> overrideNames{"keep", "fonts", "everything"};
constexpr std::array<std::string_view, 3> paragraphsNames{"book", "indented", "spaced"};
constexpr std::array<std::string_view, 3> alignmentNames{"book", "left", "justified"};
constexpr std::array<std::string_view, 2> flowNames{"paginated", "scrolled"};
constexpr std::array<std::string_view, 2> columnsNames{"one", "automatic"};
constexpr std::array<std::string_view, 3> marginsNames{"narrow", "normal", "wide"};
constexpr std::array<std::string_view, 3> progressNames{"timeLeft", "percent", "page"};

// One preference per field: how it is read from the store into a style and written from one.
struct Field {
    std::string_view key;
    std::function<void(const PreferenceStore&, ReaderStyle&)> read;
    // Takes the current and the next style and compares just this field's member.
    std::function<bool(const ReaderStyle&, const ReaderStyle&)> differs;
    std::function<void(PreferenceStore&, const ReaderStyle&)> write;
};

// Covers integer members of any width: they are stored as 64-bit values. As in the other readers,
// a preference absent from the store leaves the member as it was, which is the default when called
// from stored.
template <class T>
Field integerField(std::string_view key, T ReaderStyle::*member) {
    return {key, [key, member](const PreferenceStore& s, ReaderStyle& style) {
                if (auto v = s.integer(key)) style.*member = *v;
            },
            [member](const ReaderStyle& a, const ReaderStyle& b) { return a.*member != b.*member; },
            [key, member](PreferenceStore& s, const ReaderStyle& style) { s.set(key, std::int64_t(style.*member)); }};
}

Field numberField(std::string_view key, double ReaderStyle::*member) {
    return {key, [key, member](const PreferenceStore& s, ReaderStyle& style) {
                if (auto v = s.number(key)) style.*member = *v;
            },
            [member](const ReaderStyle& a, const ReaderStyle& b) { return a.*member != b.*member; },
            [key, member](PreferenceStore& s, const ReaderStyle& style) { s.set(key, style.*member); }};
}

Field booleanField(std::string_view key, bool ReaderStyle::*member) {
    return {key, [key, member](const PreferenceStore& s, ReaderStyle& style) {
                if (auto v = s.boolean(key)) style.*member = *v;
            },
            [member](const ReaderStyle& a, const ReaderStyle& b) { return a.*member != b.*member; },
            [key, member](PreferenceStore& s, const ReaderStyle& style) { s.set(key, style.*member); }};
}

Field textField(std::string_view key, std::string ReaderStyle::*member) {
    return {key, [key, member](const PreferenceStore& s, ReaderStyle& style) {
                if (auto v = s.text(key)) style.*member = *v;
            },
            [member](const ReaderStyle& a, const ReaderStyle& b) { return a.*member != b.*member; },
            [key, member](PreferenceStore& s, const ReaderStyle& style) { s.set(key, style.*member); }};
}

// An enumeration stored as its case name; text that names no case leaves the default.
template <class E, std::size_t N>
Field caseField(std::string_view key, E ReaderStyle::*member, const std::array<std::string_view, N>& names) {
    // The array is captured by reference and used long after this call, so it must have static
    // lifetime, as the name arrays above do.
    return {key, [key, member, &names](const PreferenceStore& s, ReaderStyle& style) {
                if (auto v = s.text(key))
                    if (auto e = caseIn<E>(names, *v)) style.*member = *e;
            },
            [member](const ReaderStyle& a, const ReaderStyle& b) { return a.*member != b.*member; },
            [key, member, &names](PreferenceStore& s, const ReaderStyle& style) {
                s.set(key, std::string(nameIn(names, style.*member)));
            }};
}

// Like caseField, but the text comes from ReaderTheme's own conversions; an unknown theme name
// leaves the default.
Field themeField(std::string_view key, ReaderTheme::ID ReaderStyle::*member) {
    return {key, [key, member](const PreferenceStore& s, ReaderStyle& style) {
                if (auto v = s.text(key))
                    if (auto id = ReaderTheme::idFrom(*v)) style.*member = *id;
            },
            [member](const ReaderStyle& a, const ReaderStyle& b) { return a.*member != b.*member; },
            [key, member](PreferenceStore& s, const ReaderStyle& style) {
                s.set(key, std::string(ReaderTheme::rawValue(style.*member)));
            }};
}

// A member missing from this table is neither loaded nor saved. The key is the stored name, so
// changing one abandons the value users already have. The table is built on first use and shared
// by stored and writeChanges.
const std::vector<Field>& fields() {
    static const std::vector<Field> table{
        integerField("readerTextSize", &ReaderStyle::textSize),
        textField("readerFace", &ReaderStyle::face),
        caseField("readerOverride", &ReaderStyle::override, overrideNames),
        booleanField("readerBolder", &ReaderStyle::bolder),
        numberField("readerLineHeight", &ReaderStyle::lineHeight),
        caseField("readerParagraphs", &ReaderStyle::paragraphs, paragraphsNames),
        numberField("readerIndent", &ReaderStyle::indent),
        booleanField("readerIndentFirst", &ReaderStyle::indentFirst),
        caseField("readerAlign", &ReaderStyle::alignment, alignmentNames),
        booleanField("readerHyphens", &ReaderStyle::hyphens),
        caseField("readerFlow", &ReaderStyle::flow, flowNames),
        caseField("readerColumns", &ReaderStyle::columns, columnsNames),
        caseField("readerMargins", &ReaderStyle::margins, marginsNames),
        integerField("readerMeasure", &ReaderStyle::measure),
        booleanField("readerAnimated", &ReaderStyle::animated),
        booleanField("readerEdgeClicks", &ReaderStyle::edgeClicks),
        booleanField("readerHideToolbar", &ReaderStyle::hidesToolbar),
        booleanField("readerMatchSystem", &ReaderStyle::matchesSystem),
        themeField("readerLightTheme", &ReaderStyle::lightTheme),
        themeField("readerDarkTheme", &ReaderStyle::darkTheme),
        textField("readerCustomInk", &ReaderStyle::customInk),
        textField("readerCustomPage", &ReaderStyle::customPage),
        textField("readerCustomLink", &ReaderStyle::customLink),
        booleanField("readerDimImages", &ReaderStyle::dimsImages),
        booleanField("readerInvertDrawings", &ReaderStyle::invertsDrawings),
    };
    return table;
}

}  // namespace

std::string_view rawValue(ReaderStyle::Override value) { return nameIn(overrideNames, value); }
std::string_view rawValue(ReaderStyle::Paragraphs value) { return nameIn(paragraphsNames, value); }
std::string_view rawValue(ReaderStyle::Alignment value) { return nameIn(alignmentNames, value); }
std::string_view rawValue(ReaderStyle::Flow value) { return nameIn(flowNames, value); }
std::string_view rawValue(ReaderStyle::Columns value) { return nameIn(columnsNames, value); }
std::string_view rawValue(ReaderStyle::Margins value) { return nameIn(marginsNames, value); }
std::string_view rawValue(ReaderProgress value) { return nameIn(progressNames, value); }
std::optional<ReaderProgress> readerProgressFrom(std::string_view text) { return caseIn<ReaderProgress>(progressNames, text); }

// Only the page display depends on the flow: it is ruled out when scrolled, while time left and
// percent go with both.
bool isAvailable(ReaderProgress progress, ReaderStyle::Flow flow) {
    return !(progress == ReaderProgress::page && flow == ReaderStyle::Flow::scrolled);
}

// The book's own face must stay first, since named falls back to front(). It has no CSS, which
// pageValue sends as an empty font.
const std::vector<ReaderStyle::Face>& ReaderStyle::Face::all() {
    static const std::vector<Face> faces{
        {"book", "Book\u2019s Own", std::nullopt},
        {"serif", "New York", R"(ui-serif, "New York", Georgia, serif)"},
        {"iowan", "Iowan Old Style", R"("Iowan Old Style", serif)"},
        {"charter", "Charter", "Charter, serif"},
        {"palatino", "Palatino", "Palatino, serif"},
        {"georgia", "Georgia", "Georgia, serif"},
        {"sans", "San Francisco", R"(-apple-system, "SF Pro Text", system-ui, sans-serif)"},
    };
    return faces;
}

// An id outside the list is taken as a font family name. Characters that could end the quoted CSS
// string or the rule around it are dropped: "Gill; Sans" yields the family "Gill Sans" followed by
// serif. The id itself is returned as given, so it still matches the stored preference. If nothing
// remains, the book's own face is used.
ReaderStyle::Face ReaderStyle::Face::named(std::string_view id) {
    for (const Face& face : all())
        if (face.id == id) return face;
    std::string cleaned;
    for (char c : id)
        if (std::string_view("\"'\\<>;{}").find(c) == std::string_view::npos) cleaned += c;
    if (cleaned.empty()) return all().front();
    return {std::string(id), cleaned, "\"" + cleaned + "\", serif"};
}

// Starts from the struct's defaults and overlays whatever the store holds.
ReaderStyle ReaderStyle::stored(const PreferenceStore& store) {
    ReaderStyle style;
    for (const Field& field : fields()) field.read(store, style);
    return style;
}

// Compares the two styles, not the store, so preferences the user never changed are not written
// and go on following the defaults.
void ReaderStyle::writeChanges(PreferenceStore& store, const ReaderStyle& current, const ReaderStyle& next) {
    for (const Field& field : fields())
        if (field.differs(current, next)) field.write(store, next);
}

ReaderTheme ReaderStyle::resolvedTheme(bool isDark) const {
    // The dark theme needs both a dark system and matchesSystem; otherwise the light theme is
    // used, even at night.
    const ReaderTheme::ID id = isDark && matchesSystem ? darkTheme : lightTheme;
    // An id for which ReaderTheme has no ready theme leads to one built from the three custom
    // colours.
    if (auto theme = ReaderTheme::theme(id)) return *theme;
    return ReaderTheme::custom(customInk, customPage, customLink);
}

// A text size of 100 makes the last factor 16, so a measure of 66 gives 66 × 0.57 × 16 = 601.92,
// rounded to 602 if the limit allows. Clamping happens before rounding because llround has no
// defined result for values beyond its range.
std::int64_t ReaderStyle::maxInlineSize() const {
    const double product = static_cast<double>(measure) * 0.57 * (static_cast<double>(textSize) / 100.0 * 16.0);
    const double bounded = std::clamp(product, 0.0, static_cast<double>(maxInlineSizeLimit));
    return std::llround(bounded);
}

QJsonObject ReaderStyle::pageValue(bool isDark, bool reducesMotion) const {
    const ReaderTheme theme = resolvedTheme(isDark);
    // Darkness is judged from the resolved page colour, not from isDark, so a dark theme picked
    // for daytime counts as dark too. Without a luminance the page is treated as light.
    const auto luminance = ReaderTheme::luminance(theme.page);
    // The length is passed along because a string_view need not end in a NUL.
    const auto q = [](std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); };
    const auto marginIndex = static_cast<std::size_t>(margins);
    // Both arrays follow the order narrow, normal, wide: wide sends margin 72 and gap 9. An index
    // outside them falls back to normal, 44 and 6.
    constexpr std::array<int, 3> marginWidths{24, 44, 72};
    constexpr std::array<int, 3> gaps{4, 6, 9};
    // Some values are already combined, so the page needn't know the rules: animation is off when
    // the system reduces motion, edge clicks count only in paginated flow, and automatic columns
    // are sent as 2.
    return QJsonObject{
        {"size", static_cast<qint64>(textSize)},
        {"font", q(Face::named(face).css.value_or(""))},
        {"override", q(rawValue(override))},
        {"bolder", bolder},
        {"lineHeight", lineHeight},
        {"paragraphs", q(rawValue(paragraphs))},
        {"indent", indent},
        {"indentFirst", indentFirst},
        {"align", q(rawValue(alignment))},
        {"hyphens", hyphens},
        {"theme", q(ReaderTheme::rawValue(theme.id))},
        {"page", q(theme.page)},
        {"ink", q(theme.ink)},
        {"link", q(theme.link)},
        {"dark", luminance.has_value() && *luminance < 0.18},
        {"dimImages", dimsImages},
        {"invertDrawings", invertsDrawings},
        {"flow", q(rawValue(flow))},
        {"columns", columns == Columns::one ? 1 : 2},
        {"margin", marginWidths[marginIndex < 3 ? marginIndex : 1]},
        {"gap", gaps[marginIndex < 3 ? marginIndex : 1]},
        {"maxInlineSize", static_cast<qint64>(maxInlineSize())},
        {"animated", animated && !reducesMotion},
        {"edgeClicks", edgeClicks && flow == Flow::paginated},
    };
}

// Takes the first step above the current size, which is the nearest one only if textSizes ascends.
// A size between steps moves to the next: with steps 100 and 110, 105 becomes 110. At or above the
// largest step the style comes back unchanged.
ReaderStyle ReaderStyle::larger() const {
    ReaderStyle next = *this;
    for (std::int64_t step : textSizes)
        if (step > textSize) {
            next.textSize = step;
            break;
        }
    return next;
}

// Mirrors larger by walking the steps backwards, so 105 becomes 100 in the same example, and a
// size at or below the smallest step stays.
ReaderStyle ReaderStyle::smaller() const {
    ReaderStyle next = *this;
    for (auto it = textSizes.rbegin(); it != textSizes.rend(); ++it)
        if (*it < textSize) {
            next.textSize = *it;
            break;
        }
    return next;
}

}  // namespace tomery::app
