#pragma once
// The Text pane: a live preview of the reader's page in the current style and theme, then the font, how much of the
// book's own styling stays, the text size, bolder text, line spacing, paragraphs and their indent, alignment and
// hyphenation. Every control writes one reader preference at once; the pane follows every change of them.
//
// The preview is one page for the whole process, made the first time a pane shows it with a library open and kept:
// leaving the pane and coming back, a style change or a flip of the desktop's dark appearance only restyle it.
// GUI thread only.
#include "Tomery/Common/SettingControls.hpp"
#include "Tomery/Common/SettingsContext.hpp"
#include "Tomery/Common/SettingsForm.hpp"

#include "Tomery/Reader/FacePicker.hpp"
#include "Tomery/ReaderSession/ReaderStyleStorage.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>

class QWebEngineView;

namespace tomery::app {

class ReaderPreviewPage;

// The preview row: the shared preview page in a view 196 high; nothing without a library.
class ReaderPreview : public QWidget {
    Q_OBJECT
public:
    ReaderPreview(const SettingsContext& context, ReaderStyleStorage& storage, QWidget* parent = nullptr);

    // The process's preview page; none until a preview was shown with a library.
    static ReaderPreviewPage* sharedPage();
    // Deletes it (before the application goes).
    static void dropSharedPage();

    QWebEngineView* view() const { return view_; }

private:
    void restyle();

    ReaderStyleStorage& storage_;
    QWebEngineView* view_ = nullptr;
};

class TextPane : public SettingsForm {
    Q_OBJECT
public:
    explicit TextPane(SettingsContext context, QWidget* parent = nullptr);

    ReaderPreview* preview() const { return preview_; }
    FacePicker* face() const { return face_; }
    QComboBox* override() const { return override_; }
    SettingSlider* size() const { return size_; }
    QLabel* sizeText() const { return sizeText_; }
    QCheckBox* bolder() const { return bolder_; }
    SettingSlider* lineHeight() const { return lineHeight_; }
    QLabel* lineHeightText() const { return lineHeightText_; }
    SegmentedPicker* paragraphs() const { return paragraphs_; }
    QWidget* indentRow() const { return indentRow_; }
    QLabel* indentText() const { return indentText_; }
    QDoubleSpinBox* indent() const { return indent_; }
    QCheckBox* indentFirst() const { return indentFirst_; }
    SegmentedPicker* alignment() const { return alignment_; }
    QCheckBox* hyphens() const { return hyphens_; }
    ReaderStyleStorage& storage() { return storage_; }

private:
    void refresh();

    SettingsContext context_;
    ReaderStyleStorage storage_;
    ReaderPreview* preview_;
    FacePicker* face_;
    QComboBox* override_;
    SettingSlider* size_;
    QLabel* sizeText_;
    QCheckBox* bolder_;
    SettingSlider* lineHeight_;
    QLabel* lineHeightText_;
    SegmentedPicker* paragraphs_;
    QWidget* indentRow_;
    QLabel* indentText_;
    QDoubleSpinBox* indent_;
    QCheckBox* indentFirst_;
    SegmentedPicker* alignment_;
    QCheckBox* hyphens_;
};

}  // namespace tomery::app
