#pragma once
// What a library window shows of the book open in its reader: the table of contents in place of the sidebar, the
// reading surface over the book list, and the reader's title and appearance button on the toolbar. The window asks
// for new views each time a session opens and deletes them when it closes. GUI thread only.
#include "Tomery/ReaderSession/ReaderSession.hpp"

#include "Platform/PreferenceStore.hpp"

#include <QString>

#include <functional>
#include <memory>

class QWidget;

namespace tomery::app {

class ReaderViews {
public:
    using Session = std::shared_ptr<ReaderSession>;

    // `openSettings` opens the settings window (the appearance popup's "More Options…").
    ReaderViews(platform::PreferenceStore& preferences, std::function<void()> openSettings);
    virtual ~ReaderViews() = default;

    virtual QWidget* makeContents(const Session& session, QWidget* parent);
    virtual QWidget* makeReader(const Session& session, QWidget* parent);
    // The reader's title on the toolbar; a double click runs `onDoubleClick`.
    virtual QWidget* makeTitle(const Session& session, std::function<void()> onDoubleClick, QWidget* parent);
    virtual QWidget* makeAppearanceButton(const Session& session, QWidget* parent);

private:
    platform::PreferenceStore& preferences_;
    std::function<void()> openSettings_;
};

}  // namespace tomery::app
