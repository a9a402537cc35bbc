#pragma once
// Where the cover grid puts things: every book the same size, as many columns as covers of at least the minimum
// width allow (capped at the maximum width, the block then centred), and, when grouped, each group a full-width
// header followed by its books, a collapsed group only its header. Plain geometry in content coordinates (y grows
// downwards); the view decides which width is in force (it holds the old one while a width change settles), asks
// for the elements near the visible area, and prepares again whenever the layout is invalidated.
#include "CoverSize.hpp"

#include "Catalog/Queries/BookGroups.hpp"

#include <QRectF>
#include <QSizeF>

#include <cstdint>
#include <optional>
#include <vector>

namespace tomery::app {

class UniformGridLayout {
public:
    static constexpr double margin = 20;       // around the content and between columns at least
    static constexpr double rowGap = 22;       // between rows of books
    static constexpr double headerHeight = 34;
    static constexpr double groupGap = 14;     // after each group
    static constexpr double captionHeight = 42;
    static constexpr double servedMargin = 400;  // grown above and below the visible area

    struct Metrics {
        int columns = 1;
        double itemWidth = 0;
        double itemHeight = 0;
        double gap = 0;
        double inset = 0;
        double rowWidth = 0;
    };

    struct Element {
        enum class Kind { book, groupHeader };
        Kind kind = Kind::book;
        std::int64_t index = 0;  // book index or group index
        QRectF frame;
        bool hidden = false;
        bool operator==(const Element&) const = default;
    };

    // Width changes are settled (held, then applied once) while this is on; scripted resizes turn it off.
    static bool settlesWidth;

    static Metrics metrics(double width, CoverSize covers, bool captions);

    UniformGridLayout(CoverSize covers, bool captions);

    // A different grouping invalidates the layout; an equal one changes nothing.
    void setGroups(const catalog::BookGroups& groups);
    const catalog::BookGroups& groups() const { return groups_; }
    void setCovers(CoverSize covers) { covers_ = covers; }
    CoverSize covers() const { return covers_; }
    void setCaptions(bool captions) { captions_ = captions; }
    bool captions() const { return captions_; }
    bool isGrouped() const { return groups_.isGrouped(); }

    void invalidate() { valid_ = false; }
    bool isValid() const { return valid_; }
    // Computes everything for the width in force and the number of books; resets the served band.
    void prepare(double width, std::int64_t count);

    double width() const { return width_; }
    const Metrics& current() const { return metrics_; }
    std::int64_t count() const { return count_; }
    const std::vector<double>& groupTops() const { return groupTops_; }
    QSizeF contentSize() const;

    // The elements meeting the rectangle, clipped to the visible area grown by 400 above and below; headers come
    // before their books. Adds what it served to the served band.
    std::vector<Element> elements(const QRectF& rect, const std::optional<QRectF>& visible);
    // The elements meeting the rectangle, for hit tests: nothing is clipped or served.
    std::vector<Element> elementsWithin(const QRectF& rect) const;
    std::optional<Element> book(std::int64_t index) const;
    std::optional<Element> header(std::int64_t group) const;
    QRectF itemFrame(std::int64_t index) const;
    // The book at or just below the height.
    std::int64_t itemAt(double y) const;
    std::int64_t groupAt(double y) const;
    // Whether the view's new bounds need a new preparation: another width, or a part not served yet.
    bool shouldInvalidate(const QRectF& bounds) const;
    const QRectF& served() const { return served_; }

private:
    std::int64_t rowsOf(std::int64_t count) const;
    bool isCollapsed(std::size_t group) const;

    catalog::BookGroups groups_{std::span<const catalog::BookRow>{}, catalog::BookFilter::Grouping::none, {}};
    std::vector<bool> collapsedFlags_;
    std::vector<double> groupTops_;
    double groupedHeight_ = 0;
    CoverSize covers_;
    bool captions_ = true;
    double width_ = 0;
    Metrics metrics_;
    std::int64_t count_ = 0;
    QRectF served_;
    bool valid_ = false;
};

}  // namespace tomery::app
