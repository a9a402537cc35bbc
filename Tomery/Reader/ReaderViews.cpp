/*
 * Builds the four reader widgets for a session and hands each one its parent. The preferences are
 * held by reference and passed on to the reader and the appearance button, so they must outlive
 * this object and those widgets.
 */
#include "ReaderViews.hpp"

#include "ReaderAppearanceButton.hpp"
#include "ReaderContents.hpp"
#include "ReaderView.hpp"

namespace tomery::app {

ReaderViews::ReaderViews(platform::PreferenceStore& preferences, std::function<void()> openSettings)
    : preferences_(preferences), openSettings_(std::move(openSettings)) {}

QWidget* ReaderViews::makeContents(const Session& session, QWidget* parent) {
    return new ReaderContents(session, parent);
}

QWidget* ReaderViews::makeReader(const Session& session, QWidget* parent) {
    // The empty opener makes ReaderView use its own default one.
    return new ReaderView(session, preferences_, {}, parent);
}

QWidget* ReaderViews::makeTitle(const Session& session, std::function<void()> onDoubleClick, QWidget* parent) {
    return new ReaderTitle(session, std::move(onDoubleClick), parent);
}

QWidget* ReaderViews::makeAppearanceButton(const Session&, QWidget* parent) {
    return new ReaderAppearanceButton(preferences_, openSettings_, parent);
}

}  // namespace tomery::app
