/*
 * Offers the app's preferences as setting rows that the assistant can read and change.
 * assistantPreferences() lists the rows; typed helpers such as boolRow() and choiceRow() supply
 * the decode and encode for one form of value, and row() wraps these into the Read and Write
 * closures. Both closures reach the store through withStore(), which moves the work to the GUI
 * thread. A row's name is also its key in the store, so renaming a row cuts it off from the value
 * people have saved.
 */
#include "AssistantPreferences.hpp"

#include "AssistantScreen.hpp"
#include "Tomery/BookTable/LedgerColumns.hpp"
#include "Tomery/ReaderPage/ReaderStyle.hpp"

#include <QCoreApplication>
#include <QFontDatabase>
#include <QPointer>
#include <QThread>

#include <algorithm>

namespace tomery::app {

namespace {

using assistant::JSON;
using assistant::SettingDescriptor;
using assistant::SettingError;
using namespace std::chrono_literals;

using Store = QPointer<platform::PreferenceStore>;

// Runs `work` with the store on the GUI thread and answers what it gives.
template <class T>
T withStore(const Store& store, std::function<T(platform::PreferenceStore&)> work, T fallback) {
    // On another thread the work is handed to the GUI thread and waited for, with ten seconds as
    // the limit. The store is tested inside the handed-over function, on the thread that uses it,
    // because it may be gone by the time that runs.
    if (QCoreApplication::instance() && QThread::currentThread() != qApp->thread())
        return waitForGui<T>(
            [store, work, fallback](std::function<void(T)> done) { done(store ? work(*store) : fallback); }, fallback,
            10s);
    // Reached on the GUI thread, or when there is no application; a store that no longer exists
    // gives the fallback.
    return store ? work(*store) : fallback;
}

// A row whose value is one JSON form of a stored value: `decode` reads the stored value (none: the default),
// `encode` turns a JSON value into one to store (none: nothing is stored).
SettingDescriptor row(const Store& store, std::string name, std::string pane, std::string note,
                      SettingDescriptor::Kind kind, JSON fallback,
                      std::function<std::optional<JSON>(const platform::PreferenceStore&, const std::string&)> decode,
                      std::function<std::optional<platform::PreferenceValue>(const JSON&)> encode) {
    // The closures capture copies of the name, the fallback and the functions, because the
    // descriptor lives on after row() has returned.
    SettingDescriptor::Read read = [store, name, fallback, decode]() -> std::expected<JSON, SettingError> {
        return withStore<JSON>(
            store, [&](platform::PreferenceStore& s) { return decode(s, name).value_or(fallback); }, fallback);
    };
    SettingDescriptor::Write write = [store, name, encode](const JSON& value) -> std::expected<void, SettingError> {
        // Encoding runs on the calling thread, before the move to the GUI thread, so an encode
        // function must not touch the store.
        const auto stored = encode(value);
        // A value that can't be encoded leaves the stored one as it was, and the write still
        // answers without an error.
        if (!stored) return {};
        // The bool carries no meaning; withStore() needs some value to return.
        withStore<bool>(
            store,
            [&](platform::PreferenceStore& s) {
                s.set(name, *stored);
                return true;
            },
            false);
        return {};
    };
    return SettingDescriptor{name, std::move(pane), std::move(note), std::move(kind), false, std::move(read),
                             std::move(write)};
}

SettingDescriptor boolRow(const Store& store, std::string name, std::string pane, std::string note, bool fallback) {
    return row(
        store, std::move(name), std::move(pane), std::move(note), SettingDescriptor::Bool{}, JSON(fallback),
        [](const platform::PreferenceStore& s, const std::string& key) -> std::optional<JSON> {
            // Tests whether a value is stored, not whether it is true: with a fallback of true, a
            // stored false reads as false and a missing value as true.
            if (auto v = s.boolean(key)) return JSON(*v);
            return std::nullopt;
        },
        [](const JSON& value) -> std::optional<platform::PreferenceValue> {
            if (auto v = value.boolValue()) return *v;
            return std::nullopt;
        });
}

SettingDescriptor integerRow(const Store& store, std::string name, std::string pane, std::string note,
                             SettingDescriptor::Integer range, std::int64_t fallback) {
    // The range travels in the descriptor as the row's kind; neither function below compares a
    // value with it.
    return row(
        store, std::move(name), std::move(pane), std::move(note), range, JSON(fallback),
        [](const platform::PreferenceStore& s, const std::string& key) -> std::optional<JSON> {
            // Asks for the exact stored type, so a number kept as text or as a double reads as the
            // default.
            if (auto v = s.value(key); v && std::holds_alternative<std::int64_t>(*v))
                return JSON(std::get<std::int64_t>(*v));
            return std::nullopt;
        },
        [](const JSON& value) -> std::optional<platform::PreferenceValue> {
            if (auto v = value.integerValue()) return *v;
            return std::nullopt;
        });
}

SettingDescriptor numberRow(const Store& store, std::string name, std::string pane, std::string note,
                            SettingDescriptor::Number range, double fallback) {
    return row(
        store, std::move(name), std::move(pane), std::move(note), range, JSON(fallback),
        [](const platform::PreferenceStore& s, const std::string& key) -> std::optional<JSON> {
            // Uses the store's own number reading, where integerRow() insists on a stored integer.
            if (auto v = s.number(key)) return JSON(*v);
            return std::nullopt;
        },
        [](const JSON& value) -> std::optional<platform::PreferenceValue> {
            if (auto v = value.numberValue()) return *v;
            return std::nullopt;
        });
}

SettingDescriptor textRow(const Store& store, std::string name, std::string pane, std::string note,
                          SettingDescriptor::Kind kind, std::string fallback) {
    // The kind comes from the caller because texts differ in what they allow, a colour or a font
    // name for example. The functions below check only that the value is a string.
    return row(
        store, std::move(name), std::move(pane), std::move(note), std::move(kind), JSON(fallback),
        [](const platform::PreferenceStore& s, const std::string& key) -> std::optional<JSON> {
            if (auto v = s.text(key)) return JSON(*v);
            return std::nullopt;
        },
        [](const JSON& value) -> std::optional<platform::PreferenceValue> {
            // stringValue() gives a pointer, null for JSON that isn't a string; an empty string is
            // still a value and is stored.
            if (const auto* v = value.stringValue()) return *v;
            return std::nullopt;
        });
}

// An enum row: `cases` are every case name of the enum; `offered` those the row offers (none: all).
SettingDescriptor choiceRow(const Store& store, std::string name, std::string pane, std::string note,
                            std::vector<std::string> cases, std::string fallback,
                            std::optional<std::vector<std::string>> offered = std::nullopt) {
    // Compares with the full list of cases and not with the offered ones, so a stored choice the
    // row doesn't offer is still reported as it is. The match is exact, capitals included.
    const auto known = [cases](const std::string& text) { return std::ranges::find(cases, text) != cases.end(); };
    return row(
        store, std::move(name), std::move(pane), std::move(note), SettingDescriptor::Choice{offered.value_or(cases)},
        JSON(fallback),
        [known](const platform::PreferenceStore& s, const std::string& key) -> std::optional<JSON> {
            // A stored text that names no case reads as the default and stays in the store until
            // something is written.
            if (auto v = s.text(key); v && known(*v)) return JSON(*v);
            return std::nullopt;
        },
        [known](const JSON& value) -> std::optional<platform::PreferenceValue> {
            if (const auto* v = value.stringValue(); v && known(*v)) return *v;
            return std::nullopt;
        });
}

std::vector<std::string> extraColumnNames() {
    std::vector<std::string> names;
    // Title can't be hidden, so it isn't offered as a choice.
    for (auto column : ledger::allColumns)
        if (column != LedgerColumn::title) names.emplace_back(ledger::rawValue(column));
    return names;
}

SettingDescriptor ledgerColumnsRow(const Store& store) {
    // The row's value is the list of hidden columns, not of shown ones. Decoding gives a list in
    // every case, so the empty JSON() fallback appears only when the store can't be reached.
    return row(
        store, LedgerColumns::preferenceKey, "Browsing", "Ledger columns to hide. Title always shows.",
        SettingDescriptor::Subset{extraColumnNames()}, JSON(),
        [](const platform::PreferenceStore& s, const std::string& key) -> std::optional<JSON> {
            // With nothing stored, the default columns go through their own stored form, so both
            // cases take the same path and the default hidden columns are reported.
            const auto columns = LedgerColumns::fromStoredForm(s.text(key).value_or(LedgerColumns{}.storedForm()));
            JSON::Array hidden;
            // Walking allColumns gives the names in that fixed order, whatever order they were
            // hidden in.
            for (auto column : ledger::allColumns)
                if (column != LedgerColumn::title && columns.hidden.contains(column))
                    hidden.emplace_back(ledger::rawValue(column));
            return JSON(std::move(hidden));
        },
        [](const JSON& value) -> std::optional<platform::PreferenceValue> {
            const auto* items = value.arrayValue();
            // Anything but an array is refused whole, while unusable items inside an array are
            // merely skipped.
            if (!items) return std::nullopt;
            LedgerColumns columns;
            // Starts with nothing hidden, so the array replaces the earlier choice and doesn't add
            // to it: an empty array shows all the columns.
            columns.hidden.clear();
            // Items that aren't strings, names of no column and the title are passed over, and the
            // rest still count.
            for (const auto& item : *items)
                if (const auto* text = item.stringValue())
                    if (auto column = ledger::columnFromText(*text); column && *column != LedgerColumn::title)
                        columns.hidden.insert(*column);
            return columns.storedForm();
        });
}

}  // namespace

// Answers the value unchanged when the reader can use it as a font, and none when it can't. The
// built-in faces are tried first, by id, so the list of installed fonts is fetched only for other
// names.
std::optional<JSON> readerFaceAccepts(const JSON& value) {
    const auto* text = value.stringValue();
    if (!text) return std::nullopt;
    for (const auto& face : ReaderStyle::Face::all())
        if (face.id == *text) return value;
    // The family name must match exactly, capitals included. Listing the families needs a running
    // QGuiApplication.
    if (QFontDatabase::families().contains(QString::fromStdString(*text))) return value;
    return std::nullopt;
}

std::vector<SettingDescriptor> assistantPreferences(platform::PreferenceStore& preferences) {
    // A weak pointer that each row copies, so rows may outlive the store; they then read as their
    // fallbacks and their writes do nothing.
    const Store s(&preferences);
    using I = SettingDescriptor::Integer;
    using N = SettingDescriptor::Number;
    std::string faces;
    // Each id is followed by a comma and a space so that the row's text can go straight on: ids a
    // and b give "one of a, b, or an installed font family's name".
    for (const auto& face : ReaderStyle::Face::all()) faces += std::string(face.id) + ", ";
    // Shared by the light and the dark theme rows, so both offer all five, and a dark theme can be
    // chosen for light mode.
    const std::vector<std::string> themes = {"white", "paper", "grey", "night", "custom"};
    std::vector<SettingDescriptor> rows;
    rows.push_back(choiceRow(s, "newWindowLayout", "Browsing", "How a new library window opens.",
                             {"lastUsed", "grid", "list"}, "lastUsed"));
    // "deleted" and "reading" are known but not offered: a stored "reading" reads back as
    // "reading", where leaving it out of the first list would turn it into "title".
    rows.push_back(choiceRow(s, "newWindowSort", "Browsing", "How a new library window sorts.",
                             {"title", "author", "series", "recent", "deleted", "reading"}, "title",
                             std::vector<std::string>{"title", "author", "series", "recent"}));
    // The braces hold the lowest value, the highest and the step; the default of 3 is the middle
    // size.
    rows.push_back(integerRow(s, "coverSize", "Browsing", "Cover size in the grid, 1 (small) to 5 (large).",
                              I{1, 5, 1}, 3));
    rows.push_back(boolRow(s, "coverCaptions", "Browsing", "Titles and authors under covers.", true));
    rows.push_back(boolRow(s, "readingBadges", "Browsing", "A Reading or Read badge on covers.", true));
    rows.push_back(ledgerColumnsRow(s));
    rows.push_back(choiceRow(s, "dateStyle", "Browsing", "How dates show in the Ledger.",
                             {"medium", "numeric", "relative"}, "medium"));
    rows.push_back(choiceRow(s, "importNotice", "Notifications", "How an import's result is announced.",
                             {"activityBar", "notification"}, "activityBar"));
    rows.push_back(boolRow(s, "notifyLongJobs", "Notifications", "A notification when a long job finishes.", true));
    // Off by default, unlike the other notification switches here.
    rows.push_back(boolRow(s, "notifyDevice", "Notifications", "A notification when copying to a device finishes.",
                           false));
    rows.push_back(boolRow(s, "notifyMarkedRead", "Notifications",
                           "A notification, with Undo, when a device marks books read.", true));
    rows.push_back(boolRow(s, "notifyNewReleases", "Notifications",
                           "A notification when a followed series has a new volume; a click opens Following.", true));
    rows.push_back(integerRow(s, "readerTextSize", "Text", "Reader text size, in percent.", I{70, 200, 5}, 100));
    // Custom pairs the wording that describes the allowed values with the function that tests
    // them; both cover the built-in faces and the installed families, so change them together.
    rows.push_back(textRow(s, "readerFace", "Text", "The reader's font.",
                           SettingDescriptor::Custom{"one of " + faces + "or an installed font family's name",
                                                     readerFaceAccepts},
                           "book"));
    rows.push_back(choiceRow(s, "readerOverride", "Text", "Whether the reader's font replaces the book's own.",
                             {"keep", "fonts", "everything"}, "keep"));
    rows.push_back(boolRow(s, "readerBolder", "Text", "Bolder reader text.", false));
    // The default lies on a step of the range: 1.2 plus five steps of 0.05 is 1.45. Keep that true
    // when changing any of these numbers.
    rows.push_back(numberRow(s, "readerLineHeight", "Text", "Reader line height.", N{1.2, 2.0, 0.05}, 1.45));
    rows.push_back(choiceRow(s, "readerParagraphs", "Text", "How paragraphs are set apart.",
                             {"book", "indented", "spaced"}, "book"));
    // Here too the default is on a step: 0.5 plus two steps of 0.5 is 1.5.
    rows.push_back(numberRow(s, "readerIndent", "Text", "First-line indent, in ems.", N{0.5, 3.0, 0.5}, 1.5));
    rows.push_back(boolRow(s, "readerIndentFirst", "Text", "Indent a chapter's first paragraph too.", false));
    rows.push_back(choiceRow(s, "readerAlign", "Text", "How reader text is aligned.", {"book", "left", "justified"},
                             "book"));
    rows.push_back(boolRow(s, "readerHyphens", "Text", "Hyphenates reader text.", true));
    rows.push_back(choiceRow(s, "readerFlow", "Page", "Pages or one scroll.", {"paginated", "scrolled"}, "paginated"));
    rows.push_back(choiceRow(s, "readerColumns", "Page", "Reader columns.", {"one", "automatic"}, "automatic"));
    rows.push_back(choiceRow(s, "readerMargins", "Page", "Reader margins.", {"narrow", "normal", "wide"}, "normal"));
    // Counted in characters, not pixels, so the limit is independent of the text size.
    rows.push_back(integerRow(s, "readerMeasure", "Page", "The longest line, in characters.", I{45, 100, 1}, 75));
    rows.push_back(boolRow(s, "readerAnimated", "Page", "Animates page turns.", true));
    rows.push_back(boolRow(s, "readerEdgeClicks", "Page", "Clicking near an edge turns the page.", true));
    rows.push_back(boolRow(s, "readerHideToolbar", "Page", "Hides the reader's toolbar while reading.", true));
    rows.push_back(boolRow(s, "readerMatchSystem", "Themes", "Light or dark theme follows the desktop.", true));
    // The light and dark rows keep separate keys, so changing one theme leaves the other as it
    // was.
    rows.push_back(choiceRow(s, "readerLightTheme", "Themes", "The reader's light theme.", themes, "white"));
    rows.push_back(choiceRow(s, "readerDarkTheme", "Themes", "The reader's dark theme.", themes, "night"));
    // The three custom colours are rows of their own, so they keep their values while another
    // theme is chosen.
    rows.push_back(textRow(s, "readerCustomInk", "Themes", "The custom theme's text colour.",
                           SettingDescriptor::Colour{}, "#24352a"));
    rows.push_back(textRow(s, "readerCustomPage", "Themes", "The custom theme's page colour.",
                           SettingDescriptor::Colour{}, "#e8efe6"));
    rows.push_back(textRow(s, "readerCustomLink", "Themes", "The custom theme's link colour.",
                           SettingDescriptor::Colour{}, "#1f6f78"));
    rows.push_back(boolRow(s, "readerDimImages", "Themes", "Dims pictures in dark themes.", true));
    rows.push_back(boolRow(s, "readerInvertDrawings", "Themes", "Inverts line drawings in dark themes.", false));
    rows.push_back(choiceRow(s, "readerPlacement", "Reader",
                             "Where books open: in the library window or a window of their own.",
                             {"libraryWindow", "newWindow"}, "libraryWindow"));
    rows.push_back(choiceRow(s, "readerProgress", "Reader", "What the reader's progress line shows.",
                             {"timeLeft", "percent", "page"}, "timeLeft"));
    return rows;
}

}  // namespace tomery::app
