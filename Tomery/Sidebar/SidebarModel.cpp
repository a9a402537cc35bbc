/*
 * Turns the observed counts, the window's scope and the show-all flags into sections of rows, and
 * serves them to the view as a tree two levels deep. The static sections() computes the rows
 * without touching the model; setSections() then swaps them in, resetting the model only if they
 * differ. An index holds no pointer: its internal id is 0 for a header and the section's position
 * plus 1 for a row inside it. Every lookup, from row() to parent() and data(), relies on that
 * encoding.
 */
#include "SidebarModel.hpp"

#include "Metadata/TextTools.hpp"

#include <numeric>

namespace tomery::app {

using catalog::BookFilter;
using Scope = BookFilter::Scope;
using Kind = SidebarRow::Kind;

namespace {

SidebarRow place(std::string title, std::string symbol, std::optional<std::int64_t> count, Scope scope,
                 std::string walkLabel) {
    SidebarRow row;
    row.title = std::move(title);
    row.symbol = std::move(symbol);
    row.count = count;
    row.scope = std::move(scope);
    row.walkLabel = std::move(walkLabel);
    return row;
}

// The button carries no scope, so indexOf() can never land on it. The walk label is put together
// before name is moved away; for "tags" in the short state it reads "Show All tags".
SidebarRow showAllButton(bool showsAll, std::string name) {
    SidebarRow row;
    row.kind = Kind::button;
    row.title = showsAll ? "Show Less" : "Show All";
    row.walkLabel = row.title + " " + name;
    row.showAllName = std::move(name);
    return row;
}

// Appends a Series or Tags section, or nothing when the list is empty. The selected name goes to
// shortList() so that the window's current series or tag keeps a row to select even beyond the
// short list.
void addNamedCounts(std::vector<SidebarSection>& out, std::string title, const std::vector<catalog::NamedCount>& list,
                    const std::optional<std::string>& selected, bool showsAll, const char* symbol, bool series,
                    std::string buttonName) {
    if (list.empty()) return;
    SidebarSection section{std::move(title), {}};
    const auto shown = showsAll ? list : catalog::NamedCount::shortList(list, selected);
    for (const auto& entry : shown)
        section.rows.push_back(place(entry.name, symbol, entry.count, series ? Scope::series(entry.name) : Scope::tag(entry.name),
                                     "sidebar:" + entry.name));
    // Asks about the full list, not the rows shown, so the button remains after expanding and can
    // offer Show Less.
    if (catalog::NamedCount::hasMore(list)) section.rows.push_back(showAllButton(showsAll, std::move(buttonName)));
    out.push_back(std::move(section));
}

}  // namespace

// Rows are found by comparing scopes for equality, and the model holds a single Following row. A
// narrower Following scope therefore has to be reduced to the plain one before indexOf() can match
// it.
Scope SidebarModel::selectionScope(const Scope& scope) {
    if (scope.is<Scope::Following>()) return Scope::following();
    return scope;
}

// Depends on its arguments alone. Rows that appear only under a condition also test the scope, so
// the row of the scope being shown does not vanish when its count falls to 0.
std::vector<SidebarSection> SidebarModel::sections(const SidebarCounts& c, const Scope& scope, Flags flags) {
    std::vector<SidebarSection> out;

    SidebarSection library{"Library", {}};
    library.rows.push_back(place("All Books", "book.closed", c.total, Scope::all(), "sidebar:All Books"));
    library.rows.push_back(place("Recently Added", "clock", std::nullopt, Scope::recentlyAdded(), "sidebar:Recently Added"));
    library.rows.push_back(place("Now Reading", "bookmark", c.nowReading, Scope::nowReading(), "sidebar:Now Reading"));
    if (c.followed > 0 || scope.is<Scope::Following>()) {
        auto row = place("Following", "bell", std::nullopt, Scope::following(), "sidebar:Following");
        // The badge stays unset at 0, so the delegate draws no capsule; with 3 unseen it reads "3
        // new".
        if (c.unseen >= 1) row.badge = c.unseen;
        library.rows.push_back(std::move(row));
    }
    if (c.deleted > 0 || scope.is<Scope::RecentlyDeleted>())
        library.rows.push_back(place("Recently Deleted", "trash", c.deleted, Scope::recentlyDeleted(), "sidebar:Recently Deleted"));
    out.push_back(std::move(library));

    if (!c.collections.empty()) {
        SidebarSection section{"Collections", {}};
        for (const auto& collection : c.collections) {
            // The "collection:" prefix keeps a collection named "All Books" apart from the
            // library's own place when looking up by walk label.
            auto row = place(collection.name, "gearshape", std::nullopt, Scope::collection(collection.id),
                             "collection:" + collection.name);
            // The query and the record take part in the row comparison, so editing a saved search
            // refreshes the model even if the name stays the same.
            row.tooltip = collection.query;
            row.collection = collection;
            section.rows.push_back(std::move(row));
        }
        out.push_back(std::move(section));
    }

    if (!c.people.empty()) {
        SidebarSection section{"People", {}};
        for (const auto& person : c.people) {
            // The walk label follows the displayed title, so the reader's own row is "sidebar:You"
            // whatever name is stored.
            const std::string title = person.isSelf ? "You" : person.name;
            section.rows.push_back(place(title, person.isSelf ? "person.crop.circle" : "person", person.books,
                                         Scope::person(person.id), "sidebar:" + title));
        }
        // People are loaded before this count, so the list may still be empty here; the row then
        // shows 0 instead of reading front() of an empty vector.
        section.rows.push_back(place("Nobody Yet", "questionmark.circle", c.nobody.empty() ? 0 : c.nobody.front().books,
                                     Scope::nobody(), "sidebar:Nobody Yet"));
        out.push_back(std::move(section));
    }

    if (!c.devices.empty()) {
        SidebarSection section{"Devices", {}};
        for (const auto& device : c.devices)
            section.rows.push_back(place(device.name, "ipad", std::nullopt, Scope::onDevice(device.id), "sidebar:" + device.name));
        // The std::int64_t{0} start value makes the sum 64-bit; a plain 0 would accumulate in int.
        // Devices with 2 and 3 waiting give 5.
        const std::int64_t waiting = std::accumulate(c.devices.begin(), c.devices.end(), std::int64_t{0},
                                                     [](std::int64_t sum, const auto& d) { return sum + d.waiting; });
        const auto* shownWaiting = scope.as<Scope::Waiting>();
        // Only the Waiting scope without a device keeps this row at a sum of 0. One that names a
        // device is a different scope and would not match the row.
        if (waiting > 0 || (shownWaiting && !shownWaiting->deviceID))
            section.rows.push_back(place("Waiting for a Device", "clock.arrow.circlepath", waiting, Scope::waiting(),
                                         "sidebar:Waiting for a Device"));
        out.push_back(std::move(section));
    }

    // The name is passed only when the scope is of this kind, so a selected tag never lengthens
    // the series list, nor the other way round.
    const auto* series = scope.as<Scope::Series>();
    addNamedCounts(out, "Series", c.series, series ? std::optional(series->name) : std::nullopt, flags.showsAllSeries,
                   "square.stack.3d.up", true, "series");
    const auto* tag = scope.as<Scope::Tag>();
    addNamedCounts(out, "Tags", c.tags, tag ? std::optional(tag->name) : std::nullopt, flags.showsAllTags, "tag", false,
                   "tags");
    return out;
}

SidebarModel::SidebarModel(QObject* parent) : QAbstractItemModel(parent) {}

// A reset makes attached views drop their selection and expanded sections, so equal rows return
// early and leave both alone. On true, the caller has to restore them.
bool SidebarModel::setSections(std::vector<SidebarSection> sections) {
    if (sections == sections_) return false;
    beginResetModel();
    sections_ = std::move(sections);
    endResetModel();
    return true;
}

// Gives null for headers, invalid indexes and positions outside the current rows. The pointer
// leads into sections_, so it must not be kept across setSections().
const SidebarRow* SidebarModel::row(const QModelIndex& index) const {
    if (!index.isValid() || index.internalId() == 0) return nullptr;
    const auto section = static_cast<std::size_t>(index.internalId() - 1);
    if (section >= sections_.size() || index.row() < 0 ||
        static_cast<std::size_t>(index.row()) >= sections_[section].rows.size())
        return nullptr;
    return &sections_[section].rows[static_cast<std::size_t>(index.row())];
}

// Expects a scope already passed through selectionScope(). Button rows hold no scope and never
// equal one; with no match the result is an invalid index.
QModelIndex SidebarModel::indexOf(const Scope& scope) const {
    for (std::size_t s = 0; s < sections_.size(); ++s)
        for (std::size_t r = 0; r < sections_[s].rows.size(); ++r)
            if (sections_[s].rows[r].scope == scope) return createIndex(static_cast<int>(r), 0, quintptr(s + 1));
    return {};
}

// Labels need not be unique: a series and a tag of the same name share one, and the series is
// found because its section comes first.
QModelIndex SidebarModel::indexOfWalkLabel(const std::string& label) const {
    for (std::size_t s = 0; s < sections_.size(); ++s)
        for (std::size_t r = 0; r < sections_[s].rows.size(); ++r)
            if (sections_[s].rows[r].walkLabel == label) return createIndex(static_cast<int>(r), 0, quintptr(s + 1));
    return {};
}

// A top-level index gets id 0, a row its section's position plus 1. The third row of the second
// section thus has row 2 and id 2. Rows have no children, so a parent with a nonzero id yields
// nothing.
QModelIndex SidebarModel::index(int row, int column, const QModelIndex& parent) const {
    if (column != 0 || row < 0) return {};
    if (!parent.isValid()) {
        if (static_cast<std::size_t>(row) >= sections_.size()) return {};
        return createIndex(row, 0, quintptr(0));
    }
    if (parent.internalId() != 0) return {};
    const auto section = static_cast<std::size_t>(parent.row());
    if (section >= sections_.size() || static_cast<std::size_t>(row) >= sections_[section].rows.size()) return {};
    return createIndex(row, 0, quintptr(section + 1));
}

// Undoes the encoding of index(): id 2 means the header at row 1. Headers, with id 0, have no
// parent.
QModelIndex SidebarModel::parent(const QModelIndex& child) const {
    if (!child.isValid() || child.internalId() == 0) return {};
    return createIndex(static_cast<int>(child.internalId() - 1), 0, quintptr(0));
}

// The invalid parent stands for the root, whose children are the sections. Rows report 0, which
// makes them leaves.
int SidebarModel::rowCount(const QModelIndex& parent) const {
    if (!parent.isValid()) return static_cast<int>(sections_.size());
    if (parent.internalId() != 0 || static_cast<std::size_t>(parent.row()) >= sections_.size()) return 0;
    return static_cast<int>(sections_[static_cast<std::size_t>(parent.row())].rows.size());
}

int SidebarModel::columnCount(const QModelIndex&) const { return 1; }

QVariant SidebarModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid()) return {};
    // Headers answer only their title and kind; symbol, count and badge come back invalid.
    if (index.internalId() == 0) {
        if (static_cast<std::size_t>(index.row()) >= sections_.size()) return {};
        const auto& title = sections_[static_cast<std::size_t>(index.row())].title;
        switch (role) {
            case Qt::DisplayRole:
            case Qt::AccessibleTextRole: return QString::fromStdString(title);
            case kindRole: return static_cast<int>(Kind::section);
            default: return {};
        }
    }
    const auto* r = row(index);
    if (!r) return {};
    switch (role) {
        case Qt::DisplayRole: return QString::fromStdString(r->title);
        case Qt::AccessibleTextRole: return QString::fromStdString(r->walkLabel);
        case Qt::ToolTipRole:
            // Shown as written: a saved search is never read as markup.
            if (r->tooltip.empty()) return {};
            // The qt tag makes Qt treat the tip as rich text, where the escaped characters turn
            // back into what was typed: "a < b" is sent as "a &lt; b" and shown as "a < b".
            return QStringLiteral("<qt>") + QString::fromStdString(r->tooltip).toHtmlEscaped() + QStringLiteral("</qt>");
        case kindRole: return static_cast<int>(r->kind);
        case symbolRole: return QString::fromStdString(r->symbol);
        case countRole:
            // An invalid variant means no count at all, which the delegate tests for. A count of 0
            // is valid and gets drawn.
            return r->count ? QVariant(QString::fromStdString(metadata::text::countText(*r->count))) : QVariant();
        case badgeRole:
            return r->badge ? QVariant(QString::fromStdString(metadata::text::countText(*r->badge)) + QStringLiteral(" new"))
                            : QVariant();
        default: return {};
    }
}

// Headers give a null row and so fall in with the buttons: enabled, but never the selection.
Qt::ItemFlags SidebarModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    const auto* r = row(index);
    if (!r || r->kind != Kind::place) return Qt::ItemIsEnabled;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

}  // namespace tomery::app
