#pragma once

#include "app/ui/CXDlg.h"
#include "app/ui/QtPoster.h"
#include "idservice/IdServiceSite.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class CIdApplyService;
class IIdStore;
class IImportFeedback;
class IPrompt;
class QPlainTextEdit;
class QPushButton;

// What the two service windows share: the start and stop buttons, the log pane, and the
// poster through which the receiving thread reaches this window's thread. The window object
// lives as long as the main window; its controls are filled the first time it is opened.
class CIdServiceDlg : public CXDlg {
    Q_OBJECT
public:
    enum : int {
        IDC_BUTTON_START = 2401,
        IDC_BUTTON_STOP = 2402,
        IDC_EDIT_LOG = 2405,
    };

    // site: where the service's pools and log are, and the folders of config.ini and of the
    // conversion tools' output.
    explicit CIdServiceDlg(const IdServiceSite& site, QWidget* parent = nullptr);
    ~CIdServiceDlg() override;

    // Initialises the window on first use, then shows it and brings it to the front.
    void OpenWindow();
    bool IsInitialised() const { return initialised_; }

    // The service listens here; tests choose a free port (0: any).
    void SetServicePort(uint16_t port) { port_ = port; }
    uint16_t ServicePort() const { return port_; }

    void OnBnClickedStart();
    void OnBnClickedStop();
    // Stops the service and waits for its receiving thread (program end).
    void StopService();

    QPlainTextEdit* LogPane() const { return pane_; }

    // Where the window's questions, messages and file choosers go: a QtPrompt on this window
    // unless the caller (a test) gives its own.
    void SetPrompt(IPrompt* prompt);
    IPrompt& Prompt() const { return *prompt_; }
    // Runs an input dialog modally and returns its result; tests answer the dialog in place.
    std::function<int(QDialog&)> runModal;
    // The progress dialog of an import shows after this many milliseconds.
    int m_progressAfterMs;

protected:
    // Creates the storage object and refreshes the counts.
    virtual void OnInitDialog() = 0;
    virtual CIdApplyService& ServiceBase() = 0;

    // Follows the service's log pane and running state; call from the subclass constructor.
    void Attach(CIdApplyService& service);
    // Places the start and stop buttons at (x, y) and the pane below y2, of the given size.
    void PlaceServiceControls(int x, int y, int paneY, int paneWidth, int paneHeight);
    void RefreshButtons();

    // False (and says why in the pane) while pools must not change: the legacy migration is
    // replacing the pool files, and a row written now would be lost with the old file.
    bool PoolsMayChange();
    // A clear of the shared pool empties it for every station: asked first (the local files
    // clear at one click, as always). label: the pool's name in the station's text.
    bool ConfirmClear(const std::string& label);
    // The operator's pick of a file of the filter (a Qt name filter) or of a folder. False
    // when cancelled; the path is GBK and may be empty.
    bool ChooseFile(const char* filter, std::string& path);
    bool ChooseFolder(const QString& title, std::string& folder);
    // Runs one import (its start tick is now) with this window's feedback; no other import or
    // clear of this window starts meanwhile.
    void RunImport(const std::function<void(IImportFeedback& feedback, int64_t startTick)>& import);
    // While an import runs, the pool buttons are refused.
    bool Busy() const { return busy_; }
    // The service's store as the pool buttons use it (nullptr before it is made): with the
    // shared pool each of its calls runs off this thread while the window goes on
    // (RunKeepingUiAlive), as an import's progress reports let it; the local files as they are.
    IIdStore* WindowStore();

    const IdServiceSite& Site() const { return site_; }

    QtPoster m_poster;

private:
    IdServiceSite site_;
    void AppendPaneLine(const std::string& stampedLine);

    QPushButton* start_;
    QPushButton* stop_;
    QPlainTextEdit* pane_;
    uint16_t port_ = 0;
    bool initialised_ = false;
    bool busy_ = false;
    std::unique_ptr<IPrompt> ownPrompt_;
    std::unique_ptr<IIdStore> offThread_;
    IPrompt* prompt_;
};
