#pragma once
// What a library window shows when the catalog can't be opened: a warning sign, "Tomery can't open its catalog"
// and the error's description, centred, at least 500×300.
#include <QWidget>

namespace tomery::app {

class CatalogErrorView : public QWidget {
    Q_OBJECT
public:
    static constexpr const char* title = "Tomery can't open its catalog";

    CatalogErrorView(const QString& description, QWidget* parent = nullptr);
};

}  // namespace tomery::app
