#pragma once

#include "app/QtPoster.h"
#include "station/CXDlg.h"

#include <cstdint>

class CIdApplyService;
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

    explicit CIdServiceDlg(QWidget* parent = nullptr);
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

protected:
    // Creates the storage object and refreshes the counts.
    virtual void OnInitDialog() = 0;
    virtual CIdApplyService& ServiceBase() = 0;

    // Follows the service's log pane and running state; call from the subclass constructor.
    void Attach(CIdApplyService& service);
    // Places the start and stop buttons at (x, y) and the pane below y2, of the given size.
    void PlaceServiceControls(int x, int y, int paneY, int paneWidth, int paneHeight);
    void RefreshButtons();

    QtPoster m_poster;

private:
    void AppendPaneLine(const std::string& stampedLine);

    QPushButton* start_;
    QPushButton* stop_;
    QPlainTextEdit* pane_;
    uint16_t port_ = 0;
    bool initialised_ = false;
};
