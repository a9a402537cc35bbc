#pragma once
// The read-only sheet of the Amazon titles the last sync tied to no book, each with why: more than one book fits,
// or none does. It shows the list it is given (the settings section hands it the observed list as it changes).
// GUI thread only.
#include "Catalog/Records/AmazonTitle.hpp"

#include <QDialog>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTableView>

#include <vector>

namespace tomery::app {

class AmazonUnmatchedSheet : public QDialog {
    Q_OBJECT
public:
    static constexpr int width = 560;
    static constexpr int height = 420;

    explicit AmazonUnmatchedSheet(std::vector<catalog::AmazonTitle> titles, QWidget* parent = nullptr);

    // "More than one book fits: not guessed" for an ambiguous title, else "Not in Tomery".
    static QString why(catalog::AmazonMatch match);

    void setTitles(std::vector<catalog::AmazonTitle> titles);
    const std::vector<catalog::AmazonTitle>& titles() const { return titles_; }
    QTableView* table() const { return table_; }
    QPushButton* doneButton() const { return done_; }

private:
    std::vector<catalog::AmazonTitle> titles_;
    QStandardItemModel* model_;
    QTableView* table_;
    QPushButton* done_;
};

}  // namespace tomery::app
