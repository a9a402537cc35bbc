/*
 * Turns the shared copy request into one sheet on screen. A changed request and a newly attached
 * window both lead to `present`, which goes on when there is a request, a window to show it on and
 * no sheet already showing that request. Request ids tie a closing sheet, and a device remembered
 * for reopening, to the right request.
 */
#include "CopySheetPresenter.hpp"

#include "RememberedDevices.hpp"

#include "Tomery/Common/FrontmostLibrary.hpp"

namespace tomery::app {

CopySheetPresenter::CopySheetPresenter(Setup setup, QObject* parent) : QObject(parent), setup_(std::move(setup)) {
    if (setup_.flows) connect(setup_.flows, &BookFlows::copyingChanged, this, &CopySheetPresenter::present);
}

void CopySheetPresenter::attach(QWidget& window) {
    new RememberedDevices(libraryQueries(&window), setup_.monitor, &window);
    if (!sheet_ && setup_.flows && setup_.flows->copying()) present();
}

void CopySheetPresenter::present() {
    auto* flows = setup_.flows;
    if (!flows || !flows->copying()) return;
    const auto request = *flows->copying();
    if (sheet_ && sheet_->selection() == request) return;
    auto* window = frontmostLibraryWindow();
    if (!window) return;
    if (sheet_) {
        // Disconnected before closing, so the replaced sheet's `finished` no longer reaches this
        // object.
        sheet_->disconnect(this);
        sheet_->close();
    }
    std::optional<std::int64_t> picked;
    // The remembered device applies to its own request id, and is dropped either way.
    if (reopened_ && reopened_->first == request.id) picked = reopened_->second;
    reopened_.reset();

    CopyToDeviceSheet::Setup setup;
    setup.engine = setup_.engine;
    setup.queries = libraryQueries(window);
    setup.monitor = setup_.monitor;
    setup.workers = setup_.workers;
    setup.gui = setup_.gui;
    setup.lastSeen = setup_.lastSeen;
    setup.failed = setup_.notify;
    setup.reopen = [self = QPointer(this)](std::vector<std::int64_t> books, std::int64_t device) {
        if (!self || !self->setup_.flows) return;
        const CopySelection again{QUuid::createUuid(), std::move(books)};
        // Stored before `setCopying`, because `present` looks it up when the new request arrives.
        self->reopened_ = {again.id, device};
        self->setup_.flows->setCopying(again);
    };
    auto* sheet = new CopyToDeviceSheet(request, std::move(setup), window, picked);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet_ = sheet;
    connect(sheet, &QDialog::finished, this, [this, id = request.id] {
        if (setup_.flows && setup_.flows->copying() && setup_.flows->copying()->id == id)
            setup_.flows->setCopying(std::nullopt);
    });
    sheet->open();
    emit sheetShown(sheet);
}

}  // namespace tomery::app
