/*
 * The MAC pool's window: one row with the pool's count and its import and clear buttons, above the
 * start and stop buttons and log pane of CIdServiceDlg. Import and clear pass the base's guards
 * (WindowStore, PoolsMayChange, then ChooseFile or ConfirmClear) and end by having the service
 * refresh the count, which reaches the label through onCount.
 */
#include "idservice/ui/CDialogMacServer.h"

#include "app/ui/QtText.h"
#include "idservice/PoolImport.h"
#include "storage/IdStore.h"
#include "storage/IdTypes.h"

#include <QLabel>
#include <QPushButton>

// m_poster belongs to the base, which is built before service_, so the service receives a
// constructed poster.
CDialogMacServer::CDialogMacServer(const IdServiceSite& site, QWidget* parent)
    : CIdServiceDlg(site, parent), service_(m_poster, site.storage)
{
    setWindowTitle(QStringLiteral(u"MAC自动分配服务"));
    SetServicePort(CMacService::kDefaultPort);

    RegisterItem(IDC_STATIC_ROW, new QLabel(FromGbk(IdTypeWindowRow(kMacTypeCode)), this));
    auto* count = new QLabel(QStringLiteral("0"), this);
    count->setObjectName(QStringLiteral("count_mac"));
    RegisterItem(IDC_STATIC_COUNT, count);
    auto* import = new QPushButton(QStringLiteral(u"导入"), this);
    auto* clear = new QPushButton(QStringLiteral(u"清空"), this);
    connect(import, &QPushButton::clicked, this, &CDialogMacServer::OnBnClickedImport);
    connect(clear, &QPushButton::clicked, this, &CDialogMacServer::OnBnClickedClear);
    RegisterItem(IDC_BUTTON_IMPORT, import);
    RegisterItem(IDC_BUTTON_CLEAR, clear);

    SetLayoutY(16);
    PlaceItem(IDC_STATIC_ROW, 100, kLeftMargin);
    PlaceItem(IDC_STATIC_COUNT, 80, NextX());
    PlaceItem(IDC_BUTTON_IMPORT, 56, NextX());
    PlaceItem(IDC_BUTTON_CLEAR, 56, NextX());
    import->resize(56, 24);
    clear->resize(56, 24);
    // The start and stop buttons sit 20 pixels right of the row's last button, and the window
    // reaches to the end of their 110-pixel column.
    const int buttonsX = NextX() + 20;
    const int width = buttonsX + 110;
    PlaceServiceControls(buttonsX, 12, 100, width, 300);
    // The pane starts at y 100 and is 300 high; the height adds a margin below it.
    resize(width + kLeftMargin, 100 + 300 + kLeftMargin);

    Attach(service_);
    // The lambda holds the label itself; the destructor clears it before the label is deleted with
    // the window.
    service_.onCount = [count](unsigned n) { count->setText(QString::number(n)); };
    RefreshButtons();
}

CDialogMacServer::~CDialogMacServer()
{
    // The callbacks are cleared before StopService, so nothing the service reports while stopping
    // reaches this window as it is torn down.
    service_.onCount = nullptr;
    service_.onStateChanged = nullptr;
    service_.Pane().onLine = nullptr;
    service_.StopService();
}

void CDialogMacServer::OnInitDialog()
{
    service_.InitStorage();
}

void CDialogMacServer::OnBnClickedImport()
{
    IIdStore* storage = WindowStore();
    std::string path;
    if (storage == nullptr || !PoolsMayChange() || !ChooseFile("File(*.txt);;All Files(*)", path)) {
        return;
    }
    const std::string label = CMacService::Label();
    // The lambda runs before RunImport returns, while the storage, label and path it captures by
    // reference are still in scope.
    RunImport([&](IImportFeedback& feedback, int64_t startTick) {
        ImportFile(*storage, feedback, startTick, kMacTypeCode, label, path);
    });
    // Runs after every import, whatever its outcome, so the label shows the pool as it now is.
    service_.UpdateAvilableNum();
}

void CDialogMacServer::OnBnClickedClear()
{
    IIdStore* storage = WindowStore();
    if (storage == nullptr || !PoolsMayChange() || !ConfirmClear(CMacService::Label())) {
        return;
    }
    // A pool file that could not be emptied is not reported as emptied.
    if (storage->ClearAvailableDB(kMacTypeCode) == StoreCode::kDone) {
        service_.AppendLogPane(ToGbk(QStringLiteral(u"已清空数据库中所有MAC地址")));
    } else {
        service_.AppendLogPane(ToGbk(QStringLiteral(u"清空数据库中的MAC地址失败")));
    }
    service_.UpdateAvilableNum();
}
