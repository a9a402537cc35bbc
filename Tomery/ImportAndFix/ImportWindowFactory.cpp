/*
 * Makes the import and fix windows and ties the two sheets to the book flows. Both sheets get
 * their context from sheetContext, which hands out the same write queue every time, so settings
 * written from different sheets keep one order. The windows take just the view queries from that
 * context. Once attached, a change in the flows opens a sheet, and the sheet's finished signal
 * empties the flows' field again.
 */
#include "ImportWindowFactory.hpp"

#include "CalibreImportSheet.hpp"
#include "FixMetadataSheet.hpp"

#include "Tomery/AIFixes/AIFixesWindow.hpp"
#include "Tomery/ImportHistory/ImportHistoryWindow.hpp"

namespace tomery::app {

ImportWindowFactory::ImportWindowFactory(Parts parts) : parts_(std::move(parts)) {
    if (parts_.workers) writes_ = std::make_shared<catalog::SerialExecutor>(parts_.workers);
}

// The posted task does nothing but hold the queue: being last in a serial queue, it keeps the
// queue alive until the writes posted before it have run.
ImportWindowFactory::~ImportWindowFactory() {
    if (writes_) writes_->post([keep = writes_] {});
}

SettingsContext ImportWindowFactory::sheetContext() const {
    SettingsContext context;
    context.engine = parts_.engine;
    context.workers = parts_.workers;
    context.gui = parts_.gui;
    context.settingsWrites = writes_;
    context.openWindow = parts_.openWindow;
    // The queries need all four parts; if one is missing they stay empty, and the import history
    // then opens without following its runs.
    if (parts_.engine && parts_.workers && parts_.gui && parts_.clock)
        context.queries = ViewQueries::make(
            {parts_.engine->database(), parts_.engine->books()->edits(), parts_.workers, parts_.gui, parts_.clock});
    return context;
}

QWidget* ImportWindowFactory::makeAIFixes(QWidget* parent) const {
    AIFixesWindow::Setup setup;
    setup.engine = parts_.engine;
    setup.queries = sheetContext().queries;
    setup.detail = {parts_.engine, parts_.workers, parts_.gui};
    return new AIFixesWindow(std::move(setup), parent);
}

QWidget* ImportWindowFactory::makeImportHistory(QWidget* parent) const {
    ImportRunDetail::Setup setup;
    setup.engine = parts_.engine;
    setup.queries = sheetContext().queries;
    setup.workers = parts_.workers;
    setup.gui = parts_.gui;
    setup.reveal = [viewer = parts_.viewer](std::vector<std::filesystem::path> files) {
        if (viewer) viewer->reveal(files);
    };
    return new ImportHistoryWindow(std::move(setup), parent);
}

void ImportWindowFactory::attach(BookFlows& flows, std::function<QWidget*()> host) {
    // The connection ends with the flows but captures this factory by pointer, so the factory must
    // live as long as the flows can signal.
    QObject::connect(&flows, &BookFlows::fixingChanged, &flows, [this, &flows, host] {
        // An emptied field has nothing to present.
        if (!flows.fixing()) return;
        FixMetadataSheet::Setup setup{*flows.fixing(), sheetContext(),
                                      [open = parts_.openWindow] { open(Scene::aiFixes); }};
        auto* sheet = new FixMetadataSheet(std::move(setup), host());
        sheet->setAttribute(Qt::WA_DeleteOnClose);
        // The id is remembered so that closing this sheet clears its own request, not a newer one
        // set in the meantime.
        const QUuid request = flows.fixing()->id;
        QObject::connect(sheet, &QDialog::finished, &flows, [&flows, request] {
            if (flows.fixing() && flows.fixing()->id == request) flows.setFixing(std::nullopt);
        });
        sheet->open();
    });
    flows.presentCalibreImport = [this, &flows, host](const libraryfs::CalibreLibrary::Summary& summary) {
        auto* sheet = new CalibreImportSheet(summary, sheetContext(), host());
        sheet->setAttribute(Qt::WA_DeleteOnClose);
        // finished comes after both accept and reject, so the summary is cleared either way.
        QObject::connect(sheet, &QDialog::finished, &flows, [&flows] { flows.setCalibreSummary(std::nullopt); });
        sheet->open();
    };
}

}  // namespace tomery::app
