#pragma once
// The reader's font picker and what goes with it. `FacePicker` lists the built-in faces, the stored face when it is
// a family of its own, a divider and "Other…", which opens `FamilyPanel` instead of being stored. `FamilyPanel` is
// the one family chooser of the process: a non-modal list of the installed families whose selected row is handed
// to the function of the picker that opened it last, at once; closing it without a choice hands nothing.
// `snapped` rounds a slider's value to a step before it is stored. GUI thread only.
#include "Tomery/Common/LibrarySettingsModel.hpp"

#include <QComboBox>
#include <QDialog>

#include <functional>
#include <string>

class QListWidget;

namespace tomery::app {

// value × factor rounded half away from zero, ÷ factor: with factor 20, multiples of 0.05.
double snapped(double value, double factor);
Binding<double> snapped(Binding<double> binding, double factor);

class FamilyPanel : public QDialog {
    Q_OBJECT
public:
    static FamilyPanel& shared();

    // Hands every family chosen from now on to `chosen` (replacing the last one) and shows the panel.
    void open(std::function<void(const std::string&)> chosen);
    QListWidget* families() const { return families_; }
    // The installed families as the panel lists them: by family name, without Qt's foundry suffix, once each.
    static QStringList familyNames(const QStringList& listed);

private:
    explicit FamilyPanel(QWidget* parent = nullptr);

    QListWidget* families_;
    std::function<void(const std::string&)> chosen_ = [](const std::string&) {};
};

class FacePicker : public QComboBox {
    Q_OBJECT
public:
    static constexpr const char* other = "other\u2026";

    explicit FacePicker(Binding<std::string> face, QWidget* parent = nullptr);

    // Lists the items again for the stored face and selects it.
    void refresh();
    // The face ids of the items in order; a divider is the empty text.
    std::vector<std::string> itemIDs() const;

private:
    void choose(int index);

    Binding<std::string> face_;
};

}  // namespace tomery::app
