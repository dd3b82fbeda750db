// Renders the station's windows offscreen into PNG files for review:
//   QT_QPA_PLATFORM=offscreen build/tools/screenshots/bm_screenshots docs/screenshots
#include "app/BenchmateApp.h"
#include "app/CDialogDefaultUser.h"
#include "station/CBenchmateDlg.h"
#include "station/NetSdkCameraSdk.h"
#include "station/VideoPreview.h"

#include <QApplication>
#include <QDir>
#include <QFont>
#include <QTemporaryDir>
#include <cstdio>

int main(int argc, char* argv[])
{
    QApplication qapp(argc, argv);
    QApplication::setFont(QFont(QStringLiteral("WenQuanYi Micro Hei"), 10));
    const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("docs/screenshots");
    QDir().mkpath(out);

    QTemporaryDir docs;
    CBenchmateApp& app = AfxGetBenchmateApp();
    app.m_workingFolder = (docs.path() + QStringLiteral("/crv")).toStdString();
    QDir().mkpath(QString::fromStdString(app.m_workingFolder));

    bool ok = true;
    {
        NetSdkCameraSdk sdk;
        NoVideoPreview video;
        CBenchmateDlg dlg(app, sdk, video);
        dlg.resize(1280, 800);
        dlg.show();
        QApplication::processEvents();
        ok = dlg.grab().save(out + QStringLiteral("/main-window.png")) && ok;

        CDialogDefaultUser user(&dlg);
        user.show();
        QApplication::processEvents();
        ok = user.grab().save(out + QStringLiteral("/default-user-dialog.png")) && ok;
        user.hide();
        dlg.hide();
    }
    std::printf("%s\n", ok ? "screenshots written" : "could not write the screenshots");
    return ok ? 0 : 1;
}
