#include "Tomery/Common/LibrarySettingsModel.hpp"

#include "Catalog/Observation/FixedSQLRequest.hpp"
#include "LibraryFS/Files/LibraryFiles.hpp"

#include <QLoggingCategory>
#include <QPointer>

Q_LOGGING_CATEGORY(settingsLog, "org.quennet.tomery.settings")

namespace tomery::app {

LibrarySettingsModel::LibrarySettingsModel(SettingsContext context, QObject* parent)
    : QObject(parent), context_(std::move(context)) {
    if (!context_.queries) return;
    using Request = catalog::FixedSQLRequest<catalog::Setting>;
    auto onValue = [this](const ViewQueries::Result<Request>& result) {
        if (result) deliver(**result);
    };
    observation_ = context_.queries->follow(
        context_.queries->key(Request(catalog::Setting::selection()), context_.queries->scheduler()),
        std::function<void(const ViewQueries::Result<Request>&)>(onValue),
        std::function<void(const ViewQueries::Result<Request>&)>(onValue));
}

void LibrarySettingsModel::deliver(std::vector<catalog::Setting> rows) {
    if (rows == rows_) return;
    rows_ = std::move(rows);
    emit changed();
}

void LibrarySettingsModel::post(std::string name,
                                std::function<catalog::SettingWrite(const catalog::SettingsStore&)> write) {
    auto store = context_.engine->settings();
    auto run = [store, name = std::move(name), write = std::move(write)] {
        const auto ended = write(*store).wait();
        if (!ended)
            qCWarning(settingsLog, "The setting \"%s\" was not stored: %s", name.c_str(),
                      ended.error().description().c_str());
    };
    if (context_.settingsWrites) context_.settingsWrites->post(std::move(run));
    else run();
}

bool LibrarySettingsModel::moveWaiting() const {
    return context_.engine && context_.engine->files() && context_.engine->files()->moveWaiting();
}

void LibrarySettingsModel::moveBooks() {
    if (!context_.engine) return;
    auto files = context_.engine->files();
    // A move's end may change no setting (a waiting move finished, or the plan removed after the new settings were
    // delivered), so no delivery tells of it: views read moveWaiting again here.
    auto moved = [files, gui = context_.gui, self = QPointer(this)] {
        files->moveBooks();
        if (gui)
            gui->post([self] {
                if (self) emit self->changed();
            });
    };
    auto move = [moved, workers = context_.workers] {
        if (workers) workers->post(moved);
        else moved();
    };
    // Behind the writes already asked for, so that a change staged just before is among those applied; the move
    // itself runs on the workers and holds no write behind it.
    if (context_.settingsWrites) context_.settingsWrites->post(std::move(move));
    else move();
}

}  // namespace tomery::app
