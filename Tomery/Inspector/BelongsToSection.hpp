#pragma once
// The inspector's "Belongs to" section of one book: its owners as chips (the self person as "You"), a people menu
// that adds or removes one owner (source user), and a note on how the book came to be shared or who last gave it
// an owner automatically, with "Undo" for that automatic batch. "Nobody yet. Never copied to a device
// automatically." while it has no owner. Owners and people are observed; changes go through the people store off
// the GUI thread, and a failed change or undo shows its text in red under the section until the next success.
// Names are plain text. GUI thread only.
#include "PeopleSectionsEnvironment.hpp"

#include "Catalog/Observation/ObservationHandle.hpp"
#include "Catalog/Records/DeviceRows.hpp"
#include "Catalog/Records/Person.hpp"

#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QWidget>

#include <optional>
#include <vector>

class QMenu;

namespace tomery::app {

class BelongsToSection : public QWidget {
    Q_OBJECT
public:
    static constexpr const char* nobodyText = "Nobody yet. Never copied to a device automatically.";

    // Of the owners given by an assistant or a device within a batch, the latest (the first listed among equals).
    static std::optional<catalog::BookOwnerChip> latestAutomaticChange(const std::vector<catalog::BookOwnerChip>& owners);
    // "Shared." and/or "<who> added by a device|your assistant on <date> ·"; none without either.
    static std::optional<QString> ownerNote(const std::vector<catalog::BookOwnerChip>& owners);

    BelongsToSection(std::int64_t id, PeopleSectionsEnvironment environment, QWidget* parent = nullptr);
    ~BelongsToSection() override;

    const std::vector<catalog::BookOwnerChip>& owners() const { return owners_; }
    const std::vector<catalog::Person>& people() const { return people_; }

    void toggleOwner(std::int64_t personID, bool isOwner);
    void undoChange(std::int64_t batchID);

    QToolButton* peopleButton() const { return peopleButton_; }
    // The people menu as it is built when it opens.
    QMenu* peopleMenu();
    // The chips' titles, in order.
    QStringList chipTitles() const;
    QLabel* noteLabel() const { return note_; }
    QPushButton* undoButton() const { return undo_; }
    QLabel* emptyLabel() const { return empty_; }
    QLabel* errorLabel() const { return error_; }

signals:
    void ownersChanged();
    // A store call ended (its error, if any, shows).
    void changeEnded();

private:
    void follow();
    void rebuild();
    void ended(const std::optional<std::string>& error);

    std::int64_t id_;
    PeopleSectionsEnvironment environment_;
    std::vector<catalog::BookOwnerChip> owners_;
    std::vector<catalog::Person> people_;
    QToolButton* peopleButton_ = nullptr;
    QMenu* menu_ = nullptr;
    QWidget* chips_ = nullptr;
    QWidget* noteRow_ = nullptr;
    QLabel* note_ = nullptr;
    QPushButton* undo_ = nullptr;
    QLabel* empty_ = nullptr;
    QLabel* error_ = nullptr;
    catalog::ObservationHandle ownersHandle_;
    catalog::ObservationHandle peopleHandle_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tomery::app
