#pragma once

#include "idservice/CMacService.h"
#include "idservice/ui/CIdServiceDlg.h"

// "MAC自动分配服务": the MAC pool's count, the start and stop buttons and the log pane.
// Closing it only hides it; the service keeps answering.
class CDialogMacServer : public CIdServiceDlg {
    Q_OBJECT
public:
    enum : int {
        IDC_STATIC_ROW = 2500,
        IDC_STATIC_COUNT = 2501,
        IDC_BUTTON_IMPORT = 2502,
        IDC_BUTTON_CLEAR = 2503,
    };

    explicit CDialogMacServer(const IdServiceSite& site, QWidget* parent = nullptr);
    ~CDialogMacServer() override;

    CMacService& Service() { return service_; }

    void OnBnClickedImport();
    void OnBnClickedClear();

protected:
    void OnInitDialog() override;
    CIdApplyService& ServiceBase() override { return service_; }

private:
    CMacService service_;
};
