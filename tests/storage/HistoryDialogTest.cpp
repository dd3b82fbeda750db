#include "app/ui/QtText.h"
#include "storage/CMyDataInfP2p.h"
#include "storage/IdTypes.h"
#include "storage/ui/CP2pHistroyDlg.h"
#include "storage/ui/CsvText.h"
#include "storage/ui/HistoryListModel.h"
#include "tests/support/ScriptedChooserPrompt.h"
#include "tests/support/TempSite.h"

#include <QAction>
#include <QComboBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QtTest>

#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

struct HistoryRow {
    std::string p2pid;
    std::string serial;
    std::string uuid;
    std::string deviceType;
    std::string allocTime; // as stored
};

// A history file as the services leave it, written in one transaction (6000 hand-outs one by
// one would take the test minutes of synced commits).
void WriteHistory(const StorageSite& site, int type, const std::vector<HistoryRow>& rows)
{
    CMyDataInfP2p storage(site);
    const std::string path = storage.GetHistoryDbPath(type);
    storage.CheckHistoryDB(path);
    sqlite3* db = nullptr;
    QCOMPARE(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db,
                       "insert into history (P2PID, SerialNo, UUID, DeviceType, P2PDATA, ImportTime, AllocTime) "
                       "values (?, ?, ?, ?, '00', '2024-03-01 08:00:00', ?)",
                       -1, &stmt, nullptr);
    for (const HistoryRow& r : rows) {
        sqlite3_bind_text(stmt, 1, r.p2pid.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(stmt, 2, r.serial.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(stmt, 3, r.uuid.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(stmt, 4, r.deviceType.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(stmt, 5, r.allocTime.c_str(), -1, SQLITE_TRANSIENT);
        QCOMPARE(sqlite3_step(stmt), SQLITE_DONE);
        sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    QCOMPARE(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

QStringList Column(const CP2pHistroyDlg& dlg, int column)
{
    QStringList texts;
    for (const auto& row : dlg.Rows().Rows()) {
        texts << row[static_cast<size_t>(column)];
    }
    return texts;
}

QStringList Headings(const CP2pHistroyDlg& dlg)
{
    QStringList texts;
    for (int c = 0; c < HistoryListModel::kColumns; ++c) {
        texts << dlg.List()->model()->headerData(c, Qt::Horizontal).toString();
    }
    return texts;
}

QComboBox* Types(CP2pHistroyDlg& dlg)
{
    return static_cast<QComboBox*>(dlg.Item(CP2pHistroyDlg::IDC_COMBO_TYPE));
}

QLineEdit* Keyword(CP2pHistroyDlg& dlg)
{
    return static_cast<QLineEdit*>(dlg.Item(CP2pHistroyDlg::IDC_EDIT_KEYWORD));
}

} // namespace

class HistoryDialogTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TempSite> dir_;

    const StorageSite& Site() const { return dir_->Site(); }
    void WriteHistory(int type, const std::vector<HistoryRow>& rows) { ::WriteHistory(Site(), type, rows); }

    void Search(CP2pHistroyDlg& dlg, const QString& keyword)
    {
        Keyword(dlg)->setText(keyword);
        QTest::mouseClick(static_cast<QPushButton*>(dlg.Item(CP2pHistroyDlg::IDC_BUTTON_QUERY)), Qt::LeftButton);
    }

private slots:
    void init()
    {
        dir_ = std::make_unique<TempSite>();
        std::filesystem::create_directories(dir_->DbFolder());
    }

    void cleanup() { dir_.reset(); }

    void p2pModeStartsOnTuyaAndListsEveryRecord()
    {
        WriteHistory(5, {{"tuya-aaa:k1:pid", "SN-001", "U-1", "IPC-T1", "2024-03-15 09:40:01"},
                         {"tuya-bbb:k2:pid", "SN-002", "U-2", "IPC-T1", "2024-03-15 09:40:02"},
                         {"tuya-ccc:k3:pid", "SN-003", "U-3", "IPC-T2", "2024-03-15 09:40:03"}});
        WriteHistory(3, {{"TUTK-1", "SN-001", "U-9", "IPC-T9", "2024-03-15 10:00:00"}});
        CP2pHistroyDlg dlg(0, Site());
        QCOMPARE(dlg.windowTitle(), QStringLiteral(u"根据序列号或者P2PID查询分配记录"));
        QComboBox* types = Types(dlg);
        QCOMPARE(types->count(), 13);
        QCOMPARE(types->currentText(), QStringLiteral(u"涂鸦IPC P2P"));
        QCOMPARE(types->currentData().toInt(), 5);
        // Every code of the pools and histories, once, each behind its own text.
        QList<int> codes;
        for (int i = 0; i < types->count(); ++i) {
            codes << types->itemData(i).toInt();
        }
        std::sort(codes.begin(), codes.end());
        QCOMPARE(codes, (QList<int>{0, 1, 2, 3, 5, 6, 7, 11, 12, 13, 14, 15, 18}));
        QCOMPARE(types->itemText(types->findData(13)), QStringLiteral(u"KX20Pro定向卡P2P"));
        QCOMPARE(types->itemText(types->findData(14)), QStringLiteral(u"KX20Pro NVR"));
        QCOMPARE(types->itemText(types->findData(15)), QStringLiteral("TencentIOT"));
        // Sorted as a Chinese Windows sorts: Latin names first, then the Chinese ones by reading.
        QStringList order;
        for (int i = 0; i < types->count(); ++i) {
            order << types->itemText(i);
        }
        QCOMPARE(order,
                 (QStringList{"KX20Plus IPC P2P", "KX20Plus NVR P2P", "KX20Pro IPC P2P", "KX20Pro NVR",
                              QStringLiteral(u"KX20Pro定向卡P2P"), "TencentIOT", "TUTK P2P", QStringLiteral(u"大拿P2P"),
                              QStringLiteral(u"登虹P2P"), QStringLiteral(u"浪涛P2P"), QStringLiteral(u"视洞IPC"),
                              QStringLiteral(u"涂鸦IPC P2P"), QStringLiteral(u"涂鸦NVR P2P")}));

        QCOMPARE(Headings(dlg),
                 (QStringList{QStringLiteral("P2PID"), QStringLiteral(u"序列号"), QStringLiteral("UUID"),
                              QStringLiteral(u"摄像机型号"), QStringLiteral(u"分配时间"), QStringLiteral(u"序号")}));
        const int widths[] = {350, 120, 120, 100, 150, 50};
        for (int c = 0; c < 6; ++c) {
            QCOMPARE(dlg.List()->columnWidth(c), widths[c]);
        }
        QCOMPARE(dlg.List()->selectionBehavior(), QAbstractItemView::SelectRows);
        QVERIFY(dlg.List()->showGrid());
        QCOMPARE(dlg.List()->model()->rowCount(), 0);

        Search(dlg, QString());
        QCOMPARE(dlg.List()->model()->rowCount(), 3);
        QCOMPARE(Column(dlg, 0), (QStringList{"tuya-aaa:k1:pid", "tuya-bbb:k2:pid", "tuya-ccc:k3:pid"}));
        QCOMPARE(Column(dlg, 1), (QStringList{"SN-001", "SN-002", "SN-003"}));
        QCOMPARE(Column(dlg, 2), (QStringList{"U-1", "U-2", "U-3"}));
        QCOMPARE(Column(dlg, 3), (QStringList{"IPC-T1", "IPC-T1", "IPC-T2"}));
        QCOMPARE(Column(dlg, 4), (QStringList{"2024-03-15 09:40:01", "2024-03-15 09:40:02", "2024-03-15 09:40:03"}));
        QCOMPARE(Column(dlg, 5), (QStringList{"1", "2", "3"}));
        QCOMPARE(dlg.List()->model()->data(dlg.List()->model()->index(2, 5)).toString(), QStringLiteral("3"));

        // Another type searches its own file, and the numbering starts again.
        types->setCurrentIndex(types->findData(3));
        Search(dlg, QString());
        QCOMPARE(Column(dlg, 0), QStringList{"TUTK-1"});
        QCOMPARE(Column(dlg, 5), QStringList{"1"});
    }

    void macModeSearchesTheMacHistory()
    {
        WriteHistory(kMacTypeCode, {{"MAC=00:1A:2B:3C:4D:01,0", "CAM-1", "U", "IPC", "2024-03-15 09:40:00"}});
        WriteHistory(5, {{"tuya-aaa", "CAM-2", "U", "IPC", "2024-03-15 09:40:00"}});
        CP2pHistroyDlg dlg(1, Site());
        QCOMPARE(dlg.windowTitle(), QStringLiteral(u"根据序列号或者P2PID查询分配记录"));
        QCOMPARE(Types(dlg)->count(), 1);
        QCOMPARE(Types(dlg)->currentText(), QStringLiteral("MAC"));
        QCOMPARE(Types(dlg)->currentData().toInt(), 4607);
        QCOMPARE(Headings(dlg).front(), QStringLiteral("MAC"));
        Search(dlg, QString());
        QCOMPARE(Column(dlg, 0), QStringList{"MAC=00:1A:2B:3C:4D:01,0"});
        QCOMPARE(Column(dlg, 1), QStringList{"CAM-1"});
    }

    void aKeywordFindsPartsOfIdsSerialsAndUuidsInAnyCase()
    {
        WriteHistory(5, {{"tuya-aaa", "IPC2024AbC01", "uuid-one", "IPC", "2024-03-15 09:40:00"},
                         {"tuya-bbb", "IPC2024XYZ02", "uuid-two", "IPC", "2024-03-15 09:40:00"},
                         {"tuya-ccc", "IPC2024abc03", "uuid-three", "IPC", "2024-03-15 09:40:00"},
                         {"tuya_ddd%", "NVR-1", "uuid-four", "NVR", "2024-03-15 09:40:00"}});
        CP2pHistroyDlg dlg(0, Site());
        const struct {
            QString keyword;
            QStringList serials;
        } cases[] = {
            {QStringLiteral("abc"), {"IPC2024AbC01", "IPC2024abc03"}},
            {QStringLiteral("ABC0"), {"IPC2024AbC01", "IPC2024abc03"}},
            {QStringLiteral("xyz02"), {"IPC2024XYZ02"}},
            {QStringLiteral("UUID-T"), {"IPC2024XYZ02", "IPC2024abc03"}},
            {QStringLiteral("TUYA-B"), {"IPC2024XYZ02"}},
            {QStringLiteral("_ddd%"), {"NVR-1"}}, // plain characters, not wildcards
            {QStringLiteral("y%d"), {}},
            {QStringLiteral(u"涂鸦"), {}},
        };
        for (const auto& c : cases) {
            Search(dlg, c.keyword);
            QCOMPARE(Column(dlg, 1), c.serials);
            // The member is emptied; the box still shows what was searched.
            QVERIFY(dlg.Keyword().empty());
            QCOMPARE(Keyword(dlg)->text(), c.keyword);
        }
    }

    void aLargeHistoryFillsTheListTo5001Rows()
    {
        std::vector<HistoryRow> rows;
        for (int i = 0; i < 6000; ++i) {
            rows.push_back({"tuya-" + std::to_string(i), "SN-" + std::to_string(i), "U", "IPC", "2024-03-15 09:40:00"});
        }
        WriteHistory(5, rows);
        CP2pHistroyDlg dlg(0, Site());
        Search(dlg, QString());
        QCOMPARE(dlg.List()->model()->rowCount(), 5001);
        QCOMPARE(Column(dlg, 5).back(), QStringLiteral("5001"));
        // A second search starts from an empty list, not from the 5001 rows.
        Search(dlg, QStringLiteral("SN-5999"));
        QCOMPARE(Column(dlg, 1), QStringList{"SN-5999"});
    }

    void aMissingOrUnreadableHistoryGivesAnEmptyListAndNoMessage()
    {
        ScriptedChooserPrompt prompt;
        WriteHistory(5, {{"tuya-aaa", "SN-1", "U", "IPC", "2024-03-15 09:40:00"}});
        CP2pHistroyDlg dlg(0, Site(), &prompt);
        Search(dlg, QString());
        QCOMPARE(dlg.List()->model()->rowCount(), 1);
        // TUTK has no history file yet: the old rows go and none come.
        Types(dlg)->setCurrentIndex(Types(dlg)->findData(3));
        Search(dlg, QString());
        QCOMPARE(dlg.List()->model()->rowCount(), 0);
        QVERIFY(!std::filesystem::exists(CMyDataInfP2p(Site()).GetHistoryDbPath(3)));
        // A history file that is not a database.
        WriteFileBytes(CMyDataInfP2p(Site()).GetHistoryDbPath(2), "not a database, just text\n");
        Types(dlg)->setCurrentIndex(Types(dlg)->findData(2));
        Search(dlg, QString());
        QCOMPARE(dlg.List()->model()->rowCount(), 0);
        QVERIFY(prompt.shown.empty());
    }

    void escapeAndEnterNeverCloseIt()
    {
        WriteHistory(5, {{"tuya-aaa", "SN-1", "U", "IPC", "2024-03-15 09:40:00"},
                         {"tuya-bbb", "SN-2", "U", "IPC", "2024-03-15 09:40:00"}});
        CP2pHistroyDlg dlg(0, Site());
        dlg.open(); // modal, as the main window shows it, without blocking the test
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));

        QTest::keyClick(&dlg, Qt::Key_Escape);
        QVERIFY(dlg.isVisible());

        QLineEdit* edit = Keyword(dlg);
        edit->setFocus();
        QTest::keyClicks(edit, QStringLiteral("sn-2"));
        QTest::keyClick(edit, Qt::Key_Return);
        QVERIFY(dlg.isVisible());
        QCOMPARE(Column(dlg, 1), QStringList{"SN-2"});
        QTest::keyClick(edit, Qt::Key_Escape);
        QVERIFY(dlg.isVisible());

        // Enter elsewhere (here on the query button) neither searches nor closes.
        edit->setText(QString());
        auto* query = static_cast<QPushButton*>(dlg.Item(CP2pHistroyDlg::IDC_BUTTON_QUERY));
        query->setFocus();
        QTest::keyClick(query, Qt::Key_Enter);
        QVERIFY(dlg.isVisible());
        QCOMPARE(Column(dlg, 1), QStringList{"SN-2"});
        dlg.List()->setFocus();
        QTest::keyClick(dlg.List(), Qt::Key_Return);
        QVERIFY(dlg.isVisible());
        QCOMPARE(Column(dlg, 1), QStringList{"SN-2"});

        // The close box closes it.
        dlg.close();
        QVERIFY(!dlg.isVisible());
    }

    void theListedRowsExportToCsv()
    {
        WriteHistory(5, {{"tuya-aaa:k1", "SN,1", "U\"q\"", "IPC", "2024-03-15 09:40:01"},
                         {"=HYPERLINK(\"x\")", "@SUM(A1)", "+1", "-2", "2024-03-15 09:40:02"},
                         {"tuya-ccc", "\xC9\xE3\xCF\xF1\xBB\xFA", "U-3", "IPC", "2024-03-15 09:40:03"}});
        ScriptedChooserPrompt prompt;
        CP2pHistroyDlg dlg(0, Site(), &prompt);
        QVERIFY(dlg.List()->actions().contains(dlg.ExportAction()));

        // Nothing listed yet: said so, no file chooser.
        QCOMPARE(dlg.OnExportCsv(), 0);
        QVERIFY(prompt.choosers.empty());

        Search(dlg, QString());
        const std::string path = dir_->Path() + "/records"; // the ".csv" is added
        prompt.choices.push_back(std::vector<std::string>{path});
        prompt.shown.clear();
        dlg.ExportAction()->trigger();
        QCOMPARE(prompt.choosers.size(), size_t{1});
        QCOMPARE(prompt.choosers[0].kind, std::string("save"));
        QCOMPARE(prompt.shown.size(), size_t{1});
        QVERIFY(FromGbk(prompt.shown[0].text).startsWith(QStringLiteral(u"已导出3条记录")));

        const std::string bytes = ReadFileBytes(path + ".csv");
        const std::string expected = "\xEF\xBB\xBF"
                                     "P2PID,\xE5\xBA\x8F\xE5\x88\x97\xE5\x8F\xB7,UUID,"
                                     "\xE6\x91\x84\xE5\x83\x8F\xE6\x9C\xBA\xE5\x9E\x8B\xE5\x8F\xB7,"
                                     "\xE5\x88\x86\xE9\x85\x8D\xE6\x97\xB6\xE9\x97\xB4,\xE5\xBA\x8F\xE5\x8F\xB7\r\n"
                                     "tuya-aaa:k1,\"SN,1\",\"U\"\"q\"\"\",IPC,2024-03-15 09:40:01,1\r\n"
                                     "\"'=HYPERLINK(\"\"x\"\")\",'@SUM(A1),'+1,'-2,2024-03-15 09:40:02,2\r\n"
                                     "tuya-ccc,\xE6\x91\x84\xE5\x83\x8F\xE6\x9C\xBA,U-3,IPC,2024-03-15 09:40:03,3\r\n";
        QCOMPARE(QByteArray::fromStdString(bytes), QByteArray::fromStdString(expected));

        // Cancelled: nothing written, nothing said.
        std::filesystem::remove(path + ".csv");
        prompt.shown.clear();
        QCOMPARE(dlg.OnExportCsv(), 0);
        QVERIFY(!std::filesystem::exists(path + ".csv"));
        QVERIFY(prompt.shown.empty());

        // A folder that cannot take the file: an error, and no half file.
        prompt.choices.push_back(std::vector<std::string>{dir_->Path() + "/no-such-folder/x.csv"});
        QCOMPARE(dlg.OnExportCsv(), 0);
        QCOMPARE(prompt.shown.size(), size_t{1});
        QCOMPARE(prompt.shown[0].icon, IPrompt::Icon::Error);
    }

    void serialsLongerThan63BytesAreListedAndExportedWhole()
    {
        // The hand-out stores a serial number whole; a file from elsewhere may hold a longer UUID.
        const std::string serial = std::string(70, 'S') + "-END";
        const std::string uuid = std::string(90, 'u') + "-U";
        WriteHistory(5, {{"tuya-long", serial, uuid, "IPC", "2024-03-15 09:40:00"},
                         {"tuya-short", "SN-2", "U-2", "IPC", "2024-03-15 09:40:01"}});
        ScriptedChooserPrompt prompt;
        CP2pHistroyDlg dlg(0, Site(), &prompt);
        Search(dlg, QStringLiteral("-end"));
        QCOMPARE(Column(dlg, 1), QStringList{QString::fromStdString(serial)});
        QCOMPARE(Column(dlg, 2), QStringList{QString::fromStdString(uuid)});
        QCOMPARE(dlg.List()->model()->data(dlg.List()->model()->index(0, 1)).toString(),
                 QString::fromStdString(serial));

        const std::string path = dir_->Path() + "/long.csv";
        prompt.choices.push_back(std::vector<std::string>{path});
        QCOMPARE(dlg.OnExportCsv(), 1);
        const std::string bytes = ReadFileBytes(path);
        const std::string line = "tuya-long," + serial + "," + uuid + ",IPC,2024-03-15 09:40:00,1\r\n";
        QVERIFY2(bytes.size() >= line.size() && bytes.compare(bytes.size() - line.size(), line.size(), line) == 0,
                 bytes.c_str());
    }

    void csvFieldsThatNeedIt()
    {
        const struct {
            QString in;
            QString out;
        } cases[] = {
            {QStringLiteral("plain"), QStringLiteral("plain")},
            {QString(), QString()},
            {QStringLiteral("a,b"), QStringLiteral("\"a,b\"")},
            {QStringLiteral("line\nbreak"), QStringLiteral("\"line\nbreak\"")},
            {QStringLiteral("say \"hi\""), QStringLiteral("\"say \"\"hi\"\"\"")},
            {QStringLiteral("=1+2"), QStringLiteral("'=1+2")},
            {QStringLiteral("-5"), QStringLiteral("'-5")},
            {QStringLiteral("\t=1"), QStringLiteral("'\t=1")},
            {QStringLiteral("a=b"), QStringLiteral("a=b")},
            {QStringLiteral("2024-03-15"), QStringLiteral("2024-03-15")},
        };
        for (const auto& c : cases) {
            QCOMPARE(CsvField(c.in), c.out);
        }
    }
};

QTEST_MAIN(HistoryDialogTest)
#include "HistoryDialogTest.moc"
