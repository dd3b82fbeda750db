#pragma once

#include "app/ui/CXDlg.h"
#include "storage/StorageSite.h"

#include <memory>
#include <string>

class HistoryListModel;
class IIdStore;
class IPrompt;
class QAction;
class QComboBox;
class QLineEdit;
class QPushButton;
class QTableView;

// "根据序列号或者P2PID查询分配记录": finds the hand-outs whose P2P ID (or MAC entry), serial
// number or UUID holds a keyword, in the history of the chosen ID type. Runs modally beside
// the services: a search and a hand-out both run on the UI thread, so they never overlap.
class CP2pHistroyDlg : public CXDlg {
    Q_OBJECT
public:
    enum : int {
        IDD = 1629,
        IDC_BUTTON_QUERY = 1056,
        IDC_LIST_RESULT = 1058,
        IDC_EDIT_KEYWORD = 1070,
        IDC_COMBO_TYPE = 1072,
    };

    // mode: 0 for the P2P histories, any other value for the MAC history. site: where the
    // histories are. prompt: the export's save dialog and messages (a QtPrompt on this dialog
    // when null).
    CP2pHistroyDlg(int mode, const StorageSite& site, IPrompt* prompt = nullptr, QWidget* parent = nullptr);
    ~CP2pHistroyDlg() override;

    void OnBnClickedQuery();
    // Writes the listed rows to a CSV file the operator names. 1 when written.
    int OnExportCsv();

    QTableView* List() const { return m_list; }
    HistoryListModel& Rows() const { return *m_rows; }
    QAction* ExportAction() const { return m_export; }
    // The keyword as the last query read it; emptied once the query ran.
    const std::string& Keyword() const { return m_keyword; }

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void OnInitDialog();
    void FillTypes();

    QTableView* m_list;
    std::string m_keyword; // GBK
    int m_mode;
    StorageSite m_site;
    std::unique_ptr<IIdStore> m_sharedStore; // the shared pool, behind m_storage
    std::unique_ptr<IIdStore> m_storage;

    HistoryListModel* m_rows;
    QComboBox* m_types;
    QLineEdit* m_edit;
    QPushButton* m_query;
    QAction* m_export;
    std::unique_ptr<IPrompt> m_ownPrompt;
    IPrompt* m_prompt;
};
