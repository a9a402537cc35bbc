// Panel View: panels found at plain gutters, sorted in reading order, written as positioned boxes.
#include "comic/comic.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace flintmoor::comic {

namespace {

// Finds comic panels from the plain strips between them and writes them as HTML boxes.
// detect_panels decodes a JPEG, cuts the page into rows at plain pixel lines, cuts each row into
// columns, and returns boxes in percent of the page, or nothing when no usable grid is left.
// sort_panels then puts the boxes in one of the orders resolve_panel_order can return, and
// panel_markup writes them in whatever order it receives, so sorting has to come first. A pixel
// line counts as plain when the variance of its grey values is below the constant here.
constexpr double kPlainVariance = 50.0;
// Panels are drawn boxes: a piece smaller than this share of the page in either direction is a line of text,
// a word or a speck, and a page cut into more pieces than kMaxPanels is text or a pattern, not a grid.
constexpr double kMinPanelPercent = 8.0;
constexpr std::size_t kMaxPanels = 24;

// Variance as the mean of the squares minus the square of the mean. An empty range would divide by
// zero, so y1 must be greater than y0; gutter_runs checks this before calling.
double column_variance(const Raster& gray, int x, int y0, int y1) {
    double sum = 0, sq = 0;
    for (int y = y0; y < y1; ++y) {
        double v = gray.row(y)[x];
        sum += v;
        sq += v * v;
    }
    double n = y1 - y0;
    double mean = sum / n;
    return sq / n - mean * mean;
}

double row_variance(const Raster& gray, int y) {
    const std::uint8_t* p = gray.row(y);
    double sum = 0, sq = 0;
    for (int x = 0; x < gray.width; ++x) {
        sum += p[x];
        sq += static_cast<double>(p[x]) * p[x];
    }
    double mean = sum / gray.width;
    return sq / gray.width - mean * mean;
}

// Runs of plain lines, given a test per index.
template <class Plain>
Runs plain_runs(int count, int min_run, Plain plain) {
    Runs runs;
    int start = -1;
    for (int i = 0; i < count; ++i) {
        if (plain(i)) {
            // Runs are half-open: plain indexes 3, 4 and 5 give (3, 6).
            if (start < 0) start = i;
        } else if (start >= 0) {
            if (i - start >= min_run) runs.emplace_back(start, i);
            start = -1;
        }
    }
    // A run that reaches the last index has no busy line after it to close it, so it is closed
    // here. Without this a bottom or right margin would be missed.
    if (start >= 0 && count - start >= min_run) runs.emplace_back(start, count);
    return runs;
}

}  // namespace

Runs gutter_runs(const Raster& gray, int y0, int y1, int width, int min_run) {
    if (y1 <= y0) return {};
    return plain_runs(width, min_run, [&](int x) { return column_variance(gray, x, y0, y1) < kPlainVariance; });
}

// Returns the gaps between the gutters, which must be ascending and must not overlap. With total
// 100, gutters (0, 5) and (48, 52) give segments (5, 48) and (52, 100). One gutter over the whole
// length gives no segments.
Runs runs_to_segments(const Runs& gutters, int total) {
    Runs segments;
    int pos = 0;
    for (const auto& [start, end] : gutters) {
        if (start > pos) segments.emplace_back(pos, start);
        pos = end;
    }
    if (total > pos) segments.emplace_back(pos, total);
    if (gutters.empty() && segments.empty()) segments.emplace_back(0, total);
    return segments;
}

std::optional<std::vector<Panel>> detect_panels(std::string_view jpeg) {
    auto decoded = decode_image(jpeg);
    if (!decoded) return std::nullopt;
    Raster gray = to_gray(flatten_alpha_onto_white(std::move(*decoded)));
    const int w = gray.width, h = gray.height;
    if (w < 20 || h < 20) return std::nullopt;
    // A gutter must span half a percent of the page and at least 2 pixels: a height of 1448 needs
    // 7 rows, a height of 300 needs 2.
    const int min_rows = static_cast<int>(std::max(0.005 * h, 2.0));
    const int min_cols = static_cast<int>(std::max(0.005 * w, 2.0));
    Runs row_gutters = plain_runs(h, min_rows, [&](int y) { return row_variance(gray, y) < kPlainVariance; });
    Runs rows = runs_to_segments(row_gutters, h);
    std::vector<Panel> panels;
    auto pct = [](int v, int total) { return static_cast<double>(v) / total * 100.0; };
    // Columns are searched within each row's own height, so a vertical gutter need not run down
    // the whole page.
    if (rows.size() > 1) {
        for (const auto& [y0, y1] : rows) {
            for (const auto& [x0, x1] : runs_to_segments(gutter_runs(gray, y0, y1, w, min_cols), w))
                panels.push_back({pct(x0, w), pct(y0, h), pct(x1 - x0, w), pct(y1 - y0, h)});
        }
    } else {
        auto cols = runs_to_segments(gutter_runs(gray, 0, h, w, min_cols), w);
        if (cols.size() > 1)
            for (const auto& [x0, x1] : cols) panels.push_back({pct(x0, w), 0.0, pct(x1 - x0, w), 100.0});
    }
    // Counted before the small pieces are dropped, so a page of many fragments is refused even if
    // a few large ones would remain.
    if (panels.size() > kMaxPanels) return std::nullopt;
    std::erase_if(panels, [](const Panel& p) { return p.width < kMinPanelPercent || p.height < kMinPanelPercent; });
    if (panels.size() > 1) return panels;
    return std::nullopt;
}

std::string resolve_panel_order(const std::optional<std::string>& option, bool rtl) {
    std::string fallback = rtl ? "horizontal-rl" : "horizontal-lr";
    if (!option) return fallback;
    static const std::array<std::string_view, 4> names = {"horizontal-lr", "horizontal-rl", "vertical-lr", "vertical-rl"};
    if (std::find(names.begin(), names.end(), *option) != names.end()) return *option;
    fmt::print(stderr, "Warning: unknown panel-reading-order '{}', using default\n", *option);
    return fallback;
}

void sort_panels(std::vector<Panel>& panels, std::string_view order) {
    // Positions are grouped in steps of 5 percent so that slightly uneven panels still count as
    // one row or column. Tops at 12.0 and 14.9 share band 2, while 15.1 falls in band 3.
    auto band = [](double v) { return static_cast<long>(std::floor(v / 5.0)); };
    if (order == "horizontal-rl") {
        std::stable_sort(panels.begin(), panels.end(), [&](const Panel& a, const Panel& b) {
            if (band(a.y) != band(b.y)) return band(a.y) < band(b.y);
            return a.x > b.x;
        });
    } else if (order == "vertical-lr") {
        std::stable_sort(panels.begin(), panels.end(), [&](const Panel& a, const Panel& b) {
            if (band(a.x) != band(b.x)) return band(a.x) < band(b.x);
            return a.y < b.y;
        });
    } else if (order == "vertical-rl") {
        std::stable_sort(panels.begin(), panels.end(), [&](const Panel& a, const Panel& b) {
            if (band(a.x) != band(b.x)) return band(a.x) > band(b.x);
            return a.y < b.y;
        });
    } else {
        std::stable_sort(panels.begin(), panels.end(), [&](const Panel& a, const Panel& b) {
            if (band(a.y) != band(b.y)) return band(a.y) < band(b.y);
            return a.x < b.x;
        });
    }
}

// legacy_parity only drops the indentation and line breaks; the elements and the numbers, rounded
// to one decimal, stay the same.
std::string panel_markup(const std::vector<Panel>& panels, bool legacy_parity) {
    const char* nl = legacy_parity ? "" : "\n";
    std::string out = fmt::format("{}<div id=\"panels\" style=\"position:absolute;top:0;left:0;width:100%;height:100%\">{}",
                                  legacy_parity ? "" : "  ", nl);
    for (const auto& p : panels)
        out += fmt::format("{}<div class=\"panel\" style=\"position:absolute;left:{:.1f}%;top:{:.1f}%;width:{:.1f}%;height:{:.1f}%\"></div>{}",
                           legacy_parity ? "" : "    ", p.x, p.y, p.width, p.height, nl);
    out += fmt::format("{}</div>{}", legacy_parity ? "" : "  ", nl);
    return out;
}

}  // namespace flintmoor::comic
