/*
 * Shows one book's devices as rows and offers buttons to copy or send it. An observation of the
 * book's device rows fills `devices_`, and `rebuild` makes fresh row widgets from that list when
 * it differs or when the connected devices change. `rows` and `dontCopyButton` keep no record of
 * their own but read the widgets back by object name. Taking the book off a device's queue runs on
 * the workers and reports on the GUI thread, where the shared `alive_` flag tells whether the
 * section still exists.
 */
#include "BookDevicesSection.hpp"

#include "InspectorHeading.hpp"
#include "Tomery/Common/InspectorWidgets.hpp"

#include "Tomery/Books/BookFlows.hpp"
#include "Tomery/Common/ConnectedDevices.hpp"
#include "Tomery/Devices/DeviceMonitor.hpp"
#include "Tomery/Common/WalkTargets.hpp"

#include "Catalog/Observation/BookRelatedRows.hpp"
#include "Metadata/RelativeDates.hpp"

#include <QHBoxLayout>
#include <QUuid>
#include <QVBoxLayout>

namespace tomery::app {

using catalog::BookDevice;
using inspector::qs;

namespace {

QLabel* small(const QString& text, QWidget* parent) {
    auto* label = inspector::plainLabel(text, parent);
    inspector::setCaption(label);
    inspector::setSecondary(label);
    return label;
}

QPushButton* smallButton(const QString& title, QWidget* parent) {
    auto* button = new QPushButton(inspector::buttonTitle(title), parent);
    button->setAutoDefault(false);
    inspector::setCaption(button);
    return button;
}

}  // namespace

QString BookDevicesSection::detailLine(const BookDevice& device) {
    if (device.waiting) {
        // A missing name is tested first, so `personIsSelf` counts only when a name is set. The
        // name "Reader" gives "Reader’s · waiting to copy", or "Yours · waiting to copy" when it
        // is the user's own.
        const QString owner = !device.personName  ? QStringLiteral("No owner yet")
                              : device.personIsSelf ? QStringLiteral("Yours")
                                                    : qs(*device.personName) + "’s";
        return owner + " · waiting to copy";
    }
    return "On it at last connection, " + qs(metadata::text::shortRelativeDate(device.lastSeenAt));
}

BookDevicesSection::BookDevicesSection(std::int64_t id, PeopleSectionsEnvironment environment, QWidget* parent)
    : QWidget(parent), id_(id), environment_(std::move(environment)) {
    setObjectName("bookDevicesSection");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    column->addWidget(new InspectorHeading("Devices", this));
    // The rows have a widget of their own, so `rebuild` can empty or hide them without touching
    // the heading, the notice or the buttons.
    rows_ = new QWidget(this);
    rowColumn_ = new QVBoxLayout(rows_);
    rowColumn_->setContentsMargins(0, 0, 0, 0);
    rowColumn_->setSpacing(6);
    column->addWidget(rows_);
    // The line is optional twice over: the factory may be unset, and it may return none for this
    // book.
    if (environment_.makeKindleEmailLine)
        if (auto* line = environment_.makeKindleEmailLine(id_, this)) column->addWidget(line);
    noDevice_ = small(noDeviceText, this);
    noDevice_->setObjectName("noDevice");
    column->addWidget(noDevice_);
    auto* buttons = new QHBoxLayout;
    copy_ = smallButton("Copy to Device…", this);
    WalkTargets::label(copy_, "inspector: Copy to Device…");
    copy_->setAccessibleName("Copy to Device…");
    connect(copy_, &QPushButton::clicked, this, &BookDevicesSection::copyToDevice);
    buttons->addWidget(copy_);
    send_ = smallButton("Send to Kindle", this);
    WalkTargets::label(send_, "inspector: Send to Kindle");
    send_->setAccessibleName("Send to Kindle");
    connect(send_, &QPushButton::clicked, this, &BookDevicesSection::sendToKindle);
    buttons->addWidget(send_);
    buttons->addStretch(1);
    column->addLayout(buttons);
    error_ = inspector::errorLabel(this);
    column->addWidget(error_);

    if (auto* monitor = environment_.monitor.data())
        connect(monitor, &DeviceMonitor::rememberedChanged, this, &BookDevicesSection::updateRemembered);
    if (auto* connected = environment_.connected.data())
        connect(connected, &ConnectedDevices::changed, this, &BookDevicesSection::rebuild);
    // The first state is drawn from an empty list. `follow` comes last because its handler calls
    // `rebuild`, which needs the row layout in place.
    updateRemembered();
    rebuild();
    follow();
}

BookDevicesSection::~BookDevicesSection() {
    *alive_ = false;
    devicesHandle_ = {};
}

void BookDevicesSection::follow() {
    auto& queries = environment_.queries;
    if (!queries) return;
    using Devices = catalog::BookRelatedRows<BookDevice>;
    auto onDevices = [this](const ViewQueries::Result<Devices>& result) {
        // A failed read keeps the rows on show. An equal list stops here too, so the widgets stay
        // and `devicesChanged` is not emitted.
        if (!result || **result == devices_) return;
        devices_ = **result;
        rebuild();
        emit devicesChanged();
    };
    // One handler serves both callbacks; its equality check also absorbs a list delivered twice.
    devicesHandle_ = queries->follow(queries->key(Devices(id_), queries->scheduler()),
                                     std::function<void(const ViewQueries::Result<Devices>&)>(onDevices),
                                     std::function<void(const ViewQueries::Result<Devices>&)>(onDevices));
}

void BookDevicesSection::updateRemembered() {
    // Without a monitor the count is 0, which shows the notice and hides the copy button. The two
    // conditions are opposites, so exactly one of them is set visible.
    const int remembered = environment_.monitor ? environment_.monitor->remembered() : 0;
    noDevice_->setVisible(remembered == 0);
    copy_->setVisible(remembered > 0);
}

void BookDevicesSection::rebuild() {
    // `takeAt` hands over the layout item but not its widget, so both are disposed of here. The
    // widget is hidden at once because `deleteLater` waits for the event loop, and the old row
    // would otherwise stay on screen beside the new ones. The delay also keeps a button alive
    // while its own signal is being handled.
    while (auto* item = rowColumn_->takeAt(0)) {
        if (auto* widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
    for (const auto& device : devices_) {
        auto* row = new QWidget(rows_);
        row->setObjectName("deviceRow");
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(1);
        auto* name = inspector::plainLabel(qs(device.name), row);
        name->setObjectName("deviceName");
        inspector::setCaption(name);
        texts->addWidget(name);
        auto* detail = small(detailLine(device), row);
        detail->setObjectName("deviceDetail");
        inspector::limitLines(detail, 2);
        texts->addWidget(detail);
        line->addLayout(texts, 1);
        if (device.waiting) {
            auto* dontCopy = smallButton("Don’t Copy", row);
            dontCopy->setObjectName("dontCopy");
            // The id is stored on the button so that `dontCopyButton` can find it. The click
            // handler captures its own copy, since `device` refers into a list that the next
            // result replaces.
            dontCopy->setProperty("deviceID", QVariant::fromValue<qlonglong>(device.id));
            WalkTargets::label(dontCopy, "Don’t Copy to " + qs(device.name));
            connect(dontCopy, &QPushButton::clicked, this, [this, id = device.id] { unqueue(id); });
            line->addWidget(dontCopy, 0, Qt::AlignTop);
        } else {
            // With no source of connected devices the row reads "Away".
            const bool connected = environment_.connected && environment_.connected->contains(device.id);
            auto* state = small(connected ? "Connected" : "Away", row);
            state->setObjectName("deviceState");
            state->setWordWrap(false);
            line->addWidget(state, 0, Qt::AlignTop);
        }
        rowColumn_->addWidget(row);
    }
    rows_->setVisible(!devices_.empty());
}

std::vector<BookDevicesSection::RowTexts> BookDevicesSection::rows() const {
    std::vector<RowTexts> out;
    for (int i = 0; i < rowColumn_->count(); ++i) {
        auto* row = rowColumn_->itemAt(i)->widget();
        if (!row) continue;
        RowTexts texts;
        texts.name = row->findChild<QLabel*>("deviceName")->text();
        texts.detail = row->findChild<QLabel*>("deviceDetail")->text();
        // `rebuild` gives a row either a "dontCopy" button or a "deviceState" label, so when the
        // button is missing the label is there to read.
        if (auto* button = row->findChild<QPushButton*>("dontCopy")) texts.trailing = button->text();
        else texts.trailing = row->findChild<QLabel*>("deviceState")->text();
        out.push_back(texts);
    }
    return out;
}

QPushButton* BookDevicesSection::dontCopyButton(std::int64_t deviceID) const {
    for (int i = 0; i < rowColumn_->count(); ++i)
        if (auto* row = rowColumn_->itemAt(i)->widget())
            if (auto* button = row->findChild<QPushButton*>("dontCopy");
                button && button->property("deviceID").toLongLong() == deviceID)
                return button;
    return nullptr;
}

void BookDevicesSection::unqueue(std::int64_t deviceID) {
    const auto* engine = environment_.engine;
    if (!engine || !environment_.workers || !environment_.gui) return;
    // The worker uses only what it captured and merely carries `self` along. `self` is
    // dereferenced on the GUI thread after the `alive` check; the destructor runs on that thread
    // as well, so the section cannot go between the check and the use.
    environment_.workers->post(
        [devices = engine->devices(), gui = environment_.gui, alive = alive_, self = this, book = id_, deviceID] {
            auto done = devices->unqueueBook({book}, deviceID);
            std::optional<std::string> error;
            if (!done) error = done.error().description();
            gui->post([alive, self, error] {
                if (!*alive) return;
                if (error) {
                    self->error_->setText(qs(*error));
                    self->error_->show();
                } else {
                    self->error_->hide();
                }
                // Emitted after success and failure alike. The row itself is not removed here: it
                // changes when the observation delivers a new list.
                emit self->unqueueEnded();
            });
        });
}

void BookDevicesSection::copyToDevice() {
    // A new id per call keeps two requests for the same book distinct.
    if (environment_.flows) environment_.flows->setCopying(CopySelection{QUuid::createUuid(), {id_}});
}

void BookDevicesSection::sendToKindle() {
    if (!environment_.engine || !environment_.commands) return;
    environment_.commands->run(BookCommands::Command::sendToKindle, {id_});
}

}  // namespace tomery::app
