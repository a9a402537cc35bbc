// The Devices pane over a real catalog: the device list, the connection and file settings, the Send to Kindle
// section (the address field, the Send-from menu, the mail accounts dialog with its keyring), the way the Send to
// Kindle command asks for an address, and the walk labels of the device views.
#include "SettingsTestSupport.hpp"
#include "TestSupport.hpp"

#include "Tomery/Common/Beeper.hpp"
#include "Tomery/Devices/DevicePage.hpp"
#include "Tomery/Devices/DevicesPane.hpp"
#include "Tomery/Devices/KindleEmailLine.hpp"
#include "Tomery/Devices/RetrySendButton.hpp"
#include "Tomery/Books/LibraryBookCommands.hpp"
#include "Tomery/Common/WalkTargetQueries.hpp"

#include "Metadata/RelativeDates.hpp"
#include "Catalog/Threads/ManualExecutor.hpp"
#include "SendToKindle/KindleEmailSender.hpp"
#include "SendToKindle/MemoryMailPasswords.hpp"
#include "SendToKindle/SmtpMailer.hpp"

#include <QApplication>
#include <QClipboard>
#include <QSignalSpy>
#include <QTest>

#include <fstream>
#include <iterator>

using namespace tomery::app;
using tomery::sendtokindle::MailAccount;
using tomery::sendtokindle::MailAccountsFile;
using tomery::sendtokindle::MailPasswords;

namespace {

// A keyring that refuses every write.
class RefusingPasswords final : public MailPasswords {
public:
    // Reading succeeds with no password stored, so a save against this keyring gets past every
    // lookup and fails at the write.
    std::expected<std::optional<std::string>, std::string> password(const std::string&) override {
        return std::optional<std::string>{};
    }
    // The dialog test compares its problem label with this exact sentence, so the two strings have
    // to change together.
    std::expected<void, std::string> setPassword(const std::string&, const std::string&) override {
        return std::unexpected(std::string("The keyring couldn’t be used: locked"));
    }
    // Removing succeeds, which leaves setPassword as the one source of keyring errors in a test
    // that uses this class.
    std::expected<void, std::string> removePassword(const std::string&) override { return {}; }
};

QStringList menuText(const QMenu& menu) {
    QStringList items;
    for (auto* action : menu.actions()) {
        if (action->isSeparator()) items << "—";
        else items << action->text() + (action->isChecked() ? " ✓" : "");
    }
    return items;
}

}  // namespace

// Fixture for the pane over a reopened engine. A test first seeds rows and sets the held executors
// or connected IDs, then calls open(), which hands them to the pane. Views must go through
// destroyViews() before a second open() in the same test.
class DevicesPaneTest : public apptest::SettingsTest {
protected:
    void SetUp() override {
        SettingsTest::SetUp();
        // The mailer lists the accounts file the dialog writes.
        tomery::libraryfs::Engine::Setup setup;
        // The mailer gets the same accounts path and the same keyring object that open() passes to
        // the pane by default, so what the dialog saves is what the engine's mailer reads.
        setup.kindleMail = tomery::sendtokindle::KindleEmailSender::setup(
            std::make_shared<tomery::sendtokindle::SmtpMailer>(accountsFile(), passwords));
        reopenEngine(std::move(setup));
    }
    // The pane is a child of the host and is also held by its own pointer. It has to go first:
    // deleting the host would delete the pane as its child, and the pointer would then delete it
    // again. The settings route is shared by the whole process, so a page or focus request left in
    // it would reach the next test.
    void destroyViews() override {
        pane.reset();
        host.reset();
        SettingsRoute::shared().setPage(std::nullopt);
        SettingsRoute::shared().setFocusKindleAddress(false);
    }
    MailAccountsFile accountsFile() const { return MailAccountsFile(folder / "config" / MailAccountsFile::fileName); }

    // Builds the pane from the fixture's members as they are at this moment; a held executor set
    // afterwards has no effect on it. With no keyring given, the in-memory one is used, which the
    // tests can read back through the passwords member.
    DevicesPane& open(bool withEngine = true, std::shared_ptr<MailPasswords> keyring = nullptr) {
        auto made = context(withEngine);
        made.connected = connected;
        made.mailAccounts = accountsFile();
        made.mailPasswords = keyring ? keyring : passwords;
        if (heldWrites) made.settingsWrites = heldWrites;
        if (heldWork) made.workers = heldWork;
        host = std::make_unique<QWidget>();
        host->resize(700, 1400);
        // The host is the parent, so the pane is shown with it, and the unique_ptr still allows
        // the pane to be deleted earlier because a dying QWidget takes itself out of its parent.
        pane = std::make_unique<DevicesPane>(made, host.get());
        pane->resize(700, 1400);
        host->show();
        return *pane;
    }
    bool settingsLoaded() {
        return apptest::waitUntil([&] { return !pane->library().rows().empty() || pane->devicesDelivered(); });
    }
    void type(QLineEdit* field, const QString& text) {
        field->setFocus();
        // One edit with the whole text, as a paste over the selection.
        field->selectAll();
        // Pasting counts as a user edit, so QLineEdit emits textEdited, which setText() would not
        // do. The text that was on the clipboard is lost.
        QApplication::clipboard()->setText(text);
        field->paste();
    }
    // A missing row and an empty stored address both come back as "". Tests that must tell them
    // apart call stored() and compare with nullopt.
    std::string address() { return stored("kindleEmail").value_or(""); }

    std::shared_ptr<tomery::sendtokindle::MemoryMailPasswords> passwords =
        std::make_shared<tomery::sendtokindle::MemoryMailPasswords>();
    // Shared with the pane, so calling setIDs() after open() acts like plugging a device in or out
    // while the pane is on screen.
    std::shared_ptr<ConnectedDevices> connected = std::make_shared<ConnectedDevices>();
    // When set, the settings writes wait here until the test runs them.
    std::shared_ptr<tomery::catalog::ManualExecutor> heldWrites;
    // When set, off-GUI work (the account listings) waits here.
    std::shared_ptr<tomery::catalog::ManualExecutor> heldWork;
    // Declared before the pane on purpose: members are destroyed in reverse order, so the pane
    // goes before its parent here too.
    std::unique_ptr<QWidget> host;
    std::unique_ptr<DevicesPane> pane;
};

TEST_F(DevicesPaneTest, AFreshLibraryShowsTheDefaultsAndNoDevice) {
    open();
    // Before the first delivery an empty list says nothing, so the checks on the empty state wait
    // for it.
    ASSERT_TRUE(apptest::waitUntil([&] { return pane->devicesDelivered(); }));
    const auto sections = pane->sections();
    ASSERT_GE(sections.size(), 3u);
    EXPECT_EQ(pane->devicesSection()->header(), "Your Devices");
    EXPECT_TRUE(pane->noDevice()->isVisible());
    EXPECT_EQ(pane->noDevice()->text(), "No device yet. Connect one with its USB cable and Tomery remembers it.");
    EXPECT_TRUE(pane->deviceRows().empty());
    EXPECT_TRUE(pane->readProgress()->isChecked());
    EXPECT_EQ(pane->thresholdLabel()->text(), "90%");
    EXPECT_TRUE(pane->thresholdRow()->isEnabled());
    EXPECT_TRUE(pane->assignOwners()->isChecked());
    EXPECT_TRUE(pane->copyQueue()->isChecked());
    EXPECT_FALSE(pane->eject()->isChecked());
    EXPECT_TRUE(pane->writeDetails()->isChecked());
    EXPECT_EQ(pane->fileName()->currentText(), "Title - Author");
    // Sections in order: devices, Send to Kindle, connecting, Amazon, copied files.
    auto* column = pane->layout();
    std::vector<QWidget*> order;
    // Layout items without a widget, such as stretches, return null and are skipped, so the
    // positions below count widgets and not layout items.
    for (int i = 0; i < column->count(); ++i)
        if (auto* w = column->itemAt(i)->widget()) order.push_back(w);
    ASSERT_EQ(order.size(), 5u);
    EXPECT_EQ(order[0], pane->devicesSection());
    EXPECT_EQ(order[1], pane->sendToKindle());
    // The cast is not checked at run time. It relies on the size check above and on the third and
    // fifth widgets being sections.
    EXPECT_EQ(static_cast<SettingsSection*>(order[2])->header(), "When a Device Is Connected");
    EXPECT_EQ(order[3], pane->amazon());
    EXPECT_EQ(static_cast<SettingsSection*>(order[4])->header(), "Copied Files");
    apptest::screenshot(host.get(), "DevicesPane-fresh");
}

TEST_F(DevicesPaneTest, ControlsWriteTheirSettingsAndFollowStoredValues) {
    open();
    ASSERT_TRUE(apptest::waitUntil([&] { return pane->devicesDelivered(); }));
    pane->readProgress()->click();
    ASSERT_TRUE(waitForStored("deviceReadProgress", "0"));
    // Switching off progress reading disables the threshold row without writing to it: the key is
    // still absent, not reset to some value.
    ASSERT_TRUE(apptest::waitUntil([&] { return !pane->thresholdRow()->isEnabled(); }));
    EXPECT_EQ(stored("readThreshold"), std::nullopt) << "the threshold stays as it was";
    pane->eject()->click();
    ASSERT_TRUE(waitForStored("deviceEject", "1"));
    // QComboBox emits activated for a user's choice but not for setCurrentIndex(), so the test
    // sends the signal itself to stand for the click.
    pane->fileName()->setCurrentIndex(1);
    emit pane->fileName()->activated(1);
    ASSERT_TRUE(waitForStored("deviceFileName", "title"));

    // A stored value with a fraction shows cut to a whole percentage.
    seed({"INSERT OR REPLACE INTO settings (key, value) VALUES ('readThreshold', '87.5')"});
    ASSERT_TRUE(apptest::waitUntil([&] { return pane->thresholdLabel()->text() == "87%"; }));
    EXPECT_EQ(DevicesPane::thresholdText(90), "90%");
    // The fraction is cut, not rounded: 99.99 gives "99%", where rounding would show "100%".
    EXPECT_EQ(DevicesPane::thresholdText(99.99), "99%");
}

TEST_F(DevicesPaneTest, DevicesAreListedMostRecentFirstWithTheirDots) {
    seed({"INSERT INTO devices (id, serial, kind, name, model, firstSeenAt, lastSeenAt) VALUES "
          "(1, 'a', 'kindle', 'Old', 'Kindle', 0, 100), (2, 's', 'kindle', 'New', 'Kindle Scribe', 0, 200)"});
    // Only device 2 is connected. It also has the later lastSeenAt, 200 against 100, so it is
    // expected first and with its dot on.
    connected->setIDs({2});
    open();
    ASSERT_TRUE(apptest::waitUntil([&] { return pane->deviceRows().size() == 2; }));
    EXPECT_FALSE(pane->noDevice()->isVisible());
    EXPECT_EQ(pane->deviceRows()[0]->device().name, "New");
    EXPECT_TRUE(pane->deviceRows()[0]->dot()->isOn());
    EXPECT_EQ(pane->deviceRows()[0]->page(), SettingsPage::device(2));
    // A connection elsewhere moves the device up and lights its dot.
    seed({"UPDATE devices SET lastSeenAt = 300 WHERE id = 1"});
    // The row order comes from the database and the dots from this object, so a reconnection
    // changes both. With 300 against 200, "Old" now belongs on top.
    connected->setIDs({1, 2});
    // The two changes can arrive at different times, so one condition waits for order and dot
    // together. The size is tested first so that the index is valid while the list is being
    // replaced.
    ASSERT_TRUE(apptest::waitUntil([&] {
        return pane->deviceRows().size() == 2 && pane->deviceRows()[0]->device().name == "Old" &&
               pane->deviceRows()[0]->dot()->isOn();
    }));
    pane->deviceRows()[0]->click();
    // A click both sets the page in the shared route and stores which pane it belongs to.
    EXPECT_EQ(SettingsRoute::shared().page(), SettingsPage::device(1));
    EXPECT_EQ(preferences->text("settingsPane"), "devices");
}

TEST_F(DevicesPaneTest, TheKindleAddressIsStoredOnlyWhenPlausible) {
    open();
    // Keyboard focus needs an active window, and the hint and the restoring of the stored address
    // depend on the field gaining and losing focus.
    QApplication::setActiveWindow(host.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(host.get()));
    auto& section = *pane->sendToKindle();
    ASSERT_TRUE(apptest::waitUntil([&] { return pane->devicesDelivered(); }));
    EXPECT_EQ(section.header(), "Send to Kindle by Email");
    EXPECT_EQ(section.footer()->text(), SendToKindleSettings::footerText);
    EXPECT_TRUE(section.footer()->text().startsWith("Tomery sends each book through your mail account over an "
                                                    "encrypted connection; its password stays in your keyring. "));
    EXPECT_TRUE(section.addressNeeded()->isVisible());
    auto* field = section.addressField()->field();
    struct Case {
        QString typed;
        bool hint;
    };
    // Each entry breaks one thing: no dot in the domain, two @ signs, nothing before the @, a
    // domain that starts with a dot, one that ends with a dot, and a space inside. All six expect
    // the hint.
    for (const auto& c : std::vector<Case>{{"me@kindle", true},    {"me@@kindle.com", true}, {"@kindle.com", true},
                                           {"me@.kindle.com", true}, {"me@kindle.com.", true}, {"m e@kindle.com", true}}) {
        SCOPED_TRACE(c.typed.toStdString());
        type(field, c.typed);
        EXPECT_EQ(section.addressField()->hint()->isVisible(), c.hint);
        EXPECT_EQ(section.addressField()->hint()->text(), "Not an email address yet");
    }
    // Writes finish later than the keystroke, and there is no event to wait for when nothing
    // should happen. The pause gives a wrong write time to reach the database.
    QTest::qWait(200);
    EXPECT_EQ(stored("kindleEmail"), std::nullopt) << "nothing implausible is stored";

    // The stored value is trimmed, while the field keeps the spaces as typed, so the text does not
    // change under the user's cursor.
    type(field, "  me@kindle.com  ");
    ASSERT_TRUE(waitForStored("kindleEmail", "me@kindle.com"));
    EXPECT_FALSE(section.addressField()->hint()->isVisible());
    EXPECT_EQ(field->text(), "  me@kindle.com  ");
    ASSERT_TRUE(apptest::waitUntil([&] { return !section.addressNeeded()->isVisible(); }));

    // Spaces only clear it, and still say why while the field has focus.
    type(field, "   ");
    // Clearing stores an empty string, so the row exists from here on and stored() no longer gives
    // nullopt.
    ASSERT_TRUE(waitForStored("kindleEmail", ""));
    EXPECT_TRUE(section.addressField()->hint()->isVisible());
    ASSERT_TRUE(apptest::waitUntil([&] { return section.addressNeeded()->isVisible(); }));

    // Keystroke by keystroke, every plausible step is stored, in order: the last one stays.
    field->selectAll();
    QTest::keyClick(field, Qt::Key_Backspace);
    QTest::keyClicks(field, "ann@kindle.com");
    ASSERT_TRUE(waitForStored("kindleEmail", "ann@kindle.com"));
    // waitForStored() returns at the first match. The extra pause catches an older write that
    // lands late and replaces the full address.
    QTest::qWait(200);
    EXPECT_EQ(address(), "ann@kindle.com");

    // Leaving the field shows the stored address again.
    type(field, "ann@kin");
    // "ann@kin" has no dot in its domain and was never stored. Moving the focus to another control
    // makes the field drop it for the last stored address.
    pane->eject()->setFocus();
    ASSERT_TRUE(apptest::waitUntil([&] { return field->text() == "ann@kindle.com"; }));
    EXPECT_FALSE(section.addressField()->hint()->isVisible());
}

TEST_F(DevicesPaneTest, AddressWritesGoThroughTheOneOrderedQueue) {
    // Has to be set before open(), which passes it on as the executor for settings writes.
    heldWrites = std::make_shared<tomery::catalog::ManualExecutor>();
    open();
    auto* field = pane->sendToKindle()->addressField()->field();
    field->setFocus();
    QTest::keyClicks(field, "me@kindle.com");
    field->selectAll();
    QTest::keyClicks(field, "you@kindle.com");
    // Nothing went around the queue; every plausible keystroke waits in it, in order.
    QTest::qWait(100);
    EXPECT_EQ(stored("kindleEmail"), std::nullopt);
    // Three writes for each address, at ".c", ".co" and ".com". Typing over the selection replaces
    // the old text in one edit, so no empty address is queued between the two.
    EXPECT_EQ(heldWrites->pendingCount(), 6u);
    heldWrites->runPending();
    ASSERT_TRUE(waitForStored("kindleEmail", "you@kindle.com"));
}

TEST_F(DevicesPaneTest, BeforeAnyListingTheMenuKeepsTheStoredSender) {
    seed({"INSERT INTO settings (key, value) VALUES ('kindleEmailFrom', 'me@example.com')"});
    ASSERT_TRUE(accountsFile().save({{"other@example.com", "smtp.example.com", 587, MailAccount::Security::startTLS, "o"}}));
    // Holds the account listing back, while the stored sender still arrives, which gives the state
    // where the sender is known and the accounts are not.
    heldWork = std::make_shared<tomery::catalog::ManualExecutor>();
    open();
    auto& section = *pane->sendToKindle();
    ASSERT_TRUE(apptest::waitUntil([&] { return section.sendFrom()->text() == "me@example.com"; }));
    // No value means that nothing has been listed yet. A listing that found no accounts has a
    // value with an empty address list.
    EXPECT_FALSE(section.accounts().has_value());
    section.rebuildMenu();
    EXPECT_EQ(menuText(*section.sendFromMenu()),
              (QStringList{"First mail account", "—", "me@example.com ✓", "—", "Load Mail Accounts…", "Mail Accounts…"}));
    // The listing arrives: the chosen account stays, at the end.
    heldWork->runPending();
    ASSERT_TRUE(apptest::waitUntil([&] { return section.accounts().has_value(); }));
    section.rebuildMenu();
    EXPECT_EQ(menuText(*section.sendFromMenu()),
              (QStringList{"First mail account", "—", "other@example.com", "me@example.com ✓", "—", "Load Mail Accounts…",
                           "Mail Accounts…"}));
}

TEST_F(DevicesPaneTest, TheSendFromMenuListsAccountsAndTheStoredSender) {
    seed({"INSERT INTO settings (key, value) VALUES ('kindleEmailFrom', 'Me@Example.com')"});
    ASSERT_TRUE(accountsFile().save({{"me@example.com", "smtp.example.com", 587, MailAccount::Security::startTLS, "me"},
                                     {"other@example.com", "smtp.example.com", 465, MailAccount::Security::tls, "o"}}));
    open();
    auto& section = *pane->sendToKindle();
    ASSERT_TRUE(apptest::waitUntil([&] { return section.sendFrom()->text() == "Me@Example.com"; }));
    ASSERT_TRUE(apptest::waitUntil([&] { return section.accounts().has_value(); }));
    section.rebuildMenu();
    // An account that differs only in letter case is another account.
    EXPECT_EQ(menuText(*section.sendFromMenu()),
              (QStringList{"First mail account", "—", "me@example.com", "other@example.com", "Me@Example.com ✓", "—",
                           "Load Mail Accounts…", "Mail Accounts…"}));
    // The first entry is the default. Choosing it stores an empty sender instead of an address.
    section.sendFromMenu()->actions()[0]->trigger();
    ASSERT_TRUE(waitForStored("kindleEmailFrom", ""));
    // The label follows the stored value, so waiting for it makes sure that the rebuilt menu sees
    // the new choice.
    ASSERT_TRUE(apptest::waitUntil([&] { return section.sendFrom()->text() == "First mail account"; }));
    section.rebuildMenu();
    EXPECT_EQ(menuText(*section.sendFromMenu()).first(), "First mail account ✓");

    // No accounts, no stored sender: the default, one divider, the two loaders.
    ASSERT_TRUE(accountsFile().save({}));
    section.loadAccounts();
    // A listing with two accounts is already there, so having a value is not enough; the wait is
    // for the emptied list to replace it.
    ASSERT_TRUE(apptest::waitUntil([&] {
        return section.accounts() && section.accounts()->addresses.empty();
    }));
    section.rebuildMenu();
    EXPECT_EQ(menuText(*section.sendFromMenu()),
              (QStringList{"First mail account ✓", "—", "Load Mail Accounts…", "Mail Accounts…"}));

    // An accounts file that can't be read says so under the menu.
    {
        // The inner block closes the stream, which flushes the broken text to disk before the
        // accounts are loaded again.
        std::ofstream broken(accountsFile().path());
        broken << "{ not json";
    }
    section.loadAccounts();
    ASSERT_TRUE(apptest::waitUntil([&] { return section.listingProblem()->isVisible(); }));
    EXPECT_TRUE(section.listingProblem()->text().startsWith("Couldn’t list the mail accounts: "));
    EXPECT_TRUE(section.listingProblem()->text().endsWith("."));
}

TEST_F(DevicesPaneTest, AnAccountAddedInTheDialogIsListedAndItsPasswordIsOnlyInTheKeyring) {
    const std::string secret = "s3cret-Pa55word";
    open();
    auto& section = *pane->sendToKindle();
    section.editAccounts();
    auto* dialog = section.accountsDialog();
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
    dialog->addAccount();
    QTest::keyClicks(dialog->address(), "me@example.com");
    QTest::keyClicks(dialog->server(), "smtp.example.com");
    // The second port entry is 465, as the saved account shows below, and choosing it also
    // switches the security to TLS. The signal is sent by hand because setCurrentIndex() does not
    // emit activated.
    dialog->port()->setCurrentIndex(1);
    emit dialog->port()->activated(1);
    EXPECT_EQ(dialog->security()->currentText(), "TLS");
    QTest::keyClicks(dialog->user(), "me");
    QTest::keyClicks(dialog->password(), QString::fromStdString(secret));
    apptest::screenshot(dialog, "MailAccountsDialog");
    // The spy is attached before the click so that a signal sent during the click is counted too.
    QSignalSpy saved(dialog, &MailAccountsDialog::saved);
    dialog->okButton()->click();
    ASSERT_TRUE(apptest::waitUntil([&] { return saved.count() == 1; }));
    EXPECT_TRUE(saved.first().first().toBool());

    // The keyring entry is found by user, server and port; the mail address is not part of the
    // key.
    const auto key = MailPasswords::key("me", "smtp.example.com", 465);
    EXPECT_EQ(passwords->password(key).value(), secret);
    auto accounts = accountsFile().load();
    ASSERT_TRUE(accounts);
    ASSERT_EQ(accounts->size(), 1u);
    EXPECT_EQ((*accounts)[0], (MailAccount{"me@example.com", "smtp.example.com", 465, MailAccount::Security::tls, "me"}));

    // Listed and checkable.
    ASSERT_TRUE(apptest::waitUntil([&] { return section.accountChoices() == std::vector<std::string>{"me@example.com"}; }));
    section.rebuildMenu();
    // Index 2 is the first account, after the default entry and the divider.
    section.sendFromMenu()->actions()[2]->trigger();
    ASSERT_TRUE(waitForStored("kindleEmailFrom", "me@example.com"));

    // No file of the test's folders or the home holds the password.
    for (const auto& root : {folder, apptest::sandbox()}) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(
                 root, std::filesystem::directory_options::skip_permission_denied)) {
            if (!entry.is_regular_file()) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            // Stream buffer iterators read every byte, whitespace included. The extra parentheses
            // keep the line from being parsed as a function declaration.
            const std::string bytes((std::istreambuf_iterator<char>(in)), {});
            EXPECT_EQ(bytes.find(secret), std::string::npos) << entry.path();
        }
    }

    // The dialog again: the password is never shown; removing the account takes its password along.
    section.editAccounts();
    dialog = section.accountsDialog();
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->list()->count(), 1);
    EXPECT_TRUE(dialog->password()->text().isEmpty());
    dialog->removeAccount();
    QSignalSpy again(dialog, &MailAccountsDialog::saved);
    dialog->okButton()->click();
    ASSERT_TRUE(apptest::waitUntil([&] { return again.count() == 1; }));
    // The lookup itself succeeds and finds nothing, which shows the entry was removed rather than
    // unreadable.
    EXPECT_EQ(passwords->password(key).value(), std::nullopt);
    EXPECT_TRUE(accountsFile().load()->empty());
}

TEST_F(DevicesPaneTest, AKeyringFailureShowsInTheDialogWhichStaysOpen) {
    open(true, std::make_shared<RefusingPasswords>());
    auto& section = *pane->sendToKindle();
    section.editAccounts();
    auto* dialog = section.accountsDialog();
    ASSERT_TRUE(dialog);
    dialog->addAccount();
    QSignalSpy saved(dialog, &MailAccountsDialog::saved);
    // Incomplete first: nothing is tried.
    dialog->okButton()->click();
    // An incomplete account is turned down during the click, so no wait is needed. The signal is
    // sent for this attempt as well, which is why the next count is 2.
    ASSERT_EQ(saved.count(), 1);
    EXPECT_EQ(dialog->problem()->text(), "New Account: the address isn’t an email address.");
    QTest::keyClicks(dialog->address(), "me@example.com");
    QTest::keyClicks(dialog->server(), "smtp.example.com");
    QTest::keyClicks(dialog->user(), "me");
    QTest::keyClicks(dialog->password(), "pw");
    dialog->okButton()->click();
    ASSERT_TRUE(apptest::waitUntil([&] { return saved.count() == 2; }));
    EXPECT_FALSE(saved.last().first().toBool());
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->problem()->text(), "The keyring couldn’t be used: locked");
    // The password goes to the keyring before the accounts are written, so a refused password
    // leaves no account on disk without one.
    EXPECT_FALSE(std::filesystem::exists(accountsFile().path())) << "the file waits for the keyring";
    dialog->reject();
}

TEST_F(DevicesPaneTest, SendToKindleWithoutAnAddressOpensTheAddressAndStartsNoJob) {
    auto actions = std::make_shared<BookActions>();
    actions->engine = &*engine;
    actions->workers = workers;
    actions->gui = std::make_shared<tomery::platform::GuiExecutor>();
    int opened = 0;
    bool libraryStarted = false;
    // Runs on every request and reads libraryStarted at that time. An empty function stands for
    // having no library window that could open the settings.
    actions->showKindleAddress = [&] {
        openKindleAddressSettings(*preferences, libraryStarted ? std::function<void()>([&] { ++opened; })
                                                               : std::function<void()>());
    };
    auto commands = std::make_shared<LibraryBookCommands>(actions);
    const auto book = apptest::addBook(*engine, "Emma");

    // Before any library window: a beep only.
    const int beeps = Beeper::count();
    commands->run(BookCommands::Command::sendToKindle, {book});
    ASSERT_TRUE(apptest::waitUntil([&] { return Beeper::count() == beeps + 1; }));
    EXPECT_FALSE(SettingsRoute::shared().focusKindleAddress());
    EXPECT_EQ(preferences->text("settingsPane"), std::nullopt);

    libraryStarted = true;
    // A device page is left open in the route so that the test can see the request clear it;
    // otherwise the address section would stay hidden behind that page.
    SettingsRoute::shared().setPage(SettingsPage::device(3));
    commands->run(BookCommands::Command::sendToKindle, {book});
    ASSERT_TRUE(apptest::waitUntil([&] { return opened == 1; }));
    EXPECT_EQ(preferences->text("settingsPane"), "devices");
    EXPECT_EQ(SettingsRoute::shared().page(), std::nullopt);
    EXPECT_TRUE(SettingsRoute::shared().focusKindleAddress());
    EXPECT_EQ(sqlite("SELECT count(*) FROM jobs"), "0");

    // The section takes up the request when it comes on screen.
    open();
    QApplication::setActiveWindow(host.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(host.get()));
    // The request is used up once: showing the section clears the flag, so a later visit to the
    // pane does not take the focus again.
    EXPECT_FALSE(SettingsRoute::shared().focusKindleAddress());
    ASSERT_TRUE(apptest::waitUntil([&] { return pane->sendToKindle()->addressField()->field()->hasFocus(); }));
}

TEST_F(DevicesPaneTest, WalkLabelsOnlyInAWalkRun) {
    seed({"INSERT INTO devices (id, serial, kind, name, model, firstSeenAt, lastSeenAt) VALUES "
          "(1, 'S1', 'kindle', 'Kindle', 'Kindle', 0, 100)"});
    const auto book = apptest::addBook(*engine, "Emma");
    // One queued book gives the page its single stop button, labelled "Stop waiting: Emma", and
    // the send row feeds the mail line and the retry button.
    seed({"INSERT INTO deviceQueue (deviceID, bookID, queuedAt) VALUES (1, " + std::to_string(book) + ", 0)",
          "INSERT INTO deviceBooks (deviceID, path, title, author) VALUES (1, 'p', 'T', 'A')",
          "INSERT INTO kindleSends (bookID, jobID, recipient, state, reason, at) VALUES (" + std::to_string(book) +
              ", 7, 'r@kindle.com', 2, 'no', 1)"});
    // The page, the line and the button belong to the host and go away with it in destroyViews().
    // The wait covers all of them, since some labels need loaded rows.
    const auto build = [&] {
        open();
        auto made = context();
        made.connected = connected;
        auto* page = new DevicePage(1, made, {}, host.get());
        auto* line = new KindleEmailLine(book, queries, {}, host.get());
        auto* retry = new RetrySendButton(7, queries, &*engine, workers, host.get());
        return apptest::waitUntil([&] {
            return pane->devicesDelivered() && page->loaded() && page->stopButtons().size() == 1 && line->loaded() &&
                   retry->loaded();
        });
    };
    const auto labels = [] {
        QStringList found;
        for (const auto& target : WalkTargets::registered()) found << target.label;
        return found;
    };

    WalkTargets::setActiveForTesting(false);
    ASSERT_TRUE(build());
    EXPECT_TRUE(labels().isEmpty()) << labels().join(", ").toStdString();
    // Needed before the second build, so that no view made with the walk switched off is still
    // around and open() starts without an old pane.
    destroyViews();

    WalkTargets::setActiveForTesting(true);
    ASSERT_TRUE(build());
    const auto found = labels();
    // The date in the mail label is computed with the same function the app has for it, because
    // the wording of a relative date can change with the day of the run.
    for (const QString& expected : QStringList{"device: Kindle", "Read progress from the device", "Mark as read at",
          "Give unassigned books to the device’s owner", "Copy books waiting for it", "Eject when copying finishes",
          "Write Tomery’s details into copied files", "Name files on the device", "Kindle address needed",
          "Kindle address", "Send from", "Belongs to", "field: Device name", "Stop waiting: Emma",
          "Device books shown", "Show More device books", "Forget Kindle…", "kindle email: Not sent " +
              QString::fromStdString(tomery::metadata::text::shortRelativeDate(1)) + ": no",
          "Retry send"})
        EXPECT_TRUE(found.contains(expected)) << expected.toStdString();
    for (const auto& target : WalkTargets::registered())
        if (target.label == "Mark as read at") {
            EXPECT_TRUE(target.enabled);
            EXPECT_EQ(target.value, 90);
            // Nothing was stored for the threshold, so the target reports the default of 90,
            // within limits of 50 to 100.
            EXPECT_EQ(target.range, (std::pair<double, double>(50, 100)));
        }
    destroyViews();
    // The switch is static and would otherwise stay on for the tests that run after this one.
    WalkTargets::setActiveForTesting(false);
}
