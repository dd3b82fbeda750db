/*
 * Builds the test-record query window. The key box and the date range each run a search through an
 * ITestRecordSource made from the storage site; the results land in tests_, and Fill draws them
 * into a table model. Selecting a row calls ShowTest, which reads that test's status lines only
 * when first needed and keeps them in tests_; the CSV export reuses those lines and reads any test
 * whose lines are still missing. Every call on the source goes through Call, which runs it
 * directly for a local site or through RunKeepingUiAlive when a pool URL is set, and shows any
 * failure through the prompt.
 */
#include "storage/ui/CTestRecordDlg.h"

#include "app/ui/QtKeepAlive.h"
#include "app/ui/QtPrompt.h"
#include "app/ui/QtText.h"
#include "storage/CsvFields.h"
#include "storage/TestRecordCsv.h"
#include "storage/TestRecordFile.h"

#include <QDateEdit>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSaveFile>
#include <QSplitter>
#include <QStandardItemModel>
#include <QTableView>
#include <QVBoxLayout>

namespace {

// Reads the bytes as UTF-8, the encoding QString::fromStdString uses; record texts are shown this
// way, while messages go to the prompt through ToGbk.
QString U(const std::string& utf8)
{
    return QString::fromStdString(utf8);
}

// Gives local midnight of the day in milliseconds since the epoch, so the day bounds follow the
// machine's time zone.
int64_t DayStartMs(const QDate& day)
{
    return QDateTime(day, QTime(0, 0)).toMSecsSinceEpoch();
}

} // namespace

// Every widget and the model are parented to the dialog, so Qt deletes them with it. source_ is
// built from the site before any widget exists.
CTestRecordDlg::CTestRecordDlg(const StorageSite& site, IPrompt* prompt, QWidget* parent)
    : CXDlg(parent), site_(site), source_(MakeTestRecordSource(site)), key_(new QLineEdit(this)),
      searchKey_(new QPushButton(QStringLiteral(u"查询"), this)), from_(new QDateEdit(this)), to_(new QDateEdit(this)),
      searchDates_(new QPushButton(QStringLiteral(u"按日期查询"), this)),
      export_(new QPushButton(QStringLiteral(u"导出CSV..."), this)), list_(new QTableView(this)),
      rows_(new QStandardItemModel(this)), lines_(new QListWidget(this))
{
    // Without a caller's prompt, the dialog owns a QtPrompt in ownPrompt_. prompt_ ends up
    // pointing at one or the other, so later code never tests it for null.
    if (prompt == nullptr) {
        ownPrompt_ = std::make_unique<QtPrompt>(this);
        prompt = ownPrompt_.get();
    }
    prompt_ = prompt;
    // An empty pool URL means the station's own records; any other value marks the title as the
    // shared database.
    setWindowTitle(site.poolUrl.empty() ? QStringLiteral(u"查询测试记录")
                                        : QStringLiteral(u"查询测试记录 - 共享数据库"));
    // Object names make the widgets findable by name through findChild.
    key_->setObjectName(QStringLiteral("key"));
    key_->setPlaceholderText(QStringLiteral(u"序列号、P2PID或MAC地址"));
    from_->setObjectName(QStringLiteral("from"));
    to_->setObjectName(QStringLiteral("to"));
    list_->setObjectName(QStringLiteral("tests"));
    lines_->setObjectName(QStringLiteral("lines"));
    export_->setObjectName(QStringLiteral("export_csv"));
    // Both boxes start at today, so a date search made right away covers today alone.
    for (QDateEdit* d : {from_, to_}) {
        d->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
        d->setCalendarPopup(true);
        d->setDate(QDate::currentDate());
    }
    for (QPushButton* b : {searchKey_, searchDates_, export_}) {
        b->setAutoDefault(false); // Enter belongs to the key box (keyPressEvent)
    }

    auto* top = new QHBoxLayout();
    top->addWidget(new QLabel(QStringLiteral(u"序列号/P2PID/MAC:"), this));
    top->addWidget(key_, 1);
    top->addWidget(searchKey_);
    top->addSpacing(16);
    top->addWidget(new QLabel(QStringLiteral(u"开始日期:"), this));
    top->addWidget(from_);
    top->addWidget(new QLabel(QStringLiteral(u"至"), this));
    top->addWidget(to_);
    top->addWidget(searchDates_);
    top->addSpacing(16);
    top->addWidget(export_);
    auto* split = new QSplitter(Qt::Vertical, this);
    split->addWidget(list_);
    split->addWidget(lines_);
    split->setStretchFactor(0, 3);
    split->setStretchFactor(1, 2);
    auto* outer = new QVBoxLayout(this);
    outer->addLayout(top);
    outer->addWidget(split, 1);
    resize(1100, 680);

    // There are 13 headings, and Fill builds each row's cells in this same order, so the two must
    // change together.
    rows_->setHorizontalHeaderLabels({QStringLiteral(u"序号"), QStringLiteral(u"开始时间"), QStringLiteral(u"结束时间"),
                                      QStringLiteral(u"窗口"), QStringLiteral(u"序列号"), QStringLiteral(u"型号"),
                                      QStringLiteral(u"结论"), QStringLiteral(u"结束方式"), QStringLiteral("P2PID"),
                                      QStringLiteral("MAC"), QStringLiteral(u"固件版本"), QStringLiteral(u"工位"),
                                      QStringLiteral(u"操作员")});
    list_->setModel(rows_);
    list_->setSelectionBehavior(QAbstractItemView::SelectRows);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list_->setWordWrap(false);
    list_->verticalHeader()->hide();
    list_->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    list_->horizontalHeader()->setStretchLastSection(true);
    // These 12 widths cover the first 12 columns; the 13th is left unsized because the header
    // stretches the last section to fill the view.
    const int widths[] = {40, 140, 140, 40, 130, 100, 150, 90, 190, 130, 90, 90};
    for (int c = 0; c < static_cast<int>(std::size(widths)); ++c) {
        list_->setColumnWidth(c, widths[c]);
    }
    lines_->setAccessibleName(QStringLiteral(u"测试状态信息"));

    connect(searchKey_, &QPushButton::clicked, this, &CTestRecordDlg::OnSearchKey);
    connect(searchDates_, &QPushButton::clicked, this, &CTestRecordDlg::OnSearchDates);
    connect(export_, &QPushButton::clicked, this, [this] { OnExportCsv(); });
    // The current row moves by click, by keys or through Fill's selectRow, and each move loads
    // that test's lines.
    connect(list_->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this](const QModelIndex& current) { ShowTest(current.row()); });
}

CTestRecordDlg::~CTestRecordDlg() = default;

// work captures ok and why by reference, so both hold the result whether the lambda ran here or
// under RunKeepingUiAlive. A failure with an empty reason shows no message, and the caller only
// sees false.
bool CTestRecordDlg::Call(const std::function<bool(ITestRecordSource&, std::string&)>& call)
{
    bool ok = false;
    std::string why;
    auto work = [&] { ok = call(*source_, why); };
    if (site_.poolUrl.empty()) {
        work();
    } else {
        RunKeepingUiAlive(work);
    }
    if (!ok && !why.empty()) {
        prompt_->Message(ToGbk(QStringLiteral(u"错误")), ToGbk(QStringLiteral(u"无法读取测试记录：%1").arg(U(why))),
                         IPrompt::Icon::Warning);
    }
    return ok;
}

// A blank key skips the search, but Fill still runs and empties the list. Asking for kMaxRows + 1
// rows lets Fill tell a full list from one that was cut.
void CTestRecordDlg::OnSearchKey()
{
    const std::string key = key_->text().trimmed().toStdString();
    tests_.clear();
    const bool searched = !key.empty() && Call([&](ITestRecordSource& s, std::string& why) {
        return s.Search(key, kMaxRows + 1, tests_, why);
    });
    Fill();
    // searched is true only when a search ran and succeeded. A failed search already got its
    // warning from Call, so only a successful empty search gets this note.
    if (searched && tests_.empty()) {
        // An empty list alone looks like a fault of the window.
        prompt_->Message(
            ToGbk(QStringLiteral(u"提示")),
            ToGbk(QStringLiteral(u"没有找到序列号、P2P ID或MAC地址以“%1”开头的测试记录").arg(key_->text().trimmed())),
            IPrompt::Icon::Information);
    }
}

// Reversed dates are swapped rather than refused. The span runs from the first day's midnight up
// to the midnight after the last day, so both days are counted whole. With both boxes on the same
// day, it covers that day's midnight up to the next.
void CTestRecordDlg::OnSearchDates()
{
    QDate first = from_->date();
    QDate last = to_->date();
    if (last < first) {
        std::swap(first, last);
    }
    tests_.clear();
    // Unlike the key search, an empty result here brings no message.
    Call([&](ITestRecordSource& s, std::string& why) {
        return s.SearchDates(DayStartMs(first), DayStartMs(last.addDays(1)), kMaxRows + 1, tests_, why);
    });
    Fill();
}

void CTestRecordDlg::Fill()
{
    // Fill trims tests_ itself, so tests_ and the table always hold the same rows and a row index
    // means the same test in both, which ShowTest relies on. Example: a search returning 5001
    // tests lists 5000 and shows the note.
    const bool more = tests_.size() > kMaxRows;
    if (more) {
        tests_.resize(kMaxRows);
    }
    // Clearing the table can move the current row; ShowTest's range check covers the row numbers
    // that move may report.
    rows_->removeRows(0, rows_->rowCount());
    lines_->clear();
    int n = 0;
    for (const TestRecord& r : tests_) {
        QList<QStandardItem*> row;
        for (const QString& text :
             {QString::number(++n), U(FormatRecordTime(r.head.startMs)), U(FormatRecordTime(r.endMs)),
              QString::number(r.head.window), U(r.head.serial), U(r.head.model), U(r.Fact(TestFact::Verdict)),
              U(TestRecordEnding(r)), U(r.head.p2pId), U(r.Fact(TestFact::Mac)), U(r.Fact(TestFact::Firmware)),
              U(r.head.station), U(r.head.operatorName)}) {
            row.append(new QStandardItem(text));
        }
        rows_->appendRow(row);
    }
    if (more) {
        prompt_->Message(ToGbk(QStringLiteral(u"提示")),
                         ToGbk(QStringLiteral(u"找到的测试超过%1条，只列出前%1条").arg(kMaxRows)),
                         IPrompt::Icon::Information);
    }
    // Selecting the first row makes it current, and the currentRowChanged connection then shows
    // its lines without a click.
    if (!tests_.empty()) {
        list_->selectRow(0);
    }
}

void CTestRecordDlg::ShowTest(int row)
{
    lines_->clear();
    // Out-of-range rows, including -1 for no row, leave the lines list empty.
    if (row < 0 || static_cast<size_t>(row) >= tests_.size()) {
        return;
    }
    TestRecord& r = tests_[static_cast<size_t>(row)];
    // A search result may come without its lines. The first showing reads the whole record by id
    // and keeps only its lines in the listed test, so later showings and the export skip that
    // read. When the read fails, the lines stay empty and are read again on the next showing.
    if (r.lines.empty()) {
        TestRecord whole;
        if (Call([&](ITestRecordSource& s, std::string& why) { return s.Read(r.id, whole, why); })) {
            r.lines = std::move(whole.lines);
        }
    }
    for (const std::string& line : TestRecordLines(r)) {
        auto* item = new QListWidgetItem(U(line), lines_);
        // The tooltip carries the full text of a line that is too long for the list's width.
        item->setToolTip(item->text());
    }
}

// Returns 0 when nothing is listed, when the choice is cancelled or empty, when a read fails or
// when the write fails; it returns 1 only after the file is committed.
int CTestRecordDlg::OnExportCsv()
{
    if (tests_.empty()) {
        prompt_->Message(ToGbk(QStringLiteral(u"提示")), ToGbk(QStringLiteral(u"列表中没有可导出的记录")),
                         IPrompt::Icon::Information);
        return 0;
    }
    std::string chosen;
    if (!prompt_->ChooseSaveFile(ToGbk(QStringLiteral(u"导出CSV")), "CSV (*.csv)", "test_records.csv", chosen) ||
        chosen.empty()) {
        return 0;
    }
    // The prompt hands back the name in GBK, and FromGbk turns it into the path. A name with no
    // suffix gets ".csv"; one with another suffix keeps it, so "a.txt" stays "a.txt".
    QString path = FromGbk(chosen);
    if (QFileInfo(path).suffix().isEmpty()) {
        path += QStringLiteral(".csv");
    }
    std::string text(kCsvByteOrderMark);
    AppendCsvLine(text, TestRecordCsvHeadings());
    for (TestRecord& r : tests_) {
        // Tests that were never shown still lack their lines, so they are read here and kept, as
        // ShowTest does. One failed read ends the export with nothing written; Call has already
        // shown the reason, if there was one.
        if (r.lines.empty()) {
            TestRecord whole;
            if (!Call([&](ITestRecordSource& s, std::string& why) { return s.Read(r.id, whole, why); })) {
                return 0;
            }
            r.lines = std::move(whole.lines);
        }
        AppendTestRecordCsvLine(text, r);
    }
    // Written whole or not at all: the old file stays until the new one is complete.
    QSaveFile file(path);
    const QByteArray bytes = QByteArray::fromStdString(text);
    // A failed open, a short write and a failed commit all lead to the same error. Without a
    // commit, QSaveFile throws away its temporary file.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        prompt_->Message(ToGbk(QStringLiteral(u"错误")),
                         ToGbk(QStringLiteral(u"导出失败，无法写入文件：\n%1").arg(path)), IPrompt::Icon::Error);
        return 0;
    }
    prompt_->Message(ToGbk(QStringLiteral(u"提示")),
                     ToGbk(QStringLiteral(u"已导出%1条记录：\n%2").arg(tests_.size()).arg(path)),
                     IPrompt::Icon::Information);
    return 1;
}

void CTestRecordDlg::keyPressEvent(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Escape:
        event->accept(); // the close box closes it, as the allocation query
        return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // Enter runs a search only while the key box has focus. Elsewhere it is consumed, so it
        // never presses a button or closes the dialog.
        if (focusWidget() == key_) {
            OnSearchKey();
        }
        event->accept();
        return;
    default:
        // Every other key goes to CXDlg's own handling.
        CXDlg::keyPressEvent(event);
    }
}
