/*
 * Shows the session's table of contents as a list and its title and chapter as two labels, all
 * read again from the session when it signals a change. fill() rebuilds the rows in the order of
 * the session's entries, so row i is entry i, and ends in follow(), which highlights the current
 * chapter. A chosen row goes the other way: the handler asks the page to move, and the highlight
 * comes back through the session's signals. `following_` marks the list's own updates so that they
 * are not taken for a choice.
 */
#include "ReaderContents.hpp"

#include "Tomery/Common/ElidedLabel.hpp"
#include "Tomery/ReaderPage/ReaderPage.hpp"

#include <QListWidget>
#include <QMouseEvent>
#include <QStyledItemDelegate>
#include <QTextLayout>
#include <QVBoxLayout>

namespace tomery::app {

namespace {

// Qt::UserRole itself holds the entry's id, so the further roles start one above it.
constexpr int depthRole = Qt::UserRole + 1;
constexpr int hrefRole = Qt::UserRole + 2;
constexpr int indentPerLevel = 12;

// A label indented 12 per level, on at most two lines, the second cut with an ellipsis.
class EntryDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // As wide as the list makes it: a label never scrolls sideways, it wraps and is cut.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override {
        // Room for two text lines plus the 4 pixels that paint() leaves free above and below: a
        // line spacing of 16 gives rows of 40. One-line entries get the same height.
        return {0, option.fontMetrics.lineSpacing() * 2 + 8};
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        // The style draws the row from a copy whose text is emptied, which gives the native
        // background and selection. With the text kept, the label would be drawn twice.
        QStyleOptionViewItem plain = option;
        initStyleOption(&plain, index);
        const QString text = plain.text;
        plain.text.clear();
        plain.widget->style()->drawControl(QStyle::CE_ItemViewItem, &plain, painter, plain.widget);
        // Depth 2 gives 24, so the text starts 30 pixels from the row's left edge. Depths above 6
        // are drawn as 6 (72 pixels), which keeps deep entries from using up the width.
        const int indent = indentPerLevel * std::clamp(index.data(depthRole).toInt(), 0, 6);
        const QRect area = option.rect.adjusted(6 + indent, 4, -6, -4);
        painter->save();
        painter->setPen(option.palette.color(option.state & QStyle::State_Selected ? QPalette::HighlightedText
                                                                                   : QPalette::Text));
        const QFontMetrics metrics(option.font);
        QTextLayout layout(text, option.font);
        layout.beginLayout();
        QStringList pieces;
        for (int line = 0; line < 2; ++line) {
            QTextLine row = layout.createLine();
            if (!row.isValid()) break;
            row.setLineWidth(area.width());
            QString piece = text.mid(row.textStart(), row.textLength());
            // The layout ends the second line at a break that fits, so that piece alone would show
            // no ellipsis. When text is left over, the piece is widened to everything from the
            // line's start, and elidedText() then cuts it to the width.
            if (line == 1 && row.textStart() + row.textLength() < text.size()) piece = text.mid(row.textStart());
            if (line == 1) piece = metrics.elidedText(piece.trimmed(), Qt::ElideRight, area.width());
            pieces.append(piece.trimmed());
        }
        layout.endLayout();
        // One line sits in the middle of the row's two.
        int y = area.top() + (2 - static_cast<int>(pieces.size())) * metrics.lineSpacing() / 2;
        for (const auto& piece : pieces) {
            painter->drawText(QRect(area.left(), y, area.width(), metrics.lineSpacing()),
                              Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, piece);
            y += metrics.lineSpacing();
        }
        painter->restore();
    }
};

}  // namespace

ReaderContents::ReaderContents(std::shared_ptr<ReaderSession> session, QWidget* parent)
    : QWidget(parent), session_(std::move(session)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    auto* header = new QLabel(this);
    header->setTextFormat(Qt::PlainText);
    header->setText("Contents");
    header->setContentsMargins(8, 6, 8, 0);
    auto bold = header->font();
    bold.setBold(true);
    header->setFont(bold);
    column->addWidget(header);
    list_ = new QListWidget(this);
    list_->setAccessibleName("Contents");
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setItemDelegate(new EntryDelegate(list_));
    list_->setFrameShape(QFrame::NoFrame);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    column->addWidget(list_, 1);
    // A child of the list but in no layout, so it lies over the empty rows at a fixed place.
    empty_ = new QLabel(list_);
    empty_->setTextFormat(Qt::PlainText);
    empty_->setText("This book has no table of contents.");
    empty_->setWordWrap(true);
    empty_->setMargin(12);
    QPalette dim = empty_->palette();
    dim.setColor(QPalette::WindowText, dim.color(QPalette::PlaceholderText));
    empty_->setPalette(dim);
    empty_->setGeometry(0, 0, 220, 80);

    connect(list_, &QListWidget::currentRowChanged, this, [this](int row) {
        // Rows that fill() and follow() set themselves must not send the page anywhere. Row -1
        // means no current row, for which there is no item to read.
        if (following_ || row < 0) return;
        const auto& toc = session_->toc();
        const auto id = list_->item(row)->data(Qt::UserRole).toLongLong();
        for (const auto& entry : toc)
            if (entry.id == id) {
                if (session_->page()) session_->page()->goTo(entry.href);
                break;
            }
        // The highlight moves once the page reports the new place (after the click has finished selecting).
        QMetaObject::invokeMethod(this, &ReaderContents::follow, Qt::QueuedConnection);
    });
    connect(session_.get(), &ReaderSession::tocChanged, this, &ReaderContents::fill);
    connect(session_.get(), &ReaderSession::chapterHrefChanged, this, &ReaderContents::follow);
    // The phase matters to follow() because the empty text depends on it.
    connect(session_.get(), &ReaderSession::phaseChanged, this, &ReaderContents::follow);
    fill();
}

void ReaderContents::fill() {
    {
        // clear() and the new items can change the current row; the blocker and the flag keep that
        // from the handler above. Both end before follow(), which sets its own.
        const QSignalBlocker quiet(list_);
        following_ = true;
        list_->clear();
        for (const auto& entry : session_->toc()) {
            // Built with the list as its parent, the item appends itself and belongs to the list,
            // whose clear() deletes it.
            auto* item = new QListWidgetItem(QString::fromStdString(entry.label), list_);
            item->setData(Qt::UserRole, static_cast<qlonglong>(entry.id));
            item->setData(depthRole, static_cast<int>(entry.depth));
            item->setData(hrefRole, QString::fromStdString(entry.href));
            item->setToolTip(QString());
        }
        following_ = false;
    }
    follow();
}

void ReaderContents::follow() {
    const auto& toc = session_->toc();
    int row = -1;
    if (const auto& href = session_->chapterHref())
        for (std::size_t i = 0; i < toc.size(); ++i)
            if (toc[i].href == *href) {
                row = static_cast<int>(i);
                break;
            }
    following_ = true;
    {
        // Blocked at the selection model, the change reaches neither the choice handler nor the
        // view's own repainting, hence the explicit viewport update below.
        const QSignalBlocker quiet(list_->selectionModel());
        if (row < 0) {
            list_->setCurrentRow(-1);
            list_->clearSelection();
        } else {
            list_->setCurrentRow(row);
        }
    }
    list_->viewport()->update();
    following_ = false;
    empty_->setVisible(session_->phase().kind == ReaderSession::Phase::Kind::reading && toc.empty());
}

int ReaderContents::highlighted() const {
    const auto selected = list_->selectedItems();
    return selected.isEmpty() ? -1 : list_->row(selected.front());
}

ReaderTitle::ReaderTitle(std::shared_ptr<ReaderSession> session, std::function<void()> onDoubleClick, QWidget* parent)
    : QWidget(parent), session_(std::move(session)), onDoubleClick_(std::move(onDoubleClick)) {
    setMaximumWidth(420);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    title_ = new ElidedLabel(this);
    title_->setAlignment(Qt::AlignHCenter);
    auto headline = title_->font();
    headline.setBold(true);
    title_->setFont(headline);
    column->addWidget(title_);
    chapter_ = new ElidedLabel(this);
    chapter_->setAlignment(Qt::AlignHCenter);
    auto caption = chapter_->font();
    caption.setPointSizeF(caption.pointSizeF() * 0.85);
    chapter_->setFont(caption);
    QPalette dim = chapter_->palette();
    dim.setColor(QPalette::WindowText, dim.color(QPalette::PlaceholderText));
    chapter_->setPalette(dim);
    column->addWidget(chapter_);
    if (onDoubleClick_) setToolTip("Double-click to read in a new window");
    connect(session_.get(), &ReaderSession::chapterChanged, this, &ReaderTitle::follow);
    follow();
}

QLabel* ReaderTitle::title() const { return title_; }
QLabel* ReaderTitle::chapter() const { return chapter_; }

// Without a chapter the second label is hidden, not just emptied, so the title has the column to
// itself.
void ReaderTitle::follow() {
    title_->setText(QString::fromStdString(session_->title()));
    const auto& chapter = session_->chapter();
    chapter_->setText(chapter ? QString::fromStdString(*chapter) : QString());
    chapter_->setVisible(chapter.has_value());
}

void ReaderTitle::mouseDoubleClickEvent(QMouseEvent* event) {
    if (onDoubleClick_) onDoubleClick_();
    // Accepted with or without a callback, so the double click does not go on to the parent
    // widget.
    event->accept();
}

}  // namespace tomery::app
