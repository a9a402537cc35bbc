#pragma once
// The book list of a library window: a BookBrowser fed from the window's BrowseState (its filter, the layout, or
// covers where the scope always shows them, the selection, Back/Forward returns and reveal requests) and feeding
// it back (selection, ledger sorts, the first load). A collection scope reaches the list in two stages: at once
// without the collection's saved search, then, once the collection's row has loaded, with it and with the
// collection's name as the title. A collection that is missing or goes away sends the window back to All Books.
// GUI thread only.
#include "Tomery/Common/BrowseState.hpp"
#include "Tomery/BookBrowser/BookBrowser.hpp"

#include "Catalog/Records/SmartCollection.hpp"

#include <QWidget>

#include <memory>
#include <optional>

namespace tomery::app {

class BrowserHost : public QWidget {
    Q_OBJECT
public:
    BrowserHost(BrowseState& state, platform::PreferenceStore& preferences, BookBrowser::Environment environment,
                QWidget* parent = nullptr);

    BookBrowser* browser() const { return browser_; }
    // The collection the list shows with its saved search: the scope's, once its row has loaded.
    std::optional<catalog::SmartCollection> effectiveCollection() const;
    std::optional<std::int64_t> loadedCollection() const { return loadedCollection_; }

signals:
    void titleChanged(const QString& title, const QString& subtitle);

private:
    void updateInputs();
    void loadCollection();
    void collectionArrived(std::int64_t id, std::optional<catalog::SmartCollection> row, bool first);

    BrowseState& state_;
    std::shared_ptr<ViewQueries> queries_;
    BookBrowser* browser_ = nullptr;
    std::optional<std::int64_t> loadingCollection_;
    std::optional<std::int64_t> loadedCollection_;
    std::optional<catalog::SmartCollection> collection_;
    catalog::ObservationHandle collectionHandle_;
};

}  // namespace tomery::app
