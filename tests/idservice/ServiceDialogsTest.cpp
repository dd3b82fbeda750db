/*
 * Qt Test cases for the two service windows and for the main window's service menu, each run
 * against a fresh temporary site made in init and dropped in cleanup. Pools are filled through the
 * storage helpers and the window is opened. A loopback TestCamera then sends UDP requests while
 * Ask pumps Qt events so the service can reply. Checks read the window's item texts by control id,
 * the log pane, button states and pool counts. Raw-socket helpers pick free ports, hold a port to
 * force a failed start, and prove that a stopped service gave its port back.
 */
#include "app/BenchmateApp.h"
#include "app/ui/QtPrompt.h"
#include "app/ui/QtText.h"
#include "idservice/IdApplyProtocol.h"
#include "idservice/ui/CDialogMacServer.h"
#include "idservice/ui/CDialogP2PIDServer.h"
#include "idservice/ui/QtImportFeedback.h"
#include "station/CBenchmateDlg.h"
#include "tests/idservice/TestCamera.h"
#include "tests/idservice/TestPools.h"
#include "tests/support/ManualScheduler.h"
#include "tests/support/TempSite.h"
#include "tests/support/station/ScriptedCameraSdk.h"
#include "tests/support/station/ScriptedMediaLibs.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QtTest>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

class ServiceDialogsTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TempSite> dir_;

    const StorageSite& Site() const { return dir_->Site(); }
    int ImportIds(int type, const std::vector<std::string>& ids) const { return ::ImportIds(Site(), type, ids); }
    int PoolCount(int type) const { return ::PoolCount(Site(), type); }

    // Sends one request, then waits up to timeoutMs for `expect` datagrams, running this thread's
    // Qt events between polls so work queued on the event loop can run before the answer is due.
    static std::vector<TestCamera::Datagram> Ask(TestCamera& camera, uint16_t port, const std::string& request,
                                                 size_t expect, int timeoutMs = 3000)
    {
        camera.Send(port, request);
        return camera.Receive(expect, timeoutMs, [] { QCoreApplication::processEvents(); });
    }
    // A served request brings back its unicast answer plus, where the broadcast loops back to this
    // host, its copy: 2 datagrams there, 1 elsewhere.
    static size_t PerAnswer() { return TestCamera::BroadcastLoopsBack() ? 2 : 1; }
    static QString Text(CXDlg& dlg, int id) { return dlg.ItemText(id); }
    static bool Enabled(CXDlg& dlg, int id) { return dlg.Item(id)->isEnabled(); }
    // A port that is free now.
    static uint16_t FreePort()
    {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
        socklen_t len = sizeof(sa);
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        close(fd);
        return ntohs(sa.sin_port);
    }
    // True only when a fresh UDP socket can bind the port on any address, which shows that no
    // running service still holds it.
    static bool PortIsFree(uint16_t port)
    {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
        close(fd);
        return ok;
    }

private slots:
    // Every test slot starts with its own site, and its database folder is made up front.
    void init()
    {
        dir_ = std::make_unique<TempSite>();
        std::filesystem::create_directories(dir_->DbFolder());
    }

    // Dropping the site after each slot means the next init starts from a new one.
    void cleanup() { dir_.reset(); }

    // Covers the P2P window's thirteen rows and its two tool buttons, then start, serving while
    // hidden, reopening and stop.
    void p2pWindowShowsEveryPoolAndServesWhileHidden()
    {
        CDialogP2PIDServer dlg(WindowSite(*dir_));
        QCOMPARE(dlg.windowTitle(), QStringLiteral(u"P2PID服务"));
        const QStringList rows = {
            QStringLiteral(u"大拿ID可用数量"),
            QStringLiteral(u"浪涛ID可用数量"),
            QStringLiteral(u"登虹ID可用数量"),
            QStringLiteral(u"TUTK ID可用数量"),
            QStringLiteral(u"涂鸦IPC ID可用数量"),
            QStringLiteral(u"涂鸦NVR ID可用数量"),
            QStringLiteral(u"KX20Plus消费级摄像机"),
            QStringLiteral(u"KX20Plus NVR"),
            QStringLiteral(u"KX20Pro消费级摄像机"),
            QStringLiteral(u"KX20Pro消费级定向卡"),
            QStringLiteral(u"KX20Pro NVR"),
            QStringLiteral(u"TencentIOT IPC"),
            QStringLiteral(u"视洞IPC"),
        };
        // Row r's label, count, import and clear controls sit at the same offset r from their BASE
        // ids. A newly built window shows "0" in every count.
        for (int r = 0; r < rows.size(); ++r) {
            QCOMPARE(Text(dlg, CDialogP2PIDServer::IDC_STATIC_ROW_BASE + r), rows[r]);
            QCOMPARE(Text(dlg, CDialogP2PIDServer::IDC_STATIC_COUNT_BASE + r), QStringLiteral("0"));
            QCOMPARE(Text(dlg, CDialogP2PIDServer::IDC_BUTTON_IMPORT_BASE + r), QStringLiteral(u"导入"));
            QCOMPARE(Text(dlg, CDialogP2PIDServer::IDC_BUTTON_CLEAR_BASE + r), QStringLiteral(u"清空"));
        }
        QCOMPARE(Text(dlg, CDialogP2PIDServer::IDC_BUTTON_CONF2TXT), QStringLiteral(u"转换登虹conf文件为TXT"));
        QCOMPARE(Text(dlg, CDialogP2PIDServer::IDC_BUTTON_CSV2CWS), QStringLiteral(u"转换阿里csv文件为cws"));
        QCOMPARE(Text(dlg, CIdServiceDlg::IDC_BUTTON_START), QStringLiteral(u"启动服务"));
        QCOMPARE(Text(dlg, CIdServiceDlg::IDC_BUTTON_STOP), QStringLiteral(u"停止服务"));
        QVERIFY(Enabled(dlg, CIdServiceDlg::IDC_BUTTON_START));
        QVERIFY(!Enabled(dlg, CIdServiceDlg::IDC_BUTTON_STOP));
        QVERIFY(dlg.LogPane()->isReadOnly());

        // Two entries go into type 5's pool before the window opens, so OpenWindow's first count
        // shows 2.
        QCOMPARE(ImportIds(5, {"TUYA-1", "TUYA-2"}), 2);
        // Port 0 lets the bind choose a port. Service().Port() gives the one actually in use,
        // which is where the camera sends.
        dlg.SetServicePort(0);
        dlg.OpenWindow();
        QVERIFY(dlg.isVisible());
        // Rows are found by type through RowOfType, not by the type number itself.
        const int tuyaRow = CDialogP2PIDServer::RowOfType(5);
        QCOMPARE(Text(dlg, CDialogP2PIDServer::IDC_STATIC_COUNT_BASE + tuyaRow), QStringLiteral("2"));

        // Start runs the service and swaps the enabled state of the Start and Stop buttons.
        QTest::mouseClick(static_cast<QPushButton*>(dlg.Item(CIdServiceDlg::IDC_BUTTON_START)), Qt::LeftButton);
        QVERIFY(dlg.Service().IsRunning());
        QVERIFY(!Enabled(dlg, CIdServiceDlg::IDC_BUTTON_START));
        QVERIFY(Enabled(dlg, CIdServiceDlg::IDC_BUTTON_STOP));

        TestCamera camera;
        // The first imported entry, TUYA-1, is handed out. The count drops from 2 to 1, and the
        // log line joins the ID and the serial with a dash.
        auto got = Ask(camera, dlg.Service().Port(), CameraRequest("TUYA", "SN-1"), PerAnswer());
        QCOMPARE(got.size(), PerAnswer());
        QCOMPARE(Text(dlg, CDialogP2PIDServer::IDC_STATIC_COUNT_BASE + tuyaRow), QStringLiteral("1"));
        QVERIFY(dlg.LogPane()->toPlainText().endsWith(QStringLiteral(u"涂鸦IPC P2P:  TUYA-1-SN-1")));

        // Closed, the window hides and the service goes on answering.
        dlg.close();
        // Closing only hides the window; the dialog object and its running service stay.
        QVERIFY(!dlg.isVisible());
        QVERIFY(dlg.Service().IsRunning());
        // TUYA-2 is the pool's last entry, so after this answer the count must reach 0.
        got = Ask(camera, dlg.Service().Port(), CameraRequest("TUYA", "SN-2"), PerAnswer());
        QCOMPARE(got.size(), PerAnswer());
        // Counted again within a second (counts are not redone for every request of a burst).
        QTRY_COMPARE_WITH_TIMEOUT(Text(dlg, CDialogP2PIDServer::IDC_STATIC_COUNT_BASE + tuyaRow), QStringLiteral("0"),
                                  3000);

        dlg.OpenWindow();
        QVERIFY(dlg.isVisible());
        // Stop ends the service and puts both buttons back as they were before Start.
        QTest::mouseClick(static_cast<QPushButton*>(dlg.Item(CIdServiceDlg::IDC_BUTTON_STOP)), Qt::LeftButton);
        QVERIFY(!dlg.Service().IsRunning());
        QVERIFY(Enabled(dlg, CIdServiceDlg::IDC_BUTTON_START));
        QVERIFY(!Enabled(dlg, CIdServiceDlg::IDC_BUTTON_STOP));
    }

    // The duplicate question offers 是 / 全部是 / 否; a fourth "全部否" only did what 否 does
    // (否 already cancels the whole import). Closing the box is 否.
    void duplicateQuestionHasThreeAnswers()
    {
        // Runs the real question path, QtImportFeedback through QtPrompt, so the message box is
        // the one an operator would see.
        CDialogP2PIDServer dlg(WindowSite(*dir_));
        QtPrompt prompt(&dlg);
        QtImportFeedback feedback(dlg.Service(), prompt, &dlg);
        using Answer = IImportFeedback::Answer;
        // Each case pairs a button text with the answer it must give. An empty text matches no
        // button, so the Escape key is sent instead.
        const std::pair<QString, Answer> cases[] = {
            {QStringLiteral(u"是"), Answer::Yes},
            {QStringLiteral(u"全部是"), Answer::YesToAll},
            {QStringLiteral(u"否"), Answer::No},
            {QString(), Answer::No}, // Escape
        };
        for (const auto& [press, answer] : cases) {
            QStringList buttons;
            QString text;
            // AskAlreadyImported blocks in the modal box's own event loop, and this zero-delay
            // timer fires inside that loop. It records the title and text, clicks the matching
            // button, or else presses Escape.
            QTimer::singleShot(0, [&, press = press] {
                auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
                QVERIFY(box != nullptr);
                text = box->windowTitle() + QLatin1Char('|') + box->text();
                for (QAbstractButton* b : box->buttons()) {
                    buttons << b->text();
                    if (b->text() == press) {
                        b->click();
                        // Returning right after the click keeps Escape from also being sent to a
                        // box that is closing.
                        return;
                    }
                }
                QTest::keyClick(box, Qt::Key_Escape);
            });
            QVERIFY(feedback.AskAlreadyImported("TUTK-1") == answer);
            QCOMPARE(text, QStringLiteral(u"请确认|TUTK-1已经导入过，继续/取消？"));
            // Only the Escape case visits every button without returning early, so only there is
            // the full button list known.
            if (press.isEmpty()) {
                // QMessageBox orders its buttons by the platform's layout, so the list is sorted
                // before it is compared.
                buttons.sort();
                QCOMPARE(buttons,
                         (QStringList{QStringLiteral(u"全部是"), QStringLiteral(u"否"), QStringLiteral(u"是")}));
            }
        }
    }

    // Another writer fills the pool the open window shows; reopened, the window counts again
    // at once, whether or not the change was seen yet.
    void theWindowFollowsPoolsChangedByAnotherWriter()
    {
        // The pool holds 4 entries before the window opens.
        QCOMPARE(ImportIds(3, {"A1", "A2", "A3", "A4"}), 4);
        CDialogP2PIDServer dlg(WindowSite(*dir_));
        dlg.OpenWindow();
        const int count = CDialogP2PIDServer::IDC_STATIC_COUNT_BASE + CDialogP2PIDServer::RowOfType(3);
        QCOMPARE(Text(dlg, count), QStringLiteral("4"));
        // Three more are written through storage while the window is open. The window is given up
        // to 2500 ms to show 4 + 3 = 7.
        QCOMPARE(ImportIds(3, {"A5", "A6", "A7"}), 3);
        QTRY_COMPARE_WITH_TIMEOUT(Text(dlg, count), QStringLiteral("7"), 2500);

        dlg.close();
        // This entry is written while the window is hidden. Reopening must show 8 at once, so a
        // plain QCOMPARE is used, not QTRY.
        QCOMPARE(ImportIds(3, {"A8"}), 1);
        dlg.OpenWindow();
        QCOMPARE(Text(dlg, count), QStringLiteral("8"));
    }

    void aPortInUseKeepsTheStartButton()
    {
        // A socket holds this port for the whole test, so the service's bind of the same port
        // fails.
        const uint16_t port = FreePort();
        int holder = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        QCOMPARE(bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);

        CDialogMacServer dlg(WindowSite(*dir_));
        dlg.SetServicePort(port);
        dlg.OpenWindow();
        // Calls the Start handler directly. With the port taken, the service stays stopped and
        // only Start stays enabled.
        dlg.OnBnClickedStart();
        QVERIFY(!dlg.Service().IsRunning());
        QVERIFY(Enabled(dlg, CIdServiceDlg::IDC_BUTTON_START));
        QVERIFY(!Enabled(dlg, CIdServiceDlg::IDC_BUTTON_STOP));
        // The log names the busy port by its number.
        QVERIFY(dlg.LogPane()->toPlainText().contains(QStringLiteral(u"UDP端口%1已被其他程序占用").arg(port)));
        close(holder);
    }

    void theLogPaneKeepsTheNewest300Lines()
    {
        CDialogMacServer dlg(WindowSite(*dir_));
        // Gives the pane a definite size so its scroll bar has a range to check.
        dlg.resize(500, 400);
        dlg.OpenWindow();
        for (int i = 1; i <= 301; ++i) {
            dlg.Service().AppendLogPane("line " + std::to_string(i));
        }
        QCOMPARE(dlg.LogPane()->blockCount(), 300);
        const QString text = dlg.LogPane()->toPlainText();
        QVERIFY(text.section(QLatin1Char('\n'), 0, 0).endsWith(QStringLiteral(" line 2")));
        QVERIFY(text.endsWith(QStringLiteral(" line 301")));
        QScrollBar* bar = dlg.LogPane()->verticalScrollBar();
        // After the appends the pane is scrolled to its last line.
        QCOMPARE(bar->value(), bar->maximum());
        // The service's own line store is capped at 300 as well, not only the widget.
        QCOMPARE(dlg.Service().Pane().Lines().size(), size_t{300});
    }

    void macWindowShowsItsPool()
    {
        // Three MAC entries. The built but unopened window still shows 0, because its count is
        // only read when OpenWindow runs.
        QCOMPARE(ImportIds(kMacTypeCode, {"MAC=00AA,1", "MAC=00AB,2", "MAC=00AC,3"}), 3);
        CDialogMacServer dlg(WindowSite(*dir_));
        QCOMPARE(dlg.windowTitle(), QStringLiteral(u"MAC自动分配服务"));
        QCOMPARE(Text(dlg, CDialogMacServer::IDC_STATIC_ROW), QStringLiteral(u"MAC可用数量"));
        QCOMPARE(Text(dlg, CDialogMacServer::IDC_BUTTON_IMPORT), QStringLiteral(u"导入"));
        QCOMPARE(Text(dlg, CDialogMacServer::IDC_BUTTON_CLEAR), QStringLiteral(u"清空"));
        QCOMPARE(Text(dlg, CDialogMacServer::IDC_STATIC_COUNT), QStringLiteral("0"));
        dlg.SetServicePort(0);
        dlg.OpenWindow();
        QCOMPARE(Text(dlg, CDialogMacServer::IDC_STATIC_COUNT), QStringLiteral("3"));
        dlg.OnBnClickedStart();
        TestCamera camera;
        auto got = Ask(camera, dlg.Service().Port(), CameraRequest("MACADDR", "CAM-1"), PerAnswer());
        QCOMPARE(got.size(), PerAnswer());
        // The answer carries the first imported entry in its HexText form.
        QVERIFY(got[0].text.find(HexText("MAC=00AA,1")) != std::string::npos);
        QCOMPARE(Text(dlg, CDialogMacServer::IDC_STATIC_COUNT), QStringLiteral("2"));
        // The log line joins the handed-out entry and the camera's serial with a dash.
        QVERIFY(dlg.LogPane()->toPlainText().endsWith(QStringLiteral(u"MAC地址:  MAC=00AA,1-CAM-1")));
    }

    void theMainWindowOpensTheServicesAndStopsThemWhenItCloses()
    {
        ScriptedPrompt prompt;
        // The main window takes its folders and its debug log from the application object.
        CBenchmateApp& app = AfxGetBenchmateApp();
        // Points the application's working folder into the temporary site, so the main window's
        // debug log is written there.
        app.m_workingFolder = dir_->WorkingFolder();
        // Separate ports, so both services can run at once.
        const uint16_t p2pPort = FreePort();
        const uint16_t macPort = FreePort();
        {
            ScriptedCameraSdk sdk;
            ScriptedMediaLibs media;
            CBenchmateDlg main(app, sdk, media, &prompt);
            QAction* p2p = main.MenuAction(CBenchmateDlg::IDM_P2P_SERVICE);
            QAction* mac = main.MenuAction(CBenchmateDlg::IDM_MAC_SERVICE);
            QVERIFY(p2p->isEnabled());
            QVERIFY(mac->isEnabled());
            // Both service dialogs exist from the start but are only initialised when their menu
            // item is first triggered.
            QVERIFY(!main.P2pServiceDialog()->IsInitialised());
            QVERIFY(!main.MacServiceDialog()->IsInitialised());

            p2p->trigger();
            QVERIFY(main.P2pServiceDialog()->IsInitialised());
            QVERIFY(main.P2pServiceDialog()->isVisible());
            QVERIFY(!main.MacServiceDialog()->isVisible());
            mac->trigger();
            QVERIFY(main.MacServiceDialog()->isVisible());

            main.P2pServiceDialog()->SetServicePort(p2pPort);
            main.MacServiceDialog()->SetServicePort(macPort);
            main.P2pServiceDialog()->OnBnClickedStart();
            main.MacServiceDialog()->OnBnClickedStart();
            // While running, each service holds its port, so a test bind fails.
            QVERIFY(!PortIsFree(p2pPort));
            QVERIFY(!PortIsFree(macPort));
            // Closing and triggering again shows the same dialog, and its service has kept
            // running.
            main.P2pServiceDialog()->close();
            p2p->trigger();
            QVERIFY(main.P2pServiceDialog()->isVisible());
            QVERIFY(main.P2pServiceDialog()->Service().IsRunning());
        }
        // Both threads ended and gave their ports back; the summary reached the log first.
        QVERIFY(PortIsFree(p2pPort));
        QVERIFY(PortIsFree(macPort));
        // The log file is GBK bytes, so it is decoded before the text search. The summary counts 0
        // for this type, because no camera asked during the run.
        const std::string log = ReadFileBytes(app.m_workingFolder + "/debuglog.txt");
        QVERIFY(FromGbk(log).contains(QStringLiteral(u"...退出运行,本次运行新分配P2PID: 涂鸦摄像机0,")));
    }
};

// QTEST_MAIN creates the QApplication and runs each private slot in turn, with init before it and
// cleanup after it.
QTEST_MAIN(ServiceDialogsTest)
#include "ServiceDialogsTest.moc"
