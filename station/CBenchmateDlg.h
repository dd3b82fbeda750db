#pragma once

#include "app/ui/CXDlg.h"
#include "station/TestWindows.h"

#include <QPoint>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>

class CBenchmateApp;
class CPtzDlg;
class CDeviceChecks;
class CDialogMacServer;
class CDialogP2PIDServer;
class IDeviceReporter;
class CTestRun;
class TestRecorder;
class TestRecordWriter;
class CWndManage;
class ICameraSdk;
class IPoster;
class IPrompt;
class IScheduler;
class IMediaLibs;
class CLiveVideo;
class QAction;
class QCheckBox;
class QComboBox;
class QMenu;
class QPushButton;
struct StationConfig;

// The station's main window: the operator panel on the left, the grid of test windows on the
// right, and the system menu. The test run itself is CTestRun; this is its shell.
class CBenchmateDlg : public CXDlg, public IRunControls {
    Q_OBJECT
public:
    // Control and menu ids, as the operator's documentation names them.
    enum : int {
        IDC_BUTTON_START = 1001,
        IDC_BUTTON_STOP = 1002,
        IDC_CHECK_AUDIO = 1004,
        IDC_CHECK_AUTOIP = 1005,
        IDC_GROUP_CHECKS = 1007,
        IDC_STATIC_HINT = 1010,
        IDC_CHECK_REBOOT = 1012,
        IDC_COMBO_MODE = 1013,
        IDC_BUTTON_STOP2 = 1014,
        IDC_STATIC_MODE = 1016,
        IDC_CHECK_HWDEC = 1018,
        IDM_DEFAULT_USER = 1622,
        IDM_MAC_SERVICE = 1624,
        IDM_P2P_SERVICE = 1625,
        IDM_PTZ = 1629,
        IDM_QUERY_P2P = 1633,
        IDM_QUERY_MAC = 1634,
        IDM_QUERY_TESTS = 1635,
        IDM_WARN_LOGINED_ON = 32777,
        IDM_WARN_LOGINED_OFF = 32778,
        IDM_WARN_SEARCHED_ON = 32779,
        IDM_WARN_SEARCHED_OFF = 32780,
        IDM_ABOUT = 0x0010,
    };
    static constexpr int kPanelWidth = 255;

    // prompt: where message boxes go (a QtPrompt on this window when null).
    CBenchmateDlg(CBenchmateApp& app, ICameraSdk& sdk, IMediaLibs& media, IPrompt* prompt = nullptr,
                  IDeviceReporter* reporter = nullptr, QWidget* parent = nullptr);
    ~CBenchmateDlg() override;

    void LoadConfig();
    bool SaveConfig();

    // Runs a system menu command, as choosing its entry does.
    void OnSysCommand(int id);
    void OnWindowModeSelected(int comboIndex);

    QAction* MenuAction(int id) const;
    QMenu* SystemMenu() const { return sysMenu_; }
    CWndManage* Grid() const { return grid_; }
    CDialogP2PIDServer* P2pServiceDialog() const { return p2pDlg_.get(); }
    CDialogMacServer* MacServiceDialog() const { return macDlg_.get(); }
    CTestRun& Run() const { return *run_; }
    CDeviceChecks& Checks() const { return *checks_; }
    CPtzDlg* Ptz() const { return ptz_; }
    TestRecorder& Recorder() const { return *recorder_; }
    // Writes every test record queued so far (tests); false when that failed.
    bool FlushTestRecords();

    // Double click on a test window (row, column), entering or leaving the full view.
    void OnFullView(int row, int col, bool enter);

    // IRunControls
    void SetRunning(bool running) override;
    void EnableStart() override;

    // 1 from just before the legacy migration thread starts until that thread's last step.
    // The close is refused meanwhile, and no ID hand-out may start before it is 0: the
    // migration replaces pool and history files.
    std::atomic<int> m_migrationRunning{0};

    void done(int result) override;
    // On this window's thread once the migration thread's work is over.
    void OnMigrationEnded();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void moveEvent(QMoveEvent* event) override;

private:
    void OnInitDialog();
    void StartMigration();
    void BuildPanel();
    void BuildMenu();
    void RefreshMenuChecks();
    void RunDefaultUserDialog();
    void StartTestRecords();
    void StartTest();
    void PlacePtz();
    void FollowWithPtz();
    void OnTestRecordTrouble(bool ok, const std::string& why);
    StationConfig CurrentConfig() const;
    void ApplyConfig(const StationConfig& cfg);

    CBenchmateApp& app_;
    std::unique_ptr<IPrompt> ownPrompt_;
    IPrompt* prompt_;
    std::unique_ptr<IScheduler> scheduler_;
    std::unique_ptr<IPoster> poster_;
    QWidget* panel_ = nullptr;
    CWndManage* grid_ = nullptr;
    IMediaLibs& media_;
    // Before the run, which tells the recorder until it is gone; the writer's last lines reach
    // the poster.
    std::unique_ptr<TestRecordWriter> records_;
    std::unique_ptr<TestRecorder> recorder_;
    bool recordTroubleTold_ = false;
    std::unique_ptr<CLiveVideo> video_;
    std::unique_ptr<CTestRun> run_;
    std::unique_ptr<CDeviceChecks> checks_;
    CPtzDlg* ptz_ = nullptr;
    bool ptzPlaced_ = false;
    QPoint ptzPlacedAt_; // where PlacePtz put it: elsewhere, the operator moved it
    bool ptzFollowing_ = false;
    QMenu* sysMenu_ = nullptr;
    std::map<int, QAction*> actions_;
    std::thread m_migrationThread;
    // A window-mode change promised the operator that the program closes; when the migration
    // still runs, it closes as soon as the migration ends.
    bool closeAfterMigration_ = false;
    // The service windows live as long as this window; their services run while they are hidden.
    std::unique_ptr<CDialogP2PIDServer> p2pDlg_;
    std::unique_ptr<CDialogMacServer> macDlg_;
};
