#pragma once
// One remembered e-reader's page in the settings window: who it is and whether it is connected now, whose it is,
// its name, the books waiting to be copied to it (each with a stop button), the books it held at its last
// connection (all, those in the library, the others) a hundred at a time, and forgetting it.
//
// Everything shown comes from observed queries on the catalog, so the page follows changes made anywhere; every
// change goes to the device store off the GUI thread, is never waited for and reports nothing. Renames go through
// one serial queue of the page, so they commit in keystroke order and the last text typed is the one stored; a
// blank text is never sent, and the field keeps what was typed. Names and titles are shown as plain text. GUI
// thread only.
#include "DeviceBookRow.hpp"

#include "Tomery/Common/SettingsContext.hpp"
#include "Tomery/Common/SettingsForm.hpp"

#include "Catalog/Observation/ObservationHandle.hpp"
#include "Catalog/Records/Device.hpp"
#include "Catalog/Records/DeviceBook.hpp"
#include "Catalog/Records/DeviceRows.hpp"
#include "Catalog/Records/Person.hpp"
#include "Catalog/Stores/DeviceStore.hpp"
#include "Catalog/Threads/SerialExecutor.hpp"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tomery::app {

class ConnectedDot;
class LibrarySettingsModel;

class DevicePage : public SettingsForm {
    Q_OBJECT
public:
    using Shown = catalog::DeviceBook::Shown;
    // The store call a qualifying keystroke makes (tests slow it down).
    using Rename = std::function<catalog::DeviceStore::Result<void>(std::int64_t id, const std::string& name)>;

    static constexpr std::int64_t step = 100;

    // One load of the book list.
    struct BooksKey {
        std::int64_t id = 0;
        Shown shown = Shown::all;
        std::int64_t limit = step;
        bool operator==(const BooksKey&) const = default;
    };

    // `now`: seconds since 1970 for the dates shown; default the wall clock.
    DevicePage(std::int64_t id, SettingsContext context, std::function<double()> now = {}, QWidget* parent = nullptr);
    ~DevicePage() override;

    // "Forget “Kindle”?" and its message.
    static QString forgetTitle(const QString& name);
    static QString forgetMessage(std::int64_t books, std::int64_t waiting);

    std::int64_t id() const { return id_; }
    void setRename(Rename rename) { rename_ = std::move(rename); }

    const std::optional<catalog::Device>& device() const { return device_; }
    bool loaded() const { return deviceLoaded_ && peopleLoaded_ && countsLoaded_ && booksLoaded_; }
    const BooksKey& booksKey() const { return key_; }
    // The filter's total: the number of books under the current filter.
    std::int64_t shownTotal() const;

    // Chooses the owner (none: "None"), as the picker does.
    void chooseOwner(std::optional<std::int64_t> personID);
    void choose(Shown shown);
    void showMore();
    // The alert's "Forget": leaves the page and forgets the device.
    void forget();

    QLabel* title() const { return title_; }
    ConnectedDot* dot() const { return dot_; }
    QLabel* connection() const { return connection_; }
    QLabel* identity() const { return identity_; }
    QComboBox* owner() const { return owner_; }
    QLineEdit* nameField() const { return name_; }
    SettingsSection* waitingSection() const { return waitingSection_; }
    QLabel* nothingWaiting() const { return nothingWaiting_; }
    std::vector<QToolButton*> stopButtons() const { return stopButtons_; }
    SettingsSection* booksSection() const { return booksSection_; }
    SegmentedPicker* filter() const { return filter_; }
    std::vector<DeviceBookRow*> bookRows() const { return bookRows_; }
    QPushButton* showMoreButton() const { return showMore_; }
    QPushButton* forgetButton() const { return forgetButton_; }
    // The Forget question while it is open.
    QMessageBox* question() const { return question_; }

signals:
    // A query delivered, or a rename came back from the store.
    void changed();
    void renamed();

private:
    void loadBooks();
    void refresh();
    void rebuildWaiting();
    void rebuildBooks();
    void rename(const QString& typed);
    void ask();
    template <class Call>
    void run(Call call);

    std::int64_t id_;
    SettingsContext context_;
    std::function<double()> now_;
    Rename rename_;
    LibrarySettingsModel* library_;
    std::shared_ptr<catalog::SerialExecutor> renames_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

    std::optional<catalog::Device> device_;
    std::vector<catalog::Person> people_;
    std::vector<catalog::QueuedBook> waiting_;
    std::vector<catalog::DeviceBook> books_;
    std::int64_t allCount_ = 0;
    std::int64_t inTomeryCount_ = 0;
    bool deviceLoaded_ = false, peopleLoaded_ = false, countsLoaded_ = false, booksLoaded_ = false;
    BooksKey key_;
    std::optional<QString> typedName_;
    std::vector<catalog::ObservationHandle> observations_;
    catalog::ObservationHandle booksObservation_;
    std::vector<catalog::QueuedBook> shownWaiting_;
    std::vector<catalog::DeviceBook> shownBooks_;

    QLabel* title_;
    SettingsSection* about_;
    ConnectedDot* dot_;
    QHBoxLayout* connectionLine_;
    QLabel* connection_;
    QLabel* identity_;
    QComboBox* owner_;
    QLineEdit* name_;
    SettingsSection* waitingSection_;
    QLabel* nothingWaiting_;
    QWidget* waitingList_;
    QVBoxLayout* waitingLayout_;
    std::vector<QToolButton*> stopButtons_;
    SettingsSection* booksSection_;
    SegmentedPicker* filter_;
    QWidget* bookList_;
    QVBoxLayout* bookLayout_;
    std::vector<DeviceBookRow*> bookRows_;
    QPushButton* showMore_;
    SettingsSection* forgetSection_;
    QLabel* forgetNote_;
    QPushButton* forgetButton_;
    QPointer<QMessageBox> question_;
};

}  // namespace tomery::app
