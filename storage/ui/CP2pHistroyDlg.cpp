#include "storage/ui/CP2pHistroyDlg.h"

#include "app/ui/DialogUnits.h"
#include "app/ui/QtKeepAlive.h"
#include "app/ui/QtPrompt.h"
#include "app/ui/QtText.h"
#include "storage/IdStore.h"
#include "storage/IdTypes.h"
#include "storage/OffThreadIdStore.h"
#include "storage/ui/CsvText.h"
#include "storage/ui/HistoryListModel.h"

#include <QAction>
#include <QCollator>
#include <QComboBox>
#include <QFileInfo>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QSaveFile>
#include <QTableView>

#include <algorithm>
#include <utility>
#include <vector>

namespace {

// The type the box shows first in each mode.
constexpr int kP2pStartType = kTuyaTypeCode;
constexpr int kMacStartType = kMacTypeCode;

constexpr int kColumnWidths[HistoryListModel::kColumns] = {350, 120, 120, 100, 150, 50};

} // namespace

CP2pHistroyDlg::CP2pHistroyDlg(int mode, const StorageSite& site, IPrompt* prompt, QWidget* parent)
    : CXDlg(parent), m_list(new QTableView(this)), m_mode(mode), m_site(site), m_rows(new HistoryListModel(this)),
      m_types(new QComboBox(this)), m_edit(new QLineEdit(this)),
      m_query(new QPushButton(QStringLiteral(u"查询"), this)),
      m_export(new QAction(QStringLiteral(u"导出CSV..."), this))
{
    if (prompt == nullptr) {
        m_ownPrompt = std::make_unique<QtPrompt>(this);
        prompt = m_ownPrompt.get();
    }
    m_prompt = prompt;

    setWindowTitle(QStringLiteral(u"根据序列号或者P2PID查询分配记录"));
    RegisterItem(IDC_COMBO_TYPE, m_types);
    RegisterItem(IDC_EDIT_KEYWORD, m_edit);
    RegisterItem(IDC_BUTTON_QUERY, m_query);
    RegisterItem(IDC_LIST_RESULT, m_list);

    // Template 1629, in dialog units. The drop-down's 190 units are its open list; closed it
    // is as high as the keyword box.
    const QRect client = MapDialogRect(*this, 0, 0, 633, 342);
    setFixedSize(client.size());
    m_types->setGeometry(MapDialogRect(*this, 7, 7, 196, 14));
    m_types->setMaxVisibleItems(static_cast<int>(kP2pTypeCount));
    m_edit->setGeometry(MapDialogRect(*this, 230, 7, 341, 14));
    m_query->setGeometry(MapDialogRect(*this, 576, 7, 50, 14));
    m_list->setGeometry(MapDialogRect(*this, 7, 26, 619, 309));

    // Enter belongs to the keyword box alone (keyPressEvent); the button never takes it.
    m_query->setAutoDefault(false);
    m_query->setDefault(false);
    connect(m_query, &QPushButton::clicked, this, &CP2pHistroyDlg::OnBnClickedQuery);

    m_export->setObjectName(QStringLiteral("export_csv"));
    m_list->setContextMenuPolicy(Qt::ActionsContextMenu);
    m_list->addAction(m_export);
    connect(m_export, &QAction::triggered, this, [this] { OnExportCsv(); });

    OnInitDialog();
}

CP2pHistroyDlg::~CP2pHistroyDlg() = default;

void CP2pHistroyDlg::OnInitDialog()
{
    m_storage = MakeIdStore(m_site);
    if (!m_storage->SharedPoolName().empty()) {
        // The shared pool's search waits on the network: off this thread, the window going on.
        m_sharedStore = std::move(m_storage);
        m_storage = std::make_unique<OffThreadIdStore>(*m_sharedStore, RunKeepingUiAlive);
        setWindowTitle(windowTitle() + QStringLiteral(u" - 共享号池 ") + FromGbk(m_sharedStore->SharedPoolName()));
    }

    m_list->setModel(m_rows);
    m_list->setFrameShape(QFrame::StyledPanel);
    m_list->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_list->setShowGrid(true);
    m_list->setWordWrap(false);
    m_list->verticalHeader()->hide();
    m_list->verticalHeader()->setDefaultSectionSize(m_list->fontMetrics().height() + 6);
    m_list->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    m_list->horizontalHeader()->setHighlightSections(false);

    FillTypes();

    m_rows->SetHeadings({m_mode == 0 ? QStringLiteral("P2PID") : QStringLiteral("MAC"), QStringLiteral(u"序列号"),
                         QStringLiteral("UUID"), QStringLiteral(u"摄像机型号"), QStringLiteral(u"分配时间"),
                         QStringLiteral(u"序号")});
    for (int c = 0; c < HistoryListModel::kColumns; ++c) {
        m_list->setColumnWidth(c, kColumnWidths[c]);
    }
    m_edit->setText(FromGbk(m_keyword));
}

void CP2pHistroyDlg::FillTypes()
{
    // The query's own names for the types (storage/IdTypes.h); some differ from the
    // services' labels.
    const IdService shown = m_mode == 0 ? IdService::P2p : IdService::Mac;
    std::vector<std::pair<QString, int>> entries;
    for (const IdTypeInfo& type : kIdTypes) {
        if (type.service == shown) {
            entries.emplace_back(FromGbk(IdTypeQueryName(type.code)), type.code);
        }
    }
    // A sorted box, as the operator's Chinese Windows sorts it: Latin letters first, without
    // regard to case, then the Chinese names by their reading.
    QCollator collator(QLocale(QLocale::Chinese, QLocale::China));
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    // ICU's Chinese order puts the Han script first; Windows puts it after Latin.
    auto han = [](const QString& text) { return !text.isEmpty() && text.front().unicode() >= 0x80; };
    std::stable_sort(entries.begin(), entries.end(), [&](const auto& a, const auto& b) {
        if (han(a.first) != han(b.first)) {
            return han(b.first);
        }
        return collator.compare(a.first, b.first) < 0;
    });
    const int start = m_mode == 0 ? kP2pStartType : kMacStartType;
    for (const auto& [text, type] : entries) {
        m_types->addItem(text, type);
    }
    m_types->setCurrentIndex(m_types->findData(start));
}

void CP2pHistroyDlg::OnBnClickedQuery()
{
    m_keyword = ToGbk(m_edit->text());
    m_rows->Clear();
    const int type = m_types->currentIndex() >= 0 ? m_types->currentData().toInt() : 0;
    // No history file, an unreadable one or a failed search: the list stays empty.
    m_storage->SearchHistoryFromDb(type, m_keyword, *m_rows);
    m_rows->Flush();
    if (m_storage->Unreachable()) {
        m_prompt->Message(
            ToGbk(QStringLiteral(u"提示")),
            ToGbk(QStringLiteral(u"无法连接共享号池%1，未能查询分配记录").arg(FromGbk(m_storage->SharedPoolName()))),
            IPrompt::Icon::Warning);
    }
    // The box keeps showing the keyword; the member is ready for the next transfer.
    m_keyword.clear();
}

int CP2pHistroyDlg::OnExportCsv()
{
    const auto& rows = m_rows->Rows();
    if (rows.empty()) {
        m_prompt->Message(ToGbk(QStringLiteral(u"提示")), ToGbk(QStringLiteral(u"列表中没有可导出的记录")),
                          IPrompt::Icon::Information);
        return 0;
    }
    std::string chosen;
    const std::string suggested = m_mode == 0 ? "p2p_history.csv" : "mac_history.csv";
    if (!m_prompt->ChooseSaveFile(ToGbk(QStringLiteral(u"导出CSV")), "CSV (*.csv)", suggested, chosen) ||
        chosen.empty()) {
        return 0;
    }
    QString path = FromGbk(chosen);
    if (QFileInfo(path).suffix().isEmpty()) {
        path += QStringLiteral(".csv");
    }

    std::vector<QStringList> lines;
    lines.reserve(rows.size() + 1);
    lines.push_back(m_rows->Headings());
    for (const auto& row : rows) {
        lines.emplace_back(QStringList(row.begin(), row.end()));
    }
    // Written whole or not at all: the old file stays until the new one is complete.
    QSaveFile file(path);
    const QByteArray bytes = CsvText(lines);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        m_prompt->Message(ToGbk(QStringLiteral(u"错误")),
                          ToGbk(QStringLiteral(u"导出失败，无法写入文件：\n%1").arg(path)), IPrompt::Icon::Error);
        return 0;
    }
    m_prompt->Message(ToGbk(QStringLiteral(u"提示")),
                      ToGbk(QStringLiteral(u"已导出%1条记录：\n%2").arg(rows.size()).arg(path)),
                      IPrompt::Icon::Information);
    return 1;
}

void CP2pHistroyDlg::keyPressEvent(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Escape:
        // Never closes the dialog; the close box does.
        event->accept();
        return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        if (focusWidget() == m_edit) {
            OnBnClickedQuery();
        }
        event->accept();
        return;
    default:
        CXDlg::keyPressEvent(event);
    }
}
