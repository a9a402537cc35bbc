#pragma once
// The Page pane: pages or one scroll, one column or two, the margins and the longest line, and how pages turn, under
// a small drawing of the chosen columns and margins. Every control writes one reader preference at once; the pane
// follows every change of them. A stored longest line outside the slider's range shows as stored and is left alone.
// GUI thread only.
#include "Tomery/Common/SettingControls.hpp"
#include "Tomery/Common/SettingsContext.hpp"
#include "Tomery/Common/SettingsForm.hpp"

#include "Tomery/ReaderSession/ReaderStyleStorage.hpp"

#include <QCheckBox>
#include <QComboBox>

namespace tomery::app {

// A miniature page: its columns of grey lines with the margins' gap between and around them. One accessible element
// naming the columns and margins.
class PageLayoutPreview : public QWidget {
    Q_OBJECT
public:
    explicit PageLayoutPreview(QWidget* parent = nullptr);

    void setStyle(const ReaderStyle& style);
    // Two in paginated flow with automatic columns, else one.
    static int columns(const ReaderStyle& style);
    // The margin width of the page × 0.6.
    static double gap(const ReaderStyle& style);
    static QString description(const ReaderStyle& style);
    QSize sizeHint() const override { return {360, 124}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    ReaderStyle style_;
};

class PagePane : public SettingsForm {
    Q_OBJECT
public:
    explicit PagePane(SettingsContext context, QWidget* parent = nullptr);

    PageLayoutPreview* preview() const { return preview_; }
    SegmentedPicker* flow() const { return flow_; }
    SegmentedPicker* columns() const { return columns_; }
    SegmentedPicker* margins() const { return margins_; }
    SettingSlider* measure() const { return measure_; }
    QLabel* measureText() const { return measureText_; }
    QComboBox* pageTurns() const { return pageTurns_; }
    QCheckBox* edgeClicks() const { return edgeClicks_; }
    QCheckBox* hidesToolbar() const { return hidesToolbar_; }
    ReaderStyleStorage& storage() { return storage_; }

private:
    void refresh();

    SettingsContext context_;
    ReaderStyleStorage storage_;
    PageLayoutPreview* preview_;
    SegmentedPicker* flow_;
    SegmentedPicker* columns_;
    SegmentedPicker* margins_;
    SettingSlider* measure_;
    QLabel* measureText_;
    QComboBox* pageTurns_;
    QCheckBox* edgeClicks_;
    QCheckBox* hidesToolbar_;
};

}  // namespace tomery::app
