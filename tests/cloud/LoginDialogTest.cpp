// The login dialog against the test cloud on loopback, prompts answered by script.
#include "app/BenchmateApp.h"
#include "app/ConfigIni.h"
#include "app/ui/QtText.h"
#include "cloud/CCloudService.h"
#include "cloud/CLoginDlg.h"
#include "cloud/QtKeychainStore.h"
#include "tests/support/ManualScheduler.h"
#include "tests/support/TempDir.h"

#include "tests/cloud/MemoryCredentialStore.h"
#include "tools/fakecloud/FakeCloud.h"

#include <QAccessible>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

#include <filesystem>
#include <memory>

// Drives CLoginDlg as a Qt Test suite against a fresh FakeCloud for each test function, with a
// temporary config.ini, an in-memory credential store and a ScriptedPrompt that records message
// boxes instead of showing them. init sets up the fake with two accounts, a CConfigIni in the temp
// directory and a CCloudService whose token goes into app_.m_accessToken; cleanup stops the cloud.
// Each test opens dialogs, fills the two fields, clicks buttons or sends keys, then checks the
// prompts, the dialog's result, the token, config.ini's bytes and the stored passwords. Texts in
// prompts, the ini and account names are GBK, hence ToGbk and FromGbk.
class LoginDialogTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TempDir> dir_;
    std::unique_ptr<FakeCloud> cloud_;
    std::unique_ptr<CConfigIni> ini_;
    std::unique_ptr<CCloudService> service_;
    CBenchmateApp app_;
    MemoryCredentialStore store_;
    ScriptedPrompt prompt_;

    std::string IniPath() const { return *dir_ / "config.ini"; }

    std::unique_ptr<CLoginDlg> Open(ICredentialStore* store = nullptr)
    {
        // Every call makes a new dialog over the same service, ini and prompt; a store passed in
        // takes the place of the in-memory one.
        auto dlg = std::make_unique<CLoginDlg>(app_, *service_, *ini_, store != nullptr ? *store : store_, &prompt_);
        // Showing it makes the isVisible checks meaningful.
        dlg->show();
        return dlg;
    }

    void UseBaseUrl(const std::string& url)
    {
        CloudSettings s;
        s.baseUrl = url;
        // 500 ms keeps the slow-cloud case short; the service writes a successful login's token
        // into app_.m_accessToken.
        s.totalTimeoutMs = 500;
        service_ = std::make_unique<CCloudService>(s, app_.m_accessToken);
    }

    QString LastMessage() const { return prompt_.shown.empty() ? QString() : FromGbk(prompt_.shown.back().text); }

    static void Fill(CLoginDlg& dlg, const QString& account, const QString& password)
    {
        dlg.AccountEdit()->setText(account);
        dlg.PasswordEdit()->setText(password);
    }

    // Still open, and nothing ended it.
    static bool StaysOpen(const CLoginDlg& dlg) { return dlg.isVisible() && dlg.result() == 0; }

private slots:
    void init()
    {
        dir_ = std::make_unique<TempDir>();
        cloud_ = std::make_unique<FakeCloud>();
        cloud_->AddAccount("factory01", "pa\"ss");
        // Registered in GBK, the form the dialog's account name reaches the cloud in.
        cloud_->AddAccount(ToGbk(QStringLiteral(u"操作员")), "pw");
        QVERIFY(cloud_->Start() > 0);
        ini_ = std::make_unique<CConfigIni>(IniPath(), *dir_ / "working-config.ini", true);
        UseBaseUrl(cloud_->BaseUrl());
        // One test object serves all test functions, so the shared members are reset here.
        app_.m_accessToken.clear();
        store_ = MemoryCredentialStore();
        prompt_.shown.clear();
    }

    void cleanup() { cloud_.reset(); }

    void captionAndControls()
    {
        auto dlg = Open();
        QCOMPARE(dlg->windowTitle(), QStringLiteral(u"登录后台管理系统"));
        QStringList labels;
        for (QLabel* l : dlg->findChildren<QLabel*>()) {
            labels << l->text();
        }
        QCOMPARE(labels, (QStringList{QStringLiteral(u"账号:"), QStringLiteral(u"密码:")}));
        QCOMPARE(dlg->LoginButton()->text(), QStringLiteral(u"登录"));
        // As the default button, the login button is the one Enter presses.
        QVERIFY(dlg->LoginButton()->isDefault());
        QCOMPARE(dlg->NoLoginButton()->text(), QStringLiteral(u"不登陆"));
        QCOMPARE(dlg->CancelButton()->text(), QStringLiteral(u"取消"));
        // The cancel button exists but is hidden.
        QVERIFY(!dlg->CancelButton()->isVisible());
        QCOMPARE(dlg->PasswordEdit()->echoMode(), QLineEdit::Password);
        // First start: nothing remembered.
        QVERIFY(dlg->AccountEdit()->text().isEmpty());
        QVERIFY(dlg->PasswordEdit()->text().isEmpty());
    }

    // A screen reader or a test robot finds the fields by their names.
    void fieldsAreNamedForScreenReaders()
    {
        auto dlg = Open();
        for (auto [edit, name] : {std::pair{dlg->AccountEdit(), QStringLiteral(u"账号")},
                                  std::pair{dlg->PasswordEdit(), QStringLiteral(u"密码")}}) {
            QAccessibleInterface* a = QAccessible::queryAccessibleInterface(edit);
            QVERIFY(a != nullptr);
            QCOMPARE(a->text(QAccessible::Name), name);
        }
    }

    void emptyFieldsAreRefused()
    {
        auto dlg = Open();
        // First an empty account, then an empty password; each is refused locally with one error
        // prompt.
        for (auto [account, password] :
             {std::pair{QString(), QStringLiteral("pw")}, std::pair{QStringLiteral("factory01"), QString()}}) {
            prompt_.shown.clear();
            Fill(*dlg, account, password);
            dlg->LoginButton()->click();
            QCOMPARE(prompt_.shown.size(), size_t(1));
            QCOMPARE(FromGbk(prompt_.shown[0].caption), QStringLiteral(u"错误"));
            QCOMPARE(LastMessage(), QStringLiteral(u"账号或密码不能为空"));
            QVERIFY(prompt_.shown[0].icon == IPrompt::Icon::Error);
            QVERIFY(StaysOpen(*dlg));
        }
        // Neither attempt reached the cloud.
        QVERIFY(cloud_->Requests().empty());
    }

    void failedLoginKeepsTheDialogAndTheFile()
    {
        auto dlg = Open();
        Fill(*dlg, QStringLiteral("factory01"), QStringLiteral("wrong"));
        dlg->LoginButton()->click();
        QCOMPARE(FromGbk(prompt_.shown.at(0).caption), QStringLiteral(u"提示"));
        QCOMPARE(LastMessage(), QStringLiteral(u"登录失败：账号或密码错误"));
        QVERIFY(StaysOpen(*dlg));
        QVERIFY(app_.m_accessToken.empty());
        // A failed login neither creates config.ini nor stores a password.
        QVERIFY(!std::filesystem::exists(IniPath()));
        QVERIFY(store_.entries.empty());

        // The operator may try again.
        Fill(*dlg, QStringLiteral("factory01"), QStringLiteral("pa\"ss"));
        dlg->LoginButton()->click();
        // The same dialog accepts on the second try and takes the token the fake issued.
        QCOMPARE(dlg->result(), int(QDialog::Accepted));
        QCOMPARE(app_.m_accessToken, cloud_->Tokens().at(0));
    }

    void successStoresTokenAndAccount()
    {
        // An existing ini must keep its own lines, here a [Cloud] section.
        WriteFileBytes(IniPath(), "[Cloud]\nBaseUrl=http://elsewhere\n");
        auto dlg = Open();
        Fill(*dlg, QStringLiteral(u"操作员"), QStringLiteral("pw"));
        dlg->LoginButton()->click();
        QVERIFY(prompt_.shown.empty());
        QVERIFY(!dlg->isVisible());
        QCOMPARE(dlg->result(), int(QDialog::Accepted));
        QCOMPARE(cloud_->Tokens().size(), size_t(1));
        QCOMPARE(app_.m_accessToken, cloud_->Tokens()[0]);
        // The account is appended in a new [Config] section with \n endings, and no password goes
        // into the file.
        QCOMPARE(ReadFileBytes(IniPath()),
                 "[Cloud]\nBaseUrl=http://elsewhere\n[Config]\nUser=" + ToGbk(QStringLiteral(u"操作员")) + "\n");
        // The password lives in the credential store, keyed by the GBK account name.
        QCOMPARE(store_.entries.at(ToGbk(QStringLiteral(u"操作员"))), std::string("pw"));

        // The next start finds the same account and password filled in, 登录 ready for Enter.
        auto next = Open();
        QCOMPARE(next->AccountEdit()->text(), QStringLiteral(u"操作员"));
        QCOMPARE(next->PasswordEdit()->text(), QStringLiteral("pw"));
        // With both fields filled, focus starts on the login button.
        QCOMPARE(next->focusWidget(), static_cast<QWidget*>(next->LoginButton()));
    }

    void badAnswersGiveAMessageAndTheDialogStaysUsable_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("message");
        const QString noToken = QStringLiteral(u"登录失败：云平台未返回有效的访问令牌");
        QTest::newRow("empty") << 200 << QByteArray() << QStringLiteral(u"登录失败：");
        QTest::newRow("not json") << 200 << QByteArray("<html><body>OK</body></html>") << QStringLiteral(u"登录失败：");
        QTest::newRow("500 page") << 500 << QByteArray("<html><h1>500</h1></html>") << QStringLiteral(u"登录失败：");
        QTest::newRow("success as text") << 200 << QByteArray(R"({"success":"true","message":"x"})")
                                         << QStringLiteral(u"登录失败：x");
        QTest::newRow("data missing") << 200 << QByteArray(R"({"success":true})") << noToken;
        QTest::newRow("token a number") << 200 << QByteArray(R"({"success":true,"data":{"accessToken":7}})") << noToken;
        // The bad byte and the cut-off sequence each become one '?', giving two.
        QTest::newRow("invalid utf-8") << 200 << QByteArray("{\"success\":false,\"message\":\"\xff\xe4\xb8\"}")
                                       << QStringLiteral(u"登录失败：??");
        QTest::newRow("nested deep") << 200 << QByteArray(10000, '[') << QStringLiteral(u"登录失败：");
        // 2 << 20 is 2097152 bytes, large enough for the answer size refusal.
        QTest::newRow("huge") << 200 << QByteArray(2 << 20, 'x') << QStringLiteral(u"登录失败：云平台应答过大");
        // A negative status picks the slow fault instead of a canned answer; the message is the
        // prefix plus libcurl's timeout text.
        QTest::newRow("slow") << -1 << QByteArray()
                              << QStringLiteral("%1Timeout was reached").arg(QStringLiteral(u"登录失败："));
    }

    void badAnswersGiveAMessageAndTheDialogStaysUsable()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, message);
        if (status < 0) {
            cloud_->SetFault(FakeCloud::Fault::Slow, 10000);
        } else {
            cloud_->SetCannedAnswer(status, "application/json", body.toStdString());
        }
        auto dlg = Open();
        Fill(*dlg, QStringLiteral("factory01"), QStringLiteral("pa\"ss"));
        dlg->LoginButton()->click();
        QCOMPARE(LastMessage(), message);
        QVERIFY(StaysOpen(*dlg));
        QVERIFY(app_.m_accessToken.empty());
        QVERIFY(!std::filesystem::exists(IniPath()));

        // The same dialog must log in once the cloud behaves again.
        cloud_->ClearCannedAnswer();
        cloud_->SetFault(FakeCloud::Fault::None);
        dlg->LoginButton()->click();
        QCOMPARE(dlg->result(), int(QDialog::Accepted));
        QVERIFY(!app_.m_accessToken.empty());
    }

    void unusableBaseUrlAndUnreachableCloud()
    {
        // An empty base URL fails before any request, and its message names the config.ini key.
        UseBaseUrl("");
        auto dlg = Open();
        Fill(*dlg, QStringLiteral("factory01"), QStringLiteral("pa\"ss"));
        dlg->LoginButton()->click();
        QCOMPARE(LastMessage(), QStringLiteral(u"登录失败：未设置云平台地址（config.ini [Cloud] BaseUrl）"));
        QVERIFY(StaysOpen(*dlg));

        std::string url = cloud_->BaseUrl();
        // With the fake stopped, its old address refuses connections.
        cloud_->Stop();
        UseBaseUrl(url);
        auto again = Open();
        Fill(*again, QStringLiteral("factory01"), QStringLiteral("pa\"ss"));
        again->LoginButton()->click();
        QCOMPARE(LastMessage(), QStringLiteral(u"登录失败：Couldn't connect to server"));
        QVERIFY(StaysOpen(*again));
    }

    // Closing, declining to log in and cancelling all end with Accepted, without any request,
    // token or ini file.
    void everyOtherWayOutEndsWithOkAndWithoutToken()
    {
        for (int way = 0; way < 3; ++way) {
            auto dlg = Open();
            Fill(*dlg, QStringLiteral("factory01"), QStringLiteral("pa\"ss"));
            if (way == 0) {
                dlg->close(); // the close box
            } else if (way == 1) {
                dlg->NoLoginButton()->click();
            } else {
                dlg->CancelButton()->click();
            }
            QVERIFY(!dlg->isVisible());
            QCOMPARE(dlg->result(), int(QDialog::Accepted));
        }
        QVERIFY(app_.m_accessToken.empty());
        QVERIFY(cloud_->Requests().empty());
        QVERIFY(!std::filesystem::exists(IniPath()));
    }

    // Enter is 登录's, the default button as drawn; Escape closes nothing.
    void enterLogsInAndEscapeDoesNothing()
    {
        auto dlg = Open();
        Fill(*dlg, QStringLiteral("factory01"), QStringLiteral("pa\"ss"));
        // Escape is sent to each field, the login button and the dialog itself.
        for (QWidget* target : {static_cast<QWidget*>(dlg->PasswordEdit()), static_cast<QWidget*>(dlg->AccountEdit()),
                                static_cast<QWidget*>(dlg->LoginButton()), static_cast<QWidget*>(dlg.get())}) {
            target->setFocus();
            QTest::keyClick(target, Qt::Key_Escape);
        }
        QVERIFY(StaysOpen(*dlg));
        QVERIFY(cloud_->Requests().empty());
        // Both the main Return key and the keypad Enter log in from the password field.
        for (const auto key : {Qt::Key_Return, Qt::Key_Enter}) {
            auto again = Open();
            Fill(*again, QStringLiteral("factory01"), QStringLiteral("pa\"ss"));
            again->PasswordEdit()->setFocus();
            QTest::keyClick(again->PasswordEdit(), key);
            QCOMPARE(again->result(), int(QDialog::Accepted));
            QVERIFY(!app_.m_accessToken.empty());
            // Cleared so the next key's check sees a token from its own login.
            app_.m_accessToken.clear();
        }
        QVERIFY(prompt_.shown.empty());
    }

    void clearPasswordInConfigIniIsMovedOut()
    {
        // An ini with CRLF endings and a Pass line, read on opening.
        WriteFileBytes(IniPath(), "[Config]\r\nUser=factory01\r\nPass=pa\"ss\r\n");
        auto dlg = Open();
        QCOMPARE(dlg->AccountEdit()->text(), QStringLiteral("factory01"));
        QCOMPARE(dlg->PasswordEdit()->text(), QStringLiteral("pa\"ss"));
        // Opening drops the Pass line and keeps the CRLF endings of the rest; the password moves
        // to the store.
        QCOMPARE(ReadFileBytes(IniPath()), std::string("[Config]\r\nUser=factory01\r\n"));
        QCOMPARE(store_.entries.at("factory01"), std::string("pa\"ss"));
    }

    // This machine, like CI, has no credential store: the password is not remembered.
    void withoutASystemStoreThePasswordIsNotRemembered()
    {
        QtKeychainStore keychain(QStringLiteral("Benchmate cloud login (test)"), 3000);
        std::string probe;
        // A read that returns 0 or more means a store answers here, so the test cannot run.
        if (keychain.ReadPassword("factory01", probe) >= 0) {
            QSKIP("a credential store is available here");
        }
        QVERIFY(!keychain.Available());
        auto dlg = Open(&keychain);
        Fill(*dlg, QStringLiteral("factory01"), QStringLiteral("pa\"ss"));
        dlg->LoginButton()->click();
        QCOMPARE(dlg->result(), int(QDialog::Accepted));
        QVERIFY2(LastMessage().contains(QStringLiteral(u"密码不会被记住")), qPrintable(LastMessage())); // and says so
        // The account is still saved, without any password line.
        QCOMPARE(ReadFileBytes(IniPath()), std::string("[Config]\nUser=factory01\n"));
        auto next = Open(&keychain);
        QCOMPARE(next->AccountEdit()->text(), QStringLiteral("factory01"));
        QVERIFY(next->PasswordEdit()->text().isEmpty());
        QCOMPARE(next->focusWidget(), static_cast<QWidget*>(next->PasswordEdit())); // the one field left
    }
};

// Generates main, which creates the application object and runs each private slot with init before
// and cleanup after; the .moc include is needed because the Q_OBJECT class is declared in this
// .cpp.
QTEST_MAIN(LoginDialogTest)
#include "LoginDialogTest.moc"
