#include "idservice/ui/CDialogMacServer.h"

#include <QLabel>
#include <QPushButton>

CDialogMacServer::CDialogMacServer(QWidget* parent) : CIdServiceDlg(parent), service_(m_poster)
{
    setWindowTitle(QStringLiteral(u"MAC自动分配服务"));
    SetServicePort(CMacService::kDefaultPort);

    RegisterItem(IDC_STATIC_ROW, new QLabel(QStringLiteral(u"MAC可用数量"), this));
    auto* count = new QLabel(QStringLiteral("0"), this);
    count->setObjectName(QStringLiteral("count_mac"));
    RegisterItem(IDC_STATIC_COUNT, count);
    // Import and clear belong to the pool import; they stay off until it is wired.
    auto* import = new QPushButton(QStringLiteral(u"导入"), this);
    auto* clear = new QPushButton(QStringLiteral(u"清空"), this);
    import->setEnabled(false);
    clear->setEnabled(false);
    RegisterItem(IDC_BUTTON_IMPORT, import);
    RegisterItem(IDC_BUTTON_CLEAR, clear);

    SetLayoutY(16);
    PlaceItem(IDC_STATIC_ROW, 100, kLeftMargin);
    PlaceItem(IDC_STATIC_COUNT, 80, NextX());
    PlaceItem(IDC_BUTTON_IMPORT, 56, NextX());
    PlaceItem(IDC_BUTTON_CLEAR, 56, NextX());
    import->resize(56, 24);
    clear->resize(56, 24);
    const int buttonsX = NextX() + 20;
    const int width = buttonsX + 110;
    PlaceServiceControls(buttonsX, 12, 100, width, 300);
    resize(width + kLeftMargin, 100 + 300 + kLeftMargin);

    Attach(service_);
    service_.onCount = [count](unsigned n) { count->setText(QString::number(n)); };
    RefreshButtons();
}

CDialogMacServer::~CDialogMacServer()
{
    service_.onCount = nullptr;
    service_.onStateChanged = nullptr;
    service_.Pane().onLine = nullptr;
    service_.StopService();
}

void CDialogMacServer::OnInitDialog()
{
    service_.InitStorage();
}
