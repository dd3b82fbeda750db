#pragma once

#include "idservice/CP2pIdService.h"
#include "idservice/ui/CIdServiceDlg.h"

#include <QString>

class QLabel;

// "P2PID服务": one row per P2P platform with its pool count, the start and stop buttons, the
// conversion tools and the log pane. Closing it only hides it; the service keeps answering.
class CDialogP2PIDServer : public CIdServiceDlg {
    Q_OBJECT
public:
    // Control ids; the rows follow the order of kP2pTypeCodes.
    enum : int {
        IDC_STATIC_ROW_BASE = 2000,
        IDC_STATIC_COUNT_BASE = 2100,
        IDC_BUTTON_IMPORT_BASE = 2200,
        IDC_BUTTON_CLEAR_BASE = 2300,
        IDC_BUTTON_CONF2TXT = 2403,
        IDC_BUTTON_CSV2CWS = 2404,
    };

    explicit CDialogP2PIDServer(const IdServiceSite& site, QWidget* parent = nullptr);
    ~CDialogP2PIDServer() override;

    CP2pIdService& Service() { return service_; }

    // Row of a type code in the window, -1 for a code without a row.
    static int RowOfType(int type);
    // The row text of a type ("大拿ID可用数量" ...).
    static QString RowText(int type);

    // The pool buttons of a row, and the two conversion tools.
    void OnBnClickedImport(int type);
    void OnBnClickedClear(int type);
    void OnBnClickedConfToTxt();
    void OnBnClickedCsvToCws();

protected:
    void OnInitDialog() override;
    CIdApplyService& ServiceBase() override { return service_; }

private:
    void ShowCount(int type, unsigned count);
    // The PIDs of a Tuya import, from the input dialog. False when cancelled.
    bool AskTuyaPids(int type, std::string& pid, std::string& subPid);

    CP2pIdService service_;
};
