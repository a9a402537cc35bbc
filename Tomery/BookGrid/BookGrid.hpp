#pragma once
// The cover-grid presentation of a book list. Built once (the collection view, its layout and the coordinator);
// every pass hands the coordinator the covers, the cover size, captions and badges preferences ("coverSize",
// "coverCaptions", "readingBadges", read from the preference store each pass and again when one changes) and
// submits the latest rows, selection and place to the list driver, which applies one update per turn of the event
// loop. The user's selection comes back through `selectionChanged`. GUI thread only.
#include "BookCollectionView.hpp"
#include "BookGridCoordinator.hpp"

#include "Platform/PreferenceStore.hpp"

#include <QWidget>

#include <memory>
#include <optional>
#include <set>

namespace tomery::app {

class BookGrid : public QWidget {
    Q_OBJECT
public:
    static constexpr const char* coverSizeKey = "coverSize";
    static constexpr const char* captionsKey = "coverCaptions";
    static constexpr const char* badgesKey = "readingBadges";

    using Inputs = BookListInputs;

    // What the window's engine and opener give; all empty without an engine.
    struct Environment {
        std::optional<CoverSource> covers;
        std::shared_ptr<BookCommands> commands;
        std::shared_ptr<SeriesMenus> seriesMenus;
    };

    explicit BookGrid(platform::PreferenceStore& preferences, QWidget* parent = nullptr);

    void setEnvironment(Environment environment);
    void setInputs(Inputs inputs);
    const Inputs& inputs() const { return inputs_; }

    BookCollectionView* collectionView() const { return view_; }
    BookGridCoordinator& coordinator() { return *coordinator_; }

signals:
    void selectionChanged(const std::set<std::int64_t>& selection);

private:
    void updatePass();
    CoverSize coverSize() const;
    bool captions() const;
    bool badges() const;

    platform::PreferenceStore& preferences_;
    BookGridCoordinator* coordinator_ = nullptr;
    BookCollectionView* view_ = nullptr;
    Environment environment_;
    Inputs inputs_;
};

}  // namespace tomery::app
