#pragma once
// The form kit every settings pane is built from: a pane is a column of titled sections; a section holds labelled
// rows and may end in a footer; segmented pickers are exclusive tool buttons; a link row opens a page of the
// window. Labelled controls carry their label as accessible name (and as walk marker in walk runs). GUI thread only.
#include "SettingsRoute.hpp"

#include "Platform/PreferenceStore.hpp"

#include <QButtonGroup>
#include <QCheckBox>
#include <QFormLayout>
#include <QFrame>
#include <QLabel>
#include <QString>
#include <QToolButton>
#include <QWidget>

#include <vector>

namespace tomery::app {

// The explanatory text under a section: shown verbatim, dimmed, leading-aligned, wrapping.
class SettingsFooter : public QLabel {
    Q_OBJECT
public:
    explicit SettingsFooter(const QString& text, QWidget* parent = nullptr);
};

// One grouped section: an optional header, its rows in a frame, an optional footer.
class SettingsSection : public QWidget {
    Q_OBJECT
public:
    explicit SettingsSection(const QString& header = {}, QWidget* parent = nullptr);

    // A row with a label on the leading side; the label's text also names the control.
    void addRow(const QString& label, QWidget* control);
    // A row with a label and a second line beneath it (the label widget is returned so callers can update it).
    QLabel* addRow(const QString& label, const QString& secondLine, QWidget* control);
    // A control across the whole row.
    void addRow(QWidget* control);
    // A check box across the whole row, with its description beneath it when there is one.
    QCheckBox* addToggle(const QString& title, const QString& description);
    void setRowVisible(QWidget* control, bool visible);
    SettingsFooter* setFooter(const QString& text);
    void setHeader(const QString& header);

    const QString& header() const { return header_; }
    SettingsFooter* footer() const { return footer_; }

private:
    QString header_;
    QLabel* title_;
    QFormLayout* rows_;
    SettingsFooter* footer_ = nullptr;
};

// A pane's content: its sections, top to bottom.
class SettingsForm : public QWidget {
    Q_OBJECT
public:
    explicit SettingsForm(QWidget* parent = nullptr);
    SettingsSection* addSection(const QString& header = {});
    // A section made elsewhere (a section view of another part of the app).
    void addSection(QWidget* section);
    // A page's title above its sections: an empty line of plain text, larger and bold.
    QLabel* addTitle();
    std::vector<SettingsSection*> sections() const;
};

// Exclusive choices side by side; each segment carries an integer tag.
class SegmentedPicker : public QWidget {
    Q_OBJECT
public:
    explicit SegmentedPicker(QWidget* parent = nullptr);
    QToolButton* addSegment(const QString& title, int tag);
    // Checks the segment of the tag without announcing it.
    void setCurrent(int tag);
    int current() const;
    QToolButton* segment(int tag) const;

signals:
    void chosen(int tag);

private:
    QButtonGroup* group_;
};

// A row that opens a page of the settings window: the caller's content and a chevron. Choosing it stores the page's
// pane under "settingsPane" and sets the shared route's page; the history doesn't change.
class SettingsLinkRow : public QToolButton {
    Q_OBJECT
public:
    SettingsLinkRow(platform::PreferenceStore& preferences, SettingsPage page, const QString& walkLabel,
                    QWidget* label, QWidget* parent = nullptr);

    const SettingsPage& page() const { return page_; }

private:
    SettingsPage page_;
};

// A label that shows its text as it stands (names and likes may hold markup characters).
QLabel* plainLabel(const QString& text, QWidget* parent);
// A plain label in the secondary colour; with `caption` also in the caption size.
QLabel* secondaryLabel(const QString& text, QWidget* parent, bool caption);
// An empty plain label in red that wraps, for the reason something was refused.
QLabel* problemLabel(QWidget* parent);

// A placeholder for a pane or page whose own view isn't part of the app yet.
QWidget* unavailableContent(const QString& title, QWidget* parent = nullptr);

}  // namespace tomery::app
