/*
 * The station's main window: it owns the live video, the test run, the device checks, the
 * test-record writer and the two ID-service dialogs, and wires them to a side panel, a system menu
 * and the window grid. The constructor builds these in dependency order, applies the station and
 * ONVIF settings before any search, starts test records, then OnInitDialog loads config.xml,
 * builds the interface, starts the legacy-database migration on its own thread and initialises the
 * run. m_migrationRunning is shared with that thread: while it is set, the services refuse
 * hand-outs, done() refuses to close and a mode change defers its close. The destructor joins the
 * migration, closes the run, writes the pending records and stops both services before the debug
 * log ends.
 */
#include "station/CBenchmateDlg.h"

#include "app/AppTitle.h"
#include "app/BenchmateApp.h"
#include "app/ConfigFile.h"
#include "app/ConfigIni.h"
#include "app/Folders.h"
#include "app/PoolSetting.h"
#include "app/TextCodec.h"
#include "app/ui/CDialogDefaultUser.h"
#include "app/ui/QtPoster.h"
#include "app/ui/QtPrompt.h"
#include "app/ui/QtScheduler.h"
#include "app/ui/QtText.h"
#include "idservice/ui/CDialogMacServer.h"
#include "idservice/ui/CDialogP2PIDServer.h"
#include "station/CDeviceChecks.h"
#include "station/CLiveVideo.h"
#include "station/CPtzDlg.h"
#include "station/CTestRun.h"
#include "station/CWndCtrl.h"
#include "station/CWndManage.h"
#include "station/CameraProtocols.h"
#include "station/CameraSdk.h"
#include "station/MediaLibs.h"
#include "station/ProgramSites.h"
#include "station/StationNetwork.h"
#include "station/TestRecorder.h"
#include "station/WindowModes.h"
#include "storage/CLegacyMigration.h"
#include "storage/TestRecordFile.h"
#include "storage/TestRecordWriter.h"
#include "storage/ui/CP2pHistroyDlg.h"
#include "storage/ui/CTestRecordDlg.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QShowEvent>
#include <QTimer>
#include <QVBoxLayout>
#include <QWheelEvent>

namespace {

// A list that turns with the wheel only once it has the focus, as lists do on Windows: a
// scroll over the panel must not change the window mode (which closes the station).
class FocusWheelComboBox : public QComboBox {
public:
    using QComboBox::QComboBox;

protected:
    void wheelEvent(QWheelEvent* event) override
    {
        // Focus comes only from a click or Tab (BuildPanel sets StrongFocus), so an unfocused list
        // lets the wheel through to its parent.
        if (!hasFocus()) {
            event->ignore(); // on to the panel
            return;
        }
        QComboBox::wheelEvent(event);
    }
};

} // namespace

// run_ takes the video, scheduler, poster, prompt, grid and this window as its services, and
// checks_ takes run_, so each must be built after what it uses; OnInitDialog runs last, once run_
// holds the station address, protocols and ONVIF devices.
CBenchmateDlg::CBenchmateDlg(CBenchmateApp& app, ICameraSdk& sdk, IMediaLibs& media, IPrompt* prompt,
                             IDeviceReporter* reporter, QWidget* parent)
    : CXDlg(parent), app_(app), prompt_(prompt), scheduler_(std::make_unique<QtScheduler>()),
      poster_(std::make_unique<QtPoster>(this)), media_(media), video_(std::make_unique<CLiveVideo>(app, sdk, media))
{
    // With no prompt from the caller the window makes its own; a non-null ownPrompt_ later tells
    // OnSysCommand that no outside prompt was given.
    if (prompt_ == nullptr) {
        ownPrompt_ = std::make_unique<QtPrompt>(this);
        prompt_ = ownPrompt_.get();
    }
    // The debug log starts before anything that writes to it and is stopped last, at the end of
    // the destructor.
    app_.StartDebugLog();
    p2pDlg_ = std::make_unique<CDialogP2PIDServer>(ProgramIdServiceSite(app_), this);
    macDlg_ = std::make_unique<CDialogMacServer>(ProgramIdServiceSite(app_), this);
    // The migration replaces pool and history files; a hand-out written meanwhile would be lost.
    p2pDlg_->Service().handOutBlocked = [this] { return m_migrationRunning != 0; };
    macDlg_->Service().handOutBlocked = [this] { return m_migrationRunning != 0; };
    // grid_ is a child widget, owned through its Qt parent rather than a smart pointer; it must
    // exist before run_, which keeps a reference to it.
    grid_ = new CWndManage(this);
    run_ = std::make_unique<CTestRun>(
        CTestRun::Services{app_, sdk, *video_, *scheduler_, *poster_, *prompt_, *grid_, *this});
    checks_ = std::make_unique<CDeviceChecks>(app_, *run_, sdk, *scheduler_, *prompt_, *poster_, reporter);
    checks_->Attach();
    const CConfigIni settings = CConfigIni::ForFolders(app_.m_programFolder, app_.m_workingFolder);
    run_->m_station = StationAddressFromSettings(settings);
    run_->m_cameraProtocols = CameraProtocolsFromSettings(settings);
    run_->m_onvifDevices = OnvifDevicesFromSettings(settings);
    // Before the first search: the library reads cameras' certificates from then on.
    const std::string tls = ApplyOnvifTls(OnvifTlsFromSettings(settings), [&sdk](const char* policy, const char* ca) {
        return sdk.SetOnvifTls(policy, ca);
    });
    // An empty result means there is nothing to report; any other text is logged as it stands.
    if (!tls.empty())
        app_.WriteLogText(tls);
    StartTestRecords();
    OnInitDialog();
}

// Builds the record writer and the recorder and hands the recorder to run_ as a raw pointer. The
// writer's trouble callback posts to the window through poster_, and the QPointer turns null once
// the window is deleted, so a late report is dropped rather than reaching a destroyed window.
void CBenchmateDlg::StartTestRecords()
{
    const StorageSite site = ProgramStorageSite(app_);
    const CConfigIni ini = CConfigIni::ForFolders(app_.m_programFolder, app_.m_workingFolder);
    TestRecorder::Station station;
    station.name = ReadPoolSetting(ini).station;
    // Address 0 means no station address is configured; the record then gets an empty string
    // instead of a dotted 0.
    station.address = run_->m_station.address != 0 ? DottedAddress(run_->m_station.address) : std::string();
    // The account of the cloud login ("不登陆" leaves no token and no operator).
    station.operatorName = app_.m_accessToken.empty() ? std::string() : ini.Get("Config", "User");
    QPointer<CBenchmateDlg> self(this);
    IPoster* poster = poster_.get();
    records_ =
        std::make_unique<TestRecordWriter>(MakeTestRecordTarget(site), [self, poster](bool ok, const std::string& why) {
            poster->Post([self, ok, why] {
                if (self) {
                    self->OnTestRecordTrouble(ok, why);
                }
            });
        });
    // The default TestProfile here is only a placeholder: StartTest loads testprofile.ini into the
    // recorder before every run.
    recorder_ = std::make_unique<TestRecorder>(records_.get(), TestProfile(), station); // read at each start
    // ShowVerdict gets true only for Verdict::Pass; any other verdict shows as not passed, with
    // the verdict's text.
    recorder_->onVerdict = [this](int window, const VerdictResult& v) {
        grid_->ShowVerdict(window, v.verdict == Verdict::Pass, v.Text());
    };
    run_->m_recorder = recorder_.get();
}

void CBenchmateDlg::StartTest()
{
    // testprofile.ini is read at each start, so that an edit counts from the next run.
    std::vector<std::string> problems;
    // Problems found while loading do not stop the run; they are collected and reported below.
    recorder_->SetProfile(TestProfile::Load(TestProfilePath(app_.m_programFolder, app_.m_workingFolder), &problems));
    run_->Start();
    // Each problem goes both to the debug log and to status slot 0, and only after Start has been
    // called.
    for (const std::string& problem : problems) {
        app_.WriteLogText(problem);
        run_->AppendStatus(0, problem);
    }
}

// ok true means writing has recovered after trouble; why is UTF-8 and is converted to GBK for the
// log.
void CBenchmateDlg::OnTestRecordTrouble(bool ok, const std::string& why)
{
    if (ok) {
        app_.WriteLogText("测试记录恢复写入: " + Utf8ToGbk(why));
        return;
    }
    app_.WriteLogText("测试记录无法写入: " + Utf8ToGbk(why));
    // Once in the window: the run goes on, and the operator need not hear it at every second.
    if (!recordTroubleTold_) {
        recordTroubleTold_ = true;
        run_->AppendStatus(0, "测试记录无法写入，测试继续（详见调试日志）");
    }
}

bool CBenchmateDlg::FlushTestRecords()
{
    // With no writer there is nothing pending, which counts as flushed; otherwise the writer's own
    // result is returned.
    return records_ == nullptr || records_->Flush();
}

CBenchmateDlg::~CBenchmateDlg()
{
    // The close waits for the migration; a window destroyed without closing waits here.
    if (m_migrationThread.joinable()) {
        m_migrationThread.join();
    }
    run_->Close(); // the library's threads end before the checks and the run go
    // The run holds the recorder by raw pointer; it is cleared before the writer is reset so the
    // run keeps no pointer past this point.
    run_->m_recorder = nullptr;
    records_.reset(); // the tests the close ended are written
    // Both receiving threads end before their windows go, and the windows go before the log
    // stops, so that their last lines (the run's summary) still reach it.
    p2pDlg_->StopService();
    macDlg_->StopService();
    p2pDlg_.reset();
    macDlg_.reset();
    app_.StopDebugLog();
}

void CBenchmateDlg::OnInitDialog()
{
    // LoadConfig comes first: the rows, columns and window count it sets decide the grid and the
    // selected mode below.
    LoadConfig();

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto* bar = new QMenuBar(this);
    outer->setMenuBar(bar);
    sysMenu_ = bar->addMenu(QStringLiteral(u"系统(&S)"));
    BuildMenu();

    auto* row = new QHBoxLayout();
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    outer->addLayout(row, 1);
    panel_ = new QWidget(this);
    panel_->setFixedWidth(kPanelWidth);
    row->addWidget(panel_);
    BuildPanel();

    setWindowTitle(QStringLiteral("Corvanta IPC Test Tools v1.0"));
    media_.PlayerInit();
    // Called by the grid for each test window. The widget's frame sink is preferred; when the
    // media library answers kNoFrameSink, the player is given a native window to draw into
    // instead. A failed CreatePlayer (0 or negative) is stored as 0 for that slot.
    grid_->createPlayer = [this](CWndCtrl& w) {
        void* window = w.Video();
        if (media_.SetFrameSink(w.Video(), &VideoArea::FrameSink, w.Video()) == IMediaLibs::kNoFrameSink) {
            window = w.Video()->UseNativeWindow(); // the maker's player draws there itself
        }
        int player = media_.CreatePlayer(window);
        player = player > 0 ? player : 0;
        video_->SetPlayer(w.Index(), player);
        return player;
    };
    grid_->setObjectName(QStringLiteral("grid"));
    row->addWidget(grid_, 1);
    grid_->SetGrid(run_->m_rows, run_->m_cols);
    // The window index is row-major: row 1, column 2 in a 4-column grid is window 6. With the
    // audio test on, a double click also runs the audio test on that window under the map lock
    // before the full view changes.
    grid_->onDoubleClick = [this](int r, int c, bool enter) {
        if (app_.m_audioTest != 0) {
            NamedLockGuard lock(app_.m_lockTable, kMapLock);
            checks_->AudioTest(r * run_->m_cols + c);
        }
        OnFullView(r, c, enter);
    };
    grid_->LayoutWindows();
    auto* combo = static_cast<QComboBox*>(Item(IDC_COMBO_MODE));
    // Each item carries its mode's window count as data, so the current mode is found by count; a
    // count matching no mode gives findData -1 and leaves nothing selected.
    for (const WindowMode& m : kWindowModes) {
        combo->addItem(QStringLiteral(u"%1行 X %2列").arg(m.rows).arg(m.cols), m.count);
    }
    combo->setCurrentIndex(combo->findData(run_->m_windowCount));
    // activated fires only for the operator's choice, not for setCurrentIndex, so the resets here
    // and in OnWindowModeSelected do not re-enter the handler.
    connect(combo, &QComboBox::activated, this, &CBenchmateDlg::OnWindowModeSelected);

    // The check box writes 1 or 0 straight into the referenced field of app_, with no save;
    // SaveConfig at close or on a menu change stores it.
    auto bindCheck = [this](int id, int& setting) {
        auto* box = static_cast<QCheckBox*>(Item(id));
        box->setChecked(setting != 0);
        connect(box, &QCheckBox::clicked, this, [&setting](bool on) { setting = on ? 1 : 0; });
    };
    bindCheck(IDC_CHECK_REBOOT, app_.m_autoReboot);
    bindCheck(IDC_CHECK_AUTOIP, app_.m_autoModifyIP);
    bindCheck(IDC_CHECK_AUDIO, app_.m_audioTest);
    bindCheck(IDC_CHECK_HWDEC, app_.m_hwDecoder);

    connect(static_cast<QPushButton*>(Item(IDC_BUTTON_START)), &QPushButton::clicked, this, [this] { StartTest(); });
    // Both stop buttons share one handler; the second is created hidden and disabled in
    // BuildPanel.
    for (int id : {IDC_BUTTON_STOP, IDC_BUTTON_STOP2}) {
        connect(static_cast<QPushButton*>(Item(id)), &QPushButton::clicked, this, [this] { run_->Stop(); });
    }
    // The migration runs alongside the rest of start-up; until it ends, ID hand-outs are blocked
    // and closing is refused.
    StartMigration();
    run_->Initialise();

    setWindowTitle(FromGbk(ApplicationTitle()));
    resize(1280, 800);

    // Parented to the main window, so Qt deletes it with the window; it is shown first in
    // showEvent.
    ptz_ = new CPtzDlg(this);
    ptz_->setAttribute(Qt::WA_ShowWithoutActivating); // a tool beside the main window, never its focus
    ptz_->SetMainWindow(this);
}

void CBenchmateDlg::showEvent(QShowEvent* event)
{
    CXDlg::showEvent(event);
    // ptzPlaced_ limits the first placement and show to the first showEvent; later moves go
    // through FollowWithPtz.
    if (!ptzPlaced_ && ptz_ != nullptr) {
        ptzPlaced_ = true;
        PlacePtz();
        ptz_->show();
        // Again once the window has its real (maximised) geometry and is mapped: placed only
        // now, the tool window sat where the unmaximised window would be, under the maximised one.
        QTimer::singleShot(0, this, [this] { PlacePtz(); });
    }
}

void CBenchmateDlg::resizeEvent(QResizeEvent* event)
{
    CXDlg::resizeEvent(event);
    FollowWithPtz();
}

void CBenchmateDlg::moveEvent(QMoveEvent* event)
{
    CXDlg::moveEvent(event);
    FollowWithPtz();
}

void CBenchmateDlg::FollowWithPtz()
{
    // Maximised, restored or moved: the tool window follows unless the operator has moved it.
    if (ptz_ != nullptr && ptz_->isVisible() && ptz_->pos() == ptzPlacedAt_ && !ptzFollowing_) {
        ptzFollowing_ = true;
        QTimer::singleShot(0, this, [this] {
            ptzFollowing_ = false;
            PlacePtz();
        });
    }
}

void CBenchmateDlg::PlacePtz()
{
    // bottom-left corner on the main window's bottom-left corner
    ptz_->adjustSize();
    const QRect frame = frameGeometry();
    // QRect::bottom() is top + height - 1, hence the + 1: a frame at top 0 and 800 high has bottom
    // 799, so a 200-pixel tool window goes to y 600 and ends on row 799.
    ptz_->move(frame.left(), frame.bottom() - ptz_->frameGeometry().height() + 1);
    // Recorded so FollowWithPtz can tell a placement of ours from a move by the operator.
    ptzPlacedAt_ = ptz_->pos();
    ptz_->raise();
}

void CBenchmateDlg::BuildPanel()
{
    // Registering each control under its IDC id is what lets Item(id), ShowItems and the layout
    // helpers find it later.
    auto add = [this](int id, QWidget* w) {
        RegisterItem(id, w);
        return w;
    };
    add(IDC_STATIC_MODE, new QLabel(QStringLiteral(u"窗口模式"), panel_));
    auto* mode = new FocusWheelComboBox(panel_);
    mode->setFocusPolicy(Qt::StrongFocus); // the wheel gives it no focus
    // A list that drops below the box: the style's list centred on the current mode reached
    // past the top of a maximised screen.
    mode->setStyleSheet(QStringLiteral("QComboBox { combobox-popup: 0; }"));
    add(IDC_COMBO_MODE, mode);
    add(IDC_BUTTON_START, new QPushButton(QStringLiteral(u"开始测试"), panel_));
    add(IDC_BUTTON_STOP, new QPushButton(QStringLiteral(u"停止测试"), panel_));
    add(IDC_BUTTON_STOP2, new QPushButton(QStringLiteral(u"停止测试"), panel_));
    add(IDC_GROUP_CHECKS, new QGroupBox(QStringLiteral(u"检查功能"), panel_));
    add(IDC_CHECK_AUTOIP, new QCheckBox(QStringLiteral(u"自动修改IP"), panel_));
    auto* hint = new QLabel(QStringLiteral(u"（如果是测试默认DHCP的设备这不需要修改）"), panel_);
    hint->setWordWrap(true);
    add(IDC_STATIC_HINT, hint);
    add(IDC_CHECK_REBOOT, new QCheckBox(QStringLiteral(u"是否重启设备"), panel_));
    add(IDC_CHECK_AUDIO, new QCheckBox(QStringLiteral(u"音频和对讲"), panel_));
    add(IDC_CHECK_HWDEC, new QCheckBox(QStringLiteral(u"硬解"), panel_));

    // The layout helpers keep a running y cursor: each PlaceRow or PlaceItem sets at the cursor,
    // AddLayoutY moves it down, and the group box is sized around what was placed between
    // BeginGroup and EndGroup.
    SetLayoutY(12);
    PlaceRow(IDC_STATIC_MODE, IDC_COMBO_MODE, 36, 60, 165);
    PlaceRow(IDC_BUTTON_START, IDC_BUTTON_STOP, 40, 112, 113);
    for (int id : {IDC_BUTTON_START, IDC_BUTTON_STOP}) {
        Item(id)->resize(Item(id)->width(), 30);
    }
    // Stop stays disabled until SetRunning(true).
    Item(IDC_BUTTON_STOP)->setEnabled(false);
    Item(IDC_BUTTON_STOP2)->setEnabled(false);
    Item(IDC_BUTTON_START)->setFocus(); // not the mode list, which a wheel would turn
    Item(IDC_BUTTON_STOP2)->hide();

    BeginGroup(IDC_GROUP_CHECKS, kLeftMargin, LayoutY());
    PlaceItem(IDC_CHECK_AUTOIP, 215, 20);
    AddLayoutY(22);
    PlaceItem(IDC_STATIC_HINT, 215, 20);
    Item(IDC_STATIC_HINT)->resize(215, 36);
    AddLayoutY(42);
    PlaceItem(IDC_CHECK_REBOOT, 215, 20);
    AddLayoutY(26);
    PlaceItem(IDC_CHECK_AUDIO, 215, 20);
    AddLayoutY(26);
    PlaceItem(IDC_CHECK_HWDEC, 215, 20);
    AddLayoutY(20);
    EndGroup(IDC_GROUP_CHECKS, kPanelWidth - 2 * kLeftMargin);
    // Lowered so the group's frame lies beneath the check boxes placed over it instead of covering
    // them.
    Item(IDC_GROUP_CHECKS)->lower();
}

void CBenchmateDlg::BuildMenu()
{
    // Each action is named menu_<id> and kept in actions_ so MenuAction and RefreshMenuChecks can
    // find it; every one routes to OnSysCommand.
    auto add = [this](int id, const QString& text) {
        QAction* a = sysMenu_->addAction(text);
        a->setObjectName(QStringLiteral("menu_%1").arg(id));
        actions_[id] = a;
        connect(a, &QAction::triggered, this, [this, id] { OnSysCommand(id); });
        return a;
    };
    add(IDM_ABOUT, QStringLiteral(u"关于 Benchmate(&A)..."));
    sysMenu_->addSeparator();
    add(IDM_DEFAULT_USER, QStringLiteral(u"IPC默认用户设置"));
    add(IDM_P2P_SERVICE, QStringLiteral(u"P2PID服务管理"));
    add(IDM_MAC_SERVICE, QStringLiteral(u"MAC地址服务管理"));
    add(IDM_PTZ, QStringLiteral(u"云台控制"));
    sysMenu_->addSeparator();

    QMenu* warn = sysMenu_->addMenu(QStringLiteral(u"警告设置"));
    auto addSwitch = [this](QMenu* menu, const QString& title, int onId, int offId) {
        QMenu* sub = menu->addMenu(title);
        // On and off are two independent checkable actions, not an exclusive group;
        // RefreshMenuChecks keeps exactly one of each pair checked from the run's setting.
        for (auto [id, text] : {std::pair{onId, QStringLiteral(u"开启")}, std::pair{offId, QStringLiteral(u"关闭")}}) {
            QAction* a = sub->addAction(text);
            a->setCheckable(true);
            a->setObjectName(QStringLiteral("menu_%1").arg(id));
            actions_[id] = a;
            connect(a, &QAction::triggered, this, [this, id = id] { OnSysCommand(id); });
        }
    };
    addSwitch(warn, QStringLiteral(u"警告搜索摄像机数量不一致"), IDM_WARN_SEARCHED_ON, IDM_WARN_SEARCHED_OFF);
    addSwitch(warn, QStringLiteral(u"警告登录摄像机数量不一致"), IDM_WARN_LOGINED_ON, IDM_WARN_LOGINED_OFF);
    add(IDM_QUERY_P2P, QStringLiteral(u"查询P2P分配记录"));
    add(IDM_QUERY_MAC, QStringLiteral(u"查询MAC分配记录"));
    add(IDM_QUERY_TESTS, QStringLiteral(u"查询测试记录"));

    // Checks are refreshed each time either menu opens, so they always show the run's current
    // warning settings.
    connect(sysMenu_, &QMenu::aboutToShow, this, &CBenchmateDlg::RefreshMenuChecks);
    connect(warn, &QMenu::aboutToShow, this, &CBenchmateDlg::RefreshMenuChecks);
    RefreshMenuChecks();
}

void CBenchmateDlg::RefreshMenuChecks()
{
    actions_[IDM_WARN_SEARCHED_ON]->setChecked(run_->m_warnSearched != 0);
    actions_[IDM_WARN_SEARCHED_OFF]->setChecked(run_->m_warnSearched == 0);
    actions_[IDM_WARN_LOGINED_ON]->setChecked(run_->m_warnLogined != 0);
    actions_[IDM_WARN_LOGINED_OFF]->setChecked(run_->m_warnLogined == 0);
}

QAction* CBenchmateDlg::MenuAction(int id) const
{
    // find, unlike actions_[id], adds no entry for an unknown id; the caller gets null instead.
    auto it = actions_.find(id);
    return it == actions_.end() ? nullptr : it->second;
}

void CBenchmateDlg::OnSysCommand(int id)
{
    // Every command ends in RefreshMenuChecks, so clicking an already checked switch item, which
    // Qt would uncheck, leaves it checked.
    switch (id) {
    case IDM_ABOUT:
        QMessageBox::about(this, QStringLiteral(u"关于 Benchmate"),
                           QStringLiteral(u"Benchmate 1.0\nIPCAMERA生产测试工具"));
        break;
    case IDM_DEFAULT_USER:
        RunDefaultUserDialog();
        break;
    case IDM_P2P_SERVICE:
        p2pDlg_->OpenWindow();
        break;
    case IDM_MAC_SERVICE:
        macDlg_->OpenWindow();
        break;
    case IDM_QUERY_P2P:
    case IDM_QUERY_MAC: {
        // A prompt of the caller's (a test's) reaches the dialog; otherwise it asks on its own.
        CP2pHistroyDlg query(id == IDM_QUERY_P2P ? 0 : 1, ProgramStorageSite(app_), ownPrompt_ ? nullptr : prompt_,
                             this);
        query.exec();
        break;
    }
    case IDM_QUERY_TESTS: {
        CTestRecordDlg query(ProgramStorageSite(app_), ownPrompt_ ? nullptr : prompt_, this);
        query.exec();
        break;
    }
    case IDM_PTZ:
        if (ptz_ != nullptr) {
            ptz_->show();
            ptz_->raise();
        }
        break;
    case IDM_WARN_SEARCHED_ON:
    case IDM_WARN_SEARCHED_OFF:
        run_->m_warnSearched = id == IDM_WARN_SEARCHED_ON ? 1 : 0;
        SaveConfig();
        break;
    case IDM_WARN_LOGINED_ON:
    case IDM_WARN_LOGINED_OFF:
        run_->m_warnLogined = id == IDM_WARN_LOGINED_ON ? 1 : 0;
        SaveConfig();
        break;
    default:
        break;
    }
    RefreshMenuChecks();
}

void CBenchmateDlg::RunDefaultUserDialog()
{
    CDialogDefaultUser dlg(this);
    dlg.m_userName = run_->m_defaultUser;
    dlg.m_password = run_->m_defaultPassword;
    dlg.exec();
    // A cancelled dialog or an empty user name keeps the old login; an empty password is accepted.
    if (dlg.m_cancelled == 0 && !dlg.m_userName.empty()) {
        run_->m_defaultUser = dlg.m_userName;
        run_->m_defaultPassword = dlg.m_password;
        SaveConfig();
    }
}

void CBenchmateDlg::OnWindowModeSelected(int comboIndex)
{
    auto* combo = static_cast<QComboBox*>(Item(IDC_COMBO_MODE));
    const WindowMode* mode = FindWindowMode(combo->itemData(comboIndex).toInt());
    // Choosing the mode already in use does nothing.
    if (mode == nullptr || mode->count == run_->m_windowCount) {
        return;
    }
    if (run_->Testing() &&
        !prompt_->AskYesNo(ToGbk(QStringLiteral(u"警告")),
                           ToGbk(QStringLiteral(u"正在测试，改变窗口模式将停止测试并关闭应用程序。是否继续？")))) {
        // Declined while testing: the list goes back to the mode in use and nothing is saved.
        combo->setCurrentIndex(combo->findData(run_->m_windowCount));
        return;
    }
    prompt_->Message(ToGbk(QStringLiteral(u"提示")),
                     ToGbk(QStringLiteral(u"窗口模式改变，应用程序将自动关闭。请重新启动应用程序。")),
                     IPrompt::Icon::Information);
    // Only rows and columns are saved; m_windowCount and the grid keep the old mode until the next
    // start recomputes them in LoadConfig.
    run_->m_rows = mode->rows;
    run_->m_cols = mode->cols;
    SaveConfig();
    // During the migration done() would refuse the close, so it is deferred to OnMigrationEnded
    // instead.
    if (m_migrationRunning != 0) {
        closeAfterMigration_ = true; // no "please wait" refusal after "will close"
        return;
    }
    // Queued so the close runs after the list's signal handler has returned.
    QMetaObject::invokeMethod(
        this, [this] { close(); }, Qt::QueuedConnection);
}

StationConfig CBenchmateDlg::CurrentConfig() const
{
    // Gathers the same ten fields ApplyConfig writes back; the two must stay paired for
    // LoadConfig's round trip.
    StationConfig cfg;
    cfg.autoModifyIP = app_.m_autoModifyIP;
    cfg.audioTest = app_.m_audioTest;
    cfg.autoReboot = app_.m_autoReboot;
    cfg.hwDecoder = app_.m_hwDecoder;
    cfg.rows = run_->m_rows;
    cfg.cols = run_->m_cols;
    cfg.defaultUser = run_->m_defaultUser;
    cfg.defaultPassword = run_->m_defaultPassword;
    cfg.warnSearched = run_->m_warnSearched;
    cfg.warnLogined = run_->m_warnLogined;
    return cfg;
}

void CBenchmateDlg::ApplyConfig(const StationConfig& cfg)
{
    app_.m_autoModifyIP = cfg.autoModifyIP;
    app_.m_audioTest = cfg.audioTest;
    app_.m_autoReboot = cfg.autoReboot;
    app_.m_hwDecoder = cfg.hwDecoder;
    run_->m_rows = cfg.rows;
    run_->m_cols = cfg.cols;
    run_->m_defaultUser = cfg.defaultUser;
    run_->m_defaultPassword = cfg.defaultPassword;
    run_->m_warnSearched = cfg.warnSearched;
    run_->m_warnLogined = cfg.warnLogined;
}

void CBenchmateDlg::LoadConfig()
{
    // The current values are the starting point passed to ::LoadConfig, which fills cfg from
    // config.xml in the working folder.
    StationConfig cfg = CurrentConfig();
    ::LoadConfig(ConfigFilePath(app_.m_workingFolder), cfg);
    ApplyConfig(cfg);
    // Derived, not stored: 3 rows by 4 columns gives 12, the value the mode list matches against.
    run_->m_windowCount = run_->m_rows * run_->m_cols;
}

void CBenchmateDlg::StartMigration()
{
    // settings is copied into the thread, so the thread needs nothing of this function's stack.
    LegacyMigrationSettings settings;
    // The migration's lines and those of its storage work go to the debug log.
    settings.site = StorageSiteIn(app_.m_workingFolder, std::make_shared<DebugLogSink>(app_.DebugLog()));
    settings.archiver = CLegacyMigration::FindArchiver(app_.m_programFolder);
    settings.password =
        CLegacyMigration::BackupPassword(CConfigIni::ForFolders(app_.m_programFolder, app_.m_workingFolder));
    // The reader helper is set only when the program folder is known.
    if (!app_.m_programFolder.empty()) {
        settings.reader = HelperProgramPath(app_.m_programFolder, "benchmate-mdbread");
    }
    // Set before the thread starts, so the service lambdas and done() see the migration from its
    // first moment.
    m_migrationRunning = 1;
    // The thread captures this; the destructor joins it before any member goes.
    m_migrationThread = std::thread([this, settings] {
        CLegacyMigration(settings).MigrateLegacyDatabases();
        m_migrationRunning = 0;
        // Not run when the window is already gone (it is the call's context).
        QMetaObject::invokeMethod(
            this, [this] { OnMigrationEnded(); }, Qt::QueuedConnection);
    });
}

void CBenchmateDlg::OnMigrationEnded()
{
    // closeAfterMigration_ is set only by a mode change made during the migration.
    if (closeAfterMigration_ && m_migrationRunning == 0) {
        close();
    }
}

bool CBenchmateDlg::SaveConfig()
{
    return ::SaveConfig(ConfigFilePath(app_.m_workingFolder), CurrentConfig());
}

void CBenchmateDlg::done(int result)
{
    // While the migration runs the window stays open and the operator is asked to wait; nothing is
    // saved.
    if (m_migrationRunning != 0) {
        prompt_->Message(ToGbk(QStringLiteral(u"提示")),
                         ToGbk(QStringLiteral(u"正在迁移旧版本数据库，请等待完成后再关闭程序")),
                         IPrompt::Icon::Information);
        return;
    }
    // The settings are saved and the run closed before the dialog itself ends.
    SaveConfig();
    run_->Close();
    CXDlg::done(result);
}

void CBenchmateDlg::SetRunning(bool running)
{
    // A disabled button hands its focus to the next widget, a test window's list, which would
    // select that window: the stop leaves the selection where it was.
    if (!running && Item(IDC_BUTTON_STOP)->hasFocus()) {
        Item(IDC_BUTTON_STOP)->clearFocus();
    }
    // Stopping only disables stop; the start button and the four checks come back through
    // EnableStart.
    Item(IDC_BUTTON_STOP)->setEnabled(running);
    if (running) {
        // While running, start and the four option checks are disabled so settings cannot change
        // during the run.
        for (int id : {IDC_BUTTON_START, IDC_CHECK_REBOOT, IDC_CHECK_AUTOIP, IDC_CHECK_AUDIO, IDC_CHECK_HWDEC}) {
            Item(id)->setEnabled(false);
        }
    }
}

void CBenchmateDlg::EnableStart()
{
    for (int id : {IDC_BUTTON_START, IDC_CHECK_AUDIO, IDC_CHECK_AUTOIP, IDC_CHECK_REBOOT, IDC_CHECK_HWDEC}) {
        Item(id)->setEnabled(true);
    }
}

void CBenchmateDlg::OnFullView(int row, int col, bool enter)
{
    NamedLockGuard lock(app_.m_lockTable, kMapLock);
    // The same row-major index as the grid: row 2, column 1 of a 4-column grid is window 9.
    const int index = col + row * run_->m_cols;
    static const int kControls[] = {IDC_STATIC_MODE,  IDC_COMBO_MODE,   IDC_BUTTON_START, IDC_BUTTON_STOP,
                                    IDC_GROUP_CHECKS, IDC_CHECK_AUTOIP, IDC_CHECK_REBOOT, IDC_CHECK_AUDIO,
                                    IDC_STATIC_HINT,  IDC_CHECK_HWDEC};
    // Entering full view hides every panel control and the panel itself; leaving shows them again.
    ShowItems(kControls, static_cast<int>(std::size(kControls)), !enter);
    panel_->setVisible(!enter);
    if (enter) {
        grid_->EnterFullView(row, col);
    } else {
        grid_->LeaveFullView(row, col);
    }
    // An occupied window has its stream requested again after the view change; an empty slot is
    // left alone.
    if (CDevice* d = run_->SlotDevice(index)) {
        run_->RequestStream(*d, false);
    }
}

void CBenchmateDlg::keyPressEvent(QKeyEvent* event)
{
    // Enter and Escape must not end the station under the operator's hands.
    if (event->key() == Qt::Key_Escape || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        event->accept();
        return;
    }
    // Every other key goes to the base dialog.
    CXDlg::keyPressEvent(event);
}
