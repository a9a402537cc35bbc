#pragma once
// The Browsing pane: how a new library window starts (layout and sort), how the cover grid draws covers, which
// columns the ledger shows and how it writes dates; last, the desktop search section. Every choice is a UI
// preference, written at once; open library windows follow the same preferences. GUI thread only.
#include "Tomery/Common/SettingControls.hpp"
#include "Tomery/Common/SettingsForm.hpp"
#include "Tomery/Common/SettingsContext.hpp"

#include "Tomery/BookTable/LedgerColumns.hpp"

#include <QCheckBox>
#include <QComboBox>

#include <array>
#include <map>
#include <string>
#include <vector>

namespace tomery::app {

class BrowsingPane : public SettingsForm {
    Q_OBJECT
public:
    explicit BrowsingPane(SettingsContext context, QWidget* parent = nullptr);

    // The ten columns in rows of three.
    static const std::vector<std::vector<LedgerColumn>>& columnRows();
    // The example that labels each date style, worked out the first time and kept for the run.
    static const std::array<std::string, 3>& dateExamples();
    // The column's title in the ledger's header.
    static QString columnTitle(LedgerColumn column);

    QComboBox* openIn() const { return openIn_; }
    QComboBox* sortBy() const { return sortBy_; }
    SettingSlider* coverSize() const { return coverSize_; }
    QCheckBox* captions() const { return captions_; }
    QCheckBox* badges() const { return badges_; }
    QCheckBox* column(LedgerColumn column) const { return columns_.at(column); }
    QComboBox* dates() const { return dates_; }

private:
    void refresh();
    LedgerColumns storedColumns() const;
    void setColumnShown(LedgerColumn column, bool shown);

    SettingsContext context_;
    QComboBox* openIn_;
    QComboBox* sortBy_;
    SettingSlider* coverSize_;
    QCheckBox* captions_;
    QCheckBox* badges_;
    std::map<LedgerColumn, QCheckBox*> columns_;
    QComboBox* dates_;
};

}  // namespace tomery::app
