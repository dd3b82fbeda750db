/*
 * The P2P ID pools' window: the constructor lays out one row per entry of kP2pTypeCodes, each with
 * a count label and import and clear buttons bound to its type code, then two conversion tools,
 * the start and stop buttons and the log pane. The service's per-type count callback finds its row
 * through RowOfType. An import picks its source through ImportSourceOf (a text file, a CSV file
 * after asking for PIDs, or a folder), runs inside RunImport and then refreshes that type's count;
 * the conversion tools write files and leave the pools alone.
 */
#include "idservice/ui/CDialogP2PIDServer.h"

#include "app/Prompt.h"
#include "app/ui/QtText.h"
#include "idservice/IdApplyProtocol.h"
#include "idservice/IdFileConvert.h"
#include "idservice/PoolImport.h"
#include "idservice/TuyaPids.h"
#include "idservice/ui/CDialogInput2Value.h"
#include "idservice/ui/CDialogInputValue.h"
#include "idservice/ui/QtImportFeedback.h"
#include "storage/IdStore.h"
#include "storage/IdTypes.h"

#include <QDesktopServices>
#include <QLabel>
#include <QPushButton>
#include <QUrl>

namespace {

// Each row moves the layout down by this many pixels.
constexpr int kRowHeight = 28;
constexpr int kTop = 12;
// "*" rather than "*.*": on Linux a name without a dot is a file too.
constexpr const char* kTextFilter = "File(*.txt);;All Files(*)";
// The PID import offers CSV files only, with no catch-all entry.
constexpr const char* kTuyaFilter = "File(*.csv)";
constexpr const char* kCsvFilter = "File(*.csv);;All Files(*)";

} // namespace

CDialogP2PIDServer::CDialogP2PIDServer(const IdServiceSite& site, QWidget* parent)
    : CIdServiceDlg(site, parent), service_(m_poster, site.storage)
{
    setWindowTitle(QStringLiteral(u"P2PID服务"));
    SetServicePort(CP2pIdService::kDefaultPort);

    SetLayoutY(kTop);
    for (size_t row = 0; row < kP2pTypeCount; ++row) {
        // A row's controls take their base id plus the row index, so row 2 has its count at 2102
        // and its import button at 2202.
        const int type = kP2pTypeCodes[row];
        const int r = static_cast<int>(row);
        RegisterItem(IDC_STATIC_ROW_BASE + r, new QLabel(RowText(type), this));
        auto* count = new QLabel(QStringLiteral("0"), this);
        // The name carries the type code, so a row's count can be found by name.
        count->setObjectName(QStringLiteral("count_%1").arg(type));
        RegisterItem(IDC_STATIC_COUNT_BASE + r, count);
        auto* import = new QPushButton(QStringLiteral(u"导入"), this);
        auto* clear = new QPushButton(QStringLiteral(u"清空"), this);
        // type is captured by value, so each row's buttons act on their own pool.
        connect(import, &QPushButton::clicked, this, [this, type] { OnBnClickedImport(type); });
        connect(clear, &QPushButton::clicked, this, [this, type] { OnBnClickedClear(type); });
        RegisterItem(IDC_BUTTON_IMPORT_BASE + r, import);
        RegisterItem(IDC_BUTTON_CLEAR_BASE + r, clear);
        PlaceItem(IDC_STATIC_ROW_BASE + r, 170, kLeftMargin);
        PlaceItem(IDC_STATIC_COUNT_BASE + r, 80, NextX());
        PlaceItem(IDC_BUTTON_IMPORT_BASE + r, 56, NextX());
        PlaceItem(IDC_BUTTON_CLEAR_BASE + r, 56, NextX());
        for (int id : {IDC_BUTTON_IMPORT_BASE + r, IDC_BUTTON_CLEAR_BASE + r}) {
            Item(id)->resize(56, 24);
        }
        AddLayoutY(kRowHeight);
    }
    // NextX() here follows the last row's clear button; every row uses the same widths, so all
    // rows end at the same x.
    const int toolsX = NextX() + 20;
    auto* conf = new QPushButton(QStringLiteral(u"转换登虹conf文件为TXT"), this);
    auto* csv = new QPushButton(QStringLiteral(u"转换阿里csv文件为cws"), this);
    connect(conf, &QPushButton::clicked, this, &CDialogP2PIDServer::OnBnClickedConfToTxt);
    connect(csv, &QPushButton::clicked, this, &CDialogP2PIDServer::OnBnClickedCsvToCws);
    RegisterItem(IDC_BUTTON_CONF2TXT, conf);
    RegisterItem(IDC_BUTTON_CSV2CWS, csv);
    // The tools stand below the start and stop buttons, which PlaceServiceControls puts at kTop
    // and kTop + 40, each 30 high.
    conf->setGeometry(toolsX, kTop + 100, 190, 30);
    csv->setGeometry(toolsX, kTop + 140, 190, 30);

    // The pane starts 8 pixels below the last row.
    const int paneY = LayoutY() + 8;
    const int width = toolsX + 190;
    PlaceServiceControls(toolsX, kTop, paneY, width, 260);
    resize(width + kLeftMargin, paneY + 260 + kLeftMargin);

    Attach(service_);
    service_.onCount = [this](int type, unsigned count) { ShowCount(type, count); };
    RefreshButtons();
}

CDialogP2PIDServer::~CDialogP2PIDServer()
{
    service_.onCount = nullptr;
    service_.onStateChanged = nullptr;
    service_.Pane().onLine = nullptr;
    service_.StopService();
}

void CDialogP2PIDServer::OnInitDialog()
{
    service_.InitStorage();
}

int CDialogP2PIDServer::RowOfType(int type)
{
    for (size_t row = 0; row < kP2pTypeCount; ++row) {
        if (kP2pTypeCodes[row] == type) {
            return static_cast<int>(row);
        }
    }
    return -1;
}

QString CDialogP2PIDServer::RowText(int type)
{
    // A type without a row gets an empty text.
    return RowOfType(type) >= 0 ? FromGbk(IdTypeWindowRow(type)) : QString();
}

void CDialogP2PIDServer::ShowCount(int type, unsigned count)
{
    const int row = RowOfType(type);
    if (row >= 0) {
        // Every count item was registered as a QLabel in the constructor, which this cast relies
        // on; a type without a row is ignored.
        static_cast<QLabel*>(Item(IDC_STATIC_COUNT_BASE + row))->setText(QString::number(count));
    }
}

void CDialogP2PIDServer::OnBnClickedImport(int type)
{
    IIdStore* storage = WindowStore();
    if (storage == nullptr || !PoolsMayChange()) {
        return;
    }
    // The source decides what the operator picks; a type without a source returns before any
    // dialog.
    const ImportSource source = ImportSourceOf(type);
    std::string path;
    std::string pid;
    std::string subPid;
    switch (source) {
    case ImportSource::TextFile:
        if (!ChooseFile(kTextFilter, path)) {
            return;
        }
        break;
    case ImportSource::TuyaCsvFile:
        // The PIDs are asked before the file, so cancelling either dialog stops the import before
        // anything is read.
        if (!AskTuyaPids(type, pid, subPid) || !ChooseFile(kTuyaFilter, path)) {
            return;
        }
        break;
    case ImportSource::ConfFolder:
    case ImportSource::CwsFolder:
        if (!ChooseFolder(QStringLiteral(u"DANALE ID目录"), path)) {
            return;
        }
        break;
    case ImportSource::None:
        return;
    }
    const std::string label = CP2pIdService::TypeLabel(type);
    // For text files and folders pid and subPid stay empty.
    RunImport([&](IImportFeedback& feedback, int64_t startTick) {
        if (source == ImportSource::ConfFolder || source == ImportSource::CwsFolder) {
            ImportFolder(*storage, feedback, startTick, type, label, path);
        } else {
            ImportFile(*storage, feedback, startTick, type, label, path, pid, subPid);
        }
    });
    // Only this type's count is refreshed, after any outcome.
    service_.UpdateAvilableNum(type);
}

bool CDialogP2PIDServer::AskTuyaPids(int type, std::string& pid, std::string& subPid)
{
    // The config.ini defaults only prefill the dialogs; whatever is in the fields on OK, edited or
    // emptied, is returned as it stands.
    const TuyaPids defaults = LoadTuyaPids(Site());
    // The NVR type takes a sub-channel PID too; every other type gets one PID and an empty subPid.
    if (type == kTuyaNvrTypeCode) {
        CDialogInput2Value dlg(this);
        dlg.m_title = ToGbk(QStringLiteral(u"请设置涂鸦NVR的PID与子通道PID，为空则默认为CorvantaPID"));
        dlg.m_label1 = "NVR PID";
        dlg.m_label2 = ToGbk(QStringLiteral(u"子通道PID"));
        dlg.m_value1 = defaults.nvr;
        dlg.m_value2 = defaults.nvrSub;
        // On Cancel pid and subPid are left untouched.
        if (runModal(dlg) != QDialog::Accepted) {
            return false;
        }
        pid = dlg.m_value1;
        subPid = dlg.m_value2;
        return true;
    }
    CDialogInputValue dlg(this);
    dlg.m_title = ToGbk(QStringLiteral(u"请设置PID,填空则默认为CorvantaPID"));
    dlg.m_value = defaults.ipc;
    if (runModal(dlg) != QDialog::Accepted) {
        return false;
    }
    pid = dlg.m_value;
    subPid.clear();
    return true;
}

void CDialogP2PIDServer::OnBnClickedClear(int type)
{
    IIdStore* storage = WindowStore();
    if (storage == nullptr || !PoolsMayChange() || !ConfirmClear(CP2pIdService::TypeLabel(type))) {
        return;
    }
    // Emptied, the window says nothing of its own pool; a pool that could not be emptied is
    // named, and so is a shared pool emptied for every station.
    if (storage->ClearAvailableDB(type) != StoreCode::kDone) {
        service_.AppendLogPane(CP2pIdService::TypeLabel(type) + ToGbk(QStringLiteral(u"清空失败")));
    } else if (!service_.SharedPoolName().empty()) {
        service_.AppendLogPane(ToGbk(QStringLiteral(u"已清空共享号池中的")) + CP2pIdService::TypeLabel(type) +
                               ToGbk(QStringLiteral(u"（所有工位）")));
    }
    service_.UpdateAvilableNum(type);
}

void CDialogP2PIDServer::OnBnClickedConfToTxt()
{
    std::string folder;
    // Busy rather than PoolsMayChange: the conversion writes files and changes no pool, so only a
    // running import holds it back.
    if (Busy() || !ChooseFolder(QStringLiteral(u"登虹CONF文件目录"), folder)) {
        return;
    }
    // The start tick is ignored; RunImport is used for its feedback and its busy flag.
    RunImport([&](IImportFeedback& feedback, int64_t) { ConvertConfToTxt(folder, feedback); });
}

void CDialogP2PIDServer::OnBnClickedCsvToCws()
{
    if (Busy()) {
        return;
    }
    const std::string folder = CwsOutputFolder(Site().documentsFolder);
    // An empty folder means CwsOutputFolder could not create the output folder.
    if (folder.empty()) {
        Prompt().Message("ERROR", ToGbk(QStringLiteral(u"无法创建输出目录kx20pro_available，请检查文档目录是否可写！")),
                         IPrompt::Icon::Error);
        return;
    }
    std::vector<std::string> files;
    if (!Prompt().ChooseOpenFiles(ToGbk(QStringLiteral(u"打开")), kCsvFilter, files)) {
        return;
    }
    RunImport([&](IImportFeedback& feedback, int64_t) { ConvertCsvToCws(files, folder, feedback); });
    // The output folder is opened after every conversion run, whatever it produced.
    QDesktopServices::openUrl(QUrl::fromLocalFile(FromGbk(folder)));
}
