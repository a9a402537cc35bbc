#pragma once
// The reader's whole appearance as one value, the text size steps, the offered faces, and the style value the
// reader page receives. Every field is a UI preference of its own under a key beginning "reader"; `stored` reads
// them (an absent value, one of another type or text that names no case reads as the field's default).
#include "Catalog/Records/ReaderTheme.hpp"
#include "Platform/PreferenceStore.hpp"

#include <QJsonObject>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tomery::app {

struct ReaderStyle {
    enum class Override { keep, fonts, everything };
    enum class Paragraphs { book, indented, spaced };
    enum class Alignment { book, left, justified };
    enum class Flow { paginated, scrolled };
    enum class Columns { one, automatic };
    enum class Margins { narrow, normal, wide };

    // One font choice; `css` none keeps the book's own fonts.
    struct Face {
        std::string id;
        std::string title;
        std::optional<std::string> css;
        bool operator==(const Face&) const = default;

        // The built-in faces in the order offered.
        static const std::vector<Face>& all();
        // A built-in face, else the id taken as an installed family name (quotes, backslash, "<>;{}" removed),
        // else the book's own face.
        static Face named(std::string_view id);
    };

    std::int64_t textSize = 100;  // percent
    std::string face = "book";
    Override override = Override::keep;
    bool bolder = false;
    double lineHeight = 1.45;
    Paragraphs paragraphs = Paragraphs::book;
    double indent = 1.5;
    bool indentFirst = false;
    Alignment alignment = Alignment::book;
    bool hyphens = true;
    Flow flow = Flow::paginated;
    Columns columns = Columns::automatic;
    Margins margins = Margins::normal;
    std::int64_t measure = 75;  // characters
    bool animated = true;
    bool edgeClicks = true;
    bool hidesToolbar = true;
    bool matchesSystem = true;
    catalog::ReaderTheme::ID lightTheme = catalog::ReaderTheme::ID::white;
    catalog::ReaderTheme::ID darkTheme = catalog::ReaderTheme::ID::night;
    std::string customInk = "#24352a";
    std::string customPage = "#e8efe6";
    std::string customLink = "#1f6f78";
    bool dimsImages = true;
    bool invertsDrawings = false;

    bool operator==(const ReaderStyle&) const = default;

    static constexpr std::array<std::int64_t, 10> textSizes{70, 80, 90, 100, 110, 120, 135, 150, 170, 200};
    // The largest line length the page is given, in pixels.
    static constexpr std::int64_t maxInlineSizeLimit = 1'000'000;

    // The style held in the preference store.
    static ReaderStyle stored(const platform::PreferenceStore& store);
    // Writes the preference of each field in which `next` differs from `current`, and no other.
    static void writeChanges(platform::PreferenceStore& store, const ReaderStyle& current, const ReaderStyle& next);

    // The theme the page shows in this appearance.
    catalog::ReaderTheme resolvedTheme(bool isDark) const;
    // The page's style value: its 24 keys.
    QJsonObject pageValue(bool isDark, bool reducesMotion = false) const;
    // measure × 0.57 × 16 × size ÷ 100, kept within 0…1,000,000 before it is rounded.
    std::int64_t maxInlineSize() const;

    // One size step up or down; unchanged past the last step.
    ReaderStyle larger() const;
    ReaderStyle smaller() const;
};

// The case names, which are also the stored texts.
std::string_view rawValue(ReaderStyle::Override value);
std::string_view rawValue(ReaderStyle::Paragraphs value);
std::string_view rawValue(ReaderStyle::Alignment value);
std::string_view rawValue(ReaderStyle::Flow value);
std::string_view rawValue(ReaderStyle::Columns value);
std::string_view rawValue(ReaderStyle::Margins value);

// What the reader's progress line shows.
enum class ReaderProgress { timeLeft, percent, page };
std::string_view rawValue(ReaderProgress value);
std::optional<ReaderProgress> readerProgressFrom(std::string_view text);
// Page numbers exist only in paginated flow.
bool isAvailable(ReaderProgress progress, ReaderStyle::Flow flow);

}  // namespace tomery::app
