#pragma once

#include "app/ui/CXDlg.h"
#include "storage/StorageSite.h"
#include "storage/TestRecord.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

class IPrompt;
class ITestRecordSource;
class QDateEdit;
class QLineEdit;
class QListWidget;
class QPushButton;
class QStandardItemModel;
class QTableView;

// "查询测试记录": the camera tests of the station's records (or of every station on the shared
// database), found by serial number, P2P ID or MAC address, or by the day they started. One row
// per test; the selected test's status lines below, as its window showed them; "导出CSV..."
// writes the listed tests with their lines.
class CTestRecordDlg : public CXDlg {
    Q_OBJECT
public:
    // At most this many tests are listed; a search that finds more says so.
    static constexpr size_t kMaxRows = 5000;

    // prompt: the export's save dialog and messages (a QtPrompt on this dialog when null).
    CTestRecordDlg(const StorageSite& site, IPrompt* prompt = nullptr, QWidget* parent = nullptr);
    ~CTestRecordDlg() override;

    // The key box: serial number, P2P ID or MAC address.
    void OnSearchKey();
    // The date boxes, both days included.
    void OnSearchDates();
    // Writes the listed tests to a CSV file the operator names; 1 when written.
    int OnExportCsv();

    QLineEdit* KeyEdit() const { return key_; }
    QDateEdit* FromEdit() const { return from_; }
    QDateEdit* ToEdit() const { return to_; }
    QTableView* List() const { return list_; }
    QListWidget* Lines() const { return lines_; }
    QPushButton* ExportButton() const { return export_; }
    const std::vector<TestRecord>& Tests() const { return tests_; }
    // Shows the lines of the listed test (also what selecting its row does).
    void ShowTest(int row);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void Fill();
    // Runs a call on the source: off this thread for the shared database, which may wait.
    bool Call(const std::function<bool(ITestRecordSource&, std::string&)>& call);

    StorageSite site_;
    std::unique_ptr<ITestRecordSource> source_;
    std::vector<TestRecord> tests_;
    QLineEdit* key_;
    QPushButton* searchKey_;
    QDateEdit* from_;
    QDateEdit* to_;
    QPushButton* searchDates_;
    QPushButton* export_;
    QTableView* list_;
    QStandardItemModel* rows_;
    QListWidget* lines_;
    std::unique_ptr<IPrompt> ownPrompt_;
    IPrompt* prompt_;
};
