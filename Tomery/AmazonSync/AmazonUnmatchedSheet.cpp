/*
 * Lays out a fixed-size dialog around a three-column table and fills it from a list of titles. The
 * constructor and later updates both go through setTitles(), which replaces all the rows, so the
 * table and titles_ hold the same entries in the same order.
 */
#include "AmazonUnmatchedSheet.hpp"

#include "Tomery/Common/SettingsForm.hpp"
#include "Tomery/Common/WalkTargets.hpp"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QVBoxLayout>

namespace tomery::app {

// Everything but ambiguous reads as not in Tomery, so the list handed in should hold only titles
// without a match.
QString AmazonUnmatchedSheet::why(catalog::AmazonMatch match) {
    return match == catalog::AmazonMatch::ambiguous ? "More than one book fits: not guessed" : "Not in Tomery";
}

AmazonUnmatchedSheet::AmazonUnmatchedSheet(std::vector<catalog::AmazonTitle> titles, QWidget* parent)
    : QDialog(parent) {
    setObjectName("amazon-not-matched");
    setWindowTitle("Not Matched");
    // Blocks only the window it belongs to; other windows of the app stay usable.
    setWindowModality(Qt::WindowModal);
    setFixedSize(width, height);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(18, 18, 18, 18);
    column->setSpacing(10);

    auto* headline = plainLabel("Not Matched", this);
    auto bold = headline->font();
    bold.setBold(true);
    headline->setFont(bold);
    column->addWidget(headline);
    auto* explanation = secondaryLabel("Titles in your Amazon account that Tomery didn\u2019t connect to a book. "
                                       "Matching is by ASIN when a book has one, else by title and author, and only "
                                       "when exactly one book fits.",
                                       this, true);
    explanation->setWordWrap(true);
    column->addWidget(explanation);

    model_ = new QStandardItemModel(0, 3, this);
    model_->setHorizontalHeaderLabels({"Amazon title", "Author", "Why"});
    table_ = new QTableView(this);
    table_->setModel(model_);
    table_->setSelectionMode(QAbstractItemView::NoSelection);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Without sorting, row n of the table stays entry n of titles_.
    table_->setSortingEnabled(false);
    table_->verticalHeader()->hide();
    table_->horizontalHeader()->setStretchLastSection(true);
    table_->setColumnWidth(0, 200);
    table_->setColumnWidth(1, 130);
    table_->setMinimumHeight(220);
    column->addWidget(table_, 1);

    auto* note = secondaryLabel("Nothing here changes a book. Fixing a title or author in Tomery matches it at the "
                                "next sync.",
                                this, true);
    note->setWordWrap(true);
    column->addWidget(note);

    auto* row = new QHBoxLayout();
    row->addStretch(1);
    done_ = new QPushButton("Done", this);
    done_->setDefault(true);
    WalkTargets::label(done_, "Amazon: Done");
    connect(done_, &QPushButton::clicked, this, &QDialog::accept);
    row->addWidget(done_);
    column->addLayout(row);
    // Comes last because setTitles() writes into model_, which has to exist by then.
    setTitles(std::move(titles));
}

void AmazonUnmatchedSheet::setTitles(std::vector<catalog::AmazonTitle> titles) {
    titles_ = std::move(titles);
    // Dropping the rows deletes their items but keeps the column headers, which clear() would
    // remove too.
    model_->setRowCount(0);
    for (const auto& title : titles_) {
        QList<QStandardItem*> row;
        for (const QString& text : {QString::fromStdString(title.title), QString::fromStdString(title.author),
                                    why(title.match)}) {
            auto* item = new QStandardItem(text);
            item->setEditable(false);
            // Every cell of a row carries the title's id, so the record can be found from
            // whichever column is at hand.
            item->setData(static_cast<qlonglong>(title.id), Qt::UserRole);
            row << item;
        }
        // The model takes ownership of the items here.
        model_->appendRow(row);
    }
}

}  // namespace tomery::app
