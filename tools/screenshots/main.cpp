// Renders the station's windows offscreen into PNG files for review:
//   QT_QPA_PLATFORM=offscreen build/tools/screenshots/bm_screenshots docs/screenshots
#include "app/BenchmateApp.h"
#include "app/ConfigIni.h"
#include "app/ui/CDialogDefaultUser.h"
#include "app/ui/QtText.h"
#include "cloud/CCloudService.h"
#include "cloud/CLoginDlg.h"
#include "cloud/QtKeychainStore.h"
#include "idservice/IdApplyProtocol.h"
#include "idservice/TuyaPids.h"
#include "idservice/ui/CDialogInput2Value.h"
#include "idservice/ui/CDialogMacServer.h"
#include "idservice/ui/CDialogP2PIDServer.h"
#include "station/CBenchmateDlg.h"
#include "station/MediaLibs.h"
#include "station/NetSdkCameraSdk.h"
#include "station/ProgramSites.h"
#include "storage/CMyDataInfP2p.h"
#include "storage/ui/CP2pHistroyDlg.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFont>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Pools as an import leaves them, so the service windows have something to count and hand out.
void FillPool(const StorageSite& site, int type, const char* format, int count)
{
    // Opens the storage for the site and makes sure the available-ID database of this type exists
    // before anything is imported into it. Each ID comes from the printf format with the index, so
    // the format must take exactly one integer: "DNL-%06d-QWERT" with i = 7 gives
    // "DNL-000007-QWERT".
    CMyDataInfP2p storage(site);
    storage.CheckAvailableDB(storage.GetAvailableDbPath(type));
    P2pImportBatch batch;
    for (int i = 0; i < count; ++i) {
        P2pAvailInfo entry{};
        char id[64];
        // snprintf cuts any result longer than 63 characters. With "%02X" and i up to 255, the MAC
        // pool ends at "FF", so 256 entries still fit in two hex digits.
        std::snprintf(id, sizeof(id), format, i);
        SetField(entry.P2PID, id);
        SetField(entry.P2PDATA, "00");
        // The batch is keyed by the index, 0 to count - 1, so every entry has its own key.
        batch[static_cast<uint32_t>(i)] = entry;
    }
    storage.ImportAvailableToDb(type, batch);
}

} // namespace

int main(int argc, char* argv[])
{
    // The QApplication must exist before any widget is built.
    QApplication qapp(argc, argv);
    QApplication::setFont(QFont(QStringLiteral("WenQuanYi Micro Hei"), 10));
    // mkpath creates any missing parent folders, and it also succeeds when the folder already
    // exists.
    const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("docs/screenshots");
    QDir().mkpath(out);

    // The temporary folder is deleted when docs goes out of scope at the end of main, together
    // with everything written under it.
    QTemporaryDir docs;
    CBenchmateApp& app = AfxGetBenchmateApp();
    // The working folder and the environment variable are set before app is handed to
    // ProgramStorageSite and to the dialogs.
    app.m_workingFolder = (docs.path() + QStringLiteral("/crv")).toStdString();
    QDir().mkpath(QString::fromStdString(app.m_workingFolder));
    setenv("BENCHMATE_DOCUMENTS", docs.path().toLocal8Bit().constData(), 1);
    const StorageSite site = ProgramStorageSite(app);
    // Five pools are filled: types 0, 3, 5 and 7 and the MAC type, with 120, 35, 500, 48 and 256
    // IDs.
    FillPool(site, 0, "DNL-%06d-QWERT", 120);
    FillPool(site, 3, "TUTKA%07dXYZ111A", 35);
    FillPool(site, 5, "tuya6c0e%08dabcd", 500);
    FillPool(site, 7, "tuya8d1f%08dnvr0", 48);
    FillPool(site, kMacTypeCode, "MAC=00:1A:2B:3C:4D:%02X,0", 256);

    // Each result is written as save(...) && ok, so save is evaluated first. Every screenshot is
    // still attempted after an earlier one has failed.
    bool ok = true;
    {
        // A returning operator: the account is filled in from config.ini.
        CConfigIni ini(docs.path().toStdString() + "/program-config.ini", app.m_workingFolder + "/config.ini", true);
        // The user is set before CLoginDlg is constructed from the same ini.
        ini.Set("Config", "User", "factory01");
        CCloudService cloud(CloudSettings(), app.m_accessToken);
        QtKeychainStore store;
        CLoginDlg login(app, cloud, ini, store);
        login.show();
        // Pending layout and paint events run first, so grab() renders the finished window.
        QApplication::processEvents();
        ok = login.grab().save(out + QStringLiteral("/login-dialog.png")) && ok;
        login.hide();
    }
    {
        NetSdkCameraSdk sdk;
        RealMediaLibs media;
        CBenchmateDlg dlg(app, sdk, media);
        // A fixed size gives the image a known 1280×800 size.
        dlg.resize(1280, 800);
        dlg.show();
        QApplication::processEvents();
        ok = dlg.grab().save(out + QStringLiteral("/main-window.png")) && ok;

        CDialogDefaultUser user(&dlg);
        user.show();
        QApplication::processEvents();
        ok = user.grab().save(out + QStringLiteral("/default-user-dialog.png")) && ok;
        user.hide();

        // The service windows, started on ports of the system's choosing, after a few requests.
        CDialogP2PIDServer& p2p = *dlg.P2pServiceDialog();
        // Port 0 lets the system pick a free port, so the run does not collide with a service that
        // is already listening.
        p2p.SetServicePort(0);
        p2p.OpenWindow();
        // The Start button's handler is called directly, without a click.
        p2p.OnBnClickedStart();
        for (int i = 1; i <= 4; ++i) {
            // Requests a type-5 ID for the serials IPC20241001 to IPC20241004.
            p2p.Service().GetP2pidXMLbyCameraID(5, "IPC2024" + std::to_string(1000 + i), "", "IPC-T1");
        }
        // The first serial asks a second time. The next two requests use type 3 and type 2, and no
        // pool of type 2 was filled above.
        p2p.Service().GetP2pidXMLbyCameraID(5, "IPC20241001", "", "IPC-T1");
        p2p.Service().GetP2pidXMLbyCameraID(3, "IPC20241005", "", "IPC-T2");
        p2p.Service().GetP2pidXMLbyCameraID(2, "IPC20241006", "", "IPC-T2");
        QApplication::processEvents();
        ok = p2p.grab().save(out + QStringLiteral("/p2pid-service.png")) && ok;

        CDialogMacServer& mac = *dlg.MacServiceDialog();
        mac.SetServicePort(0);
        mac.OpenWindow();
        mac.OnBnClickedStart();
        for (int i = 1; i <= 3; ++i) {
            // Requests MAC entries for IPC20242001 to IPC20242003.
            mac.Service().GetP2pidXMLbyCameraID("IPC2024" + std::to_string(2000 + i), "", "IPC-T1");
        }
        QApplication::processEvents();
        ok = mac.grab().save(out + QStringLiteral("/mac-service.png")) && ok;

        // The Tuya NVR import's PID question, as the import button opens it.
        CDialogInput2Value pids(&p2p);
        const TuyaPids defaults = LoadTuyaPids(ProgramIdServiceSite(app));
        // The texts are converted with ToGbk before they go into the dialog's fields.
        pids.m_title = ToGbk(QStringLiteral(u"请设置涂鸦NVR的PID与子通道PID，为空则默认为CorvantaPID"));
        pids.m_label1 = "NVR PID";
        pids.m_label2 = ToGbk(QStringLiteral(u"子通道PID"));
        pids.m_value1 = defaults.nvr;
        pids.m_value2 = defaults.nvrSub;
        pids.show();
        QApplication::processEvents();
        ok = pids.grab().save(out + QStringLiteral("/tuya-nvr-pid-dialog.png")) && ok;
        pids.hide();

        // The record query after a search for part of a serial number.
        CP2pHistroyDlg query(0, site, nullptr, &dlg);
        // The cast relies on the keyword control being a QLineEdit. The query runs before show(),
        // so the grab already holds its results.
        static_cast<QLineEdit*>(query.Item(CP2pHistroyDlg::IDC_EDIT_KEYWORD))->setText(QStringLiteral("ipc2024"));
        query.OnBnClickedQuery();
        query.show();
        QApplication::processEvents();
        ok = query.grab().save(out + QStringLiteral("/record-query.png")) && ok;
        query.hide();

        // The windows are hidden before dlg and its children go out of scope.
        p2p.hide();
        mac.hide();
        dlg.hide();
    }
    std::printf("%s\n", ok ? "screenshots written" : "could not write the screenshots");
    // The exit code is 0 only when every PNG was saved.
    return ok ? 0 : 1;
}
