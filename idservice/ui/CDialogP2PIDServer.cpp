#include "idservice/ui/CDialogP2PIDServer.h"

#include "idservice/IdApplyProtocol.h"

#include <QLabel>
#include <QPushButton>

namespace {

constexpr int kRowHeight = 28;
constexpr int kTop = 12;

} // namespace

CDialogP2PIDServer::CDialogP2PIDServer(QWidget* parent) : CIdServiceDlg(parent), service_(m_poster)
{
    setWindowTitle(QStringLiteral(u"P2PID服务"));
    SetServicePort(CP2pIdService::kDefaultPort);

    SetLayoutY(kTop);
    for (size_t row = 0; row < kP2pTypeCount; ++row) {
        const int type = kP2pTypeCodes[row];
        const int r = static_cast<int>(row);
        RegisterItem(IDC_STATIC_ROW_BASE + r, new QLabel(RowText(type), this));
        auto* count = new QLabel(QStringLiteral("0"), this);
        count->setObjectName(QStringLiteral("count_%1").arg(type));
        RegisterItem(IDC_STATIC_COUNT_BASE + r, count);
        // Import and clear belong to the pool import; they stay off until it is wired.
        auto* import = new QPushButton(QStringLiteral(u"导入"), this);
        auto* clear = new QPushButton(QStringLiteral(u"清空"), this);
        import->setEnabled(false);
        clear->setEnabled(false);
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
    const int toolsX = NextX() + 20;
    auto* conf = new QPushButton(QStringLiteral(u"转换登虹conf文件为TXT"), this);
    auto* csv = new QPushButton(QStringLiteral(u"转换阿里csv文件为cws"), this);
    conf->setEnabled(false);
    csv->setEnabled(false);
    RegisterItem(IDC_BUTTON_CONF2TXT, conf);
    RegisterItem(IDC_BUTTON_CSV2CWS, csv);
    conf->setGeometry(toolsX, kTop + 100, 190, 30);
    csv->setGeometry(toolsX, kTop + 140, 190, 30);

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
    switch (type) {
    case 0: return QStringLiteral(u"大拿ID可用数量");
    case 1: return QStringLiteral(u"浪涛ID可用数量");
    case 2: return QStringLiteral(u"登虹ID可用数量");
    case 3: return QStringLiteral(u"TUTK ID可用数量");
    case 5: return QStringLiteral(u"涂鸦IPC ID可用数量");
    case 7: return QStringLiteral(u"涂鸦NVR ID可用数量");
    case 6: return QStringLiteral(u"KX20Plus消费级摄像机");
    case 11: return QStringLiteral(u"KX20Plus NVR");
    case 12: return QStringLiteral(u"KX20Pro消费级摄像机");
    case 13: return QStringLiteral(u"KX20Pro消费级定向卡");
    case 14: return QStringLiteral(u"KX20Pro NVR");
    case 15: return QStringLiteral(u"TencentIOT IPC");
    case 18: return QStringLiteral(u"视洞IPC");
    default: return {};
    }
}

void CDialogP2PIDServer::ShowCount(int type, unsigned count)
{
    const int row = RowOfType(type);
    if (row >= 0) {
        static_cast<QLabel*>(Item(IDC_STATIC_COUNT_BASE + row))->setText(QString::number(count));
    }
}
