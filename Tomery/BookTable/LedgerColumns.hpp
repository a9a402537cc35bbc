#pragma once
// The ten columns of the book table, which of them are hidden, and how the Added column shows dates; with the text
// forms they are stored in as UI preferences ("ledgerColumns", "dateStyle"). The stored column choice records only
// its difference from the default (owners, device and progress hidden), so a text written by a later version with
// more columns still reads; the title column is never hidden.
#include "Catalog/Queries/BookFilter.hpp"

#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tomery::app {

enum class LedgerColumn { title, author, series, tags, size, added, state, owners, device, progress };

struct LedgerColumnInfo {
    LedgerColumn column;
    std::string_view identifier;
    std::string_view headerTitle;
    double width;
    double minimumWidth;
    bool alignRight;
    bool userResizingOnly;
    std::optional<catalog::BookFilter::Sort> sort;
    bool hiddenByDefault;
    bool secondaryText;
};

namespace ledger {

constexpr std::array<LedgerColumn, 10> allColumns = {
    LedgerColumn::title, LedgerColumn::author, LedgerColumn::series, LedgerColumn::tags,   LedgerColumn::size,
    LedgerColumn::added, LedgerColumn::state,  LedgerColumn::owners, LedgerColumn::device, LedgerColumn::progress};

const LedgerColumnInfo& info(LedgerColumn column);
std::string_view rawValue(LedgerColumn column);
std::optional<LedgerColumn> columnFromText(std::string_view text);
// The sort a click on the column's header asks for, if any.
std::optional<catalog::BookFilter::Sort> sort(LedgerColumn column);
bool isExtra(LedgerColumn column);

}  // namespace ledger

struct LedgerColumns {
    static constexpr const char* preferenceKey = "ledgerColumns";
    static const std::set<LedgerColumn>& defaultHidden();

    std::set<LedgerColumn> hidden = defaultHidden();

    std::string storedForm() const;
    static LedgerColumns fromStoredForm(std::string_view text);
    bool operator==(const LedgerColumns&) const = default;
};

enum class LedgerDateStyle { medium, numeric, relative };

namespace ledger {

constexpr const char* dateStyleKey = "dateStyle";
std::string_view rawValue(LedgerDateStyle style);
std::optional<LedgerDateStyle> dateStyleFromText(std::string_view text);
// The date (seconds since 1970) in the style; a relative date is described against `now`.
std::string formatDate(LedgerDateStyle style, double seconds, double now);
std::string formatDate(LedgerDateStyle style, double seconds);
// The widest text of the medium style, worked out once.
const std::string& mediumSample();

}  // namespace ledger

}  // namespace tomery::app
