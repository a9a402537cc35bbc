#pragma once
// The built-in reader's colour themes and the colour arithmetic of its settings: colour text "#rrggbb",
// relative luminance and contrast ratio.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tomery::catalog {

struct ReaderTheme {
    enum class ID { white, paper, grey, night, custom };

    // Red, green and blue fractions in 0...1.
    struct RGB {
        double red = 0, green = 0, blue = 0;
        bool operator==(const RGB&) const = default;
    };
    // The custom theme's colours.
    struct CustomColours {
        std::string ink, page, link;
        bool operator==(const CustomColours&) const = default;
    };
    // What an older single appearance word becomes.
    struct LegacyChoice {
        bool matchSystem = false;
        ID light = ID::white;
        ID dark = ID::night;
        bool operator==(const LegacyChoice&) const = default;
    };

    ID id = ID::white;
    std::string name;
    std::string page;
    std::string ink;
    std::string link;

    bool operator==(const ReaderTheme&) const = default;

    static constexpr std::array<ID, 5> allIDs = {ID::white, ID::paper, ID::grey, ID::night, ID::custom};
    static std::string_view rawValue(ID id);
    // Exactly one of the five lower-case words, or none.
    static std::optional<ID> idFrom(std::string_view text);

    static const std::vector<ReaderTheme>& builtIns();
    static const CustomColours& customDefault();
    static constexpr double minimumContrast = 4.5;

    // The built-in theme with that ID; none for custom.
    static std::optional<ReaderTheme> theme(ID id);
    static ReaderTheme custom(std::string ink, std::string page, std::string link);

    // "#rrggbb" or "rrggbb" in either case; none for anything else.
    static std::optional<RGB> rgb(std::string_view text);
    // Lower-case "#rrggbb"; fractions are limited to 0...1, a NaN counts as 0.
    static std::string hex(double red, double green, double blue);
    // WCAG 2.0 relative luminance and contrast ratio.
    static std::optional<double> luminance(std::string_view text);
    static std::optional<double> contrast(std::string_view first, std::string_view second);

    static std::optional<LegacyChoice> legacyChoice(std::string_view word);

    // Whether the page colour is dark (false when it is not a colour).
    bool isDark() const;
    // Ink against page; 1 when either is not a colour.
    double inkContrast() const;
};

}  // namespace tomery::catalog

template <>
struct std::hash<tomery::catalog::ReaderTheme> {
    std::size_t operator()(const tomery::catalog::ReaderTheme& v) const noexcept {
        return std::hash<std::string_view>{}(tomery::catalog::ReaderTheme::rawValue(v.id));
    }
};
