/*
 * Qt Test cases for the import, clear and conversion buttons of the service windows, against a
 * fresh temporary site per slot. File and folder choices, messages and questions go through a
 * ScriptedChooserPrompt. Queued choices stand for what the operator picks, and each chooser and
 * message shown is recorded. Modal PID dialogs are run through the window's runModal hook, and
 * file-browser openings through a URL handler. Results are checked in the row counts, the last log
 * pane line and the pool contents read back from storage.
 */
#include "app/ui/QtText.h"
#include "idservice/IdApplyProtocol.h"
#include "idservice/TuyaPids.h"
#include "idservice/ui/CDialogInput2Value.h"
#include "idservice/ui/CDialogInputValue.h"
#include "idservice/ui/CDialogMacServer.h"
#include "idservice/ui/CDialogP2PIDServer.h"
#include "idservice/ui/QtImportFeedback.h"
#include "storage/CMyDataInfP2p.h"
#include "tests/idservice/TestCamera.h"
#include "tests/idservice/TestPools.h"
#include "tests/support/ScriptedChooserPrompt.h"
#include "tests/support/TempSite.h"

#include <QDesktopServices>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QRegularExpression>
#include <QUrl>
#include <QtTest>

#include <cstdlib>
#include <filesystem>
#include <memory>

// Receives the folder the conversion opens in the file browser.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    // URLs passed to QDesktopServices for the "file" scheme land here instead of opening a
    // browser.
    QList<QUrl> opened;
public slots:
    void open(const QUrl& url) { opened << url; }
};

// A slot with no queued choice sees its chooser cancelled, which several tests rely on.
class ServiceImportTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TempSite> dir_;

    const StorageSite& Site() const { return dir_->Site(); }
    int ImportIds(int type, const std::vector<std::string>& ids) const { return ::ImportIds(Site(), type, ids); }
    int PoolCount(int type) const { return ::PoolCount(Site(), type); }
    // Scripted prompt: choices is the queue of picks, choosers logs each chooser shown with its
    // kind, filter and title, and shown logs each message. It is reset in init.
    ScriptedChooserPrompt prompt_;

    // Writes the bytes under the site folder and returns the full path.
    std::string File(const std::string& name, const std::string& bytes)
    {
        const std::string path = *dir_ / name;
        WriteFileBytes(path, bytes);
        return path;
    }
    // The prompt is attached before the window opens, so every chooser and message of the test
    // goes through the script.
    template <typename Window> void Open(Window& dlg)
    {
        dlg.SetPrompt(&prompt_);
        dlg.OpenWindow();
    }
    static void Click(CXDlg& dlg, int id)
    {
        QTest::mouseClick(static_cast<QPushButton*>(dlg.Item(id)), Qt::LeftButton);
    }
    // The count label of the row holding `type`.
    static QString Count(CDialogP2PIDServer& dlg, int type)
    {
        return dlg.ItemText(CDialogP2PIDServer::IDC_STATIC_COUNT_BASE + CDialogP2PIDServer::RowOfType(type));
    }
    static int ImportButton(int type)
    {
        return CDialogP2PIDServer::IDC_BUTTON_IMPORT_BASE + CDialogP2PIDServer::RowOfType(type);
    }
    static int ClearButton(int type)
    {
        return CDialogP2PIDServer::IDC_BUTTON_CLEAR_BASE + CDialogP2PIDServer::RowOfType(type);
    }
    // Text after the pane's last newline, or the whole text when there is only one line.
    static QString LastPaneLine(CIdServiceDlg& dlg)
    {
        return dlg.LogPane()->toPlainText().section(QLatin1Char('\n'), -1);
    }
    // True when the line is a timestamp of the form digit-date then time, then the escaped row
    // label, then the success text with a duration in ms and a written count.
    static bool Succeeded(const QString& line, const QString& label)
    {
        return QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d ") +
                                  QRegularExpression::escape(label) +
                                  QStringLiteral(u"导入成功。用时\\d+毫秒，写入\\d+条"))
            .match(line)
            .hasMatch();
    }
    // Reads one entry and deletes it, until GetAvailableFromDb stops returning 1. The IDs come
    // back in hand-out order, and the pool is empty afterwards.
    std::vector<std::string> PoolIds(int type)
    {
        std::vector<std::string> ids;
        CMyDataInfP2p storage(Site());
        P2pAvailInfo entry{};
        while (storage.GetAvailableFromDb(type, entry) == 1) {
            ids.push_back(entry.P2PID);
            storage.DelAvailableFromDb(type, entry.P2PID);
        }
        return ids;
    }

private slots:
    void init()
    {
        dir_ = std::make_unique<TempSite>();
        std::filesystem::create_directories(dir_->DbFolder());
        // A new prompt per slot, so no queued choice or recorded chooser carries over between
        // tests.
        prompt_ = ScriptedChooserPrompt();
    }

    void cleanup() { dir_.reset(); }

    void aTextFileImportFillsThePoolAndSaysHowLongItTook()
    {
        CDialogP2PIDServer dlg(WindowSite(*dir_));
        Open(dlg);
        // Each of the thirteen row types has its import and clear buttons enabled once the window
        // is open.
        for (int type : {0, 1, 2, 3, 5, 7, 6, 11, 12, 13, 14, 15, 18}) {
            QVERIFY(dlg.Item(ImportButton(type))->isEnabled());
            QVERIFY(dlg.Item(ClearButton(type))->isEnabled());
        }
        QVERIFY(dlg.Item(CDialogP2PIDServer::IDC_BUTTON_CONF2TXT)->isEnabled());
        QVERIFY(dlg.Item(CDialogP2PIDServer::IDC_BUTTON_CSV2CWS)->isEnabled());

        // Cancelled: nothing happens.
        Click(dlg, ImportButton(3));
        QCOMPARE(prompt_.choosers.size(), size_t{1});
        QVERIFY(dlg.LogPane()->toPlainText().isEmpty());

        // The "DeviceName" header line is skipped, and "TUTK C\tx" keeps only the text before the
        // tab. That leaves 3 IDs: TUTK-A, TUTK-B and "TUTK C".
        prompt_.choices.push_back({File("tutk.txt", "DeviceName\r\nTUTK-A\r\nTUTK-B\r\nTUTK C\tx\r\n")});
        Click(dlg, ImportButton(3));
        QCOMPARE(prompt_.choosers.back().kind, std::string("open"));
        QCOMPARE(prompt_.choosers.back().filter, std::string("File(*.txt);;All Files(*)"));
        QCOMPARE(Count(dlg, 3), QStringLiteral("3"));
        QVERIFY2(Succeeded(LastPaneLine(dlg), QStringLiteral("TUTK P2P")), qPrintable(LastPaneLine(dlg)));
        // PoolIds also empties pool 3 here.
        QCOMPARE(PoolIds(3), (std::vector<std::string>{"TUTK-A", "TUTK-B", "TUTK C"}));

        // An empty name from the chooser, and a file that is not there.
        prompt_.choices.push_back({""});
        Click(dlg, ImportButton(18));
        QVERIFY(LastPaneLine(dlg).endsWith(QStringLiteral(u" 指定文件名不正确")));
        prompt_.choices.push_back({*dir_ / "missing.txt"});
        Click(dlg, ImportButton(18));
        QVERIFY(LastPaneLine(dlg).endsWith(QStringLiteral(u" 指定文件解析视洞IPC失败")));
        QCOMPARE(Count(dlg, 18), QStringLiteral("0"));
        QVERIFY(prompt_.shown.empty());
    }

    void aMacImportAndClear()
    {
        CDialogMacServer dlg(WindowSite(*dir_));
        Open(dlg);
        QVERIFY(dlg.Item(CDialogMacServer::IDC_BUTTON_IMPORT)->isEnabled());
        QVERIFY(dlg.Item(CDialogMacServer::IDC_BUTTON_CLEAR)->isEnabled());
        // Two MAC lines give a count of 2.
        prompt_.choices.push_back({File("mac.txt", "MAC=00:1A:2B:3C:4D:01,1\nMAC=00:1A:2B:3C:4D:02,1\n")});
        Click(dlg, CDialogMacServer::IDC_BUTTON_IMPORT);
        QCOMPARE(prompt_.choosers.back().filter, std::string("File(*.txt);;All Files(*)"));
        QCOMPARE(dlg.ItemText(CDialogMacServer::IDC_STATIC_COUNT), QStringLiteral("2"));
        QVERIFY2(Succeeded(LastPaneLine(dlg), QStringLiteral(u"MAC地址")), qPrintable(LastPaneLine(dlg)));
        QCOMPARE(PoolCount(kMacTypeCode), 2);

        // Cleared without a question.
        Click(dlg, CDialogMacServer::IDC_BUTTON_CLEAR);
        QCOMPARE(dlg.ItemText(CDialogMacServer::IDC_STATIC_COUNT), QStringLiteral("0"));
        QVERIFY(LastPaneLine(dlg).endsWith(QStringLiteral(u" 已清空数据库中所有MAC地址")));
        QCOMPARE(PoolCount(kMacTypeCode), 0);
        QVERIFY(prompt_.shown.empty());
    }

    void tuyaImportsAskForTheirPidsFirst()
    {
        // Read before the window opens, so the PID dialogs' prefilled values can be compared with
        // the stored settings.
        const TuyaPids defaults = LoadTuyaPids(WindowSite(*dir_));
        CDialogP2PIDServer dlg(WindowSite(*dir_));
        Open(dlg);
        const std::string csv = File("tuya.csv", "uuid,auth_key\r\ntuya123,key456\r\n\r\ntuya789,key000\r\n");

        // Camera: one PID, the setting as its default; what the operator types is taken as it is.
        QString title;
        QString shownValue;
        // Replaces the modal run. It records the title and the prefilled value, types "P", presses
        // ok, and returns the dialog's result. Any other dialog is rejected.
        dlg.runModal = [&](QDialog& d) {
            auto* input = qobject_cast<CDialogInputValue*>(&d);
            if (input == nullptr) {
                return int(QDialog::Rejected);
            }
            d.show();
            title = d.windowTitle();
            shownValue = input->ValueEdit()->text();
            input->ValueEdit()->setText(QStringLiteral("P"));
            d.findChild<QPushButton*>(QStringLiteral("ok"))->click();
            return d.result();
        };
        prompt_.choices.push_back({csv});
        Click(dlg, ImportButton(5));
        QCOMPARE(title, QStringLiteral(u"请设置PID,填空则默认为CorvantaPID"));
        QCOMPARE(shownValue, FromGbk(defaults.ipc));
        QCOMPARE(prompt_.choosers.back().filter, std::string("File(*.csv)"));
        // Each "uuid,auth_key" row becomes uuid:key:PID. The header and the blank line are
        // skipped, so the two rows give two entries.
        QCOMPARE(PoolIds(5), (std::vector<std::string>{"tuya123:key456:P", "tuya789:key000:P"}));
        QVERIFY(Succeeded(LastPaneLine(dlg), QStringLiteral(u"涂鸦IPC P2P")));

        // NVR: two PIDs.
        QStringList labels;
        QStringList values;
        // The NVR dialog's two values, P and S, are both appended: uuid:key:P:S.
        dlg.runModal = [&](QDialog& d) {
            auto* input = qobject_cast<CDialogInput2Value*>(&d);
            if (input == nullptr) {
                return int(QDialog::Rejected);
            }
            d.show();
            title = d.windowTitle();
            labels = {input->Label1()->text(), input->Label2()->text()};
            values = {input->ValueEdit1()->text(), input->ValueEdit2()->text()};
            input->ValueEdit1()->setText(QStringLiteral("P"));
            input->ValueEdit2()->setText(QStringLiteral("S"));
            d.findChild<QPushButton*>(QStringLiteral("ok"))->click();
            return d.result();
        };
        prompt_.choices.push_back({csv});
        Click(dlg, ImportButton(7));
        QCOMPARE(title, QStringLiteral(u"请设置涂鸦NVR的PID与子通道PID，为空则默认为CorvantaPID"));
        QCOMPARE(labels, (QStringList{QStringLiteral("NVR PID"), QStringLiteral(u"子通道PID")}));
        QCOMPARE(values, (QStringList{FromGbk(defaults.nvr), FromGbk(defaults.nvrSub)}));
        QCOMPARE(PoolIds(7), (std::vector<std::string>{"tuya123:key456:P:S", "tuya789:key000:P:S"}));

        // Cancelling the PID dialog ends the import before the file chooser.
        const size_t choosers = prompt_.choosers.size();
        dlg.runModal = [](QDialog& d) {
            d.show();
            d.findChild<QPushButton*>(QStringLiteral("cancel"))->click();
            return d.result();
        };
        Click(dlg, ImportButton(5));
        QCOMPARE(prompt_.choosers.size(), choosers);
        // Pool 5 was already emptied by PoolIds above, so 0 shows that the cancelled import wrote
        // nothing.
        QCOMPARE(PoolCount(5), 0);
    }

    void theInputDialogsKeepTheirDefaultsAndStoreOnlyOnOk()
    {
        // With Cancel, m_value stays empty even though the box held text.
        CDialogInputValue one;
        one.show();
        QCOMPARE(one.windowTitle(), QStringLiteral(u"输入数据"));
        QVERIFY(one.ValueEdit()->text().isEmpty());
        one.ValueEdit()->setText(QStringLiteral(u"值"));
        one.findChild<QPushButton*>(QStringLiteral("cancel"))->click();
        QVERIFY(one.m_value.empty());
        QCOMPARE(one.findChild<QPushButton*>(QStringLiteral("ok"))->text(), QStringLiteral(u"确定"));
        QCOMPARE(one.findChild<QPushButton*>(QStringLiteral("cancel"))->text(), QStringLiteral(u"取消"));

        CDialogInput2Value two;
        // With an empty title the label keeps its default "input1", and a preset m_value2 shows in
        // its box.
        two.m_title.clear(); // an empty member leaves its place as it was
        two.m_value2 = std::string(1, 'B');
        two.show();
        QCOMPARE(two.Label1()->text(), QStringLiteral("input1"));
        QCOMPARE(two.Label2()->text(), QStringLiteral("input2"));
        QVERIFY(two.ValueEdit1()->text().isEmpty());
        QCOMPARE(two.ValueEdit2()->text(), QStringLiteral("B"));
        two.ValueEdit1()->setText(QStringLiteral("A"));
        two.ValueEdit2()->clear();
        // Ok stores each box as it stands, so the emptied second box gives an empty m_value2.
        two.findChild<QPushButton*>(QStringLiteral("ok"))->click();
        QCOMPARE(two.result(), int(QDialog::Accepted));
        QCOMPARE(two.m_value1, std::string("A"));
        QCOMPARE(two.m_value2, std::string()); // an emptied box gives an empty value
    }

    void clearingTheKx20ProNvrRowEmptiesOnlyItsPool()
    {
        // Three neighbouring pools are filled so the check can show that clearing row 14 touches
        // no other pool.
        QCOMPARE(ImportIds(12, {"PRO-1"}), 1);
        QCOMPARE(ImportIds(13, {"4G-1", "4G-2"}), 2);
        QCOMPARE(ImportIds(14, {"NVR-1", "NVR-2", "NVR-3"}), 3);
        CDialogP2PIDServer dlg(WindowSite(*dir_));
        Open(dlg);
        QCOMPARE(Count(dlg, 14), QStringLiteral("3"));
        Click(dlg, ClearButton(14));
        QCOMPARE(Count(dlg, 14), QStringLiteral("0"));
        QCOMPARE(PoolCount(14), 0);
        QCOMPARE(PoolCount(13), 2);
        QCOMPARE(PoolCount(12), 1);
        QCOMPARE(Count(dlg, 13), QStringLiteral("2"));
        // No question, and nothing in the pane.
        QVERIFY(prompt_.shown.empty());
        QVERIFY(dlg.LogPane()->toPlainText().isEmpty());
    }

    // Three IDs imported the first time ask nothing.
    void reimportingAsksOnceWithYesToAllOrCancelsWithNo()
    {
        CDialogP2PIDServer dlg(WindowSite(*dir_));
        Open(dlg);
        const std::string path = File("ids.txt", "GL-1\nGL-2\nGL-3\n");
        prompt_.choices.push_back({path});
        Click(dlg, ImportButton(1));
        QCOMPARE(Count(dlg, 1), QStringLiteral("3"));
        QVERIFY(prompt_.shown.empty());

        // 全部是: one question answers the three, each left out; the pane says nothing was written.
        prompt_.allAnswers = {IPrompt::Answer::YesToAll};
        prompt_.choices.push_back({path});
        Click(dlg, ImportButton(1));
        QCOMPARE(prompt_.shown.size(), size_t{1});
        QCOMPARE(FromGbk(prompt_.shown[0].caption), QStringLiteral(u"请确认"));
        QCOMPARE(FromGbk(prompt_.shown[0].text), QStringLiteral(u"GL-1已经导入过，继续/取消？"));
        QCOMPARE(Count(dlg, 1), QStringLiteral("3"));
        QVERIFY2(LastPaneLine(dlg).contains(QStringLiteral(u"浪涛P2P没有写入新的ID：3条都已导入过，全部略过。用时")),
                 qPrintable(LastPaneLine(dlg)));

        // 否: cancelled, nothing of the batch written, even its new entry.
        prompt_.shown.clear();
        prompt_.allAnswers = {IPrompt::Answer::No};
        prompt_.choices.push_back({File("more.txt", "GL-3\nGL-4\n")});
        Click(dlg, ImportButton(1));
        QCOMPARE(prompt_.shown.size(), size_t{2});
        QCOMPARE(FromGbk(prompt_.shown[1].text), QStringLiteral(u"已取消导入"));
        QCOMPARE(PoolCount(1), 3);
        QCOMPARE(Count(dlg, 1), QStringLiteral("3"));
    }

    void aFolderImportReadsEachFile()
    {
        const std::string folder = *dir_ / "danale";
        std::filesystem::create_directories(folder);
        // The .conf file's name without its extension becomes the ID, and its bytes are stored as
        // P2PDATA. The .txt file is ignored, so the count is 1.
        WriteFileBytes(folder + "/ABC.conf", std::string("\x01\x02\xFF", 3));
        WriteFileBytes(folder + "/skip.txt", "x");
        CDialogP2PIDServer dlg(WindowSite(*dir_));
        Open(dlg);
        prompt_.choices.push_back({folder});
        Click(dlg, ImportButton(0));
        QCOMPARE(prompt_.choosers.back().kind, std::string("folder"));
        QCOMPARE(FromGbk(prompt_.choosers.back().title), QStringLiteral(u"DANALE ID目录"));
        QCOMPARE(Count(dlg, 0), QStringLiteral("1"));
        CMyDataInfP2p storage(Site());
        P2pAvailInfo entry{};
        QCOMPARE(storage.GetAvailableFromDb(0, entry), 1);
        QCOMPARE(std::string(entry.P2PID), std::string("ABC"));
        QCOMPARE(std::string(entry.P2PDATA), std::string("0102ff"));

        // The KX20 rows take .cws files from the same kind of chooser.
        WriteFileBytes(folder + "/KX-1.cws", "{}");
        prompt_.choices.push_back({folder});
        Click(dlg, ImportButton(11));
        QCOMPARE(FromGbk(prompt_.choosers.back().title), QStringLiteral(u"DANALE ID目录"));
        QCOMPARE(PoolIds(11), std::vector<std::string>{"KX-1"});
    }

    // While handOutBlocked returns true, import and clear stop before any chooser opens and leave
    // the pool as it is.
    void poolsStayAsTheyAreWhileTheMigrationRuns()
    {
        QCOMPARE(ImportIds(3, {"T-1"}), 1);
        CDialogP2PIDServer dlg(WindowSite(*dir_));
        Open(dlg);
        bool migrating = true;
        dlg.Service().handOutBlocked = [&migrating] { return migrating; };
        Click(dlg, ImportButton(3));
        Click(dlg, ClearButton(3));
        QVERIFY(prompt_.choosers.empty());
        QCOMPARE(PoolCount(3), 1);
        QVERIFY(LastPaneLine(dlg).endsWith(QStringLiteral(u"正在迁移旧版本数据库，迁移完成后才能导入或清空")));
        // With the block lifted, the same clear empties the pool.
        migrating = false;
        Click(dlg, ClearButton(3));
        QCOMPARE(PoolCount(3), 0);
    }

    void theConversionToolsRunFromTheirButtons()
    {
        CDialogP2PIDServer dlg(WindowSite(*dir_));
        Open(dlg);
        const std::string confs = *dir_ / "eyeplus";
        std::filesystem::create_directories(confs);
        WriteFileBytes(confs + "/b.conf", "x");
        // Written in reverse order. The output lists the names without extension, sorted, and
        // joined with CRLF: "a\r\nb\r\n".
        WriteFileBytes(confs + "/a.conf", "y");
        prompt_.choices.push_back({confs});
        Click(dlg, CDialogP2PIDServer::IDC_BUTTON_CONF2TXT);
        QCOMPARE(FromGbk(prompt_.choosers.back().title), QStringLiteral(u"登虹CONF文件目录"));
        QCOMPARE(ReadFileBytes(confs + "/_eyeplus_lined.txt"), std::string("a\r\nb\r\n"));
        QCOMPARE(prompt_.shown.size(), size_t{1});
        QVERIFY(FromGbk(prompt_.shown[0].text).startsWith(QStringLiteral(u"成功转换，保存文件:\r\n")));

        UrlCatcher catcher;
        // Routes "file" URLs to the catcher's open slot, so the folder the tool opens is recorded.
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &catcher, "open");
        prompt_.shown.clear();
        // The row "pk1,,dn1,ds1" has an empty field, yet yields pk1, dn1 and ds1, so the empty
        // field is passed over. Each row becomes its DeviceName plus ".cws".
        prompt_.choices.push_back({File("ali.csv", "ProductKey,DeviceName,DeviceSecret\npk1,,dn1,ds1\npk2,dn2,ds2\n")});
        Click(dlg, CDialogP2PIDServer::IDC_BUTTON_CSV2CWS);
        // The handler is removed before the checks, so it does not outlive the catcher.
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
        QCOMPARE(prompt_.choosers.back().kind, std::string("open-many"));
        QCOMPARE(prompt_.choosers.back().filter, std::string("File(*.csv);;All Files(*)"));
        QCOMPARE(catcher.opened.size(), 1);
        const std::string out = catcher.opened[0].toLocalFile().toStdString();
        // The output folder lies under the site's kx20pro_available folder.
        QVERIFY(out.rfind(dir_->Path() + "/kx20pro_available/", 0) == 0);
        QCOMPARE(ReadFileBytes(out + "/dn1.cws"),
                 std::string("{\"ipc\":{\"pk\":\"pk1\",\"dn\":\"dn1\",\"ds\":\"ds1\"}}"));
        QVERIFY(std::filesystem::exists(out + "/dn2.cws"));
        QCOMPARE(prompt_.shown.size(), size_t{1});
        QCOMPARE(prompt_.shown[0].caption, std::string("OK"));

        // Cancelled: no folder opened.
        Click(dlg, CDialogP2PIDServer::IDC_BUTTON_CSV2CWS);
        QCOMPARE(catcher.opened.size(), 1);
    }

    void theProgressDialogShowsOnlyForALongImport()
    {
        CDialogP2PIDServer dlg(WindowSite(*dir_));
        Open(dlg);
        {
            // With the default delay, a run from 0 to 10 that ends at once never creates the
            // dialog.
            QtImportFeedback quick(dlg.Service(), prompt_, &dlg);
            quick.Progress("a", 0, 10);
            quick.Progress("a", 10, 10);
            QVERIFY(quick.ProgressDialog() == nullptr);
        }
        // A delay of 0 shows the dialog at the first report. 5 of 10 gives value 500, and a total
        // of 0 gives maximum 0, Qt's busy indicator.
        QtImportFeedback slow(dlg.Service(), prompt_, &dlg, 0);
        slow.Progress(ToGbk(QStringLiteral(u"写入数据库")), 5, 10);
        QVERIFY(slow.ProgressDialog() != nullptr);
        QVERIFY(slow.ProgressDialog()->isVisible());
        QCOMPARE(slow.ProgressDialog()->labelText(), QStringLiteral(u"写入数据库"));
        QCOMPARE(slow.ProgressDialog()->value(), 500);
        slow.Progress("b", 0, 0);
        QCOMPARE(slow.ProgressDialog()->maximum(), 0);

        // A window import with the dialog at once still ends with the pool written.
        dlg.m_progressAfterMs = 0;
        prompt_.choices.push_back({File("t.txt", "T-1\nT-2\n")});
        Click(dlg, ImportButton(3));
        QCOMPARE(Count(dlg, 3), QStringLiteral("2"));
        // The import's dialog is gone afterwards; at most `slow`'s remains among the window's
        // children.
        QVERIFY(dlg.findChildren<QProgressDialog*>().size() <= 1); // only `slow`'s is left
    }
};

// QTEST_MAIN creates the QApplication and runs each private slot in turn, with init before it and
// cleanup after it.
QTEST_MAIN(ServiceImportTest)
#include "ServiceImportTest.moc"
