// The library settings model over a real catalog: reads from the delivered rows with defaults, writes off the GUI
// thread in call order, refused values stored as defaults, staging, no writes without an engine, failed writes
// logged; and the text field and slider that hide the delay of a write.
#include "SettingsTestSupport.hpp"

#include "Tomery/Common/LibrarySettingsModel.hpp"
#include "Tomery/Common/SettingControls.hpp"

#include "Catalog/Settings/SettingKeys.hpp"

#include <QLineEdit>
#include <QLoggingCategory>
#include <QVBoxLayout>
#include <QTest>

#include <mutex>

using namespace tomery::app;
using tomery::catalog::SettingKeys;

namespace {

std::mutex logged;
std::vector<std::string> messages;

void capture(QtMsgType, const QMessageLogContext& where, const QString& message) {
    std::lock_guard lock(logged);
    messages.push_back(std::string(where.category ? where.category : "") + ": " + message.toStdString());
}

}  // namespace

class LibrarySettingsModelTest : public apptest::SettingsTest {};

TEST_F(LibrarySettingsModelTest, ReadsDeliveredRowsWithDefaultsAndWritesWhatTheKeyAccepts) {
    LibrarySettingsModel model(context());
    auto limit = model.intBinding(SettingKeys::fileNameLimit());
    auto daily = model.boolBinding(SettingKeys::backupDaily());
    EXPECT_EQ(limit.get(), 0);
    EXPECT_TRUE(daily.get());

    daily.set(false);
    ASSERT_TRUE(waitForStored("backupDaily", "0"));
    ASSERT_TRUE(apptest::waitUntil([&] { return !daily.get(); })) << "the delivered row is read";

    // A refused value is stored as the default; a refused stored text reads as the default.
    limit.set(80);
    ASSERT_TRUE(waitForStored("fileNameLimit", "0"));
    seed({"UPDATE settings SET value = '80' WHERE key = 'fileNameLimit'"});
    ASSERT_TRUE(apptest::waitUntil([&] {
        for (const auto& row : model.rows())
            if (row.key == "fileNameLimit") return row.value == "80";
        return false;
    }));
    EXPECT_EQ(limit.get(), 0);

    // Quick sets of one key: the last one wins, as the writes keep their order.
    for (std::int64_t value : {64, 100, 150, 64, 100}) limit.set(value);
    ASSERT_TRUE(waitForStored("fileNameLimit", "100"));
}

TEST_F(LibrarySettingsModelTest, StagingWaitsUnderPendingAndTheAppliedValueWithdrawsIt) {
    LibrarySettingsModel model(context());
    auto staged = model.stagedIntBinding(SettingKeys::fileNameLimit());
    auto plain = model.intBinding(SettingKeys::fileNameLimit());

    staged.set(64);
    ASSERT_TRUE(waitForStored("fileNameLimit.pending", "64"));
    ASSERT_TRUE(apptest::waitUntil([&] { return staged.get() == 64; }));
    EXPECT_EQ(plain.get(), 0) << "the plain get keeps the applied value";
    EXPECT_TRUE(model.snapshot().hasPendingChanges());

    staged.set(0);  // the value in effect
    ASSERT_TRUE(waitForStored("fileNameLimit.pending", std::nullopt));
    ASSERT_TRUE(apptest::waitUntil([&] { return !model.snapshot().hasPendingChanges(); }));

    staged.set(63);  // refused: the default, which applies, withdraws nothing new
    staged.set(150);
    ASSERT_TRUE(waitForStored("fileNameLimit.pending", "150"));
    staged.set(77);
    ASSERT_TRUE(waitForStored("fileNameLimit.pending", std::nullopt));
}

TEST_F(LibrarySettingsModelTest, WithoutAnEngineNothingIsWrittenAndGetsGiveDefaults) {
    LibrarySettingsModel model(context(false));
    model.boolBinding(SettingKeys::backupDaily()).set(false);
    model.stagedIntBinding(SettingKeys::fileNameLimit()).set(64);
    model.moveBooks();
    EXPECT_TRUE(model.boolBinding(SettingKeys::backupDaily()).get());
    // Whatever was asked for would have been queued by now.
    std::atomic<bool> drained{false};
    writes->post([&] { drained = true; });
    ASSERT_TRUE(apptest::waitUntil([&] { return drained.load(); }));
    EXPECT_EQ(stored("backupDaily"), std::nullopt);
    EXPECT_EQ(stored("fileNameLimit.pending"), std::nullopt);
}

TEST_F(LibrarySettingsModelTest, AFailedWriteIsLoggedUnderSettings) {
    seed({"CREATE TRIGGER refuseSettings BEFORE INSERT ON settings BEGIN SELECT RAISE(ABORT, 'no writes'); END"});
    LibrarySettingsModel model(context());
    messages.clear();
    const auto previous = qInstallMessageHandler(capture);
    model.boolBinding(SettingKeys::writeCovers()).set(false);
    const bool seen = apptest::waitUntil([] {
        std::lock_guard lock(logged);
        return !messages.empty();
    });
    qInstallMessageHandler(previous);
    ASSERT_TRUE(seen);
    std::lock_guard lock(logged);
    EXPECT_EQ(messages.front().rfind("org.quennet.tomery.settings: ", 0), 0u) << messages.front();
    EXPECT_NE(messages.front().find("writeCovers"), std::string::npos) << messages.front();
    EXPECT_EQ(stored("writeCovers"), std::nullopt);
}

TEST_F(LibrarySettingsModelTest, AFocusedTextFieldKeepsItsTypedTextUntilFocusLeaves) {
    LibrarySettingsModel model(context());
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* field = new SettingTextField("Pattern", model.stagedStringBinding(SettingKeys::folderStructure()), &window);
    auto* other = new QLineEdit(&window);
    layout->addWidget(field);
    layout->addWidget(other);
    QObject::connect(&model, &LibrarySettingsModel::changed, field, &SettingTextField::refresh);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    EXPECT_EQ(field->text(), "{author}/{series}/{index} - {title}");

    field->setFocus();
    field->selectAll();
    QTest::keyClicks(field, "   ");  // refused: staged as the default, which withdraws the change
    EXPECT_EQ(field->text(), "   ");
    // A change of the same setting elsewhere doesn't reach the field being edited.
    model.stagedStringBinding(SettingKeys::folderStructure()).set("{title}");
    ASSERT_TRUE(waitForStored("folderStructure.pending", "{title}"));
    ASSERT_TRUE(apptest::waitUntil([&] { return model.snapshot().hasPendingChanges(); }));
    EXPECT_EQ(field->text(), "   ");
    other->setFocus();
    ASSERT_TRUE(apptest::waitUntil([&] { return field->text() == "{title}"; })) << field->text().toStdString();
    EXPECT_FALSE(field->typed());
}

TEST_F(LibrarySettingsModelTest, ASliderWritesEveryStepOfADragAndShowsTheStoredValueAfter) {
    LibrarySettingsModel model(context());
    SettingSlider slider(model.doubleBinding(SettingKeys::fixThreshold()), 50, 100, 5);
    QObject::connect(&model, &LibrarySettingsModel::changed, &slider, &SettingSlider::refresh);
    slider.show();
    EXPECT_EQ(slider.shownValue(), 80);
    slider.setSliderDown(true);
    slider.setValue(slider.value() + 1);
    EXPECT_EQ(slider.dragged(), 85);
    ASSERT_TRUE(waitForStored("fixThreshold", "85.0"));
    slider.setValue(slider.value() + 2);
    ASSERT_TRUE(waitForStored("fixThreshold", "95.0"));
    slider.setSliderDown(false);
    EXPECT_FALSE(slider.dragged());
    ASSERT_TRUE(apptest::waitUntil([&] { return slider.shownValue() == 95; }));
}
