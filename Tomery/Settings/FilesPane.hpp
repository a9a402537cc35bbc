#pragma once
// The Files pane: where the library folder lies, how books are named and laid out in it (staged until Move Books)
// and whether book files follow catalog changes. Everything shown comes from its model's rows; every change is
// written through the model. A folder the location setting refuses (not absolute, the root, inside the data folder)
// is staged nowhere: the pane says why under the location. GUI thread only.
#include "Tomery/Common/LibrarySettingsModel.hpp"
#include "Tomery/Common/SettingControls.hpp"
#include "Tomery/Common/SettingsForm.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QPointer>
#include <QPushButton>

#include <optional>
#include <string>



namespace tomery::app {

class FilesPane : public SettingsForm {
    Q_OBJECT
public:
    explicit FilesPane(SettingsContext context, QWidget* parent = nullptr);
    ~FilesPane() override;

    LibrarySettingsModel& library() { return *library_; }

    // "Choose…": a folder dialog that doesn't block the window; a chosen folder is staged as the location.
    void chooseLocation();
    QFileDialog* locationDialog() const { return dialog_; }
    // Stages the folder as the location, or says why the location setting refuses it.
    void chooseFolder(const QString& path);
    // Why a folder can't be the library's, or none when it can.
    static std::optional<QString> locationRefusal(const std::string& path);

    // "Use {author} … Example: …" for the staged pattern, letters and limit.
    QString footerText() const;
    static std::string example(const std::string& pattern, bool plainLetters, std::int64_t limit);

    QLabel* location() const { return location_; }
    QLabel* refusal() const { return refusal_; }
    QComboBox* structure() const { return structure_; }
    SettingTextField* pattern() const { return pattern_; }
    QPushButton* moveBooks() const { return moveBooks_; }
    QCheckBox* plainLetters() const { return plainLetters_; }
    QComboBox* limit() const { return limit_; }
    QCheckBox* keepUpdated() const { return keepUpdated_; }
    QCheckBox* writeCovers() const { return writeCovers_; }
    SettingsSection* librarySection() const { return librarySection_; }

private:
    void refresh();

    LibrarySettingsModel* library_;
    Binding<std::string> locationBinding_, patternBinding_;
    Binding<bool> lettersBinding_, keepBinding_, coversBinding_;
    Binding<std::int64_t> limitBinding_;
    SettingsSection* librarySection_;
    QLabel* location_;
    QLabel* refusal_;
    QComboBox* structure_;
    SettingTextField* pattern_;
    QPushButton* moveBooks_;
    QWidget* moveRow_;
    QCheckBox* plainLetters_;
    QComboBox* limit_;
    QCheckBox* keepUpdated_;
    QCheckBox* writeCovers_;
    QPointer<QFileDialog> dialog_;
};

}  // namespace tomery::app
