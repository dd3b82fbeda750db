/*
 * Qt Test cases for the station's main window, CBenchmateDlg. They run against a scripted camera
 * SDK, scripted media libraries and a scripted prompt that records each message box and answers
 * from a queue. init gives each case a fresh temporary working folder, default settings and fresh
 * fakes, and each case opens its own window through Open. The cases cover the texts, the config
 * file, the legacy database migration that holds the close back, the status list, the grid layout,
 * full view, the PTZ tool window and the record queries. Cameras log in when the test feeds the
 * logged-in event straight into CTestRun's status callback.
 */
#include "app/BenchmateApp.h"
#include "app/ConfigFile.h"
#include "app/ui/CDialogDefaultUser.h"
#include "app/ui/QtText.h"
#include "station/CBenchmateDlg.h"
#include "station/CPtzDlg.h"
#include "station/CTestRun.h"
#include "station/CWndCtrl.h"
#include "station/CWndManage.h"
#include "storage/ui/CP2pHistroyDlg.h"
#include "storage/ui/HistoryListModel.h"
#include "tests/support/ManualScheduler.h"
#include "tests/support/TempDir.h"
#include "tests/support/station/ScriptedCameraSdk.h"
#include "tests/support/station/ScriptedMediaLibs.h"
#include <QListWidget>

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QWheelEvent>
#include <QtTest>

#include <algorithm>
#include <cstdint>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>

// Open hands these members to every window, and init resets them by assignment, so a case's window
// must be gone before the next case starts.
class MainWindowTest : public QObject {
    Q_OBJECT

private:
    // Made anew in each init, so every case starts from an empty folder.
    std::unique_ptr<TempDir> dir_;
    CBenchmateApp app_;
    ScriptedPrompt prompt_;
    ScriptedCameraSdk sdk_;
    ScriptedMediaLibs media_;

    // The config file sits in the working folder; cases load it back to see what was saved and
    // when.
    std::string ConfigPath() const { return ConfigFilePath(app_.m_workingFolder); }

    // The caller owns the window; it closes and is destroyed when the pointer goes at the end of
    // the case or block.
    std::unique_ptr<CBenchmateDlg> Open() { return std::make_unique<CBenchmateDlg>(app_, sdk_, media_, &prompt_); }

    // Answers the next modal dialog by a function run once it is shown.
    template <typename Dialog, typename F> void WhenModal(F answer)
    {
        // singleShot(0) runs the answer from the event loop that the modal exec starts, so
        // WhenModal must be called before the action that opens the dialog.
        QTimer::singleShot(0, [answer] {
            auto* dlg = qobject_cast<Dialog*>(QApplication::activeModalWidget());
            QVERIFY(dlg != nullptr);
            answer(dlg);
        });
    }

    // One notch of the wheel towards the next item, over the widget.
    static void Wheel(QWidget* w)
    {
        const QPointF at(5, 5);
        // A vertical delta of -120 is one notch downwards: a combo box moves to its next item, and
        // a list scrolls down.
        QWheelEvent wheel(at, w->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QApplication::sendEvent(w, &wheel);
        // The events the wheel caused are processed before the caller looks at the result.
        QCoreApplication::processEvents();
    }

    // True when any status line of the window contains text anywhere in it.
    static bool Has(CWndCtrl* w, const QString& text)
    {
        QListWidget* list = w->StatusList();
        for (int i = 0; i < list->count(); ++i) {
            if (list->item(i)->text().contains(text)) {
                return true;
            }
        }
        return false;
    }

    static QString AccessibleName(QWidget* w)
    {
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
        // Empty when the widget has no accessible interface.
        return a == nullptr ? QString() : a->text(QAccessible::Name);
    }

    // A camera bound to window 0, logged in and selected for the PTZ dialog.
    std::unique_ptr<CBenchmateDlg> OpenWithLoggedInCamera()
    {
        // With address changes off, the camera keeps its address and is bound as listed.
        app_.m_autoModifyIP = 0;
        sdk_.cameras = {ScriptedCameraSdk::Camera("SN0", "192.168.1.20")};
        auto dlg = Open();
        dlg->show();
        static_cast<QPushButton*>(dlg->Item(CBenchmateDlg::IDC_BUTTON_START))->click();
        // QTRY_COMPARE returns from its function on failure, which needs a void function; the
        // lambda called on the spot gives it one inside this helper.
        [&] { QTRY_COMPARE(dlg->Run().BoundCount(), 1); }();
        // Clicking window 0 selects it; the PTZ dialog acts on the selected window.
        QTest::mouseClick(dlg->Grid()->Window(0), Qt::LeftButton);
        // The logged-in event is fed to the run's status callback as the SDK would raise it.
        CTestRun::StatusEventCallBack(dlg->Run().SlotDevice(0)->m_loginHandle, TQ_EVENT_LOGGED_IN, "", &dlg->Run());
        [&] { QTRY_COMPARE(dlg->Run().SlotDevice(0)->m_logined, 1); }();
        return dlg;
    }

    void StopRun(CBenchmateDlg& dlg)
    {
        // Both count warnings are turned off before Stop, and the cameras are cleared afterwards,
        // so a later start in the same case finds none.
        dlg.Run().m_warnSearched = 0;
        dlg.Run().m_warnLogined = 0;
        dlg.Run().Stop();
        sdk_.cameras.clear();
    }

private slots:
    // Runs before each case.
    void init()
    {
        dir_ = std::make_unique<TempDir>();
        // The working folder is a subfolder created here; the config and the debug log land in it.
        app_.m_workingFolder = dir_->Path() + "/crv";
        std::filesystem::create_directories(app_.m_workingFolder);
        app_.m_autoModifyIP = 1;
        app_.m_audioTest = 1;
        app_.m_autoReboot = 0;
        // Each case starts from these settings: address change and audio on, reboot off, hardware
        // decoding on.
        app_.m_hwDecoder = 1;
        // Cases that need tools or a config.ini from the program folder set the folder themselves.
        app_.m_programFolder.clear();
        prompt_.shown.clear();
        // Fresh fakes drop the calls, cameras and prompt answers the last case left.
        sdk_ = ScriptedCameraSdk{};
        media_ = ScriptedMediaLibs{};
    }

    // A player without a frame sink draws into each picture area's native window itself: the
    // player is made for that window, and the area paints nothing over it.
    void playerWithoutFrameSinkGetsNativeWindows()
    {
        // 0 is a frame sink the player accepts; kNoFrameSink makes the window fall back to native
        // windows.
        for (const int sink : {0, IMediaLibs::kNoFrameSink}) {
            media_ = ScriptedMediaLibs{};
            media_.frameSinkResult = sink;
            auto dlg = Open();
            const QList<VideoArea*> areas = dlg->findChildren<VideoArea*>();
            QVERIFY(!areas.isEmpty());
            // One player is created for each picture area.
            QCOMPARE(media_.createdFor.size(), static_cast<size_t>(areas.size()));
            for (VideoArea* area : areas) {
                // With a sink, the player is made for the area object itself; without one, for the
                // area's native window id cast to a pointer.
                void* expected = sink == 0 ? static_cast<void*>(area)
                                           : reinterpret_cast<void*>(static_cast<uintptr_t>(area->winId()));
                QVERIFY2(std::find(media_.createdFor.begin(), media_.createdFor.end(), expected) !=
                             media_.createdFor.end(),
                         sink == 0 ? "the area itself, for the frame sink" : "the area's native window");
                // Only the no-sink case turns the area into a native window.
                QCOMPARE(area->testAttribute(Qt::WA_NativeWindow), sink != 0);
            }
        }
    }

    void panelAndMenuTexts()
    {
        auto dlg = Open();
        QCOMPARE(dlg->ItemText(CBenchmateDlg::IDC_STATIC_MODE), QStringLiteral(u"窗口模式"));
        QCOMPARE(dlg->ItemText(CBenchmateDlg::IDC_BUTTON_START), QStringLiteral(u"开始测试"));
        QCOMPARE(dlg->ItemText(CBenchmateDlg::IDC_BUTTON_STOP), QStringLiteral(u"停止测试"));
        QCOMPARE(dlg->ItemText(CBenchmateDlg::IDC_GROUP_CHECKS), QStringLiteral(u"检查功能"));
        QCOMPARE(dlg->ItemText(CBenchmateDlg::IDC_CHECK_AUTOIP), QStringLiteral(u"自动修改IP"));
        QCOMPARE(dlg->ItemText(CBenchmateDlg::IDC_STATIC_HINT),
                 QStringLiteral(u"（如果是测试默认DHCP的设备这不需要修改）"));
        QCOMPARE(dlg->ItemText(CBenchmateDlg::IDC_CHECK_REBOOT), QStringLiteral(u"是否重启设备"));
        QCOMPARE(dlg->ItemText(CBenchmateDlg::IDC_CHECK_AUDIO), QStringLiteral(u"音频和对讲"));
        QCOMPARE(dlg->ItemText(CBenchmateDlg::IDC_CHECK_HWDEC), QStringLiteral(u"硬解"));
        QVERIFY(!dlg->Item(CBenchmateDlg::IDC_BUTTON_STOP)->isEnabled());
        QVERIFY(dlg->Item(CBenchmateDlg::IDC_BUTTON_START)->isEnabled());
        QVERIFY(dlg->windowTitle().startsWith(QStringLiteral(u"IPCAMERA生产测试工具 build ")));

        auto* combo = static_cast<QComboBox*>(dlg->Item(CBenchmateDlg::IDC_COMBO_MODE));
        // There are thirteen grid modes, from 1x1 to 6x6; each item's data is its window count, so
        // the last one holds 36.
        QCOMPARE(combo->count(), 13);
        QCOMPARE(combo->itemText(0), QStringLiteral(u"1行 X 1列"));
        QCOMPARE(combo->itemText(12), QStringLiteral(u"6行 X 6列"));
        QCOMPARE(combo->itemData(12).toInt(), 36);
        // The default mode is 2 rows by 3 columns, six windows.
        QCOMPARE(combo->currentText(), QStringLiteral(u"2行 X 3列"));

        QStringList top;
        for (QAction* a : dlg->SystemMenu()->actions()) {
            // Separators are listed as "-", so the whole menu layout is compared as one list.
            top << (a->isSeparator() ? QStringLiteral("-") : a->text());
        }
        QCOMPARE(top, (QStringList{QStringLiteral(u"关于 Benchmate(&A)..."), QStringLiteral("-"),
                                   QStringLiteral(u"IPC默认用户设置"), QStringLiteral(u"P2PID服务管理"),
                                   QStringLiteral(u"MAC地址服务管理"), QStringLiteral(u"云台控制"), QStringLiteral("-"),
                                   QStringLiteral(u"警告设置"), QStringLiteral(u"查询P2P分配记录"),
                                   QStringLiteral(u"查询MAC分配记录"), QStringLiteral(u"查询测试记录")}));
        // Index 7 counts the separators: it is the warning settings entry.
        QMenu* warn = dlg->SystemMenu()->actions()[7]->menu();
        QVERIFY(warn != nullptr);
        QCOMPARE(warn->actions()[0]->text(), QStringLiteral(u"警告搜索摄像机数量不一致"));
        QCOMPARE(warn->actions()[1]->text(), QStringLiteral(u"警告登录摄像机数量不一致"));
        // Each warning entry has a submenu with an on item and an off item.
        QCOMPARE(warn->actions()[0]->menu()->actions()[0]->text(), QStringLiteral(u"开启"));
        QCOMPARE(warn->actions()[0]->menu()->actions()[1]->text(), QStringLiteral(u"关闭"));
    }

    void configIsReadAtStartAndTheFileIsCreated()
    {
        StationConfig cfg;
        cfg.rows = 3;
        cfg.cols = 4;
        cfg.autoReboot = 1;
        cfg.hwDecoder = 0;
        cfg.warnLogined = 0;
        QVERIFY(SaveConfig(ConfigPath(), cfg));
        auto dlg = Open();
        // 3 rows by 4 columns give 12 windows.
        QCOMPARE(dlg->Run().m_windowCount, 12);
        QCOMPARE(static_cast<QComboBox*>(dlg->Item(CBenchmateDlg::IDC_COMBO_MODE))->currentText(),
                 QStringLiteral(u"3行 X 4列"));
        QVERIFY(static_cast<QCheckBox*>(dlg->Item(CBenchmateDlg::IDC_CHECK_REBOOT))->isChecked());
        QVERIFY(!static_cast<QCheckBox*>(dlg->Item(CBenchmateDlg::IDC_CHECK_HWDEC))->isChecked());
        // warnSearched keeps its default and shows as on; warnLogined 0 checks the off item and
        // unchecks the on item.
        QVERIFY(dlg->MenuAction(CBenchmateDlg::IDM_WARN_SEARCHED_ON)->isChecked());
        QVERIFY(dlg->MenuAction(CBenchmateDlg::IDM_WARN_LOGINED_OFF)->isChecked());
        QVERIFY(!dlg->MenuAction(CBenchmateDlg::IDM_WARN_LOGINED_ON)->isChecked());
    }

    void checkBoxesChangeSettingsAndCloseSavesThem()
    {
        auto dlg = Open();
        dlg->show();
        // The click changes the setting in memory at once: init had audio on, so it drops to 0.
        static_cast<QCheckBox*>(dlg->Item(CBenchmateDlg::IDC_CHECK_AUDIO))->click();
        QCOMPARE(app_.m_audioTest, 0);
        StationConfig onDisk;
        LoadConfig(ConfigPath(), onDisk);
        QCOMPARE(onDisk.audioTest, 1); // only in memory until the window closes
        dlg->close();
        LoadConfig(ConfigPath(), onDisk);
        QCOMPARE(onDisk.audioTest, 0);
    }

    void warningMenuSavesAtOnce()
    {
        auto dlg = Open();
        // The warning menu writes the config at once, without waiting for a close.
        dlg->MenuAction(CBenchmateDlg::IDM_WARN_SEARCHED_OFF)->trigger();
        QCOMPARE(dlg->Run().m_warnSearched, 0);
        QVERIFY(dlg->MenuAction(CBenchmateDlg::IDM_WARN_SEARCHED_OFF)->isChecked());
        QVERIFY(!dlg->MenuAction(CBenchmateDlg::IDM_WARN_SEARCHED_ON)->isChecked());
        StationConfig onDisk;
        LoadConfig(ConfigPath(), onDisk);
        QCOMPARE(onDisk.warnSearched, 0);
        // The other warning keeps its default of 1.
        QCOMPARE(onDisk.warnLogined, 1);
    }

    void windowModeChangeSavesAndCloses()
    {
        auto dlg = Open();
        dlg->show();
        auto* combo = static_cast<QComboBox*>(dlg->Item(CBenchmateDlg::IDC_COMBO_MODE));
        // findData looks up the item by window count; 6 is the mode already in use.
        dlg->OnWindowModeSelected(combo->findData(6)); // same mode: nothing
        QVERIFY(prompt_.shown.empty());
        // A different count shows one message, saves 16 windows and then closes the window.
        dlg->OnWindowModeSelected(combo->findData(16));
        QCOMPARE(prompt_.shown.size(), size_t(1));
        QCOMPARE(FromGbk(prompt_.shown[0].text),
                 QStringLiteral(u"窗口模式改变，应用程序将自动关闭。请重新启动应用程序。"));
        StationConfig onDisk;
        LoadConfig(ConfigPath(), onDisk);
        QCOMPARE(onDisk.WindowCount(), 16);
        // The close comes through the event loop, so the test waits for it.
        QTRY_VERIFY(!dlg->isVisible());
    }

    // "Will close" is kept while the legacy migration runs: no refusal, the close follows its end.
    void windowModeChangeDuringTheMigrationClosesWhenItEnds()
    {
        auto dlg = Open();
        dlg->show();
        // The migration thread started at open must end first, so the flag value set next belongs
        // to the test alone.
        QTRY_COMPARE(dlg->m_migrationRunning.load(), 0);
        // With the flag raised, the window acts as it does during a migration.
        dlg->m_migrationRunning = 1;
        auto* combo = static_cast<QComboBox*>(dlg->Item(CBenchmateDlg::IDC_COMBO_MODE));
        dlg->OnWindowModeSelected(combo->findData(16));
        // Events are processed so that a queued close would already have happened; the window
        // stays open.
        QCoreApplication::processEvents();
        QVERIFY(dlg->isVisible());
        QCOMPARE(prompt_.shown.size(), size_t(1)); // only the mode message
        dlg->m_migrationRunning = 0;
        // OnMigrationEnded carries out the close that the mode change asked for.
        dlg->OnMigrationEnded();
        QVERIFY(!dlg->isVisible());
    }

    void closeIsRefusedWhileMigrating()
    {
        auto dlg = Open();
        dlg->show();
        QTRY_COMPARE(dlg->m_migrationRunning.load(), 0); // nothing to migrate: the thread ends at once
        // With the config removed, the test can see whether the refused close saved anything.
        std::filesystem::remove(ConfigPath());
        dlg->m_migrationRunning = 1;
        dlg->close();
        QVERIFY(dlg->isVisible());
        QCOMPARE(FromGbk(prompt_.shown.at(0).text), QStringLiteral(u"正在迁移旧版本数据库，请等待完成后再关闭程序"));
        // A refused close writes no config.
        QVERIFY(!std::filesystem::exists(ConfigPath()));
        dlg->m_migrationRunning = 0;
        dlg->close();
        QVERIFY(!dlg->isVisible());
        // The accepted close writes the config again.
        QVERIFY(std::filesystem::exists(ConfigPath()));
    }

    // A real migration thread, held in its archiver until the test lets it go.
    void closeWaitsForTheMigrationThread()
    {
        // A program folder holding the mdb reader and a 7z script lets the open run the real
        // migration.
        const std::string program = dir_->Path() + "/program";
        const std::string release = dir_->Path() + "/release";
        std::filesystem::create_directories(program);
        std::filesystem::create_symlink(BM_MDBREAD, program + "/benchmate-mdbread");
        // The script swallows its input and waits until the release file exists, or until 400
        // rounds of 0.05 s (20 s) have passed. It then writes "packed" into its eighth argument,
        // the archive.
        WriteFileBytes(program + "/7z", "#!/bin/sh\ncat > /dev/null\nn=0\n"
                                        "while [ ! -e '" +
                                            release +
                                            "' ] && [ $n -lt 400 ]; do sleep 0.05; n=$((n+1)); done\n"
                                            "echo packed > \"$8\"\n");
        // The script must be executable for the migration to run it.
        std::filesystem::permissions(program + "/7z", std::filesystem::perms::owner_all);
        const std::string db = app_.m_workingFolder + "/db";
        std::filesystem::create_directories(db);
        // A legacy database in the working folder's db directory is what makes the open start a
        // migration.
        std::filesystem::copy_file(std::string(BM_LEGACY_FIXTURES) + "/danale_avail.mdb", db + "/danale_avail.mdb");
        app_.m_programFolder = program;

        auto dlg = Open();
        dlg->show();
        // The converted .db appears while the script still holds up the archiver, so the migration
        // is still running when the close is tried.
        QTRY_VERIFY(std::filesystem::exists(db + "/danale_avail.db")); // converted, now packing
        QCOMPARE(dlg->m_migrationRunning.load(), 1);
        dlg->close();
        QVERIFY(dlg->isVisible());
        // The refusal is the only prompt shown.
        QCOMPARE(prompt_.shown.size(), size_t(1));
        QCOMPARE(FromGbk(prompt_.shown[0].caption), QStringLiteral(u"提示"));
        QCOMPARE(FromGbk(prompt_.shown[0].text), QStringLiteral(u"正在迁移旧版本数据库，请等待完成后再关闭程序"));

        // Creating the release file lets the script finish.
        WriteFileBytes(release, "");
        // The 20 s timeout matches the script's own longest wait.
        QTRY_COMPARE_WITH_TIMEOUT(dlg->m_migrationRunning.load(), 0, 20000);
        dlg->close();
        QVERIFY(!dlg->isVisible());
        // The legacy file is removed once it has been packed.
        QVERIFY(!std::filesystem::exists(db + "/danale_avail.mdb"));
        char date[16];
        std::time_t now = std::time(nullptr);
        // The backup archive is named after the current day, so the test builds today's date in
        // the same format.
        std::strftime(date, sizeof date, "%Y%m%d", std::localtime(&now));
        QCOMPARE(ReadFileBytes(db + "/backup/danale_avail_" + date + ".7z"), std::string("packed\n"));
    }

    // A wheel over the unfocused mode list used to change the mode, and so close the station,
    // in the middle of a run. Focused, it turns, but a change during a run is asked first.
    void wheelOverTheModeListNeedsItsFocusAndAChangeDuringARunIsAsked()
    {
        app_.m_autoModifyIP = 0;
        auto dlg = Open();
        dlg->show();
        dlg->activateWindow();
        // The window must be active for the focus checks below to mean anything.
        QTRY_COMPARE(QApplication::activeWindow(), static_cast<QWidget*>(dlg.get()));
        auto* combo = static_cast<QComboBox*>(dlg->Item(CBenchmateDlg::IDC_COMBO_MODE));
        QVERIFY(!combo->hasFocus()); // the start button has the first focus
        QTest::mouseClick(dlg->Item(CBenchmateDlg::IDC_BUTTON_START), Qt::LeftButton);
        QVERIFY(dlg->Run().Testing());
        QVERIFY(!combo->hasFocus());

        // Unfocused, the wheel leaves the mode at 6 and asks nothing.
        Wheel(combo);
        QCOMPARE(combo->currentData().toInt(), 6);
        QVERIFY(!combo->hasFocus());
        QVERIFY(prompt_.shown.empty());
        // A short wait lets a queued close show itself if one had been made.
        QTest::qWait(50);
        QVERIFY(dlg->isVisible());
        QVERIFY(dlg->Run().Testing());

        combo->setFocus();
        QVERIFY(combo->hasFocus());
        // The scripted prompt answers the question with No.
        prompt_.answers = {false};
        Wheel(combo);
        QCOMPARE(prompt_.shown.size(), size_t(1));
        QCOMPARE(FromGbk(prompt_.shown[0].caption), QStringLiteral(u"警告"));
        QCOMPARE(FromGbk(prompt_.shown[0].text),
                 QStringLiteral(u"正在测试，改变窗口模式将停止测试并关闭应用程序。是否继续？"));
        QCOMPARE(combo->currentData().toInt(), 6); // "No" keeps the old mode
        QCOMPARE(dlg->Run().m_windowCount, 6);
        QTest::qWait(50);
        QVERIFY(dlg->isVisible());
        StationConfig onDisk;
        LoadConfig(ConfigPath(), onDisk);
        // Nothing was saved: the config still holds 6 windows.
        QCOMPARE(onDisk.WindowCount(), 6);

        // This time the answer is Yes.
        prompt_.answers = {true};
        Wheel(combo);
        QCOMPARE(prompt_.shown.size(), size_t(3)); // the question, then "will close"
        QCOMPARE(FromGbk(prompt_.shown[2].text),
                 QStringLiteral(u"窗口模式改变，应用程序将自动关闭。请重新启动应用程序。"));
        QTRY_VERIFY(!dlg->isVisible());
        LoadConfig(ConfigPath(), onDisk);
        // One notch down from 2x3 selects the next item, 8 windows, and that is what was saved.
        QCOMPARE(onDisk.WindowCount(), 8);
    }

    // A 4G camera without a card retries every 3 s; its line shows once with a count, so the
    // other results stay in view. The debug log keeps every line.
    void repeatedStatusLinesShowOnceWithACount()
    {
        const QString retry = QStringLiteral(u"4G 卡号为空, 重新拉取");
        {
            auto dlg = Open();
            dlg->show();
            CTestRun& run = dlg->Run();
            // Status text is passed in GBK, as the run expects it.
            run.AppendStatus(0, ToGbk(QStringLiteral(u"固件版本:V1.2")));
            // 37 repeats in a row fold into a single line with a count.
            for (int i = 0; i < 37; ++i) {
                run.AppendStatus(0, ToGbk(retry));
            }
            run.AppendStatus(0, ToGbk(QStringLiteral(u"存储卡:正常")));
            run.AppendStatus(0, ToGbk(retry));
            run.AppendStatus(0, ToGbk(retry));
            run.AppendStatus(1, ToGbk(retry)); // another window counts on its own

            QListWidget* list = dlg->Grid()->Window(0)->StatusList();
            QStringList shown;
            for (int i = 0; i < list->count(); ++i) {
                // Every line carries its full text as its tooltip.
                QCOMPARE(list->item(i)->toolTip(), list->item(i)->text());
                shown << list->item(i)->text().mid(10); // "HH:MM:SS  "
            }
            // Newest first: the later two repeats are counted on their own line, because another
            // line came between them and the first run.
            QCOMPARE(shown, (QStringList{retry + QStringLiteral(" (x2)"), QStringLiteral(u"存储卡:正常"),
                                         retry + QStringLiteral(" (x37)"), QStringLiteral(u"固件版本:V1.2")}));
            // Window 1's single line carries no count.
            QCOMPARE(dlg->Grid()->Window(1)->StatusList()->item(0)->text().mid(10), retry);
        }
        // The window is gone by here, and the debug log is read in full.
        const std::string log = ReadFileBytes(app_.m_workingFolder + "/debuglog.txt");
        const std::string line = ToGbk(QStringLiteral(u"测试窗口1: ")); // followed by the time
        const std::string text = ToGbk(retry);
        size_t logged = 0;
        // Each line for window index 0 starts with its name, then 10 characters of time, then the
        // text. The 37 + 2 repeats there give 39, and window index 1's line has another name and
        // is not counted.
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) {
            logged += log.compare(at + line.size() + 10, text.size(), text) == 0 ? 1 : 0;
        }
        QCOMPARE(logged, size_t(39));
    }

    // After the stop each window keeps its lines, "已停止测试" and its verdict until the next
    // start; the stop leaves the selection where it was, marked in a colour no verdict has, and
    // the verdict's frame goes round the whole window.
    void stopKeepsEachWindowsLinesVerdictAndTheSelection()
    {
        {
            // The profile is in place before OpenWithLoggedInCamera starts the run, which reads
            // it.
            std::ofstream(app_.m_workingFolder + "/testprofile.ini") << "[T20_V1]\nFirmware=V9.9*\n";
        }
        auto dlg = OpenWithLoggedInCamera();
        CWndManage* grid = dlg->Grid();
        // Selecting window 1 moves the selection away from the tested window 0.
        QTest::mouseClick(grid->Window(1), Qt::LeftButton);
        QCOMPARE(grid->Selected(), 1);
        QTest::mouseClick(dlg->Item(CBenchmateDlg::IDC_BUTTON_STOP), Qt::LeftButton);
        QTRY_VERIFY(dlg->Item(CBenchmateDlg::IDC_BUTTON_START)->isEnabled()); // the stop has settled
        QCOMPARE(grid->Selected(), 1);

        CWndCtrl* tested = grid->Window(0);
        QVERIFY(Has(tested, QStringLiteral(u"已停止测试")));
        QVERIFY(tested->HasVerdict());
        QVERIFY(!tested->VerdictPass());
        QVERIFY(tested->VerdictLabel()->text().startsWith(QStringLiteral(u"不合格")));
        QCOMPARE(tested->VerdictLabel()->toolTip(), tested->VerdictLabel()->text());
        const QImage failed = tested->grab().toImage();
        // The failed verdict's frame colour; it is sampled on two sides of the window.
        const QColor red(200, 30, 30);
        QCOMPARE(failed.pixelColor(failed.width() / 2, 5), red); // above the picture, not only corners
        QCOMPARE(failed.pixelColor(5, failed.height() - 6), red);
        const QImage selected = grid->Window(1)->grab().toImage();
        // The selection's blue is sampled on window 1's top edge.
        QCOMPARE(selected.pixelColor(selected.width() / 2, 1), QColor(30, 90, 220));

        // With no cameras listed, the next start only clears what the stop left behind.
        sdk_.cameras.clear();
        static_cast<QPushButton*>(dlg->Item(CBenchmateDlg::IDC_BUTTON_START))->click();
        QVERIFY(!Has(tested, QStringLiteral(u"已停止测试")));
        QVERIFY(!tested->HasVerdict());
        StopRun(*dlg);
    }

    // testprofile.ini is read at each start; a line it cannot take is named in window 1.
    void testProfileIsReadAtEachStartAndItsBadLinesAreNamed()
    {
        const std::string profile = app_.m_workingFolder + "/testprofile.ini";
        auto dlg = Open();
        dlg->show();
        auto named = [&] {
            QListWidget* list = dlg->Grid()->Window(0)->StatusList();
            for (int i = 0; i < list->count(); ++i) {
                if (list->item(i)->text().contains(QStringLiteral(u"testprofile.ini 第2行无法识别"))) {
                    return true;
                }
            }
            return false;
        };
        auto startAndStop = [&] {
            // Each round first waits for the start button, because the previous stop settles
            // through the event loop.
            [&] { QTRY_VERIFY(dlg->Item(CBenchmateDlg::IDC_BUTTON_START)->isEnabled()); }();
            static_cast<QPushButton*>(dlg->Item(CBenchmateDlg::IDC_BUTTON_START))->click();
            // The message is checked right after the click, so the profile has been read by the
            // time start returns.
            const bool shown = named();
            StopRun(*dlg);
            return shown;
        };
        QVERIFY(!startAndStop()); // no file
        {
            std::ofstream(profile) << "[T100_V1.0]\nSdCard yes\n";
        }
        QVERIFY(startAndStop());
        // The bad line is also written to the debug log.
        QVERIFY(ReadFileBytes(app_.m_workingFolder + "/debuglog.txt").find("testprofile.ini") != std::string::npos);
        {
            std::ofstream(profile) << "[T100_V1.0]\nSdCard=1\n";
        }
        QVERIFY(!startAndStop());
    }

    // New lines arrive at the top: the list follows them unless the operator scrolled within the
    // last few seconds, and then the lines being read stay where they are.
    void statusListFollowsTheNewestLineUnlessTheOperatorReads()
    {
        auto dlg = Open();
        dlg->resize(1280, 800);
        dlg->show();
        CTestRun& run = dlg->Run();
        StatusLineList* list = dlg->Grid()->Window(0)->StatusList();
        // The list's clock is replaced, so the reading period can be stepped through without real
        // waiting.
        int64_t now = 1000000;
        list->clock = [&now] { return now; };
        // 40 lines are enough to need a scroll bar.
        for (int i = 0; i < 40; ++i) {
            run.AppendStatus(0, "line " + std::to_string(i));
        }
        QScrollBar* bar = list->verticalScrollBar();
        QTRY_VERIFY(bar->maximum() > 0);
        // The newest line is at the top and the list is scrolled to it.
        QCOMPARE(bar->value(), 0);

        Wheel(list->viewport()); // the operator scrolls down to read
        QVERIFY(bar->value() > 0);
        // The item under the top-left corner marks what the operator is reading.
        QListWidgetItem* reading = list->itemAt(1, 1);
        // 1 s later is still inside the reading period, so the view must not move.
        now += 1000;
        run.AppendStatus(0, "new while reading");
        QApplication::processEvents();
        QCOMPARE(list->itemAt(1, 1), reading);
        QVERIFY(bar->value() > 0);

        // Once kReadingMs have passed since the scroll, the next line brings the view back to the
        // top.
        now += StatusFollow::kReadingMs;
        run.AppendStatus(0, "new after reading");
        QApplication::processEvents();
        QCOMPARE(bar->value(), 0);
        QVERIFY(list->itemAt(1, 1)->text().endsWith(QStringLiteral("new after reading")));

        // A line wider than the list is still whole in its tooltip.
        const std::string longLine(300, 'x'); // wider than the window
        run.AppendStatus(0, longLine);
        QVERIFY(list->item(0)->toolTip().endsWith(QString::fromStdString(longLine)));
    }

    void testWindowsAreNamedForScreenReaders()
    {
        auto dlg = Open();
        for (int i = 0; i < 6; ++i) {
            const QString n = QString::number(i + 1);
            // Windows are named 1 to 6 while their indices run 0 to 5.
            CWndCtrl* w = dlg->Grid()->findChild<CWndCtrl*>(QStringLiteral("testWindow") + n);
            QCOMPARE(w, dlg->Grid()->Window(i));
            QCOMPARE(w->findChild<QListWidget*>(QStringLiteral("testWindow%1Status").arg(n)), w->StatusList());
            QCOMPARE(w->findChild<QWidget*>(QStringLiteral("testWindow%1Video").arg(n)), w->Video());
            // Screen readers get the window's name, its status list's name and its picture's name.
            QCOMPARE(AccessibleName(w), QStringLiteral(u"测试窗口") + n);
            QCOMPARE(AccessibleName(w->StatusList()), QStringLiteral(u"测试窗口%1状态").arg(n));
            QCOMPARE(AccessibleName(w->Video()), QStringLiteral(u"测试窗口%1视频").arg(n));
        }
    }

    void escapeDoesNotCloseTheStation()
    {
        auto dlg = Open();
        dlg->show();
        QTest::keyClick(dlg.get(), Qt::Key_Escape);
        QVERIFY(dlg->isVisible());
    }

    void defaultUserDialogConfirmed()
    {
        auto dlg = Open();
        // The answer is queued before the menu action that opens the dialog modally.
        WhenModal<CDialogDefaultUser>([](CDialogDefaultUser* d) {
            QCOMPARE(d->windowTitle(), QStringLiteral("Default Login User"));
            // The dialog opens filled with the current default login.
            QCOMPARE(d->UserEdit()->text(), QStringLiteral("admin"));
            QCOMPARE(d->PasswordEdit()->text(), QStringLiteral("580247"));
            d->UserEdit()->setText(QStringLiteral(u"操作员"));
            // A password with an ampersand and a quote checks that it is saved and read back
            // unchanged.
            d->PasswordEdit()->setText(QStringLiteral("p&w\""));
            d->findChild<QPushButton*>(QStringLiteral("ok"))->click();
        });
        dlg->MenuAction(CBenchmateDlg::IDM_DEFAULT_USER)->trigger();
        // The name is kept in GBK; FromGbk turns it back for the comparison.
        QCOMPARE(FromGbk(dlg->Run().m_defaultUser), QStringLiteral(u"操作员"));
        QCOMPARE(dlg->Run().m_defaultPassword, std::string("p&w\""));
        StationConfig onDisk;
        LoadConfig(ConfigPath(), onDisk);
        QCOMPARE(onDisk.defaultUser, dlg->Run().m_defaultUser);
        QCOMPARE(onDisk.defaultPassword, std::string("p&w\""));
    }

    void defaultUserDialogEmptyNameOrCancelChangesNothing()
    {
        auto dlg = Open();
        // With the config removed, any save would recreate it.
        std::filesystem::remove(ConfigPath());
        // First answer: an empty user name confirmed with OK.
        WhenModal<CDialogDefaultUser>([](CDialogDefaultUser* d) {
            d->UserEdit()->clear();
            d->PasswordEdit()->setText(QStringLiteral("new"));
            d->findChild<QPushButton*>(QStringLiteral("ok"))->click();
        });
        dlg->MenuAction(CBenchmateDlg::IDM_DEFAULT_USER)->trigger();
        // Second answer: a changed name dropped with Cancel.
        WhenModal<CDialogDefaultUser>([](CDialogDefaultUser* d) {
            d->UserEdit()->setText(QStringLiteral("other"));
            d->findChild<QPushButton*>(QStringLiteral("cancel"))->click();
        });
        dlg->MenuAction(CBenchmateDlg::IDM_DEFAULT_USER)->trigger();
        QCOMPARE(dlg->Run().m_defaultUser, std::string("admin"));
        QCOMPARE(dlg->Run().m_defaultPassword, std::string("580247"));
        // Neither answer saved anything.
        QVERIFY(!std::filesystem::exists(ConfigPath()));
    }

    void gridCellsHaveIntegerSizes()
    {
        auto dlg = Open();
        dlg->resize(1920, 1000);
        dlg->show();
        QApplication::processEvents();
        CWndManage* grid = dlg->Grid();
        // The grid starts right of the fixed-width panel.
        QCOMPARE(grid->geometry().left(), CBenchmateDlg::kPanelWidth);
        // Cells are the grid's width divided by 3 and its height by 2, rounded down, so each
        // window has whole pixels. For example, a 1500-wide grid gives 500-pixel cells at x 0, 500
        // and 1000.
        const int cellW = grid->width() / 3;
        const int cellH = grid->height() / 2;
        for (int i = 0; i < 6; ++i) {
            CWndCtrl* w = grid->Window(i);
            QVERIFY(w != nullptr);
            QCOMPARE(w->geometry(), QRect((i % 3) * cellW, (i / 3) * cellH, cellW, cellH));
            // The picture takes 6/10 of the content height less 16 for the frames, in integer
            // arithmetic: a content height of 476 gives 460*6/10 = 276.
            QCOMPARE(w->Video()->height(), (w->contentsRect().height() - 16) * 6 / 10); // inside both frames
        }
        // Only six windows exist in the default 2x3 mode.
        QVERIFY(grid->Window(6) == nullptr);
    }

    void runShowsCamerasAndSwitchesTheControls()
    {
        app_.m_autoModifyIP = 0;
        // With address changes off, the two cameras are bound to windows 0 and 1 in list order.
        sdk_.cameras = {ScriptedCameraSdk::Camera("SN0", "192.168.1.20"),
                        ScriptedCameraSdk::Camera("SN1", "192.168.1.21")};
        auto dlg = Open();
        dlg->show();
        auto* start = static_cast<QPushButton*>(dlg->Item(CBenchmateDlg::IDC_BUTTON_START));
        start->click();
        // During a run, Start and the address-change box are disabled and Stop is enabled.
        QVERIFY(!start->isEnabled());
        QVERIFY(dlg->Item(CBenchmateDlg::IDC_BUTTON_STOP)->isEnabled());
        QVERIFY(!dlg->Item(CBenchmateDlg::IDC_CHECK_AUTOIP)->isEnabled());
        QTRY_COMPARE(dlg->Run().BoundCount(), 2);
        QListWidget* list = dlg->Grid()->Window(1)->StatusList();
        QVERIFY(list->item(0)->text().endsWith(QStringLiteral(u"正在登录设备 lUserID = 101"))); // newest first
        // The line before names the address and the model:address:serial tag.
        QVERIFY(list->item(1)->text().contains(QStringLiteral("192.168.1.21  T20:192.168.1.21:SN1")));

        dlg->Run().m_warnSearched = 0;
        dlg->Run().m_warnLogined = 0;
        static_cast<QPushButton*>(dlg->Item(CBenchmateDlg::IDC_BUTTON_STOP))->click();
        // Stop disables itself at once; Start comes back only after the stop has settled.
        QVERIFY(!dlg->Item(CBenchmateDlg::IDC_BUTTON_STOP)->isEnabled());
        QTRY_VERIFY(start->isEnabled());
        QVERIFY(list->item(0)->text().endsWith(QStringLiteral(u"已停止测试"))); // kept until the next start
        sdk_.cameras.clear();
    }

    // [Station] Address in config.ini chooses the network the cameras are moved to; the
    // environment still wins. The start line names the address and where it came from.
    void stationAddressFromConfigIni()
    {
        // The variable is saved and cleared so that config.ini decides; it is restored at the end.
        const QByteArray savedEnv = qgetenv("BENCHMATE_STATION_ADDRESS");
        qunsetenv("BENCHMATE_STATION_ADDRESS");
        const std::string program = dir_->Path() + "/program";
        std::filesystem::create_directories(program);
        // config.ini in the program folder uses CRLF line ends.
        WriteFileBytes(program + "/config.ini", "[Station]\r\nAddress=10.9.8.7\r\n");
        app_.m_programFolder = program;
        {
            auto dlg = Open();
            // Window addresses keep the station address's first three parts and count up from 201,
            // so window 0 gets 10.9.8.201.
            QCOMPARE(dlg->Run().AssignedAddress(0), std::string("10.9.8.201"));
            dlg->show();
            static_cast<QPushButton*>(dlg->Item(CBenchmateDlg::IDC_BUTTON_START))->click();
            // The text after the first two-space separator (the time) names the address, where it
            // came from, and the range 201-206 for six windows.
            QCOMPARE(
                dlg->Grid()->Window(0)->StatusList()->item(0)->text().section(QStringLiteral("  "), 1),
                QStringLiteral(u"开始测试，正在搜索设备，请稍后... 本机地址10.9.8.7（config.ini [Station] Address），"
                               u"测试窗口地址10.9.8.201-10.9.8.206"));
            dlg->Run().m_warnSearched = 0;
            dlg->Run().m_warnLogined = 0;
            dlg->Run().Stop();
        }
        // When the variable is set it wins over config.ini, so window 5 gets 127.0.0.206.
        qputenv("BENCHMATE_STATION_ADDRESS", "127.0.0.1");
        {
            auto dlg = Open();
            QCOMPARE(dlg->Run().AssignedAddress(5), std::string("127.0.0.206"));
        }
        // Restores the variable to its state before the case, unset when it had been unset.
        if (savedEnv.isNull()) {
            qunsetenv("BENCHMATE_STATION_ADDRESS");
        } else {
            qputenv("BENCHMATE_STATION_ADDRESS", savedEnv);
        }
    }

    void fullViewByDoubleClickAndBack()
    {
        app_.m_audioTest = 0;
        auto dlg = Open();
        dlg->resize(1280, 800);
        dlg->show();
        QApplication::processEvents();
        CWndCtrl* w = dlg->Grid()->Window(4);
        // A click selects window 4.
        QTest::mouseClick(w, Qt::LeftButton);
        QCOMPARE(dlg->Grid()->Selected(), 4);
        QVERIFY(w->IsSelected());
        // A double click shows that window alone: the panel and the other windows hide, and the
        // picture fills the window's contents.
        QTest::mouseDClick(w, Qt::LeftButton);
        QVERIFY(w->IsFullView());
        QVERIFY(!dlg->Item(CBenchmateDlg::IDC_BUTTON_START)->isVisible());
        QVERIFY(!dlg->Grid()->Window(0)->isVisible());
        QCOMPARE(w->Video()->geometry(), w->contentsRect());
        // A second double click brings back the grid and the status list.
        QTest::mouseDClick(w, Qt::LeftButton);
        QVERIFY(!w->IsFullView());
        QVERIFY(dlg->Item(CBenchmateDlg::IDC_BUTTON_START)->isVisible());
        QVERIFY(dlg->Grid()->Window(0)->isVisible());
        QVERIFY(w->StatusList()->isVisible());
    }

    // The PTZ tool window sits on the maximised window's bottom-left corner, above it, and
    // follows a restore; the mode list drops below its box.
    void ptzWindowSitsOnTheMaximisedWindowsCorner()
    {
        auto dlg = Open();
        dlg->setWindowState(Qt::WindowMaximized);
        dlg->show();
        CPtzDlg* ptz = dlg->Ptz();
        QTRY_VERIFY(ptz->isVisible());
        // Once placed, the tool window's bottom-left corner meets the main window's.
        QTRY_COMPARE(ptz->frameGeometry().bottomLeft(), dlg->frameGeometry().bottomLeft());
        QVERIFY(dlg->isMaximized());
        dlg->setWindowState(Qt::WindowNoState);
        // After a restore and a move, the corner follows.
        dlg->setGeometry(100, 100, 1000, 700);
        QTRY_COMPARE(ptz->frameGeometry().bottomLeft(), dlg->frameGeometry().bottomLeft());
        // The style sheet sets combobox-popup: 0, which makes Qt drop the list below the box.
        QVERIFY(dlg->Item(CBenchmateDlg::IDC_COMBO_MODE)->styleSheet().contains(QStringLiteral("combobox-popup: 0")));
    }

    void ptzActsWhileAButtonIsHeld()
    {
        app_.m_autoModifyIP = 0;
        sdk_.cameras = {ScriptedCameraSdk::Camera("SN0", "192.168.1.20")};
        auto dlg = Open();
        dlg->show();
        CPtzDlg* ptz = dlg->Ptz();
        QTRY_VERIFY(ptz->isVisible()); // placed once the window is shown
        QCOMPARE(ptz->windowTitle(), QStringLiteral("PTZ"));
        QTest::mousePress(ptz->Button(QStringLiteral(u"↑")), Qt::LeftButton);
        QTest::mouseRelease(ptz->Button(QStringLiteral(u"↑")), Qt::LeftButton);
        QVERIFY(sdk_.CallsNamed("PTZ").empty()); // no window selected yet

        static_cast<QPushButton*>(dlg->Item(CBenchmateDlg::IDC_BUTTON_START))->click();
        QTRY_COMPARE(dlg->Run().BoundCount(), 1);
        QTest::mouseClick(dlg->Grid()->Window(0), Qt::LeftButton);
        QTest::mousePress(ptz->Button(QStringLiteral(u"↑")), Qt::LeftButton);
        QVERIFY(sdk_.CallsNamed("PTZ").empty()); // still logging in
        CTestRun::StatusEventCallBack(dlg->Run().SlotDevice(0)->m_loginHandle, TQ_EVENT_LOGGED_IN, "", &dlg->Run());
        QTRY_COMPARE(dlg->Run().SlotDevice(0)->m_logined, 1);

        sdk_.calls.clear();
        QTest::mousePress(ptz->Button(QStringLiteral(u"↑")), Qt::LeftButton);
        QTest::mouseRelease(ptz->Button(QStringLiteral(u"↑")), Qt::LeftButton);
        QTest::mousePress(ptz->Button(QStringLiteral("111")), Qt::LeftButton);
        QTest::mouseRelease(ptz->Button(QStringLiteral("111")), Qt::LeftButton);
        QTest::mousePress(ptz->Button(QStringLiteral(u"⊙")), Qt::LeftButton);
        QTest::mouseRelease(ptz->Button(QStringLiteral(u"⊙")), Qt::LeftButton);
        // ↑ gives a move on press and a 26 call on release. The preset button sends one preset
        // call carrying its label, 111. ⊙ sends the 26 call on both press and release.
        QCOMPARE(sdk_.CallsNamed("PTZ"),
                 (std::vector<std::string>{"PTZControl(100,17,5,5)", "PTZControl(100,26,0,0)", "PTZPreset(100,39,111)",
                                           "PTZControl(100,26,0,0)", "PTZControl(100,26,0,0)"}));
        // Escape leaves the PTZ window open; only close hides it, and the menu entry shows it
        // again.
        QTest::keyClick(ptz, Qt::Key_Escape);
        QVERIFY(ptz->isVisible());
        ptz->close();
        QVERIFY(!ptz->isVisible());
        dlg->MenuAction(CBenchmateDlg::IDM_PTZ)->trigger();
        QVERIFY(ptz->isVisible());
        dlg->Run().m_warnSearched = 0;
        dlg->Run().m_warnLogined = 0;
        dlg->Run().Stop();
        sdk_.cameras.clear();
    }

    // A held button that loses the mouse without a release still stops the camera; a quick
    // second press (a double click) moves it again.
    void ptzStopsWhenTheHeldButtonLosesTheMouse()
    {
        auto dlg = OpenWithLoggedInCamera();
        CPtzDlg* ptz = dlg->Ptz();
        QPushButton* up = ptz->Button(QStringLiteral(u"↑"));
        // The move a press sends and the stop call that must follow it.
        const std::vector<std::string> moveAndStop{"PTZControl(100,17,5,5)", "PTZControl(100,26,0,0)"};

        // another window takes the focus
        ptz->activateWindow();
        QTRY_COMPARE(QApplication::activeWindow(), static_cast<QWidget*>(ptz));
        sdk_.calls.clear();
        QTest::mousePress(up, Qt::LeftButton);
        // Activating the main window takes the focus from the PTZ window while the button is down,
        // and the stop is sent without any release.
        dlg->activateWindow();
        QTRY_COMPARE(QApplication::activeWindow(), static_cast<QWidget*>(dlg.get()));
        QCOMPARE(sdk_.CallsNamed("PTZ"), moveAndStop);
        QVERIFY(!up->isDown());

        // a modal box opens (a report failure)
        sdk_.calls.clear();
        QTest::mousePress(up, Qt::LeftButton);
        std::vector<std::string> whileBoxOpen;
        // The answer records the calls at the moment the box is showing, then accepts it.
        WhenModal<QMessageBox>([&](QMessageBox* box) {
            whileBoxOpen = sdk_.CallsNamed("PTZ");
            box->accept();
        });
        {
            QMessageBox box(QMessageBox::Warning, QStringLiteral(u"错误"), QStringLiteral(u"上报失败"), QMessageBox::Ok,
                            dlg.get());
            box.exec();
        }
        QCOMPARE(whileBoxOpen, moveAndStop);
        QVERIFY(!up->isDown());
        // No button is held once the box has been shown.
        QVERIFY(ptz->HeldButton() == nullptr);

        // the dialog is hidden
        sdk_.calls.clear();
        QTest::mousePress(up, Qt::LeftButton);
        // Hiding the dialog ends the hold.
        ptz->hide();
        QCOMPARE(sdk_.CallsNamed("PTZ"), moveAndStop);
        ptz->show();

        sdk_.calls.clear();
        // what a quick second press delivers: press, release, double click, release
        QTest::mouseClick(up, Qt::LeftButton);
        QTest::mouseDClick(up, Qt::LeftButton);
        QTest::mouseRelease(up, Qt::LeftButton);
        // The press and the double click each send a move, and each release sends a stop: two
        // pairs.
        QCOMPARE(sdk_.CallsNamed("PTZ"),
                 (std::vector<std::string>{"PTZControl(100,17,5,5)", "PTZControl(100,26,0,0)", "PTZControl(100,17,5,5)",
                                           "PTZControl(100,26,0,0)"}));
        StopRun(*dlg);
    }

    void queryMenusOpenTheRecordQueryModally()
    {
        auto dlg = Open();
        // Both entries open the same dialog class, set up for P2P IDs or for MAC addresses.
        for (int id : {CBenchmateDlg::IDM_QUERY_P2P, CBenchmateDlg::IDM_QUERY_MAC}) {
            QAction* entry = dlg->MenuAction(id);
            QVERIFY(entry->isEnabled());
            QString heading;
            QString type;
            bool modal = false;
            WhenModal<CP2pHistroyDlg>([&](CP2pHistroyDlg* query) {
                // The dialog must be modal and parented to the main window.
                modal = query->isModal() && query->parentWidget() == dlg.get();
                heading = query->Rows().Headings().front();
                type = query->ItemText(CP2pHistroyDlg::IDC_COMBO_TYPE);
                // Closing ends the modal exec, so trigger returns.
                query->close();
            });
            entry->trigger();
            QVERIFY(modal);
            QCOMPARE(heading, id == CBenchmateDlg::IDM_QUERY_P2P ? QStringLiteral("P2PID") : QStringLiteral("MAC"));
            QCOMPARE(type, id == CBenchmateDlg::IDM_QUERY_P2P ? QStringLiteral(u"涂鸦IPC P2P") : QStringLiteral("MAC"));
        }
    }

    void debugLogRunsWhileTheWindowExists()
    {
        {
            // The debug log starts with the window and stops when the window is destroyed at the
            // end of the block.
            auto dlg = Open();
            QVERIFY(app_.DebugLog().IsRunning());
        }
        QVERIFY(!app_.DebugLog().IsRunning());
        std::string log = ReadFileBytes(app_.m_workingFolder + "/debuglog.txt");
        // The start line is written in GBK.
        QVERIFY(log.find(ToGbk(QStringLiteral(u"...Corvanta测试软件启动..."))) != std::string::npos);
    }
};

// Runs all the cases in one QApplication; the moc output is included for the Q_OBJECT class
// defined in this file.
QTEST_MAIN(MainWindowTest)
#include "MainWindowTest.moc"
