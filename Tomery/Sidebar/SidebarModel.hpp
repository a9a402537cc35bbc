#pragma once
// The rows of the library sidebar, worked out from the observed counts, the window's scope and the two show-all
// flags: sections ("Library", "Collections", "People", "Devices", "Series", "Tags"; one whose condition fails is
// left out whole) of rows with a title, a symbol, an optional count or badge, the scope they stand for and their
// walk label, and a Show All / Show Less button row after a long series or tag list. Section headers and the
// button rows are not selectable. Rebuilt only when the rows differ. GUI thread only.
#include "SidebarQueries.hpp"

#include "Catalog/Queries/BookFilter.hpp"

#include <QAbstractItemModel>

#include <optional>
#include <string>
#include <vector>

namespace tomery::app {

struct SidebarRow {
    enum class Kind { section, place, button };
    Kind kind = Kind::place;
    std::string title;
    std::string symbol;
    std::optional<std::int64_t> count;
    std::optional<std::int64_t> badge;        // the Following row's unseen finds, at least 1
    std::optional<catalog::BookFilter::Scope> scope;
    std::string walkLabel;
    std::string tooltip;                      // a collection's saved search
    std::optional<catalog::SmartCollection> collection;
    std::string showAllName;                  // a button: "series" or "tags"
    bool operator==(const SidebarRow&) const = default;
};

struct SidebarSection {
    std::string title;
    std::vector<SidebarRow> rows;
    bool operator==(const SidebarSection&) const = default;
};

class SidebarModel : public QAbstractItemModel {
    Q_OBJECT
public:
    enum Role { kindRole = Qt::UserRole + 1, symbolRole, countRole, badgeRole };

    static constexpr std::size_t shortListLimit = catalog::NamedCount::shortListLimit;

    struct Flags {
        bool showsAllSeries = false;
        bool showsAllTags = false;
    };

    // The sections for these inputs.
    static std::vector<SidebarSection> sections(const SidebarCounts& counts, const catalog::BookFilter::Scope& scope,
                                                Flags flags);
    // The scope the list selects for the window's scope: every following scope reads as Following.
    static catalog::BookFilter::Scope selectionScope(const catalog::BookFilter::Scope& scope);

    explicit SidebarModel(QObject* parent = nullptr);

    // Answers whether the rows changed (then the model was reset).
    bool setSections(std::vector<SidebarSection> sections);
    const std::vector<SidebarSection>& sections() const { return sections_; }

    const SidebarRow* row(const QModelIndex& index) const;
    QModelIndex indexOf(const catalog::BookFilter::Scope& scope) const;
    QModelIndex indexOfWalkLabel(const std::string& label) const;

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    std::vector<SidebarSection> sections_;
};

}  // namespace tomery::app
