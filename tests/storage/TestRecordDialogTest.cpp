// "查询测试记录" on the station's records: search by key or by days, the selected test's lines,
// the CSV export with the allocation export's rules, Escape and Enter as in the allocation query.
#include "app/ui/QtText.h"
#include "storage/TestRecordFile.h"
#include "storage/TestRecordWriter.h"
#include "storage/ui/CTestRecordDlg.h"
#include "tests/support/ScriptedChooserPrompt.h"
#include "tests/support/TempSite.h"

#include <QDateEdit>
#include <QLineEdit>
#include <QListWidget>
#include <QStandardItemModel>
#include <QTableView>
#include <QtTest>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

// Each slot builds its own TempSite and a ScriptedChooserPrompt, which answers the dialog's file
// choices from `choices` and records each message in `shown`.
class TestRecordDialogTest : public QObject {
    Q_OBJECT

private:
    // Milliseconds since the epoch of local midnight on 2024-03-01, set by Fill.
    int64_t day_ = 0;

    // Writes three tests. SIM000001 starts at 09:00 in window 1 and passes. SIM000002 starts 5 s
    // later in window 2 and fails. SIM000001 is tested again the next day at 08:00, with a line
    // starting "=".
    void Fill(const TempSite& site)
    {
        std::filesystem::create_directories(site.DbFolder());
        day_ = QDateTime(QDate(2024, 3, 1), QTime(0, 0)).toMSecsSinceEpoch();
        TestRecordWriter writer(std::make_unique<TestRecordFile>(TestRecordFilePath(site.DbFolder())), nullptr);
        // Each test's P2P ID is "SIMP-" followed by its serial, its address ends in 200 + window,
        // and its MAC ends in the window digit. These are the keys the searches use.
        auto add = [&](const std::string& serial, int64_t start, int window, const std::vector<std::string>& lines,
                       const std::string& verdict) {
            TestRecordHead h;
            h.station = "bench-1";
            h.operatorName = ToGbk(QStringLiteral(u"张三"));
            h.window = window;
            h.serial = serial;
            h.model = "T100_V1.0";
            h.p2pId = "SIMP-" + serial;
            h.address = "192.168.1." + std::to_string(200 + window);
            h.startMs = start;
            const auto key = writer.Begin(h);
            writer.Fact(key, TestFact::Mac, "02:54:51:00:00:0" + std::to_string(window));
            writer.Fact(key, TestFact::Firmware, "V1.0.0");
            writer.Fact(key, TestFact::Verdict, verdict);
            for (size_t i = 0; i < lines.size(); ++i) {
                // Line i is stamped start + i ms, so the lines keep the order they were given.
                writer.Line(key, start + static_cast<int64_t>(i), lines[i]);
            }
            // Every test ends 300000 ms (5 minutes) after it starts.
            writer.End(key, start + 300000, ToGbk(QStringLiteral(u"停止测试")));
        };
        const std::string login = ToGbk(QStringLiteral(u"设备登录成功"));
        add("SIM000001", day_ + 9LL * 3600000, 1,
            {"09:00:00  192.168.1.201  T100:192.168.1.201:SIM000001", "09:00:01  192.168.1.201  " + login,
             "09:00:02  192.168.1.201  SD1 Total 29760 MB"},
            ToGbk(QStringLiteral(u"合格")));
        add("SIM000002", day_ + 9LL * 3600000 + 5000, 2,
            {"09:00:05  192.168.1.202  T100:192.168.1.202:SIM000002",
             "09:00:06  192.168.1.202  " + ToGbk(QStringLiteral(u"SD1 未挂载。"))},
            ToGbk(QStringLiteral(u"不合格：没有SD卡")));
        add("SIM000001", day_ + 86400000LL + 8LL * 3600000, 1, {"08:00:00  retest", "=1+1"},
            ToGbk(QStringLiteral(u"合格")));
        QVERIFY(writer.Flush());
    }

    // Reads the text of each item in the dialog's lines list, top to bottom.
    static QStringList ShownLines(const CTestRecordDlg& dlg)
    {
        QStringList out;
        for (int i = 0; i < dlg.Lines()->count(); ++i) {
            out << dlg.Lines()->item(i)->text();
        }
        return out;
    }

private slots:
    void keySearchListsTestsAndShowsTheSelectedLines()
    {
        TempSite site;
        Fill(site);
        ScriptedChooserPrompt prompt;
        CTestRecordDlg dlg(site.Site(), &prompt);
        dlg.show();
        dlg.KeyEdit()->setFocus();
        dlg.KeyEdit()->setText(QStringLiteral("sim000001")); // letter case ignored
        // Enter in the key field runs the search instead of closing the dialog.
        QTest::keyClick(dlg.KeyEdit(), Qt::Key_Return);
        QVERIFY(dlg.isVisible()); // Enter searched, the dialog stays
        // Both SIM000001 tests are listed. Column 4 is the serial, 6 the verdict and 1 the start
        // time. Rows run oldest first, so row 1 is the 2024-03-02 retest.
        QCOMPARE(dlg.List()->model()->rowCount(), 2);
        QCOMPARE(dlg.List()->model()->index(0, 4).data().toString(), QStringLiteral("SIM000001"));
        QCOMPARE(dlg.List()->model()->index(0, 6).data().toString(), QStringLiteral(u"合格"));
        QCOMPARE(dlg.List()->model()->index(1, 1).data().toString(), QStringLiteral("2024-03-02 08:00:00"));
        // the first test is selected, its lines below as the window showed them
        QCOMPARE(ShownLines(dlg), (QStringList{QStringLiteral("09:00:00  192.168.1.201  T100:192.168.1.201:SIM000001"),
                                               QStringLiteral(u"09:00:01  192.168.1.201  设备登录成功"),
                                               QStringLiteral("09:00:02  192.168.1.201  SD1 Total 29760 MB")}));
        // Selecting another row replaces the lines shown below with that test's lines.
        dlg.List()->selectRow(1);
        QCOMPARE(ShownLines(dlg), (QStringList{QStringLiteral("08:00:00  retest"), QStringLiteral("=1+1")}));

        // by MAC and by P2P ID, also as a window shows it (with its isolation suffix)
        for (const QString& key : {QStringLiteral("02:54:51:00:00:02"), QStringLiteral("SIMP-SIM000002"),
                                   QStringLiteral("SIMP-SIM000002@001")}) {
            // The key with "@001" still finds SIM000002's test, so the suffix does not stop the
            // match.
            dlg.KeyEdit()->setText(key);
            dlg.OnSearchKey();
            QCOMPARE(dlg.List()->model()->rowCount(), 1);
            QCOMPARE(dlg.List()->model()->index(0, 4).data().toString(), QStringLiteral("SIM000002"));
        }
        // Escape, as in the allocation query, leaves the dialog open.
        QTest::keyClick(&dlg, Qt::Key_Escape);
        QVERIFY(dlg.isVisible());

        // A screenshot is saved only when BM_SCREENSHOT_DIR is set.
        if (const char* shots = std::getenv("BM_SCREENSHOT_DIR")) {
            dlg.KeyEdit()->setText(QStringLiteral("SIM000001"));
            dlg.OnSearchKey();
            QApplication::processEvents();
            QVERIFY(dlg.grab().save(QString::fromLocal8Bit(shots) + QStringLiteral("/test-records.png")));
        }
    }

    void dateSearchAndExport()
    {
        TempSite site;
        Fill(site);
        ScriptedChooserPrompt prompt;
        CTestRecordDlg dlg(site.Site(), &prompt);
        dlg.FromEdit()->setDate(QDate(2024, 3, 1));
        dlg.ToEdit()->setDate(QDate(2024, 3, 1));
        // From and to both on 2024-03-01 give the two tests of that day; moving the end to
        // 2024-03-02 adds the retest, for 3.
        dlg.OnSearchDates();
        QCOMPARE(dlg.List()->model()->rowCount(), 2);
        dlg.ToEdit()->setDate(QDate(2024, 3, 2));
        dlg.OnSearchDates();
        QCOMPARE(dlg.List()->model()->rowCount(), 3);

        const std::string out = site / "tests"; // no suffix: .csv is added
        // The scripted choice answers the save dialog with a path that has no suffix.
        prompt.choices.push_back({out});
        // OnExportCsv returns 1 here, after writing the file, and 0 below, when the list is empty.
        QCOMPARE(dlg.OnExportCsv(), 1);
        std::ifstream file(out + ".csv", std::ios::binary);
        std::stringstream text;
        text << file.rdbuf();
        const QString csv = QString::fromUtf8(text.str());
        QVERIFY(text.str().rfind("\xEF\xBB\xBF", 0) == 0);
        QVERIFY(csv.contains(QStringLiteral(u"序列号")));
        QVERIFY(csv.contains(QStringLiteral(u"不合格：没有SD卡")));
        // the lines in one field (a formula only counts at a field's start)
        QVERIFY(csv.contains(QStringLiteral("\"08:00:00  retest\n=1+1\"")));
        // Four CRLF endings: the header and three tests. The "\n" between lines inside the quoted
        // field is not one of them.
        QCOMPARE(csv.count(QStringLiteral("\r\n")), 4);

        // An empty list exports nothing and says so.
        dlg.KeyEdit()->setText(QStringLiteral("nothing"));
        dlg.OnSearchKey();
        // The count of messages so far, so the empty export can be shown to add exactly one.
        const size_t before = prompt.shown.size();
        QCOMPARE(dlg.OnExportCsv(), 0);
        QCOMPARE(prompt.shown.size(), before + 1);
    }

    // An empty list says that nothing begins with the key, so that it is not taken for a fault.
    void noRecordsYetIsAnEmptyListThatSaysSo()
    {
        // Fill is never called, so no records file exists yet. The search still yields an empty
        // list with a single message, not an error.
        TempSite site;
        ScriptedChooserPrompt prompt;
        CTestRecordDlg dlg(site.Site(), &prompt);
        dlg.KeyEdit()->setText(QStringLiteral("SIM000001"));
        dlg.OnSearchKey();
        QCOMPARE(dlg.List()->model()->rowCount(), 0);
        QCOMPARE(prompt.shown.size(), size_t{1});
        // The message is GBK and is converted back before comparing.
        QCOMPARE(FromGbk(prompt.shown[0].text),
                 QStringLiteral(u"没有找到序列号、P2P ID或MAC地址以“SIM000001”开头的测试记录"));
    }
};

// The .moc include is needed because the Q_OBJECT class is declared in this .cpp file.
QTEST_MAIN(TestRecordDialogTest)
#include "TestRecordDialogTest.moc"
